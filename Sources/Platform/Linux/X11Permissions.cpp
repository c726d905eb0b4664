/*
 * Answers both permission checks from two flags that are read once, when the connection opens.
 * Each check calls connect() before it looks at its flag, since the flags say nothing about the
 * server until that has succeeded.
 */
#include "Platform/Linux/X11Permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include "Platform/Linux/X11Connection.h"

namespace vorlan::platform {

X11Permissions::X11Permissions(std::string displayName) : displayName_(std::move(displayName)) {}

X11Permissions::~X11Permissions() = default;

bool X11Permissions::connect() {
  // With a connection already open the flags are reused, so later checks send the server nothing.
  if (connection_) return true;
  connection_ = X11Connection::open(displayName_);
  if (!connection_) return false;
  // Extensions do not come and go during a server's life: ask once per connection.
  sharedMemory_ = XShmQueryExtension(connection_->display()) == True;
  int event = 0, error = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(connection_->display(), &event, &error, &major, &minor) == True;
  return true;
}

bool X11Permissions::screenCaptureGranted() { return connect() && sharedMemory_; }

bool X11Permissions::accessibilityGranted() { return connect() && xtest_; }

}  // namespace vorlan::platform
