#pragma once

#include <functional>

#include "VorlanAgent/UI/GlassCard.h"

namespace vorlan {

class ProminentButton;
class SymbolView;
class TextLabel;

// One system permission the agent needs: its title, a check mark once granted, and while
// missing its explanation and the button that asks for it.
class PermissionCard final : public GlassCard {
  Q_OBJECT
 public:
  PermissionCard(const QString& symbol, const QString& title, const QString& detail,
                 std::function<void()> action, QWidget* parent = nullptr);
  void setGranted(bool granted);
  // Content under the button, shown with it while the permission is missing.
  void setExtra(QWidget* extra);
  bool granted() const { return granted_; }

  // The screen card carries the restart hint: the system applies the permission only to a
  // new process.
  static PermissionCard* screen(std::function<void()> action, std::function<void()> restart, QWidget* parent);
  static PermissionCard* accessibility(std::function<void()> action, QWidget* parent);

 private:
  bool granted_ = false;
  SymbolView* icon_;
  QWidget* titleRow_;
  SymbolView* check_;
  TextLabel* detail_;
  ProminentButton* button_;
  QWidget* extra_ = nullptr;
};

}  // namespace vorlan
