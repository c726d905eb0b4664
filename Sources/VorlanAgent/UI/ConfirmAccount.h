#pragma once

#include <QWidget>

#include "VorlanAgent/Service/EnrollmentRecords.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

struct ViewContext;
class ElidedLabel;
class IconLabel;
class GlassButton;
class PlainButton;
class ProminentButton;

// The last enrollment step: the approving account, which the user must allow on this
// computer. Allow counts down (once a second, from when the view is built) while the model
// keeps it disabled for a new account; Escape means "Don't allow".
class ConfirmAccount final : public QWidget {
  Q_OBJECT
 public:
  ConfirmAccount(ViewContext& context, const EnrolledComputer& computer, QWidget* parent = nullptr);
  ~ConfirmAccount() override;
  // Re-reads the computer shown and the working flag.
  void refresh(const EnrolledComputer& computer, bool working);
  // One tick of the countdown: re-reads it at the current moment.
  void tick();

  static QString allowTitle(int countdown);
  static QString allowAccessibleName(int countdown);

 private:
  ViewContext& context_;
  TaskHandle ticker_;
  ElidedLabel* email_;
  IconLabel* newAccount_;
  QWidget* decisions_;
  ProminentButton* allow_;
  PlainButton* reportAccount_;
};

}  // namespace vorlan
