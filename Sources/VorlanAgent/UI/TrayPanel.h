#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "VorlanAgent/UI/WindowActions.h"

class QMenu;
class QVBoxLayout;

namespace vorlan {

class AgentModel;
class Header;

// The panel that opens from the tray item, 300 points wide: who this computer is and its
// state, the phase's note or the live session's card, then the action rows: pause or resume
// (added computers), open the window, open in the browser (added computers), settings and
// quit (Ctrl+Q). Where the tray host shows only menus, fillMenu() gives the same actions in
// the same order as a plain menu. Keeps no state; every row calls an operation. Main thread
// only; the model must outlive it.
class TrayPanel final : public QWidget {
  Q_OBJECT
 public:
  // showWindow(settings): opens the main window on the settings page (true) or the cards.
  TrayPanel(AgentModel& model, WindowActions actions, std::function<void(bool settings)> showWindow,
            QWidget* parent = nullptr);
  ~TrayPanel() override;

  static constexpr int kWidth = 300;

  struct Row {
    QString name;  // object name of the row's control
    QString title;
    QString symbol;
    std::function<void()> action;
    bool separatorBefore = false;
  };
  // The action rows for the model's state, in order.
  std::vector<Row> rows();
  // The header's two lines: the title and the subtitle.
  QString title();
  QString subtitle();
  // The phase's note, empty in the ready phase and in a session (the session card instead).
  QString note();

  // Rebuilds a plain menu with the header line, the session's two buttons when in a session,
  // and the rows.
  void fillMenu(QMenu& menu);
  // Shows the panel with its top-left corner near the given point, kept on that screen.
  void popUp(const QPoint& near);
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void close();
  AgentModel& model_;
  WindowActions actions_;
  std::function<void(bool)> showWindow_;
  int observer_ = 0;
  bool refreshPending_ = false;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
};

}  // namespace vorlan
