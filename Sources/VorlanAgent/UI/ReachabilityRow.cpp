/*
 * Shows the reachability state in a single row and offers at most one button for it. The
 * constructor wires the buttons to the window's actions and runs refresh() once; after that the
 * row changes only when refresh() is given a new state. Mode and effect are shown separately: the
 * mode decides the title and buttons, state.active the symbol.
 */
#include "VorlanAgent/UI/ReachabilityRow.h"

#include <QHBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/Symbol.h"
#include "VorlanAgent/UI/ViewContext.h"

namespace vorlan {

QString ReachabilityRow::modeName(ReachableMode mode) {
  switch (mode) {
    case ReachableMode::off:
      return "Off";
    case ReachableMode::pluggedIn:
      return "Only while plugged in";
    case ReachableMode::always:
      return "Always";
  }
  // Reached only by a value outside the three enumerators, which then reads as off.
  return "Off";
}

ReachabilityRow::ReachabilityRow(ViewContext& context, QWidget* parent) : SetupRow("moon.zzz.fill", parent) {
  setObjectName("reachabilityRow");
  auto& a = context.actions;
  turnOn_ = new GlassButton("Turn on", this);
  turnOn_->setObjectName("reachabilityTurnOn");
  turnOn_->setToolTip(
      "Keep this Mac awake while it's plugged in, even with the lid closed. You approve the helper once.");
  // The button always asks for the plugged-in mode; the "always" mode can't be chosen from this
  // row.
  connect(turnOn_, &QAbstractButton::clicked, this, [&a] {
    if (a.setKeepReachable) a.setKeepReachable(ReachableMode::pluggedIn);
  });
  allow_ = new ProminentButton("Allow…", Ink::accent, this);
  allow_->setObjectName("reachabilityAllow");
  allow_->setToolTip("Opens Login Items in System Settings, where you turn on Vorlan");
  connect(allow_, &QAbstractButton::clicked, this, [&a] {
    if (a.openLoginItemsSettings) a.openLoginItemsSettings();
  });
  buttons()->addWidget(turnOn_);
  buttons()->addWidget(allow_);
  refresh(context.model.reachability());
}

void ReachabilityRow::refresh(const Reachability& state) {
  // The symbol follows whether it is in effect, not the mode.
  symbol()->setSymbol(state.active ? "bolt.horizontal.circle.fill" : "moon.zzz.fill");
  symbol()->setInk(state.active ? Ink::accentInk : Ink::systemSecondary);
  // Lowercases the mode name to fit mid-sentence: pluggedIn gives "Keep reachable: only while
  // plugged in".
  const QString title = state.mode == ReachableMode::off
                            ? QString("Keep this computer reachable")
                            : "Keep reachable: " + modeName(state.mode).toLower();
  setTexts(title, QString::fromStdString(state.summary()));
  turnOn_->setVisible(state.mode == ReachableMode::off);
  // The mode test keeps the two buttons exclusive: while off, a reason of approvalNeeded still
  // shows just "Turn on".
  allow_->setVisible(state.mode != ReachableMode::off &&
                     state.reason == Reachability::Reason::approvalNeeded);
}

}  // namespace vorlan
