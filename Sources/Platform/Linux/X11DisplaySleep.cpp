/*
 * Wakes the display or keeps it awake over an X connection that is tried only once: after a failed
 * attempt the calls do nothing. held_ records a successful suspension, so that release() and the
 * destructor undo just that.
 */
#include "Platform/Linux/X11DisplaySleep.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "Platform/Linux/X11Connection.h"

namespace vorlan::platform {

X11DisplaySleep::X11DisplaySleep() = default;

X11DisplaySleep::~X11DisplaySleep() { release(); }

bool X11DisplaySleep::connect() {
  if (!tried_) {
    tried_ = true;
    x_ = X11Connection::open();
  }
  return x_ != nullptr;
}

void X11DisplaySleep::declareUserActivity() {
  if (!connect()) return;
  auto* d = x_->display();
  X11Connection::ErrorTrap trap(*x_);
  XResetScreenSaver(d);
  int event = 0, error = 0;
  if (DPMSQueryExtension(d, &event, &error) && DPMSCapable(d)) DPMSForceLevel(d, DPMSModeOn);
  trap.errorCode();
}

bool X11DisplaySleep::holdAwake() {
  // The server counts suspensions per client, so a second request would need a second release.
  if (held_) return true;
  if (!connect()) return false;
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(x_->display(), &event, &error)) return false;
  X11Connection::ErrorTrap trap(*x_);
  XScreenSaverSuspend(x_->display(), True);  // also suspends display power saving
  // Only a suspension the server accepted counts as held; after an error the next call tries
  // again.
  held_ = trap.errorCode() == 0;
  return held_;
}

void X11DisplaySleep::release() {
  if (!held_ || !x_) return;
  X11Connection::ErrorTrap trap(*x_);
  XScreenSaverSuspend(x_->display(), False);
  trap.errorCode();
  held_ = false;
}

}  // namespace vorlan::platform
