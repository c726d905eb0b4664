/*
 * Shows the agent's state and main actions in a small popup, and writes the same content into a
 * plain menu for the tray. Both forms draw on title, subtitle, the phase note and rows, so a
 * change in one of these shows in both. The panel is rebuilt whole by refresh, which runs at
 * construction, after model changes, on theme changes and before each popUp. Clicks go out through
 * the WindowActions callbacks and showWindow, each tested before it is called.
 */
#include "VorlanAgent/UI/TrayPanel.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/Backdrop.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/Divider.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/GlassCard.h"
#include "VorlanAgent/UI/IconLabel.h"
#include "VorlanAgent/UI/StatusDot.h"
#include "VorlanAgent/UI/Symbol.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/VorlanMark.h"

namespace vorlan {

namespace {

// One action row: the symbol in an 18-point column, then the title; white on the accent
// while the pointer is over it.
class MenuRow final : public QAbstractButton {
 public:
  MenuRow(const QString& title, const QString& symbol, QWidget* parent)
      : QAbstractButton(parent), symbol_(symbol) {
    setText(title);
    setAccessibleName(title);
    setFont(Theme::font(TextStyle::body));
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // The width is margin 8, symbol column 18, gap 6, the text, then margin 8. The height is at
  // least 30, since the content counts as no less than 18 between two margins of 6.
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    return {8 + 18 + 6 + fm.horizontalAdvance(text()) + 8, 6 + std::max(fm.height(), 18) + 6};
  }

 protected:
  void enterEvent(QEnterEvent*) override {
    hovering_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hovering_ = false;
    update();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = hovering_ ? QColor(255, 255, 255) : Theme::current().color(Ink::text);
    if (hovering_) {
      p.setPen(Qt::NoPen);
      p.setBrush(Brand::accent());
      p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const int h = height();
    // The 14-unit symbol is centred in its 18-unit column: x starts at 10, and in a row 30 high y
    // is 8.
    paintSymbol(p, QRectF(8 + 2, (h - 14) / 2.0, 14, 14), symbol_, ink);
    p.setPen(ink);
    p.setFont(font());
    // The 40 is the fixed part of the width in sizeHint, 8 + 18 + 6 + 8, and has to change along
    // with it. A row 280 wide starts its text at 32 and gives it 240.
    p.drawText(QRect(8 + 18 + 6, 0, width() - 40, h), Qt::AlignLeft | Qt::AlignVCenter, text());
  }

 private:
  QString symbol_;
  bool hovering_ = false;
};

// The hint for a phase: its wording, and the symbol and ink the panel's card adds to it.
struct Note {
  QString text;
  QString symbol;
  Ink ink;
};

// Picks the hint for a phase, or none for ready and inSession; a session gets its own card in
// refresh. A confirming phase has to carry its computer, whose account email goes into the text.
std::optional<Note> noteFor(AgentModel& model, const AgentPhase& phase) {
  using K = AgentPhase::Kind;
  switch (phase.kind) {
    case K::waiting:
    case K::notAdded:
      return Note{"Open Vorlan to add this Mac to your account.", "plus.circle.fill", Ink::accentInk};
    case K::confirming:
      return Note{
          "Open Vorlan to allow or refuse " + QString::fromStdString(phase.computer->accountEmail) + ".",
          "exclamationmark.shield.fill", Ink::amberInk};
    case K::needsPermission:
      return Note{"Open Vorlan and allow Screen Recording and Accessibility.", "exclamationmark.shield.fill",
                  Ink::amberInk};
    case K::paused:
      return Note{"New sessions are blocked until you resume.", "pause.circle.fill", Ink::amberInk};
    case K::offline: {
      // A specific error from the model takes the place of the general offline text.
      auto error = model.errorMessage();
      return Note{
          error ? QString::fromStdString(*error) : QString("Not connected. Browsers can't reach this Mac."),
          "wifi.slash", Ink::systemSecondary};
    }
    case K::ready:
    case K::inSession:
      break;
  }
  return std::nullopt;
}

}  // namespace

TrayPanel::TrayPanel(AgentModel& model, WindowActions actions, std::function<void(bool)> showWindow,
                     QWidget* parent)
    : QWidget(parent, Qt::Popup),
      model_(model),
      actions_(std::move(actions)),
      showWindow_(std::move(showWindow)) {
  setObjectName("trayPanel");
  setWindowTitle("Vorlan");
  setFixedWidth(kWidth);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(10, 10, 10, 10);
  column_->setSpacing(10);
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  observer_ = model_.observe([this] {
    // Several model changes in a row lead to one rebuild: the first sets the flag and queues a
    // zero timer, the others return here, and refresh clears the flag. The delay also keeps the
    // rebuild out of the model's own notification. The timer is tied to this panel, so it does not
    // fire after the panel is destroyed.
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
  });
  connect(&Theme::current(), &Theme::changed, this, [this] { refresh(); });
  refresh();
}

// The observer captures this, so it has to be removed before the panel goes.
TrayPanel::~TrayPanel() { model_.unobserve(observer_); }

QString TrayPanel::title() {
  return model_.isEnrolled() ? QString::fromStdString(model_.deviceName()) : QString("Vorlan");
}

// The phase label, followed by the account email once enrolled; an empty email leaves no dangling
// separator.
QString TrayPanel::subtitle() {
  QString label = QString::fromUtf8(model_.phase().label());
  if (model_.isEnrolled() && !model_.accountEmail().empty())
    label += " · " + QString::fromStdString(model_.accountEmail());
  return label;
}

// Empty when the phase has no hint, which fillMenu takes as no entry to add.
QString TrayPanel::note() {
  auto n = noteFor(model_, model_.phase());
  return n ? n->text : QString();
}

// Builds the action list that refresh turns into buttons and fillMenu into menu entries. Enrolled
// there are five rows, otherwise three, without pause and browser. Wording and symbols are fixed
// at the call, so a switch between paused and resumed shows only after the list is built again.
std::vector<TrayPanel::Row> TrayPanel::rows() {
  std::vector<Row> out;
  const bool enrolled = model_.isEnrolled();
  if (enrolled) {
    const bool paused = model_.remoteAccessPaused();
    out.push_back({"pauseRow", paused ? "Resume Remote Access" : "Pause Remote Access",
                   paused ? "play.fill" : "pause.fill", [this] {
                     if (actions_.toggleRemoteAccess) actions_.toggleRemoteAccess();
                   }});
  }
  out.push_back({"openWindowRow", "Open Vorlan", "macwindow", [this] {
                   // The popup holds the input grab while open, so it is hidden before the window
                   // is brought up.
                   close();
                   if (showWindow_) showWindow_(false);
                 }});
  if (enrolled) {
    out.push_back({"browserRow", "Open in Browser", "safari", [this] {
                     if (actions_.openURL) actions_.openURL(model_.appURL());
                   }});
  }
  out.push_back({"settingsRow", "Settings…", "gearshape",
                 [this] {
                   close();
                   if (showWindow_) showWindow_(true);
                 },
                 true});
  // The name quitRow is also what fillMenu looks for when it attaches the shortcut.
  out.push_back({"quitRow", "Quit Vorlan", "power", [this] {
                   if (actions_.quit) actions_.quit();
                 }});
  return out;
}

void TrayPanel::close() { hide(); }

void TrayPanel::refresh() {
  refreshPending_ = false;
  // The content is small and rebuilt whole from the model, like a view body.
  if (body_) {
    // Deletion is deferred because a button in the old body may still be handling its click.
    // Hiding it first takes it out of the layout, so it adds nothing to the height measured below.
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  body_->setObjectName("trayBody");
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(10);
  const AgentPhase phase = model_.phase();

  auto* header = new QWidget(body_);
  header->setObjectName("trayHeader");
  auto* hh = new QHBoxLayout(header);
  hh->setContentsMargins(6, 0, 6, 0);
  hh->setSpacing(10);
  hh->addWidget(new VorlanMark(30, header));
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  auto* t = new ElidedLabel(TextStyle::headline, Weight::semibold, Ink::text, header);
  t->setObjectName("trayTitle");
  t->setText(title());
  auto* s = new ElidedLabel(TextStyle::caption, Weight::regular, Ink::secondaryText, header);
  s->setObjectName("traySubtitle");
  s->setText(subtitle());
  lines->addWidget(t);
  lines->addWidget(s);
  hh->addLayout(lines, 1);
  auto* dot = new StatusDot(header);
  dot->setPhase(phase);
  hh->addWidget(dot);
  header->setAccessibleName(title() + ", " + subtitle());
  v->addWidget(header);

  // A session card and a note exclude each other, and a ready agent gets neither.
  if (phase.kind == AgentPhase::Kind::inSession) {
    auto* card = new GlassCard(16, Ink::accent, body_);
    card->setObjectName("traySessionCard");
    auto* cv = new QVBoxLayout(card);
    cv->setContentsMargins(12, 12, 12, 12);
    cv->setSpacing(10);
    auto* summary = new TextLabel(QString::fromStdString(model_.sessionSummary()), TextStyle::callout,
                                  Weight::regular, Ink::text, card);
    summary->setObjectName("traySessionSummary");
    cv->addWidget(summary);
    auto* disconnect = new ProminentButton("Disconnect", Ink::systemRed, card);
    disconnect->setObjectName("trayDisconnect");
    disconnect->setSymbol("xmark.circle.fill");
    disconnect->setFillsWidth(true);
    connect(disconnect, &QAbstractButton::clicked, this, [this] {
      // The menu's Disconnect entry passes the same arguments; keep the two alike.
      if (actions_.endSession) actions_.endSession("session.hostStopped", std::nullopt, std::nullopt, true);
    });
    cv->addWidget(disconnect);
    auto* report = new PlainButton("Don't recognize them? Disconnect and report", Ink::secondaryText, card);
    report->setObjectName("trayReport");
    report->setFont(Theme::font(TextStyle::caption));
    // Read once per build: the button changes state with the next refresh, not by itself.
    report->setEnabled(!model_.isWorking());
    connect(report, &QAbstractButton::clicked, this, [this] {
      if (actions_.report) actions_.report(ReportReason::unwantedAccess);
    });
    cv->addWidget(report, 0, Qt::AlignHCenter);
    v->addWidget(card);
  } else if (auto n = noteFor(model_, phase)) {
    auto* card = new GlassCard(16, std::nullopt, body_);
    card->setObjectName("trayNote");
    auto* cv = new QVBoxLayout(card);
    cv->setContentsMargins(12, 12, 12, 12);
    cv->addWidget(new IconLabel(n->text, n->symbol, n->ink, TextStyle::callout, Weight::regular, card));
    v->addWidget(card);
  }

  v->addWidget(new Divider(body_, 0.12, 6));
  auto* group = new QVBoxLayout;
  group->setSpacing(0);
  // Rows gather in a group without spacing, and a row with separatorBefore closes the group and
  // starts another. Enrolled, this gives pause, open and browser, then a divider, then settings
  // and quit. The last group is added after the loop.
  for (auto& row : rows()) {
    if (row.separatorBefore) {
      v->addLayout(group);
      v->addWidget(new Divider(body_, 0.12, 6));
      group = new QVBoxLayout;
      group->setSpacing(0);
    }
    auto* r = new MenuRow(row.title, row.symbol, body_);
    r->setObjectName(row.name);
    connect(r, &QAbstractButton::clicked, this, row.action);
    group->addWidget(r);
  }
  v->addLayout(group);
  column_->addWidget(body_);
  // A child added to a panel already on screen starts hidden, and layouts give hidden widgets no
  // space, so it must be shown before the height is measured.
  body_->show();
  // Exactly 300 points wide; the height follows the content.
  column_->activate();
  // Wrapping labels make the height depend on the width, so it is asked for at the fixed width;
  // both branches include the column's margins.
  setFixedHeight(column_->hasHeightForWidth() ? column_->totalHeightForWidth(kWidth)
                                              : column_->totalSizeHint().height());
}

// Rewrites the menu from the model's present state, so it can be called repeatedly on the same
// menu. The heading and the note are disabled entries, there to be read and not chosen.
void TrayPanel::fillMenu(QMenu& menu) {
  menu.clear();
  auto* head = menu.addAction(title() + " — " + subtitle());
  head->setEnabled(false);
  if (model_.phase().kind == AgentPhase::Kind::inSession) {
    menu.addAction("Disconnect", this, [this] {
      if (actions_.endSession) actions_.endSession("session.hostStopped", std::nullopt, std::nullopt, true);
    });
    auto* report = menu.addAction("Don't recognize them? Disconnect and report", this, [this] {
      if (actions_.report) actions_.report(ReportReason::unwantedAccess);
    });
    report->setEnabled(!model_.isWorking());
  } else if (auto n = note(); !n.isEmpty()) {
    menu.addAction(n)->setEnabled(false);
  }
  menu.addSeparator();
  for (auto& row : rows()) {
    if (row.separatorBefore) menu.addSeparator();
    auto* a = menu.addAction(row.title, this, row.action);
    a->setObjectName(row.name);
    if (row.name == "quitRow") a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  }
}

// Opens the panel at a point, moved as needed to fit the screen's available area. The rebuild
// comes first because the clamping below needs the final height.
void TrayPanel::popUp(const QPoint& near) {
  refresh();
  QScreen* screen = QGuiApplication::screenAt(near);
  // A point outside all screens falls back to the primary one.
  if (!screen) screen = QGuiApplication::primaryScreen();
  QPoint at = near;
  if (screen) {
    const QRect area = screen->availableGeometry();
    // On an area from 0 to 1919, a panel 300 wide asked for at 1800 lands at 1619. The inner max
    // keeps the upper bound from falling below the lower one on a screen smaller than the panel,
    // which std::clamp does not allow.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
  }
  move(at);
  show();
  raise();
  activateWindow();
}

void TrayPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().resolve(Brand::background));
  QColor edge = Theme::current().color(Ink::text);
  edge.setAlphaF(0.15);
  p.setPen(edge);
  // A one-pixel outline reaches one pixel past the rectangle's width and height, so without the
  // adjustment the right and bottom edges would be cut off.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace vorlan
