#pragma once

#include <memory>
#include <optional>

#include <QPointer>

#include <QWidget>

#include "VorlanAgent/Model/AgentPhase.h"
#include "VorlanAgent/UI/ViewContext.h"

namespace vorlan {

class Banner;
class CardTransition;
class GlassGroup;
class Header;
class OpenAtLoginRow;
class PermissionCard;
class ReachabilityRow;
class SecondaryActions;
class SettingsPage;
class PlainButton;
class StateCard;

// The agent's one window ("main", titled "Vorlan"): on a column 440 points wide, either the
// settings page or the header and the cards for the current phase, switched by the toggle
// in the top-right corner (Ctrl+,). It keeps no state of its own: every change the model
// publishes is shown on the next turn of the event loop. Coming on screen it re-reads the
// permissions and the login-item status and centres itself; each time the application
// becomes active while it is shown it re-reads them and updates the power controller.
// Main thread only; the model, executor and clock must outlive it.
class MainWindow final : public QWidget {
  Q_OBJECT
 public:
  MainWindow(AgentModel& model, WindowActions actions, Executor& executor, const Clock& clock,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  static constexpr int kWidth = 440;

  // Centres the first top-level window whose name begins with "main" on its screen's
  // available area, on a later turn of the event loop. Does nothing without such a window
  // or without a screen.
  static void center();

  // Shows the model's current state now instead of on the next turn.
  void refreshNow();
  StateCard* stateCard() const { return card_; }
  SettingsPage* settingsPage() const { return settingsPage_; }
  // Whether a change is still being played (never with reduce motion on).
  bool isAnimating() const;
  void finishAnimations();

 protected:
  bool event(QEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void scheduleRefresh();
  void refresh();
  void applicationBecameActive();
  void rereadLoginItem();
  void placeToggle();
  void fitHeight();
  void followContentHeight();
  void applyPalette();

  ViewContext context_;
  int observer_ = 0;
  bool refreshPending_ = false;
  std::optional<bool> shownSettings_;
  QMetaObject::Connection activation_;
  Header* header_;
  GlassGroup* group_;
  StateCard* card_ = nullptr;
  Banner* notice_;
  Banner* error_;
  PermissionCard* screenCard_;
  PermissionCard* accessibilityCard_;
  ReachabilityRow* reachabilityRow_;
  OpenAtLoginRow* openAtLoginRow_;
  SecondaryActions* secondary_;
  SettingsPage* settingsPage_;
  PlainButton* toggle_;
  void play(QPixmap before, QRect beforeRect, QWidget* after, double response, bool scaled);
  QList<QPointer<CardTransition>> transitions_;
};

}  // namespace vorlan
