#pragma once

namespace vorlan::platform {

// The two system permissions a remote session needs: capturing the screen and posting
// synthetic input. Called on the main thread; a check answers at once from the system's
// current state (false when it cannot tell, e.g. no display). Requests ask the system, which
// may show its own prompt; their answer is read with the checks afterwards. Nothing throws.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool screenCaptureGranted() = 0;
  virtual bool accessibilityGranted() = 0;
  virtual void requestScreenCapture() = 0;
  virtual void requestAccessibility() = 0;  // with the system's prompt where it has one
};

}  // namespace vorlan::platform
