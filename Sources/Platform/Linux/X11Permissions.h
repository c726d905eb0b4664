#pragma once

#include <memory>
#include <string>

#include "Platform/Permissions.h"

namespace vorlan::platform {

class X11Connection;

// On X11 nothing is granted per application: the screen can be captured when the display
// opens and offers MIT-SHM, and input can be posted when it offers XTEST. The display is
// opened on first use and kept (the watch asks every second); while it cannot be opened,
// both checks answer false and the next check tries again. Requests have nothing to ask.
class X11Permissions final : public Permissions {
 public:
  explicit X11Permissions(std::string displayName = {});  // "" for $DISPLAY
  ~X11Permissions() override;

  bool screenCaptureGranted() override;
  bool accessibilityGranted() override;
  void requestScreenCapture() override {}
  void requestAccessibility() override {}

 private:
  bool connect();
  std::string displayName_;
  std::unique_ptr<X11Connection> connection_;
  bool sharedMemory_ = false;
  bool xtest_ = false;
};

}  // namespace vorlan::platform
