#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>

class QMenu;
class QSystemTrayIcon;

namespace vorlan {

class AgentModel;
class TrayPanel;

// The tray item: the glyph for the current phase (in session, paused or neither) with its
// description as tooltip, kept current while the model changes even with the window
// closed. A click calls openWindow. Where the desktop has no tray nothing is created and
// the window is the only view. Main thread only; the model must outlive it.
class TrayIcon final : public QObject {
  Q_OBJECT
 public:
  // available: whether to create the tray item (by default, whether a tray exists).
  TrayIcon(AgentModel& model, std::function<void()> openWindow, std::optional<bool> available = std::nullopt,
           QObject* parent = nullptr);
  ~TrayIcon() override;
  // The tray item, or null where there is no tray.
  QSystemTrayIcon* item() const { return item_.get(); }
  bool inSession() const { return inSession_; }
  bool paused() const { return paused_; }
  // With a panel, a click opens it instead of the window, and the item's menu (all that
  // menu-only tray hosts show) holds the panel's actions in the same order.
  void setPanel(TrayPanel* panel);
  QMenu* menu() const { return menu_.get(); }

 private:
  void refresh(bool force);
  AgentModel& model_;
  std::function<void()> openWindow_;
  std::unique_ptr<QSystemTrayIcon> item_;
  std::unique_ptr<QMenu> menu_;
  TrayPanel* panel_ = nullptr;
  int observer_ = 0;
  bool inSession_ = false;
  bool paused_ = false;
};

}  // namespace vorlan
