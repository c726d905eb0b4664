#pragma once

#include <memory>
#include <string>

struct _XDisplay;

namespace vorlan::platform {

// One connection to the X server, for one component (Xlib connections are not shared
// between threads here). Server errors on these connections never end the process: they
// are recorded and read back with the error trap. Opening fails (null) without a server.
class X11Connection {
 public:
  // `name` empty: $DISPLAY.
  static std::unique_ptr<X11Connection> open(const std::string& name = {});
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  _XDisplay* display() const { return display_; }
  unsigned long root() const;

  // Makes sure a server error on this connection is recorded, not fatal, for a request whose
  // failure shows in its own result (no error code is kept: use ErrorTrap for that).
  static void keepErrorsNonFatal();

  // Collects the server errors of the requests made while it lives. errorCode() syncs with
  // the server first, so every request made so far has been answered.
  class ErrorTrap {
   public:
    explicit ErrorTrap(const X11Connection& connection);
    ~ErrorTrap();
    int errorCode();  // 0: no error
   private:
    _XDisplay* display_;
  };

 private:
  explicit X11Connection(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace vorlan::platform
