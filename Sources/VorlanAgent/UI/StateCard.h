#pragma once

#include <optional>

#include "VorlanAgent/Model/AgentPhase.h"
#include "VorlanAgent/UI/GlassCard.h"

class QLineEdit;
class QVBoxLayout;

namespace vorlan {

struct ViewContext;
class ConfirmAccount;
class ElidedLabel;
class IconLabel;
class PlainButton;
class ProminentButton;
class TextLabel;
class WaitingForApproval;

// The first card of the window: where the computer stands in its phase and the one action
// that moves it on. A card is built for one phase ordinal (the window replaces it when the
// ordinal changes); refresh() updates it in place for changes within the phase.
class StateCard final : public GlassCard {
  Q_OBJECT
 public:
  StateCard(ViewContext& context, const AgentPhase& phase, QWidget* parent = nullptr);
  int ordinal() const { return ordinal_; }
  void refresh(const AgentPhase& phase);

  // The card's tint for a phase: accent in a session, amber where the phase waits for the
  // user (confirming, missing permission, paused), none otherwise.
  static std::optional<Ink> tintFor(AgentPhase::Kind kind);
  // "Allow 2 permissions" when both are missing, else "Allow 1 more permission".
  static QString permissionHeading(bool screen, bool accessibility);

 private:
  IconLabel* heading(const QString& title, const QString& symbol, Ink ink);
  TextLabel* detail(const QString& text);
  ProminentButton* primary(const QString& title, const QString& symbol, std::function<void()> action);
  void buildNotAdded();

  ViewContext& context_;
  int ordinal_;
  AgentPhase::Kind kind_;
  QVBoxLayout* column_;
  IconLabel* heading_ = nullptr;
  TextLabel* detail_ = nullptr;
  ProminentButton* primary_ = nullptr;
  ElidedLabel* linkedTo_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  PlainButton* reportLink_ = nullptr;
  WaitingForApproval* waiting_ = nullptr;
  ConfirmAccount* confirm_ = nullptr;
};

}  // namespace vorlan
