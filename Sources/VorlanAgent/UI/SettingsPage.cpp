/*
 * Builds the settings page as a column of cards and keeps it in step with the model. The
 * constructor creates every line once and leaves the changing texts empty; refresh() then fills
 * them and shows or hides lines, so it must run before the page is shown. Input goes the other
 * way: controls call the window's actions, and the result comes back through the model and the
 * next refresh(). Removing the computer or reporting abuse first passes through a confirmation
 * box, of which one at most is open.
 */
#include "VorlanAgent/UI/SettingsPage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/Divider.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/GlassCard.h"
#include "VorlanAgent/UI/ReachabilityRow.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/ToggleSwitch.h"
#include "VorlanAgent/UI/ViewContext.h"

namespace vorlan {

namespace {

// One line of a card: a divider above it unless it is the first, then the content padded 11
// points above and below. Hiding the line hides its divider with it.
QWidget* line(QWidget* card, QWidget* content, bool first, const char* name) {
  // The wrapper holds both divider and content, and is returned so that the caller can hide them
  // as one.
  auto* w = new QWidget(card);
  w->setObjectName(name);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  if (!first) v->addWidget(new Divider(w));
  auto* padded = new QVBoxLayout;
  padded->setContentsMargins(0, 11, 0, 11);
  // Content arrives without a parent from field() and row(); this makes the line its owner.
  content->setParent(w);
  padded->addWidget(content);
  v->addLayout(padded);
  // Needs a card that already has a layout, as those made by card() do. Lines appear in the order
  // of these calls.
  card->layout()->addWidget(w);
  return w;
}

GlassCard* card(QWidget* parent, const char* name) {
  auto* c = new GlassCard(22, std::nullopt, parent);
  c->setObjectName(name);
  auto* v = new QVBoxLayout(c);
  v->setContentsMargins(16, 4, 16, 4);
  v->setSpacing(0);
  return c;
}

// A label in the secondary ink, a flexible space and the value on one line, cut in the middle.
QWidget* field(const QString& label, ElidedLabel*& value, const char* valueName) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  auto* l = new TextLabel(label, TextStyle::body, Weight::regular, Ink::secondaryText, w);
  l->setWordWrap(false);
  // Handed back through the reference parameter, so refresh() can set the text later while the row
  // widget owns the label.
  value = new ElidedLabel(TextStyle::body, Weight::regular, Ink::text, w);
  value->setObjectName(valueName);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(l);
  h->addStretch(1);
  h->addWidget(value, 1);
  return w;
}

// A title over a wrapping caption, a flexible space and the trailing control.
QWidget* row(const QString& title, const QString& detail, QWidget* control) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(new TextLabel(title, TextStyle::body, Weight::regular, Ink::text, w));
  texts->addWidget(new TextLabel(detail, TextStyle::caption, Weight::regular, Ink::secondaryText, w));
  h->addLayout(texts, 1);
  // The control may come in without a parent; from here the row owns it and deletes it with
  // itself.
  control->setParent(w);
  h->addWidget(control, 0, Qt::AlignVCenter);
  return w;
}

GlassButton* button(const QString& title, const char* name) {
  auto* b = new GlassButton(title);
  b->setObjectName(name);
  return b;
}

// Runs a callback only if one is set, since calling an empty std::function throws.
template <class F>
void call(const F& f) {
  if (f) f();
}

}  // namespace

QString SettingsPage::removalMessage(const std::string& deviceName) {
  return "Browsers will no longer be able to reach " + QString::fromStdString(deviceName) +
         ". You can add it again later.";
}

// An empty address gives "This Mac will be removed from its account, and Vorlan will review that
// account."
QString SettingsPage::reportMessage(const std::string& accountEmail) {
  return "This Mac will be removed from " +
         (accountEmail.empty() ? QString("its account") : QString::fromStdString(accountEmail)) +
         ", and Vorlan will review that account.";
}

SettingsPage::SettingsPage(ViewContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName("settingsPage");
  // The handlers below capture this reference instead of copying callbacks, so a click uses
  // whatever is set at that moment.
  auto& a = context_.actions;
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(12);

  auto* title = new TextLabel("Settings", TextStyle::title2, Weight::semibold, Ink::text, this);
  title->setObjectName("settingsTitle");
  title->setContentsMargins(4, 0, 4, 4);
  page->addWidget(title);

  auto* identity = card(this, "identityCard");
  line(identity, field("Name", name_, "nameValue"), true, "nameLine");
  // Kept in a member, unlike the name and status lines, because refresh() hides it when no address
  // is known.
  accountLine_ = line(identity, field("Account", account_, "accountValue"), false, "accountLine");
  line(identity, field("Status", status_, "statusValue"), false, "statusLine");
  page->addWidget(identity);

  auto* login = card(this, "openAtLoginCard");
  openAtLogin_ = new ToggleSwitch("Open at login");
  openAtLogin_->setObjectName("openAtLoginSwitch");
  // toggled, not clicked: the keyboard and assistive technologies toggle it without a click.
  connect(openAtLogin_, &QAbstractButton::toggled, this, [&a](bool on) {
    if (a.setOpenAtLogin) a.setOpenAtLogin(on);
  });
  line(login,
       row("Open at login",
           "Vorlan must be running for browsers to reach this Mac. This opens it when you log in. It doesn't "
           "change sleep or security settings.",
           openAtLogin_),
       true, "openAtLoginLine");
  auto* openItems = button("Open Login Items", "openLoginItemsButton");
  connect(openItems, &QAbstractButton::clicked, this, [&a] { call(a.openLoginItemsSettings); });
  // Shown only while the system waits for approval; the switch above then already stands at on.
  approvalLine_ = line(login,
                       row("Allow Open at login",
                           "Turn on Vorlan in System Settings › General › Login Items to finish.", openItems),
                       false, "approvalLine");
  page->addWidget(login);

  auto* update = card(this, "updateCard");
  auto* updateRow = new QWidget;
  auto* uh = new QHBoxLayout(updateRow);
  uh->setContentsMargins(0, 0, 0, 0);
  uh->setSpacing(12);
  auto* ut = new QVBoxLayout;
  ut->setSpacing(2);
  updateTitle_ = new TextLabel(QString(), TextStyle::body, Weight::regular, Ink::text, updateRow);
  updateTitle_->setObjectName("updateTitle");
  updateSummary_ =
      new TextLabel(QString(), TextStyle::caption, Weight::regular, Ink::secondaryText, updateRow);
  updateSummary_->setObjectName("updateSummary");
  ut->addWidget(updateTitle_);
  ut->addWidget(updateSummary_);
  uh->addLayout(ut, 1);
  download_ = button("Download", "downloadButton");
  download_->setParent(updateRow);
  check_ = button("Check for Updates", "checkForUpdatesButton");
  check_->setParent(updateRow);
  uh->addWidget(download_, 0, Qt::AlignVCenter);
  uh->addWidget(check_, 0, Qt::AlignVCenter);
  connect(download_, &QAbstractButton::clicked, this, [this] {
    // Looked up at the click, not when the button was shown: if the directory has gone since, the
    // click does nothing.
    auto dir = context_.model.updater().channelDirectory();
    if (dir && context_.actions.openURL) {
      std::string url = *dir;
      // Adds the slash only where it's missing, so a directory ending in "updates" and one ending
      // in "updates/" both give "updates/Vorlan.zip".
      if (url.empty() || url.back() != '/') url += '/';
      context_.actions.openURL(url + "Vorlan.zip");
    }
  });
  connect(check_, &QAbstractButton::clicked, this, [&a] { call(a.checkForUpdates); });
  line(update, updateRow, true, "updateLine");
  page->addWidget(update);

  reachCard_ = card(this, "keepReachableCard");
  auto* reach = new QWidget;
  auto* rv = new QVBoxLayout(reach);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(2);
  auto* pickerLine = new QHBoxLayout;
  auto* pickerTitle =
      new TextLabel("Keep this computer reachable", TextStyle::body, Weight::regular, Ink::text, reach);
  pickerTitle->setWordWrap(false);
  pickerLine->addWidget(pickerTitle);
  pickerLine->addStretch(1);
  mode_ = new QComboBox(reach);
  mode_->setObjectName("keepReachablePicker");
  mode_->setAccessibleName("Keep this computer reachable");
  // Each item carries its mode as an int. Choosing and showing a mode both go through that data,
  // so the order of the items can change freely.
  for (auto m : {ReachableMode::off, ReachableMode::pluggedIn, ReachableMode::always})
    mode_->addItem(ReachabilityRow::modeName(m), int(m));
  mode_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  mode_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // activated comes only from a choice by the user, unlike currentIndexChanged. The
  // setCurrentIndex() in refresh() therefore doesn't send the model's own mode back as a request.
  connect(mode_, &QComboBox::activated, this, [this](int index) {
    const auto mode = ReachableMode(mode_->itemData(index).toInt());
    if (context_.actions.setKeepReachable) context_.actions.setKeepReachable(mode);
  });
  pickerLine->addWidget(mode_);
  rv->addLayout(pickerLine);
  reachSummary_ = new TextLabel(QString(), TextStyle::caption, Weight::regular, Ink::secondaryText, reach);
  reachSummary_->setObjectName("reachabilitySummary");
  rv->addWidget(reachSummary_);
  line(reachCard_, reach, true, "modeLine");
  auto* allowLid = button("Allow…", "allowClosedLidButton");
  connect(allowLid, &QAbstractButton::clicked, this, [&a] { call(a.openLoginItemsSettings); });
  // Kept apart from the mode line so that refresh() can show it only while approval is
  // outstanding.
  closedLidLine_ =
      line(reachCard_,
           row("Allow closed-lid mode",
               "Turn on Vorlan in System Settings › General › Login Items to keep this Mac reachable "
               "with the lid closed.",
               allowLid),
           false, "closedLidLine");
  page->addWidget(reachCard_);

  accountCard_ = card(this, "accountCard");
  auto* replace = button("Replace", "replaceButton");
  connect(replace, &QAbstractButton::clicked, this, [&a] { call(a.replaceCredential); });
  line(accountCard_,
       row("Replace sign-in key", "Give this Mac a new key for reaching Vorlan. The old key stops working.",
           replace),
       true, "replaceLine");
  auto* remove = button("Remove…", "removeButton");
  remove->setForeground(Ink::systemRed);
  // Removal and reporting can't be undone by another click here, so these two buttons open a box,
  // while "Replace" acts at once.
  connect(remove, &QAbstractButton::clicked, this, &SettingsPage::askRemoval);
  line(accountCard_,
       row("Remove from account", "This Mac stops accepting sessions until you add it again.", remove), false,
       "removeLine");
  auto* report = button("Report…", "reportButton");
  report->setForeground(Ink::systemRed);
  connect(report, &QAbstractButton::clicked, this, &SettingsPage::askReport);
  line(
      accountCard_,
      row("Report abuse", "Removes this Mac from the account and asks Vorlan to review the account.", report),
      false, "reportLine");
  page->addWidget(accountCard_);
}

// An open box is a child of the window, not of the page, so it wouldn't be deleted along with the
// page's own children.
SettingsPage::~SettingsPage() {
  if (confirmation_) delete confirmation_.data();
}

// Brings every line in step with the model and can be called at any time. The account line and the
// last two cards need an added computer; login and updates are shown either way.
void SettingsPage::refresh(const AgentPhase& phase) {
  auto& m = context_.model;
  const bool enrolled = m.isEnrolled();
  name_->setText(enrolled ? QString::fromStdString(m.deviceName()) : QString("Not added to an account"));
  // The line goes when the address is empty, which would otherwise leave a label with no value
  // beside it.
  accountLine_->setVisible(enrolled && !m.accountEmail().empty());
  account_->setText(QString::fromStdString(m.accountEmail()));
  status_->setText(QString::fromStdString(phase.label()));

  const auto login = m.openAtLogin();
  {
    // Showing the system's status is no request to change it.
    const QSignalBlocker quiet(openAtLogin_);
    // Waiting for approval counts as on, because the user has already asked for it; the approval
    // line tells them what is left to do. Without the blocker, moving from off to on here would
    // call setOpenAtLogin(true).
    openAtLogin_->setChecked(login == LoginItemStatus::enabled || login == LoginItemStatus::requiresApproval);
  }
  approvalLine_->setVisible(login == LoginItemStatus::requiresApproval);

  refreshUpdates();

  reachCard_->setVisible(enrolled);
  accountCard_->setVisible(enrolled);
  // The contents of the hidden cards are left as they were; they are brought up to date on the
  // first refresh after the computer is added.
  if (enrolled) {
    // The picker is a platform control: give it the page's colours in either appearance.
    auto& theme = Theme::current();
    // Starts from the picker's present palette, so roles not listed here keep their colours. Doing
    // it on each refresh also picks up a changed theme.
    QPalette pal = mode_->palette();
    for (auto role : {QPalette::Button, QPalette::Base, QPalette::Window})
      pal.setColor(role, theme.material());
    for (auto role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText})
      pal.setColor(role, theme.color(Ink::text));
    mode_->setPalette(pal);
    const Reachability r = m.reachability();
    // findData() returns -1 for a mode without an item, and the picker then keeps its selection.
    const int index = mode_->findData(int(m.keepReachable()));
    if (index >= 0 && mode_->currentIndex() != index) mode_->setCurrentIndex(index);
    reachSummary_->setTextIfChanged(QString::fromStdString(r.summary()));
    closedLidLine_->setVisible(r.reason == Reachability::Reason::approvalNeeded);
    // Disables the whole card, so while the model is working none of replace, remove and report
    // can be started.
    accountCard_->setEnabled(!m.isWorking());
  }
}

// Shows at most one of the two update buttons, chosen from the updater's state, its channel
// directory and whether it is enabled.
void SettingsPage::refreshUpdates() {
  auto& u = context_.model.updater();
  const auto state = u.state();
  updateTitle_->setTextIfChanged("Vorlan " + QString::fromStdString(u.version()));
  updateSummary_->setTextIfChanged(u.isEnabled() ? QString::fromStdString(u.summary())
                                                 : QString("This copy of Vorlan doesn't update itself."));
  // Both parts are needed: a manual state without a directory has nothing to open, so the check
  // button is offered instead if updates are enabled.
  const bool download = state.kind == UpdaterState::Kind::manual && u.channelDirectory().has_value();
  download_->setVisible(download);
  // With updates disabled this button is hidden, though "Download" can still appear, as its
  // condition doesn't ask for isEnabled().
  check_->setVisible(!download && u.isEnabled());
  // During a check the button stays visible but greyed out, which prevents a second check from
  // being started.
  check_->setEnabled(state.kind != UpdaterState::Kind::checking);
}

// Asks before removing. It returns as soon as the box is open, and the answer arrives later
// through buttonClicked.
void SettingsPage::askRemoval() {
  // Shared with askReport(), so neither question can open over the other or a second time.
  if (confirmation_) return;
  auto* box = new QMessageBox(QMessageBox::Warning, "Remove this Mac from your account?",
                              "Remove this Mac from your account?", QMessageBox::NoButton, window());
  box->setObjectName("confirmRemoval");
  box->setInformativeText(removalMessage(context_.model.deviceName()));
  auto* remove = box->addButton("Remove from account", QMessageBox::DestructiveRole);
  remove->setObjectName("confirmRemove");
  auto* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  // Cancel is both the default and the escape button, so pressing Return or Escape straight away
  // removes nothing.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // Nothing else deletes the box after an answer; the destructor handles only one that is still
  // open.
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
    // The pointer is only compared, never dereferenced. Cancel matches nothing, so the box just
    // closes.
    if (clicked == remove) call(context_.actions.removeFromAccount);
  });
  confirmation_ = box;
  box->open();
}

// Works like askRemoval(), but the choice of button also gives the reason for the report, so
// picking one both answers and confirms.
void SettingsPage::askReport() {
  if (confirmation_) return;
  auto* box = new QMessageBox(QMessageBox::Warning, "What happened?", "What happened?", QMessageBox::NoButton,
                              window());
  box->setObjectName("confirmReport");
  box->setInformativeText(reportMessage(context_.model.accountEmail()));
  auto* asked = box->addButton("Someone asked me to install Vorlan", QMessageBox::DestructiveRole);
  asked->setObjectName("reportAskedToInstall");
  auto* unknown = box->addButton("Someone I don't know connected", QMessageBox::DestructiveRole);
  unknown->setObjectName("reportUnwantedAccess");
  auto* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::buttonClicked, this, [this, asked, unknown](QAbstractButton* clicked) {
    auto& report = context_.actions.report;
    // With no report callback, any answer just closes the box.
    if (!report) return;
    // At most one of the two tests matches, so one click sends one reason; Cancel matches neither
    // and sends none.
    if (clicked == asked) report(ReportReason::askedToInstall);
    if (clicked == unknown) report(ReportReason::unwantedAccess);
  });
  confirmation_ = box;
  // Opens the box modal to its window without blocking, so the event loop and model updates keep
  // running behind it.
  box->open();
}

}  // namespace vorlan
