/*
 * Keeps a tray icon, its tooltip and its menu in step with the agent's phase. Model notifications
 * and theme changes both end in refresh, which refills a closed menu but redraws the icon only
 * when forced or when the session or paused state has changed.
 */
#include "VorlanAgent/UI/TrayIcon.h"

#include <optional>

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/MenuBarGlyph.h"
#include "VorlanAgent/UI/Theme.h"
#include "VorlanAgent/UI/TrayPanel.h"
#include "VorlanCore/Log.h"

namespace vorlan {

TrayIcon::TrayIcon(AgentModel& model, std::function<void()> openWindow, std::optional<bool> available,
                   QObject* parent)
    : QObject(parent), model_(model), openWindow_(std::move(openWindow)) {
  if (!available.value_or(QSystemTrayIcon::isSystemTrayAvailable())) {
    log("Vorlan tray: no system tray on this desktop; the window is the only view");
    // Returning here leaves refresh unconnected, which is why it can use item_ without a null
    // check.
    return;
  }
  item_ = std::make_unique<QSystemTrayIcon>();
  connect(item_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Context) return;
    if (panel_) {
      // The panel opens 4 pixels below the icon, or at the pointer when the tray reports no usable
      // geometry.
      const QRect at = item_->geometry();
      panel_->popUp(at.isValid() ? at.bottomLeft() + QPoint(0, 4) : QCursor::pos());
      return;
    }
    if (openWindow_) openWindow_();
  });
  observer_ = model_.observe([this] { refresh(false); });
  connect(&Theme::current(), &Theme::changed, this, [this] { refresh(true); });
  // Forced, because both flags start false and an idle phase would otherwise look unchanged and
  // leave the item without an icon.
  refresh(true);
  item_->show();
}

TrayIcon::~TrayIcon() {
  if (observer_) model_.unobserve(observer_);
}

// The panel is not owned, and refresh calls it on model changes, so it must stay alive while it is
// set here.
void TrayIcon::setPanel(TrayPanel* panel) {
  panel_ = panel;
  if (!item_ || !panel) return;
  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName("trayMenu");
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (panel_) panel_->fillMenu(*menu_);
  });
  // Filled at once as well, so the menu has its entries before it is first opened.
  panel->fillMenu(*menu_);
  item_->setContextMenu(menu_.get());
}

void TrayIcon::refresh(bool force) {
  // The menu follows every change: menu-only hosts read it while it is closed.
  if (menu_ && panel_ && !menu_->isVisible()) panel_->fillMenu(*menu_);
  const auto kind = model_.phase().kind;
  const bool inSession = kind == AgentPhase::Kind::inSession;
  const bool paused = kind == AgentPhase::Kind::paused;
  if (!force && inSession == inSession_ && paused == paused_) return;
  inSession_ = inSession;
  paused_ = paused;
  // No template tinting on Linux trays: light ink on a dark desktop, dark ink on a light one.
  const QColor ink =
      Theme::current().appearance() == Appearance::dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
  item_->setIcon(MenuBarGlyph::icon(inSession, paused, ink));
  item_->setToolTip(MenuBarGlyph::description(inSession, paused));
}

}  // namespace vorlan
