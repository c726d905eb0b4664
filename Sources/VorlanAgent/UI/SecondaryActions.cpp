/*
 * Lays two equally wide buttons in a row and forwards their clicks to the window's actions. Only
 * the pause button depends on the phase, through refresh(); the constructor doesn't call it, so
 * both are available until the first refresh.
 */
#include "VorlanAgent/UI/SecondaryActions.h"

#include <QHBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/ViewContext.h"

namespace vorlan {

SecondaryActions::SecondaryActions(ViewContext& context, QWidget* parent) : QWidget(parent) {
  setObjectName("secondaryActions");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto& a = context.actions;
  // Copied once here and held by the click handler, so a later change of the model's URL doesn't
  // reach this button.
  const std::string appURL = context.model.appURL();
  browser_ = new GlassButton("Open in browser", this);
  browser_->setObjectName("openInBrowserButton");
  browser_->setSymbol("safari");
  browser_->setControlSize(BrandButton::ControlSize::large);
  browser_->setFillsWidth(true);
  connect(browser_, &QAbstractButton::clicked, this, [&a, appURL] {
    if (a.openURL) a.openURL(appURL);
  });
  pause_ = new GlassButton("Pause", this);
  pause_->setObjectName("pauseButton");
  pause_->setSymbol("pause.fill");
  pause_->setControlSize(BrandButton::ControlSize::large);
  pause_->setFillsWidth(true);
  pause_->setToolTip("Block new sessions until you resume");
  connect(pause_, &QAbstractButton::clicked, this, [&a] {
    if (a.toggleRemoteAccess) a.toggleRemoteAccess();
  });
  row->addWidget(browser_, 1);
  row->addWidget(pause_, 1);
}

void SecondaryActions::refresh(const AgentPhase& phase) {
  // A hidden widget takes no room in the layout, so the browser button then stretches over the
  // whole row.
  pause_->setVisible(phase.kind != AgentPhase::Kind::paused);
}

}  // namespace vorlan
