/*
 * Offers opening at login in one of two forms, chosen by the model's login-item status. The
 * constructor builds the buttons for both forms once and refresh() switches texts and visibility
 * between them. Clicks go out through the window's actions or into the model; the row doesn't
 * change its own look on a click, so it needs a later refresh() to show the outcome.
 */
#include "VorlanAgent/UI/OpenAtLoginRow.h"

#include <QHBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/ViewContext.h"

namespace vorlan {

OpenAtLoginRow::OpenAtLoginRow(ViewContext& context, QWidget* parent)
    : SetupRow("power.circle.fill", parent) {
  setObjectName("openAtLoginRow");
  auto& a = context.actions;
  auto& model = context.model;
  allow_ = new ProminentButton("Allow…", Ink::accent, this);
  allow_->setObjectName("openAtLoginAllow");
  allow_->setToolTip("Opens Login Items in System Settings, where you turn on Vorlan");
  // Captures the actions by reference, so they must outlive the row; an empty callback makes the
  // click do nothing.
  connect(allow_, &QAbstractButton::clicked, this, [&a] {
    if (a.openLoginItemsSettings) a.openLoginItemsSettings();
  });
  notNow_ = new PlainButton("Not now", Ink::secondaryText, this);
  notNow_->setObjectName("openAtLoginNotNow");
  notNow_->setToolTip("Hide this. Open at login stays available in Settings.");
  connect(notNow_, &QAbstractButton::clicked, this, [&model] { model.openAtLoginDeclined.set(true); });
  turnOn_ = new GlassButton("Turn on", this);
  turnOn_->setObjectName("openAtLoginTurnOn");
  turnOn_->setToolTip("Opens Vorlan when you log in. It doesn't change sleep or security settings.");
  connect(turnOn_, &QAbstractButton::clicked, this, [&a] {
    if (a.setOpenAtLogin) a.setOpenAtLogin(true);
  });
  buttons()->addWidget(allow_);
  buttons()->addWidget(notNow_);
  buttons()->addWidget(turnOn_);
  // Comes last because refresh() uses all three buttons, and gives them their first visibility.
  refresh(model);
}

void OpenAtLoginRow::refresh(AgentModel& model) {
  // Only requiresApproval selects the approval form; every other status, enabled included, shows
  // "Not now" and "Turn on". Whether the row itself is shown is not decided here.
  const bool needsApproval = model.openAtLogin() == LoginItemStatus::requiresApproval;
  setTexts("Open at login",
           needsApproval
               ? "Turn on Vorlan in System Settings › General › Login Items to finish."
               : "Vorlan must be running for browsers to reach this Mac. This opens it when you log in.");
  allow_->setVisible(needsApproval);
  notNow_->setVisible(!needsApproval);
  turnOn_->setVisible(!needsApproval);
}

}  // namespace vorlan
