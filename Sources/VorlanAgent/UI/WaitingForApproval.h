#pragma once

#include <vector>

#include <QWidget>

#include "VorlanAgent/Service/EnrollmentRecords.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

struct ViewContext;
class IconLabel;
class TextLabel;
class GlassButton;
class ProminentButton;
class Spinner;

// The first enrollment step: the code the user checks in the browser, a copy button that
// shows a check mark for 1.5 seconds after each press, and the ways to reopen the approval
// page or cancel (Escape). A new code keeps the view and its copied flag.
class WaitingForApproval final : public QWidget {
  Q_OBJECT
 public:
  WaitingForApproval(ViewContext& context, const EnrollmentCode& code, QWidget* parent = nullptr);
  ~WaitingForApproval() override;
  void setCode(const EnrollmentCode& code);
  bool copied() const { return copied_; }
  void copy();

  // Eight characters show as two groups of four joined by "-"; any other length unchanged.
  static QString displayForm(const QString& userCode);
  // "Code " and the characters of the code separated by single spaces.
  static QString spokenForm(const QString& userCode);

 private:
  void setCopied(bool copied);
  ViewContext& context_;
  EnrollmentCode code_;
  bool copied_ = false;
  std::vector<TaskHandle> resets_;
  TextLabel* codeLabel_;
  GlassButton* copyButton_;
};

}  // namespace vorlan
