#pragma once

#include <memory>

#include "Platform/DisplaySleep.h"

namespace vorlan::platform {

class X11Connection;

// The X server's screen saver and display power saving (MIT-SCREEN-SAVER, DPMS), on a
// connection of its own opened on first use. Without an X server nothing happens.
class X11DisplaySleep final : public DisplaySleep {
 public:
  X11DisplaySleep();
  ~X11DisplaySleep() override;
  void declareUserActivity() override;
  bool holdAwake() override;
  void release() override;

 private:
  bool connect();
  std::unique_ptr<X11Connection> x_;
  bool tried_ = false;
  bool held_ = false;
};

}  // namespace vorlan::platform
