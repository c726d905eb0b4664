#include "VorlanDisplayHost/DisplayHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VirtualDisplayBridge/VorlanVirtualDisplay.h"
#include "VorlanDisplayHost/DisplayHostArguments.h"

namespace vorlan {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void report(const std::string& message) {
  std::string line = "VorlanDisplayHost: " + message + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

// The two ways the host is told to end, watched during start-up too.
struct EndSignals {
  int signalFd = -1;
  bool inputOpen = true;

  // Waits up to `timeout` for an end; true once one came. Data on standard input is discarded.
  bool wait(std::chrono::milliseconds timeout, int extraFd = -1, bool* extraReady = nullptr) {
    pollfd fds[3] = {{signalFd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {extraFd, POLLIN, 0}};
    int n = poll(fds, 3, int(timeout.count()));
    if (n <= 0) return false;
    if (fds[0].revents & POLLIN) return true;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[512];
      ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    if (extraReady) *extraReady = fds[2].revents & POLLIN;
    return false;
  }
};

// A child that outlives a killed host: it waits until the host's end of a pipe closes (however
// the host ends) and then restores what hosts that no longer run left on the screen.
void startGuardian(const std::string& displayName) {
  int link[2];
  if (pipe(link) != 0) return;
  pid_t pid = fork();
  if (pid < 0) {
    close(link[0]);
    close(link[1]);
    return;
  }
  if (pid == 0) {
    close(link[1]);
    // Keep neither of the agent's pipes open: it must see the host's output end with the host.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO) close(null);
    }
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "vorlan-guardian");
    char byte;
    while (read(link[0], &byte, 1) != 0 && errno == EINTR) {
    }
    vorlan::platform::VorlanVirtualDisplay::cleanUpStale(displayName);
    _exit(0);
  }
  close(link[0]);
  fcntl(link[1], F_SETFD, FD_CLOEXEC);
  // link[1] stays open for the host's whole life.
}

}  // namespace

int runDisplayHost(const std::vector<std::string>& arguments) {
  using platform::VorlanVirtualDisplay;
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM is taken through a descriptor, so that it ends the host in order (restoring the
  // screen) at any point, start-up included.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  EndSignals ends;
  ends.signalFd = signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);

  auto args = DisplayHostArguments::parse(arguments);
  if (!args) {
    report(DisplayHostArguments::kUsage);
    return 1;
  }
  if (!VorlanVirtualDisplay::isSupported()) {
    report("unsupported");
    return 2;
  }
  const char* displayName = std::getenv("DISPLAY");
  startGuardian(displayName ? displayName : "");

  auto display =
      VorlanVirtualDisplay::create("Vorlan", args->serial, args->pixelWidth, args->pixelHeight, args->hiDPI);
  if (!display) {
    report("create failed");
    return 1;
  }
  const std::uint32_t displayID = display->displayID();

  // Start-up waits step 50 ms at a time; an end request meanwhile ends the host with 0.
  auto waitFor = [&](auto done, std::chrono::milliseconds limit, bool* ended) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      if (ends.wait(50ms)) {
        *ended = true;
        return false;
      }
    }
  };
  bool ended = false;
  if (!waitFor([&] { return display->isOnlineAndActive(); }, 5000ms, &ended)) {
    if (ended) return 0;
    report("display did not come online");
    return 1;
  }
  auto selectRequestedMode = [&] {
    if (!display->selectRequestedMode()) return false;
    return waitFor([&] { return display->showsRequestedMode(); }, 2000ms, &ended);
  };
  if (!selectRequestedMode()) {
    if (ended) return 0;
    report("requested mode unavailable");
    return 1;
  }
  if (!display->mirrorOtherDisplays()) {
    report("mirror failed");
    return 1;
  }
  if (!selectRequestedMode()) {
    if (ended) return 0;
    report("mirroring changed the mode");
    return 1;
  }

  const std::string ready = "ready " + std::to_string(displayID) + "\n";
  if (write(STDOUT_FILENO, ready.data(), ready.size()) != ssize_t(ready.size())) {
    // Nobody reads the line: the agent is gone, and so is the display's purpose.
    return 0;
  }

  // Serving: outputs that are connected or switched on later mirror the display half a
  // second afterwards.
  bool remirror = false;
  Clock::time_point remirrorAt{};
  for (;;) {
    auto timeout = 60000ms;
    if (remirror)
      timeout =
          std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(remirrorAt - Clock::now()));
    bool xReady = false;
    if (ends.wait(timeout, display->eventFd(), &xReady)) return 0;
    if (display->drainOutputEvents() && !remirror) remirror = true, remirrorAt = Clock::now() + 500ms;
    if (remirror && Clock::now() >= remirrorAt) {
      remirror = false;
      display->mirrorOtherDisplays();
    }
  }
}

}  // namespace vorlan
