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
  bool granted() const { return granted_; }

  static PermissionCard* screen(std::function<void()> action, QWidget* parent);
  static PermissionCard* accessibility(std::function<void()> action, QWidget* parent);

 private:
  bool granted_ = false;
  SymbolView* icon_;
  QWidget* titleRow_;
  SymbolView* check_;
  TextLabel* detail_;
  ProminentButton* button_;
};

}  // namespace vorlan
