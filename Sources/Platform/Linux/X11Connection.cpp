#include "Platform/Linux/X11Connection.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <set>

namespace vorlan::platform {

namespace {

// Xlib has one error handler per process. Ours records errors on our own connections and
// leaves other connections (the toolkit's) to the handler that was there before.
std::mutex g_mutex;
std::set<Display*> g_ours;
std::map<Display*, int> g_errors;
XErrorHandler g_previous = nullptr;

int recordError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mutex);
    if (g_ours.count(display)) {
      auto& slot = g_errors[display];
      if (slot == 0) slot = event->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

// Installed again by every trap: a toolkit that opens its own connection later replaces the
// process's handler with its own.
void installHandler() {
  XErrorHandler previous = XSetErrorHandler(recordError);
  if (previous == recordError) return;
  std::lock_guard lock(g_mutex);
  g_previous = previous;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name) {
  XInitThreads();
  installHandler();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  {
    std::lock_guard lock(g_mutex);
    g_ours.insert(display);
  }
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  XCloseDisplay(display_);
  std::lock_guard lock(g_mutex);
  g_ours.erase(display_);
  g_errors.erase(display_);
}

unsigned long X11Connection::root() const { return DefaultRootWindow(display_); }

void X11Connection::keepErrorsNonFatal() { installHandler(); }

X11Connection::ErrorTrap::ErrorTrap(const X11Connection& connection) : display_(connection.display()) {
  XSync(display_, False);
  installHandler();
  std::lock_guard lock(g_mutex);
  g_errors[display_] = 0;
}

X11Connection::ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(g_mutex);
  g_errors[display_] = 0;
}

int X11Connection::ErrorTrap::errorCode() {
  XSync(display_, False);
  std::lock_guard lock(g_mutex);
  return g_errors[display_];
}

}  // namespace vorlan::platform
