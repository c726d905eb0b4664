#include "VorlanPowerHelper/SleepDisabledController.h"

namespace vorlan {

void SleepDisabledController::restore() {
  setting_.write(false);
  marker_.remove();
}

void SleepDisabledController::recoverAtStartup() {
  if (marker_.exists()) restore();
}

void SleepDisabledController::setLidClosedAwake(bool awake, ClientID client) {
  if (!awake) {
    enablers_.erase(client);
    if (!enablers_.empty()) return;
    if (marker_.exists()) restore();
    return;
  }

  enablers_.insert(client);
  try {
    bool marked = marker_.exists();
    bool disabled = setting_.read();
    if (disabled) return;  // ours (marked) or someone else's (never re-enabled by us)
    if (!marked) marker_.create();
    setting_.write(true);
  } catch (...) {
    enablers_.erase(client);
    if (enablers_.empty() && marker_.exists()) {
      try {
        setting_.write(false);
        marker_.remove();
      } catch (...) {
        // The marker stays when re-enabling failed, so a later release or start retries.
      }
    }
    throw;
  }
}

void SleepDisabledController::clientDisconnected(ClientID client) {
  if (enablers_.erase(client) == 0) return;
  if (enablers_.empty() && marker_.exists()) restore();
}

void SleepDisabledController::releaseAll() {
  enablers_.clear();
  if (marker_.exists()) restore();
}

}  // namespace vorlan
