/*
 * Builds the widgets for one phase kind in the constructor, then keeps them current through
 * refresh(), which the constructor calls last to fill texts left empty while building. Waiting and
 * confirming hand the column to a child view; the other kinds stack their parts through helpers
 * that append in call order and remember the widget in a member. Values come from the phase and
 * context_.model, and clicks go out through context_.actions. Members a kind does not use stay
 * null, so refresh() switches on the same kind_ that chose what was built.
 */
#include "VorlanAgent/UI/StateCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QVBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/ConfirmAccount.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/IconLabel.h"
#include "VorlanAgent/UI/ScamWarning.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/ViewContext.h"
#include "VorlanAgent/UI/WaitingForApproval.h"

namespace vorlan {

using K = AgentPhase::Kind;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Calling an empty std::function throws std::bad_function_call, so an action that is not set is
// skipped and the click does nothing.
void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

std::optional<Ink> StateCard::tintFor(AgentPhase::Kind kind) {
  switch (kind) {
    case K::inSession:
      return Ink::accent;
    case K::confirming:
    case K::needsPermission:
    case K::paused:
      return Ink::amber;
    default:
      return std::nullopt;
  }
}

QString StateCard::permissionHeading(bool screen, bool accessibility) {
  const int missing = int(!screen) + int(!accessibility);
  return missing == 2 ? QString("Allow 2 permissions") : QString("Allow 1 more permission");
}

StateCard::StateCard(ViewContext& context, const AgentPhase& phase, QWidget* parent)
    : GlassCard(22, tintFor(phase.kind), parent),
      context_(context),
      ordinal_(phase.ordinal()),
      kind_(phase.kind) {
  setObjectName("stateCard");
  setProperty("phaseOrdinal", ordinal_);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(20, 20, 20, 20);
  column_->setSpacing(14);
  // The lambdas below that capture this reference are bound to context_.actions itself, not to the
  // constructor's local name, so they stay valid after it returns. The context must outlive the
  // card. Each action is looked up at click time, so one assigned after the card was built still
  // runs.
  auto& actions = context_.actions;

  switch (kind_) {
    case K::waiting:
      // A phase that carries no code still gets a view, built on a default code; refresh()
      // replaces it once a phase with a code arrives. Confirming treats a missing computer the
      // same way.
      waiting_ = new WaitingForApproval(context_, phase.code.value_or(EnrollmentCode{}), this);
      column_->addWidget(waiting_);
      break;
    case K::confirming:
      confirm_ = new ConfirmAccount(context_, phase.computer.value_or(EnrolledComputer{}), this);
      column_->addWidget(confirm_);
      break;
    case K::notAdded:
      buildNotAdded();
      break;
    case K::needsPermission:
      // The title stays empty here because it depends on the model's permissions; refresh() sets
      // it at the end of the constructor and again whenever they change.
      heading(QString(), "exclamationmark.shield.fill", Ink::amberInk);
      detail(
          "Browsers can't connect to this Mac until both are allowed. Vorlan has no view-only mode yet, so "
          "control is "
          "needed too.");
      break;
    case K::ready:
      heading("Ready to connect from another browser", "checkmark.circle.fill", Ink::systemGreen);
      linkedTo_ = new ElidedLabel(TextStyle::body, Weight::medium, Ink::text, this);
      linkedTo_->setObjectName("linkedTo");
      column_->addWidget(linkedTo_);
      detail(
          "Anyone signed in to that account can connect: open Vorlan in a browser, pick this Mac and click "
          "Connect. "
          "This Mac has to stay awake, online and have Vorlan open.");
      break;
    case K::inSession: {
      heading("In session", "dot.radiowaves.left.and.right", Ink::accentInk);
      // Creates the label only; refresh() writes the session summary into it.
      detail(QString());
      auto* disconnect = new ProminentButton("Disconnect", Ink::systemRed, this);
      disconnect->setObjectName("disconnectButton");
      disconnect->setSymbol("xmark.circle.fill");
      disconnect->setControlSize(BrandButton::ControlSize::large);
      disconnect->setFillsWidth(true);
      connect(disconnect, &QAbstractButton::clicked, this, [this] {
        if (context_.actions.endSession)
          context_.actions.endSession("session.hostStopped", std::nullopt, std::nullopt, true);
      });
      column_->addWidget(disconnect);
      // Kept in a member, unlike the Disconnect button, because refresh() disables it while the
      // model is working. Disconnect is not touched there, so the session can still be ended
      // during other work.
      reportLink_ = new PlainButton("Don't recognize them? Disconnect and report", Ink::secondaryText, this);
      reportLink_->setObjectName("reportLink");
      reportLink_->setToolTip(
          "Ends the session, removes this Mac from the account and asks Vorlan to review it");
      connect(reportLink_, &QAbstractButton::clicked, this, [this] {
        if (context_.actions.report) context_.actions.report(ReportReason::unwantedAccess);
      });
      // The alignment keeps the link at its own width, so the empty space beside it is not
      // clickable.
      column_->addWidget(reportLink_, 0, Qt::AlignHCenter);
      break;
    }
    case K::paused:
      heading("Paused", "pause.circle.fill", Ink::amberInk);
      detail("New sessions are blocked until you resume.");
      primary("Resume", "play.fill", [&actions] { call(actions.toggleRemoteAccess); });
      break;
    case K::offline:
      heading("Offline", "wifi.slash", Ink::systemSecondary);
      detail("This Mac isn't connected to Vorlan right now, so browsers can't reach it.");
      primary("Reconnect", "arrow.clockwise", [&actions] { call(actions.connect); });
      break;
  }
  // Must come after the switch: refresh() dereferences the widgets created there without null
  // checks.
  refresh(phase);
}

void StateCard::buildNotAdded() {
  heading("Add this Mac to your account", "plus.circle.fill", Ink::accentInk);
  detail("You'll approve it in your browser, where you're signed in to Vorlan.");
  column_->addWidget(new ScamWarning(
      "Only add this Mac to your own account. Did someone call, text or message you and ask you to install "
      "Vorlan? "
      "Stop — it's a scam. Real banks, tech support and government agencies never ask for this.",
      this));

  auto* nameRow = new QHBoxLayout();
  nameRow->setSpacing(10);
  auto* nameLabel = new TextLabel("Name", TextStyle::body, Weight::medium, Ink::text, this);
  nameLabel->setObjectName("nameLabel");
  nameLabel->setWordWrap(false);
  // The label takes just the width of its text on one line, and the field, added with stretch 1,
  // gets the rest.
  nameLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  nameField_ = new QLineEdit(this);
  nameField_->setObjectName("nameField");
  nameField_->setPlaceholderText("Studio Mac");
  nameField_->setAccessibleName("Name for this Mac");
  nameField_->setFont(Theme::font(TextStyle::body));
  nameField_->setMinimumHeight(28);
  nameLabel->setBuddy(nameField_);
  // Every edit goes to the model at once.
  connect(nameField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { context_.model.deviceName.set(text.toStdString()); });
  nameRow->addWidget(nameLabel);
  nameRow->addWidget(nameField_, 1);
  column_->addLayout(nameRow);

  primary("Add to my account", "arrow.up.forward.app", [this] { call(context_.actions.addToAccount); });
}

// Only the last heading made is remembered in heading_, so a card calls this at most once; the
// same holds for detail() and primary().
IconLabel* StateCard::heading(const QString& title, const QString& symbol, Ink ink) {
  heading_ = new IconLabel(title, symbol, ink, TextStyle::title3, Weight::semibold, this);
  heading_->setObjectName("stateHeading");
  column_->addWidget(heading_);
  return heading_;
}

TextLabel* StateCard::detail(const QString& text) {
  detail_ = new TextLabel(text, TextStyle::body, Weight::regular, Ink::secondaryText, this);
  detail_->setObjectName("stateDetail");
  column_->addWidget(detail_);
  return detail_;
}

// Adds the full-width main button. Setting primary_ also opts the card into the busy state that
// refresh() applies from the model.
ProminentButton* StateCard::primary(const QString& title, const QString& symbol,
                                    std::function<void()> action) {
  primary_ = new ProminentButton(title, Ink::accent, this);
  primary_->setObjectName("primaryButton");
  primary_->setSymbol(symbol);
  primary_->setControlSize(BrandButton::ControlSize::large);
  primary_->setFillsWidth(true);
  connect(primary_, &QAbstractButton::clicked, this, std::move(action));
  // Return triggers the card's primary action, only while the button can be clicked.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    // Return and the keypad's Enter are separate keys in Qt, hence two shortcuts. They belong to
    // the button and are destroyed with it.
    auto* shortcut = new QShortcut(QKeySequence(key), primary_);
    connect(shortcut, &QShortcut::activated, primary_, &BrandButton::triggerFromShortcut);
  }
  column_->addWidget(primary_);
  return primary_;
}

// Expects a phase of the kind the card was built for. The branch follows kind_, and the argument
// supplies only the code or the computer; the other values are read from the model.
void StateCard::refresh(const AgentPhase& phase) {
  auto& model = context_.model;
  const bool working = model.isWorking();
  // Null for the kinds built without primary(), such as ready and inSession.
  if (primary_) primary_->setBusy(working);
  switch (kind_) {
    case K::waiting:
      if (phase.code) waiting_->setCode(*phase.code);
      break;
    case K::confirming:
      if (phase.computer) confirm_->refresh(*phase.computer, working);
      break;
    case K::notAdded: {
      const QString name = q(model.deviceName());
      // Writing only on a difference matters while the user types: setText() moves the cursor to
      // the end and clears the undo history. It does not emit textEdited, so a name coming from
      // the model is not sent back to it.
      if (nameField_->text() != name) nameField_->setText(name);
      // A name of spaces only counts as empty: "  " trims to nothing and disables the button,
      // although the model keeps the text as typed.
      primary_->setEnabled(!working && !name.trimmed().isEmpty());
      break;
    }
    case K::needsPermission:
      heading_->setText(permissionHeading(model.screenPermission(), model.accessibilityPermission()));
      break;
    case K::ready:
      linkedTo_->setText("Linked to " + q(model.accountEmail()));
      // Without an email the line would end after "Linked to", so it is hidden instead.
      linkedTo_->setVisible(!model.accountEmail().empty());
      break;
    case K::inSession:
      detail_->setTextIfChanged(q(model.sessionSummary()));
      reportLink_->setEnabled(!working);
      break;
    case K::paused:
    case K::offline:
      break;
  }
}

}  // namespace vorlan
