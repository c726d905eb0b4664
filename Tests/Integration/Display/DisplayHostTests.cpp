// The display host on a real X server: the display it makes, what the agent's client and the
// display checks see of it, and the screen after every way the host can end.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Linux/X11Displays.h"
#include "Tests/Integration/Media/X11TestClient.h"
#include "VorlanAgent/Media/MatchedDisplay.h"
#include "VorlanAgent/Media/SelectedDisplay.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using platform::X11Displays;
using testing::X11TestClient;

// These tests start the display host as a separate process, either through MatchedDisplayHost or
// through HostProcess, which forks and execs the binary at this path. What the X server then
// reports is read back over the test's own connections. SetUp records the screen as a ScreenShot,
// and TearDown polls until a new one equals it, so a test passes only if the effects of its hosts
// are undone. XDG_RUNTIME_DIR is set once for the suite, before the first fork, so the hosts and
// stateFileExists look in the same folder.
constexpr const char* kHost = VORLAN_DISPLAY_HOST_PATH;

// Checks the condition every 20 ms on the calling thread and once more after the deadline, so a
// change during the last sleep still counts. A slow condition can overrun the limit, because time
// is only looked at between calls.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 4000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The display host run directly, with its three standard streams in the test's hands.
class HostProcess {
 public:
  // The arguments are taken by value because argv points into the strings' own storage, which has
  // to stay valid until execv. O_CLOEXEC matters when several hosts run at once: without it a
  // later host would inherit the write end of an earlier one's input, and closeInput would no
  // longer give that earlier host an end of file.
  explicit HostProcess(std::vector<std::string> args, bool withDisplay = true) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    pid_ = fork();
    if (pid_ == 0) {
      // dup2 clears the close-on-exec flag on the copies, so the host starts with these as
      // descriptors 0, 1 and 2 while the original pipe ends vanish at execv.
      dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
      // Runs in the child only; the test process keeps its own DISPLAY.
      if (!withDisplay) unsetenv("DISPLAY");
      std::vector<char*> argv{const_cast<char*>(kHost)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kHost, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and 127 then shows up as the exit status.
      _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1] or err[1] open, its reads would
    // never see the end of the output.
    close(in[0]), close(out[1]), close(err[1]);
    input_ = in[1], output_ = out[0], error_ = err[0];
  }
  // Ends a host that the test left running, for example after a failed ASSERT. A process already
  // reaped by exitStatus is not signalled, since its pid may belong to another process by then.
  // The waitpid keeps a killed host from staying behind as a zombie.
  ~HostProcess() {
    closeInput();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {output_, error_})
      if (fd >= 0) close(fd);
  }
  pid_t pid() const { return pid_; }
  // The ready line's identifier, or absent when the output ended first or 8 s passed.
  std::optional<std::uint32_t> ready() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{output_, POLLIN, 0};
      // Waits at most 100 ms at a time, so the 8 s deadline is noticed even when the host stays
      // silent.
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      // One byte per read, so nothing after the newline is taken from the pipe and remainingOutput
      // can still see it. A result other than 1 means the output ended or failed.
      if (read(output_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') {
        // The loop drops the newline, so it is put back to hand the parser the complete line.
        auto parsed = MatchedDisplayHost::readyLine(line + "\n");
        return parsed.displayID;
      }
      line += c;
    }
    return std::nullopt;
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    // Marks the input as closed, so that a second call, or the destructor, does not close a
    // descriptor number that has since been reused.
    input_ = -1;
  }
  // The exit status (-signal for a signal), waiting at most `limit`.
  std::optional<int> exitStatus(std::chrono::milliseconds limit = 5000ms) {
    // The process can be reaped only once, so the first success is stored and later calls return
    // it at once. Absent means that the host was still running at the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // Exit codes are 0 or more and signals are negative, so the two cannot be confused: a host
        // killed by SIGKILL (9) gives -9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  std::string errorText() {
    std::string text;
    char buffer[512];
    // Without O_NONBLOCK the read would wait for as long as any process holds the error pipe open.
    // This way it returns what has been written so far, so it is complete only after the host has
    // exited.
    fcntl(error_, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(error_, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
  }
  std::string remainingOutput() {
    std::string text;
    char buffer[512];
    // Blocks until each write end is closed, including one inherited by a process that the host
    // forked. Call it only once the host has been told to end.
    for (ssize_t n; (n = read(output_, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
  }
  // The guardian the host forked, if it runs.
  pid_t guardian() const {
    // The kernel lists the children of the host's main thread here, and the first one is taken.
    // With an empty list or an unreadable file the extraction fails and the result is 0.
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, error_ = -1;
  // Set once waitpid has reaped the process; status_ has a meaning only from then on.
  bool exited_ = false;
  int status_ = 0;
};

// The screen's RandR configuration, as compared before and after a host.
struct ScreenShot {
  int width = 0, height = 0, mmWidth = 0, mmHeight = 0;
  RROutput primary = 0;
  std::vector<std::string> monitors;     // name and geometry
  std::vector<std::string> outputModes;  // names of the first output's modes
  std::vector<std::string> crtcs;        // mode and position of each
  // The vectors compare element by element, so a changed order of monitors, modes or CRTCs counts
  // as a difference too.
  bool operator==(const ScreenShot&) const = default;
};

// Lets gtest print a readable configuration when a comparison fails.
std::ostream& operator<<(std::ostream& os, const ScreenShot& s) {
  os << s.width << "x" << s.height << " (" << s.mmWidth << "x" << s.mmHeight << " mm) primary " << s.primary;
  for (auto& m : s.monitors) os << " [" << m << "]";
  for (auto& m : s.outputModes) os << " mode " << m;
  for (auto& c : s.crtcs) os << " crtc " << c;
  return os;
}

ScreenShot screenShot(Display* dpy) {
  ScreenShot s;
  Window root = DefaultRootWindow(dpy), r;
  int x, y;
  unsigned w, h, b, d;
  // Asks the server for the size of the root window, because Xlib's own DisplayWidth can be as old
  // as the connection.
  XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &b, &d);
  s.width = int(w), s.height = int(h);
  // The millimetre size as the server now reports it (Xlib's copy is from connection time).
  int sizes = 0;
  if (XRRScreenSize* list = XRRSizes(dpy, 0, &sizes); list && sizes > 0) {
    Rotation rotation;
    SizeID current = XRRConfigCurrentConfiguration(XRRGetScreenInfo(dpy, root), &rotation);
    // The current size index is checked against the list before use; otherwise the millimetre
    // sizes stay 0.
    if (current < sizes) s.mmWidth = list[current].mwidth, s.mmHeight = list[current].mheight;
  }
  s.primary = XRRGetOutputPrimary(dpy, root);
  int count = 0;
  // False asks for inactive monitors as well as active ones. Each becomes a string such as
  // "VORLAN-564C0007 1600x1000+0+0 185x115mm primary", and the tests match that text exactly.
  if (XRRMonitorInfo* m = XRRGetMonitors(dpy, root, False, &count)) {
    for (int i = 0; i < count; ++i) {
      char* name = XGetAtomName(dpy, m[i].name);
      s.monitors.push_back(std::string(name) + " " + std::to_string(m[i].width) + "x" +
                           std::to_string(m[i].height) + "+" + std::to_string(m[i].x) + "+" +
                           std::to_string(m[i].y) + " " + std::to_string(m[i].mwidth) + "x" +
                           std::to_string(m[i].mheight) + "mm" + (m[i].primary ? " primary" : ""));
      XFree(name);
    }
    XRRFreeMonitors(m);
  }
  // The "Current" variant returns what the server already knows instead of making it probe the
  // outputs again, which keeps repeated polling cheap.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, res->outputs[0])) {
    // An output lists its modes by id only, so each id is looked up in the screen's mode table to
    // get the name. The order is the output's own.
    for (int i = 0; i < oi->nmode; ++i)
      for (int j = 0; j < res->nmode; ++j)
        if (res->modes[j].id == oi->modes[i]) s.outputModes.push_back(res->modes[j].name);
    XRRFreeOutputInfo(oi);
  }
  for (int i = 0; i < res->ncrtc; ++i) {
    XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, res->crtcs[i]);
    // A CRTC that is switched off reads "0x0+0+0", so turning one on or off also changes the
    // snapshot.
    s.crtcs.push_back(std::to_string(ci->width) + "x" + std::to_string(ci->height) + "+" +
                      std::to_string(ci->x) + "+" + std::to_string(ci->y));
    XRRFreeCrtcInfo(ci);
  }
  XRRFreeScreenResources(res);
  return s;
}

class DisplayHostTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The array is writable because mkdtemp replaces the X
  // characters in place, and hosts inherit the variable when they are forked.
  static void SetUpTestSuite() {
    // A private folder for the hosts' state files.
    static char folder[] = "/tmp/vorlan-display-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    setenv("XDG_RUNTIME_DIR", folder, 1);
  }
  void SetUp() override {
    ASSERT_TRUE(client_.ok());
    displays_ = X11Displays::open();
    ASSERT_TRUE(displays_) << "RandR 1.5";
    original_ = screenShot(client_.display());
    // The sizes expected below assume a server that starts 1920 wide. Stopping here keeps a wrong
    // server, or a screen left changed by an earlier test, from causing misleading failures later.
    ASSERT_EQ(original_.width, 1920);
  }
  void TearDown() override {
    // Polls because the screen may be restored only after the host process itself is gone. This
    // runs after the test body's HostProcess objects have been destroyed.
    EXPECT_TRUE(eventually([&] { return screenShot(client_.display()) == original_; }))
        << "the screen is as it was: " << screenShot(client_.display()) << " / " << original_;
    EXPECT_FALSE(stateFileExists());
  }
  ScreenShot now() { return screenShot(client_.display()); }
  bool restored() {
    return eventually([&] { return now() == original_; });
  }
  // The first character of DISPLAY is replaced in the file name, so ":99" gives
  // "display-host-_99.json". Both environment variables must be set.
  static bool stateFileExists() {
    std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/vorlan/display-host-" +
                       std::string(std::getenv("DISPLAY")).replace(0, 1, "_") + ".json";
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  // Puts n in the low 16 bits under 0x564C and writes the result in decimal, as the command line
  // takes it: 1 becomes "1447821313". A larger n would disturb the upper half.
  static std::string serialArg(std::uint32_t n) { return std::to_string(0x564C0000u | n); }

  X11TestClient client_;  // holds a connection, so the server never resets between hosts
  std::shared_ptr<X11Displays> displays_;
  ScreenShot original_;
};

TEST_F(DisplayHostTest, MakesADisplayThatTheAgentRecognises) {
  auto result =
      MatchedDisplayHost::startAndWait(MatchedDisplayGeometry{1600, 900, false}, kHost, 6000ms, displays_);
  ASSERT_TRUE(result.host) << "error " << int(result.error.value_or(MatchedDisplayError::failed));
  const std::uint32_t id = result.host->displayID();
  EXPECT_EQ(id >> 16, 0x564Cu) << "the identifier is the serial";

  bool waited = false;
  // The callback only says that the waiting is over, so the main display is checked separately
  // below.
  result.host->waitUntilMain(2000ms, [&] { waited = true; });
  EXPECT_TRUE(eventually([&] { return waited; }));
  EXPECT_EQ(displays_->mainDisplayID(), id) << "the display is the main one";

  auto info = displays_->display(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vendor, platform::kVirtualDisplayVendor);
  EXPECT_EQ(info->pixelWidth, 1600);
  EXPECT_EQ(info->pixelHeight, 900);
  auto selected = SelectedDisplay::snapshot(*displays_, id, "Matched display", result.host->geometry());
  ASSERT_TRUE(selected);
  EXPECT_TRUE(selected->isVirtual);
  EXPECT_TRUE(selected->isCurrent(*displays_));
  EXPECT_EQ(selected->payload()["isMain"], true);

  // The physical output mirrors it: the whole screen is the display, at 110 points per inch.
  auto shot = now();
  EXPECT_EQ(shot.width, 1600);
  EXPECT_EQ(shot.height, 900);
  EXPECT_EQ(shot.crtcs.front(), "1600x900+0+0");
  const std::string monitor = "VORLAN-" + [&] {
    char hex[9];
    // Eight hex digits and the terminating zero fill the nine bytes.
    std::snprintf(hex, sizeof hex, "%08X", id);
    return std::string(hex);
  }();
  // The millimetres follow from 110 points per inch: 1600 / 110 * 25.4 is about 369.5 and gives
  // 369, and 900 / 110 * 25.4 is about 207.8 and gives 208.
  EXPECT_NE(
      std::find(shot.monitors.begin(), shot.monitors.end(), monitor + " 1600x900+0+0 369x208mm primary"),
      shot.monitors.end())
      << shot;
  // The real output must still be listed exactly once next to the virtual display.
  int physical = 0;
  for (auto d : displays_->onlineDisplayIDs())
    if (displays_->display(d)->vendor != platform::kVirtualDisplayVendor) ++physical;
  EXPECT_EQ(physical, 1);

  const auto began = std::chrono::steady_clock::now();
  result.host->stopAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3000ms);
  EXPECT_FALSE(displays_->display(id));
  EXPECT_TRUE(restored()) << now();
  // A selection made earlier must notice that its display has gone.
  EXPECT_FALSE(selected->isCurrent(*displays_));
}

TEST_F(DisplayHostTest, EveryEndRestoresTheScreen) {
  struct Case {
    const char* name;
    std::function<void(HostProcess&)> end;
    std::optional<int> status;  // absent: not checked
  } cases[] = {
      {"end of input", [](HostProcess& h) { h.closeInput(); }, 0},
      {"SIGTERM", [](HostProcess& h) { kill(h.pid(), SIGTERM); }, 0},
      {"SIGKILL", [](HostProcess& h) { kill(h.pid(), SIGKILL); }, -SIGKILL},
      {"SIGINT", [](HostProcess& h) { kill(h.pid(), SIGINT); }, -SIGINT},
  };
  std::uint32_t n = 1;
  // Each case uses a new serial, so a display left over from the previous case cannot pass for the
  // new one. SIGKILL leaves the host no chance to clean up, so there the restoring has to come
  // from another process.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess host({"1280", "720", "0", serialArg(n)});
    auto id = host.ready();
    ASSERT_EQ(id, 0x564C0000u | n);
    EXPECT_EQ(now().width, 1280);
    EXPECT_TRUE(eventually([&] { return displays_->display(*id).has_value(); }));
    c.end(host);
    // Checked before the output is read, because remainingOutput would block on a host that is
    // still running.
    EXPECT_EQ(host.exitStatus(), c.status);
    EXPECT_TRUE(restored()) << now();
    EXPECT_FALSE(stateFileExists());
    EXPECT_EQ(host.remainingOutput(), "") << "one line only";
    EXPECT_EQ(host.errorText(), "");
    ++n;
  }
}

TEST_F(DisplayHostTest, TheNextStartCleansUpAfterAKilledHostAndItsGuardian) {
  {
    HostProcess host({"1600", "900", "0", serialArg(5)});
    ASSERT_TRUE(host.ready());
    const pid_t guardian = host.guardian();
    // This must hold before the kill below: kill with pid 0 would signal the test's whole process
    // group.
    ASSERT_GT(guardian, 0);
    // The guardian dies first, so that it cannot react to the host's death and restore the screen.
    kill(guardian, SIGKILL);
    kill(host.pid(), SIGKILL);
    host.exitStatus();
    // Leaves time for an unexpected restore to show before the screen is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(now().width, 1600) << "nobody restored it yet";
    EXPECT_TRUE(stateFileExists());
  }
  // The new host starts on a screen that is still 1600 wide. It must go back to the configuration
  // from before the killed host, not to the one it found.
  HostProcess next({"1000", "700", "0", serialArg(6)});
  ASSERT_EQ(next.ready(), 0x564C0006u);
  auto shot = now();
  EXPECT_EQ(shot.width, 1000);
  for (const auto& m : shot.monitors)
    EXPECT_EQ(m.find("VORLAN-564C0005"), std::string::npos) << "stale display";
  for (const auto& m : shot.outputModes) EXPECT_EQ(m.find("564C0005"), std::string::npos) << "stale mode";
  next.closeInput();
  EXPECT_EQ(next.exitStatus(), 0);
  EXPECT_TRUE(restored()) << "back to the configuration before the killed host: " << now();
}

TEST_F(DisplayHostTest, ANewDisplayTakesOverFromTheOldOne) {
  // How a resize runs: the new host starts before the old one ends, and the old display stays
  // usable until then.
  HostProcess old({"1600", "900", "0", serialArg(1)});
  ASSERT_TRUE(old.ready());
  auto oldDisplay = displays_->display(0x564C0001u);
  ASSERT_TRUE(oldDisplay);
  HostProcess resized({"1280", "720", "0", serialArg(2)});
  ASSERT_TRUE(resized.ready());
  EXPECT_EQ(now().crtcs.front(), "1280x720+0+0") << "the outputs show the new display";
  // The screen must hold both displays, so its width is the larger of 1600 and 1280, while the
  // CRTC already shows the newer one.
  EXPECT_EQ(now().width, 1600) << "the old display keeps its area until it ends";
  EXPECT_EQ(displays_->display(0x564C0001u), oldDisplay);
  EXPECT_TRUE(eventually([&] { return displays_->mainDisplayID() == 0x564C0002u; }));
  old.closeInput();
  EXPECT_EQ(old.exitStatus(), 0);
  EXPECT_TRUE(eventually([&] { return !displays_->display(0x564C0001u); }));
  auto shot = now();
  EXPECT_EQ(shot.width, 1280) << "the remaining display keeps the screen";
  EXPECT_EQ(shot.crtcs.front(), "1280x720+0+0");
  EXPECT_EQ(displays_->mainDisplayID(), 0x564C0002u);
  resized.closeInput();
  EXPECT_EQ(resized.exitStatus(), 0);
  EXPECT_TRUE(restored()) << now();

  // The same when the newer one ends first: the older display gets the screen back.
  HostProcess first({"1600", "900", "0", serialArg(3)});
  ASSERT_TRUE(first.ready());
  HostProcess second({"1280", "720", "0", serialArg(4)});
  ASSERT_TRUE(second.ready());
  HostProcess third({"1800", "1000", "0", serialArg(5)});
  ASSERT_TRUE(third.ready());
  EXPECT_EQ(now().width, 1800) << "a larger display grows the screen";
  EXPECT_EQ(now().crtcs.front(), "1800x1000+0+0");
  third.closeInput();
  EXPECT_EQ(third.exitStatus(), 0);
  // The 1600x900 and 1280x720 displays remain. The screen shrinks from 1800 to the larger width,
  // 1600, and the CRTC shows the 1280x720 display because it started later.
  EXPECT_TRUE(eventually([&] { return now().width == 1600 && now().crtcs.front() == "1280x720+0+0"; }))
      << "the newest running display shows, on a screen as large as the largest: " << now();
  kill(second.pid(), SIGTERM);
  EXPECT_EQ(second.exitStatus(), 0);
  EXPECT_TRUE(eventually([&] { return now().width == 1600 && now().crtcs.front() == "1600x900+0+0"; }))
      << now();
  // The last host ends here; TearDown checks that the original screen returns.
  first.closeInput();
  EXPECT_EQ(first.exitStatus(), 0);
}

TEST_F(DisplayHostTest, HiDPIDisplayClaimsTwiceTheDensity) {
  HostProcess host({"1600", "1000", "1", serialArg(7)});
  ASSERT_EQ(host.ready(), 0x564C0007u);
  auto shot = now();
  EXPECT_EQ(shot.width, 1600);
  // HiDPI means 220 pixels per inch, so the claimed size is halved: 1600 / 220 * 25.4 is about
  // 184.7 and gives 185, and 1000 / 220 * 25.4 is about 115.5 and gives 115.
  EXPECT_NE(std::find(shot.monitors.begin(), shot.monitors.end(),
                      "VORLAN-564C0007 1600x1000+0+0 185x115mm primary"),
            shot.monitors.end())
      << shot;
  EXPECT_NE(std::find(shot.outputModes.begin(), shot.outputModes.end(), "Vorlan-564C0007-800x500"),
            shot.outputModes.end())
      << "the half-size mode is offered too: " << shot;
  host.closeInput();
  EXPECT_EQ(host.exitStatus(), 0);
}

TEST_F(DisplayHostTest, FailuresAreReportedAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    bool withDisplay;
    int status;
    std::string message;
  } cases[] = {
      {{"2880", "1800", "2", "7"},
       true,
       1,
       "VorlanDisplayHost: usage: VorlanDisplayHost <pixelWidth> <pixelHeight> <hiDPI 0|1> <serial>\n"},
      {{"1", "1800", "0", "7"},
       true,
       1,
       "VorlanDisplayHost: usage: VorlanDisplayHost <pixelWidth> <pixelHeight> <hiDPI 0|1> <serial>\n"},
      {{"1280", "720", "0"},
       true,
       1,
       "VorlanDisplayHost: usage: VorlanDisplayHost <pixelWidth> <pixelHeight> <hiDPI 0|1> <serial>\n"},
      {{"1280", "720", "0", serialArg(1)}, false, 2, "VorlanDisplayHost: unsupported\n"},
      // Larger than this server's screen can grow.
      {{"2560", "1440", "0", serialArg(1)}, true, 1, "VorlanDisplayHost: create failed\n"},
      // A serial without our vendor number would not be recognised as ours.
      {{"1280", "720", "0", "7"}, true, 1, "VorlanDisplayHost: create failed\n"},
  };
  for (const auto& c : cases) {
    HostProcess host(c.args, c.withDisplay);
    // A failing host closes its output without a ready line, so this returns at that point and
    // does not use up the 8 s.
    EXPECT_FALSE(host.ready());
    EXPECT_EQ(host.exitStatus(), c.status);
    EXPECT_EQ(host.errorText(), c.message);
    // Compared at once and without polling, since a failed start must leave nothing to undo.
    EXPECT_EQ(now(), original_);
  }
  // Words among the numbers are skipped.
  HostProcess words({"1280", "x", "720", "0", "+" + serialArg(2)});
  EXPECT_EQ(words.ready(), 0x564C0002u);
  words.closeInput();
  EXPECT_EQ(words.exitStatus(), 0);
}

TEST_F(DisplayHostTest, ADamagedStateFileIsSetAsideNotTrusted) {
  const std::string dir = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/vorlan";
  // The folder may exist already from an earlier host, so the result is not looked at.
  mkdir(dir.c_str(), 0700);
  const std::string path =
      dir + "/display-host-" + std::string(std::getenv("DISPLAY")).replace(0, 1, "_") + ".json";
  // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk before
  // the host starts.
  std::ofstream(path) << "{\"format\":1,\"width\":";
  HostProcess host({"1280", "720", "0", serialArg(3)});
  ASSERT_TRUE(host.ready());
  std::ifstream aside(path + ".unreadable");
  std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "{\"format\":1,\"width\":") << "kept for a look, not lost";
  host.closeInput();
  EXPECT_EQ(host.exitStatus(), 0);
  // TearDown looks only for the ".json" file, so the test removes the set-aside copy itself.
  unlink((path + ".unreadable").c_str());
}

}  // namespace
}  // namespace vorlan
