/*
 * Shows the agent's state in one fixed-width window: either the header with its cards or the
 * settings page. Model and theme changes go through scheduleRefresh(), which merges them into one
 * refresh() on a later turn of the event loop. refresh() reads the model, pictures what is about
 * to leave, updates the widgets, fits the window's height and last starts the transitions. User
 * input goes the other way, through the callbacks and the model in context_, which child views
 * share.
 */
#include "VorlanAgent/UI/MainWindow.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/Backdrop.h"
#include "VorlanAgent/UI/Banner.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/CardTransition.h"
#include "VorlanAgent/UI/GlassGroup.h"
#include "VorlanAgent/UI/Header.h"
#include "VorlanAgent/UI/OpenAtLoginRow.h"
#include "VorlanAgent/UI/PermissionCard.h"
#include "VorlanAgent/UI/ReachabilityRow.h"
#include "VorlanAgent/UI/SecondaryActions.h"
#include "VorlanAgent/UI/SettingsPage.h"
#include "VorlanAgent/UI/StateCard.h"

namespace vorlan {

MainWindow::MainWindow(AgentModel& model, WindowActions actions, Executor& executor, const Clock& clock,
                       QWidget* parent)
    : QWidget(parent), context_{model, std::move(actions), executor, clock} {
  setObjectName("main");
  setWindowTitle("Vorlan");
  setFixedWidth(kWidth);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 34, 24, 22);
  column->setSpacing(18);

  header_ = new Header(this);
  column->addWidget(header_);

  group_ = new GlassGroup(12, this);
  group_->setObjectName("cards");
  group_->content()->setSpacing(12);
  // The callbacks below capture this reference. It points into context_, a member, so it stays
  // valid after the constructor returns.
  auto& a = context_.actions;
  notice_ = new Banner(QString(), "info.circle.fill", Ink::accentInk, group_);
  notice_->setObjectName("noticeBanner");
  error_ = new Banner(QString(), "exclamationmark.triangle.fill", Ink::amberInk, group_);
  error_->setObjectName("errorBanner");
  screenCard_ = PermissionCard::screen(
      [&a] {
        if (a.requestScreenPermission) a.requestScreenPermission();
      },
      [&a] {
        if (a.restart) a.restart();
      },
      group_);
  accessibilityCard_ = PermissionCard::accessibility(
      [&a] {
        if (a.requestAccessibilityPermission) a.requestAccessibilityPermission();
      },
      group_);
  // The order of insertion is the order on screen; refresh() puts the state card at index 0, above
  // all of these.
  group_->content()->addWidget(notice_);
  group_->content()->addWidget(error_);
  group_->content()->addWidget(screenCard_);
  group_->content()->addWidget(accessibilityCard_);
  reachabilityRow_ = new ReachabilityRow(context_, group_);
  openAtLoginRow_ = new OpenAtLoginRow(context_, group_);
  secondary_ = new SecondaryActions(context_, group_);
  group_->content()->addWidget(reachabilityRow_);
  group_->content()->addWidget(openAtLoginRow_);
  group_->content()->addWidget(secondary_);
  column->addWidget(group_);

  settingsPage_ = new SettingsPage(context_, this);
  settingsPage_->hide();
  column->addWidget(settingsPage_);
  column->addStretch(0);

  // Kept out of the layout: refresh() sizes it and placeToggle() pins it to the top right corner.
  toggle_ = new PlainButton(QString(), Ink::secondaryText, this);
  toggle_->setObjectName("settingsToggle");
  toggle_->setFont(Theme::font(TextStyle::body, Weight::medium));
  // The click just flips the model's flag; refresh() reads it and switches the page.
  connect(toggle_, &QAbstractButton::clicked, this,
          [this] { context_.model.showingSettings.set(!context_.model.showingSettings()); });
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), toggle_);
  connect(shortcut, &QShortcut::activated, toggle_, &BrandButton::triggerFromShortcut);

  observer_ = context_.model.observe([this] { scheduleRefresh(); });
  connect(&Theme::current(), &Theme::changed, this, [this] {
    update();
    scheduleRefresh();
  });
  // The window isn't visible yet, so this first pass fills and sizes it without animation.
  refresh();
}

// The observer's callback captures this window, so it must be removed before the window goes.
MainWindow::~MainWindow() { context_.model.unobserve(observer_); }

// Five changes in one turn lead to one refresh: the first sets the flag and starts the timer, the
// other four return early. The timer is bound to this window and is dropped with it.
void MainWindow::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  // Like a view body, the window is evaluated once per turn however many changes arrived.
  QTimer::singleShot(0, this, [this] {
    // refreshNow() may have run in between and cleared the flag; then there is nothing left to do.
    if (refreshPending_) refresh();
  });
}

void MainWindow::refreshNow() { refresh(); }

void MainWindow::refresh() {
  // Cleared first, so a change arriving during the refresh can schedule another one.
  refreshPending_ = false;
  applyPalette();
  auto& model = context_.model;
  // Read once, so that all parts of this pass show the same phase.
  const AgentPhase phase = model.phase();
  const bool settings = model.showingSettings();

  // What leaves is pictured before it goes; what comes is faded in once laid out.
  const bool animate = isVisible() && !Theme::current().reduceMotion();
  // One transition to play at the end. A null `after` means something just fades out, an empty
  // `before` means something just fades in, and with both set one replaces the other.
  struct Change {
    QPixmap before;
    QRect beforeRect;
    QWidget* after = nullptr;
    double response = 0.25;
    bool scaled = false;
  };
  std::vector<Change> changes;
  auto picture = [this](QWidget* w) {
    return std::make_pair(w->grab(), QRect(w->mapTo(this, QPoint(0, 0)), w->size()));
  };
  // On the first refresh shownSettings_ is empty, which doesn't count as a change.
  const bool settingsChanged = shownSettings_.has_value() && *shownSettings_ != settings;
  shownSettings_ = settings;
  // This has to come before the toggle and the pages change below, or the picture would show the
  // new look.
  if (animate && settingsChanged) {
    // The page and the cards cross-fade: the old look fades out over the new one.
    auto [pix, rect] = picture(this);
    changes.push_back({pix, rect, nullptr, 0.25, false});
  }
  // The cross-fade already covers the whole window, so cards and banners don't animate on top of
  // it.
  const bool animateInside = animate && !settingsChanged;

  toggle_->setText(settings ? QString("Done") : QString());
  toggle_->setSymbol(settings ? QString() : QString("gearshape"));
  toggle_->setForeground(settings ? Ink::text : Ink::secondaryText);
  toggle_->setToolTip(settings ? "Back" : "Settings");
  toggle_->setAccessibleName(settings ? "Done" : "Settings");
  // No layout sizes the toggle, and its width differs between "Done" and the bare symbol, so it is
  // resized and then placed again.
  toggle_->adjustSize();
  placeToggle();

  header_->setVisible(!settings);
  group_->setVisible(!settings);
  settingsPage_->setVisible(settings);

  if (!settings) {
    header_->refresh(model, phase);
    // The card's identity is the phase ordinal: a new ordinal replaces it, anything else
    // updates it in place.
    if (!card_ || card_->ordinal() != phase.ordinal()) {
      auto* next = new StateCard(context_, phase, group_);
      group_->content()->insertWidget(0, next);
      // A child added to a window already on screen would only be shown on a later turn,
      // after the height below was measured without it: show it now.
      next->show();
      if (card_) {
        // The old card is pictured before it is hidden; the new one is pictured later, once it is
        // laid out.
        if (animateInside) {
          auto [pix, rect] = picture(card_);
          changes.push_back({pix, rect, next, 0.35, true});
        }
        card_->hide();
        card_->deleteLater();  // it may be the sender of the click that changed the phase
      }
      card_ = next;
    } else {
      card_->refresh(phase);
    }

    // A banner comes and goes with a fade.
    auto showBanner = [&](Banner* banner, const std::optional<std::string>& text) {
      // Looks at visibility relative to this window, so the answer is also right while the window
      // itself is hidden.
      const bool was = banner->isVisibleTo(this);
      if (animateInside && was && !text) {
        auto [pix, rect] = picture(banner);
        changes.push_back({pix, rect, nullptr, 0.25, false});
      }
      // A banner that was showing and still has a text changes in place, without a fade. When the
      // text goes away the old one is left in the hidden banner.
      if (text) banner->setText(QString::fromStdString(*text));
      banner->setVisible(text.has_value());
      if (animateInside && !was && text) changes.push_back({QPixmap(), QRect(), banner, 0.25, false});
    };
    showBanner(notice_, model.notice());
    showBanner(error_, model.errorMessage());

    const bool screen = model.screenPermission();
    const bool bothGranted = screen && model.accessibilityPermission();
    // Both cards stay until both permissions are given. With screen access granted and
    // accessibility missing, the two remain and the first is marked as granted.
    screenCard_->setVisible(!bothGranted);
    accessibilityCard_->setVisible(!bothGranted);
    if (!bothGranted) {
      screenCard_->setGranted(screen);
      accessibilityCard_->setGranted(model.accessibilityPermission());
    }

    const bool enrolled = model.isEnrolled();
    reachabilityRow_->setVisible(enrolled);
    if (enrolled) reachabilityRow_->refresh(model.reachability());
    // Suggested to an enrolled computer until the login item is enabled or the user has declined.
    const bool suggestLogin =
        enrolled && model.openAtLogin() != LoginItemStatus::enabled && !model.openAtLoginDeclined();
    openAtLoginRow_->setVisible(suggestLogin);
    if (suggestLogin) openAtLoginRow_->refresh(model);
    secondary_->setVisible(enrolled);
    if (enrolled) secondary_->refresh(phase);
  } else {
    // The cards aren't refreshed while settings are shown; the refresh that brings them back
    // updates them, replacing the state card if the phase ordinal has changed.
    settingsPage_->refresh(phase);
  }
  // Comes after all texts and visibility are set, and before the transitions, which need the final
  // positions.
  fitHeight();
  if (!changes.empty()) {
    // Let the new layout land before the newcomers are pictured.
    layout()->activate();
    for (auto& c : changes) play(c.before, c.beforeRect, c.after, c.response, c.scaled);
  }
}

// Entries that have become null are dropped first, so the list doesn't grow with finished
// transitions.
void MainWindow::play(QPixmap before, QRect beforeRect, QWidget* after, double response, bool scaled) {
  transitions_.removeAll(nullptr);
  transitions_.append(new CardTransition(this, std::move(before), beforeRect, after, response, scaled));
}

bool MainWindow::isAnimating() const {
  for (const auto& t : transitions_)
    if (t && !t->isHidden()) return true;  // a finished one only waits to be deleted
  return false;
}

// Brings running transitions to their end at once; afterwards isAnimating() returns false.
void MainWindow::finishAnimations() {
  for (const auto& t : transitions_)
    if (t) t->finish();
  transitions_.clear();
}

void MainWindow::applyPalette() {
  // Brand.text is the foreground of everything that does not choose its own ink.
  auto& theme = Theme::current();
  const bool dark = theme.appearance() == Appearance::dark;
  QPalette pal = palette();
  pal.setColor(QPalette::Window, theme.resolve(Brand::background));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    pal.setColor(role, theme.color(Ink::text));
  pal.setColor(QPalette::PlaceholderText, theme.color(Ink::secondaryText));
  pal.setColor(QPalette::Base, dark ? QColor(0x1C, 0x1D, 0x22) : QColor(255, 255, 255));
  pal.setColor(QPalette::Highlight, Brand::accent());
  pal.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  // This runs on each refresh, and setting a palette makes Qt notify the child widgets, so an
  // unchanged one is skipped.
  if (pal != palette()) setPalette(pal);
}

void MainWindow::fitHeight() {
  // Changed texts reach the outer layouts only one level per posted layout request, and
  // layouts cache their children's heights; drop those caches so the height is measured
  // on the current contents.
  for (auto* child : findChildren<QWidget*>()) child->updateGeometry();
  for (auto* nested : findChildren<QLayout*>()) nested->invalidate();
  auto* l = layout();
  l->invalidate();
  l->activate();
  // Wrapped texts make the height depend on the width, so it is asked for at the window's fixed
  // width.
  const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
  // The window follows its content's height.
  setFixedHeight(h);
}

bool MainWindow::event(QEvent* event) {
  // The base class goes first, so the request has been handled before the height is measured.
  const bool handled = QWidget::event(event);
  // Something inside changed size after the last refresh (a text, a shown or hidden child):
  // the window follows, as it does on a refresh.
  if (event->type() == QEvent::LayoutRequest) followContentHeight();
  return handled;
}

// A lighter form of fitHeight() that leaves the caches alone. If the content needs 500 and the
// window is 480, it is fixed at 500; the next request finds the height and both limits equal and
// stops, so resizing can't keep triggering itself.
void MainWindow::followContentHeight() {
  auto* l = layout();
  const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
  if (h != height() || minimumHeight() != h || maximumHeight() != h) setFixedHeight(h);
}

void MainWindow::placeToggle() {
  // In a window 400 wide, a 60-wide button goes to x = 400 - 60 - 14 = 326.
  toggle_->move(width() - toggle_->width() - 14, 7);
  // Raised because it overlaps the area of the laid-out widgets, which could otherwise cover it.
  toggle_->raise();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  placeToggle();
  QWidget::resizeEvent(event);
}

void MainWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  Backdrop::paint(p, rect());
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;  // a window restored by the system, not opened
  // Permissions and the login item can change outside the application, so they are read again at
  // each opening.
  if (context_.actions.refreshPermissions) context_.actions.refreshPermissions();
  rereadLoginItem();
  center();
  // Connected once per opening; a second show without a hide between must not connect again.
  if (!activation_)
    activation_ =
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
          if (state == Qt::ApplicationActive) applicationBecameActive();
        });
}

void MainWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hide that comes from the system, such as minimizing, keeps the connection, matching the
  // check in showEvent().
  if (event->spontaneous()) return;
  disconnect(activation_);
  activation_ = {};
}

// Runs when the user returns from another application, such as the system settings, where a
// permission may just have been changed.
void MainWindow::applicationBecameActive() {
  if (context_.actions.refreshPermissions) context_.actions.refreshPermissions();
  rereadLoginItem();
  if (context_.actions.updatePower) context_.actions.updatePower();
}

void MainWindow::rereadLoginItem() {
  // Without the callback the model keeps the value it has.
  if (context_.actions.loginItemStatus) context_.model.openAtLogin.set(context_.actions.loginItemStatus());
}

// Waits a turn so that the window's frame and size have settled. The callback captures no window
// but looks it up by the object name set in the constructor, so one deleted meanwhile is simply
// not found, and renaming it would stop the centring.
void MainWindow::center() {
  QTimer::singleShot(0, qApp, [] {
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName().startsWith("main")) {
        window = w;
        break;
      }
    }
    if (!window) return;
    QScreen* screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect visible = screen->availableGeometry();
    const QSize size = window->frameGeometry().size();
    // On a screen area starting at 0 and 1440 wide, a window 400 wide goes to 720 - 200 = 520.
    const int x = qRound(visible.x() + visible.width() / 2.0 - size.width() / 2.0);
    const int y = qRound(visible.y() + visible.height() / 2.0 - size.height() / 2.0);
    window->move(x, y);
  });
}

}  // namespace vorlan
