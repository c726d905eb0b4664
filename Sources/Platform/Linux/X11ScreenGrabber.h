#pragma once

#include <memory>
#include <mutex>

#include "Platform/Linux/X11Connection.h"
#include "Platform/ScreenGrabber.h"

namespace vorlan::platform {

// The X screen's pixels through MIT-SHM (plain GetImage where shared memory is not
// available), changes through DAMAGE, the pointer image through XFIXES, blanking through
// MIT-SCREEN-SAVER and DPMS, the window stack through EWMH where a window manager runs.
// Calls are serialised by a lock; the window stack and the pointer position are read over a
// second connection under a lock of its own.
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  // Null without a server, without DAMAGE or XFIXES, or for a screen whose pixels are not
  // 32-bit B G R X.
  static std::shared_ptr<X11ScreenGrabber> open(const std::string& displayName = {});
  ~X11ScreenGrabber() override;

  PixelRect screenBounds() override;
  std::unique_ptr<GrabBuffer> allocateBuffer(int width, int height) override;
  bool grab(GrabBuffer& into, const PixelRect& area, int intoX, int intoY) override;
  std::vector<PixelRect> takeDamage() override;
  std::optional<std::pair<int, int>> pointerPosition() override;
  std::shared_ptr<const CursorImage> cursorImage() override;
  std::vector<WindowInfo> windows() override;
  ScreenPowerState powerState() override;
  Wait waitForChange(int timeoutMs) override;
  void interruptWait() override;

  bool usesSharedMemory() const { return shm_; }

  struct Impl;

 private:
  explicit X11ScreenGrabber(std::unique_ptr<Impl> impl);
  // The query connection's lock, and the main one too when both are one connection.
  class QueryLock {
   public:
    explicit QueryLock(X11ScreenGrabber& grabber);
    ~QueryLock();

   private:
    X11ScreenGrabber& grabber_;
    std::unique_lock<std::mutex> query_;
    std::unique_lock<std::recursive_mutex> main_;
  };
  std::recursive_mutex mutex_;  // re-entered when a shared-memory buffer is freed during a grab
  std::mutex queryMutex_;
  std::unique_ptr<Impl> impl_;
  bool shm_ = false;
};

}  // namespace vorlan::platform
