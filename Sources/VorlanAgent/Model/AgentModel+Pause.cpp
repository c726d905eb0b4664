#include "VorlanAgent/Model/AgentModel.h"

namespace vorlan {

void AgentModel::toggleRemoteAccess() {
  bool paused = !remoteAccessPaused();
  remoteAccessPaused.set(paused);
  deps_.settings->setBool(SettingsKeys::remoteAccessPaused, paused);
  signaling_->setRemoteAccessPaused(paused);
  signaling_->sendAccessState();
  if (paused) endSession("session.paused", std::nullopt, std::nullopt, true);
  power_->setPaused(paused);
  power_->setEnrolled(isEnrolled());
  power_->update();
}

}  // namespace vorlan
