/*
 * Checks how a viewer's window becomes a display size, and how the separate host program that
 * provides the display is found, started, watched and ended. Shell scripts play that program: each
 * prints a ready line or fails in its own way, and leaves traces in files that the test reads
 * afterwards. Closing the host's input is one way to end it and SIGTERM is the other, so several
 * scripts block one to prove the other. Displays come from a fake list, while processes, pipes and
 * waits are real.
 */
#include "VorlanAgent/Media/MatchedDisplay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Platform/Fake/FakeDisplays.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;

TEST(MatchedDisplayGeometryTest, SizesFromTheViewerWindow) {
  // The size is the CSS size times the ratio, except that from somewhere between 1.04 and 1.06 the
  // ratio counts as exactly 2 and hiDPI is set. Results are rounded, made even (3839 gives 3838)
  // and held between 640x400 and 3840x2400. A zero, negative, infinite or NaN input gives no
  // geometry.
  struct Case {
    int cssWidth, cssHeight;
    double ratio;
    std::optional<MatchedDisplayGeometry> expected;
  } cases[] = {
      {1440, 900, 2.0, MatchedDisplayGeometry{2880, 1800, true}},
      {1440, 900, 1.0, MatchedDisplayGeometry{1440, 900, false}},
      {1440, 900, 1.04, MatchedDisplayGeometry{1440, 900, false}},
      {1440, 900, 1.06, MatchedDisplayGeometry{2880, 1800, true}},
      {1440, 900, 0.8, MatchedDisplayGeometry{1152, 720, false}},
      {601, 301, 1.0, MatchedDisplayGeometry{640, 400, false}},
      {5000, 3000, 1.0, MatchedDisplayGeometry{3840, 2400, false}},
      {3840, 2400, 1.0, MatchedDisplayGeometry{3840, 2400, false}},
      {3839, 2399, 1.0, MatchedDisplayGeometry{3838, 2398, false}},
      {1001, 701, 1.0, MatchedDisplayGeometry{1000, 700, false}},
      {1001, 701, 0.5, MatchedDisplayGeometry{640, 400, false}},  // 500.5 rounds to 501, below 640
      {1600, 900, 1.0, MatchedDisplayGeometry{1600, 900, false}},
      {0, 900, 1.0, std::nullopt},
      {1440, 0, 1.0, std::nullopt},
      {1440, 900, 0.0, std::nullopt},
      {1440, 900, -1.0, std::nullopt},
      {1440, 900, std::numeric_limits<double>::infinity(), std::nullopt},
      {1440, 900, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchedDisplayGeometry::forViewer(c.cssWidth, c.cssHeight, c.ratio), c.expected)
        << c.cssWidth << "x" << c.cssHeight << " @" << c.ratio;
}

TEST(MatchedDisplayHostTest, SerialsCycleThroughEightNumbers) {
  // The counter belongs to the process, so an earlier test may already have moved it; the test
  // takes whatever comes first as its base.
  const std::uint32_t first = MatchedDisplayHost::nextSerial();
  EXPECT_EQ(first >> 16, 0x564Cu);
  for (std::uint32_t i = 1; i <= 8; ++i) {
    const std::uint32_t serial = MatchedDisplayHost::nextSerial();
    EXPECT_EQ(serial >> 16, 0x564Cu);
    // Comparing all 16 low bits shows that the number stays within 0 to 7. After 7 comes 0, and
    // the eighth step is back at the first number.
    EXPECT_EQ(serial & 0xFFFF, ((first & 7) + i) & 7) << "start " << i;
  }
}

TEST(MatchedDisplayHostTest, ReadsTheReadyLine) {
  // Two outcomes without an id must be kept apart: incomplete asks the caller to read more, while
  // a complete line that does not parse is final. Leading blank lines and extra spaces are
  // accepted, but signs, tabs and a second number are not. 4294967296 is one more than 32 bits can
  // hold.
  struct Case {
    std::string output;
    bool incomplete;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"ready 5\n", false, 5},
      {"ready 5", true, std::nullopt},
      {"", true, std::nullopt},
      {"\n\nready   1447821313 \n", false, 1447821313u},
      {"ready 4294967295\n", false, 4294967295u},
      {"ready 4294967296\n", false, std::nullopt},
      {"ready five\n", false, std::nullopt},
      {"ready 5 6\n", false, std::nullopt},
      {"ready -5\n", false, std::nullopt},
      {"ready +5\n", false, std::nullopt},
      {"Ready 5\n", false, std::nullopt},
      {"ready\n", false, std::nullopt},
      {"hello\nready 5\n", false, std::nullopt},  // only the first line counts
      {"ready 5\xC3\n", true, std::nullopt},      // not UTF-8 yet: read on
      {"ready 5\t\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto line = MatchedDisplayHost::readyLine(c.output);
    EXPECT_EQ(line.incomplete, c.incomplete) << c.output;
    EXPECT_EQ(line.displayID, c.id) << c.output;
  }
}

// A folder with scripts that stand in for the display-host program.
class FakeHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/vorlan-hosts-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, before the script is run;
    // executing a file that is still open for writing can fail.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // A missing file reads as an empty string, which the tests use to see that nothing has been
  // logged yet.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  MatchedDisplayHost::Result start(const std::string& program, std::chrono::milliseconds timeout = 2000ms) {
    return MatchedDisplayHost::startAndWait({1600, 900, false}, program, timeout, displays_);
  }

  std::string dir_;
  std::shared_ptr<platform::FakeDisplays> displays_ = std::make_shared<platform::FakeDisplays>();
};

TEST_F(FakeHosts, FindsTheProgramBesideTheExecutable) {
  EXPECT_FALSE(MatchedDisplayHost::helperURL(dir_ + "/VorlanAgent"));
  const std::string host = dir_ + "/VorlanDisplayHost";
  std::ofstream(host) << "#!/bin/sh\n";
  // The file now exists but lacks the execute bit, which must count as not found.
  chmod(host.c_str(), 0644);
  EXPECT_FALSE(MatchedDisplayHost::helperURL(dir_ + "/VorlanAgent")) << "not executable";
  chmod(host.c_str(), 0755);
  EXPECT_EQ(MatchedDisplayHost::helperURL(dir_ + "/VorlanAgent"), host);
  // Neither path names a folder, so there is no place beside the executable to look in.
  EXPECT_FALSE(MatchedDisplayHost::helperURL(""));
  EXPECT_FALSE(MatchedDisplayHost::helperURL("VorlanAgent"));
}

TEST_F(FakeHosts, StartFailuresAreTold) {
  // Exit status 2 with no output means unsupported. Once an unreadable line has been printed, the
  // same status counts as failed. The scripts that hang use exec, so that the shell becomes the
  // sleep and a signal to the host's pid leaves no child behind.
  struct Case {
    const char* name;
    std::string body;
    MatchedDisplayError error;
  } cases[] = {
      {"unsupported", "exit 2", MatchedDisplayError::unsupported},
      {"create-failed", "echo 'VorlanDisplayHost: create failed' >&2; exit 1", MatchedDisplayError::failed},
      {"signalled", "kill -KILL $$", MatchedDisplayError::failed},
      {"no-newline", "printf 'ready 5'; exec sleep 30", MatchedDisplayError::failed},
      {"silent", "exec sleep 30", MatchedDisplayError::failed},
      {"word", "echo 'ready five'; exec sleep 30", MatchedDisplayError::failed},
      {"two-numbers", "echo 'ready 5 6'; exec sleep 30", MatchedDisplayError::failed},
      {"ready-then-exit-2", "echo nonsense; exit 2", MatchedDisplayError::failed},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto result = start(script(c.name, c.body), 500ms);
    EXPECT_FALSE(result.host) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.name;
  }
  // No program at all is unsupported, while a path that cannot be launched is failed.
  auto missing = MatchedDisplayHost::startAndWait({1600, 900, false}, std::nullopt, 500ms, displays_);
  EXPECT_EQ(missing.error, MatchedDisplayError::unsupported);
  EXPECT_EQ(start(file("does-not-exist")).error, MatchedDisplayError::failed) << "a launch error";
}

TEST_F(FakeHosts, TimedOutHostIsTerminated) {
  // The loop sleeps in short steps because a shell runs its trap only after the current command
  // has ended; one long sleep would hold back the log entry.
  auto result = start(script("slow", "echo $$ > '" + file("pid") + "'; trap 'echo term >> \"" + file("log") +
                                         "\"; exit 0' TERM; while :; do sleep 0.05; done"),
                      500ms);
  EXPECT_EQ(result.error, MatchedDisplayError::failed);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read(file("log")), "term\n");
  const pid_t pid = std::atoi(read(file("pid")).c_str());
  // An empty pid file would give 0, and kill(0, 0) asks about the test's own process group, so the
  // check below would prove nothing.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A child that has exited but was not waited for
  // still exists, so this also shows that it was reaped.
  EXPECT_NE(kill(pid, 0), 0) << "the host is gone";
}

TEST_F(FakeHosts, PassesTheCommandLineAndKeepsTheHostOnItsInput) {
  // The host lives until its standard input ends (it ignores SIGTERM here, to show that the
  // input alone ends it); it holds no descriptor of the agent's but its three.
  const std::string host = script(
      "host", "trap '' TERM; echo \"$@\" > '" + file("args") + "'; ls -l /proc/$$/fd > '" + file("fds") +
                  "'; echo 'ready 1447821313'; cat > /dev/null; echo " + "eof >> '" + file("log") + "'");
  auto result = MatchedDisplayHost::startAndWait({2880, 1800, true}, host, 2000ms, displays_);
  ASSERT_TRUE(result.host);
  EXPECT_EQ(result.host->displayID(), 1447821313u);
  EXPECT_EQ(result.host->geometry(), (MatchedDisplayGeometry{2880, 1800, true}));
  std::istringstream args(read(file("args")));
  std::string w, h, hiDPI, serial;
  // The order on the command line is width, height, hiDPI as a digit, then the serial.
  args >> w >> h >> hiDPI >> serial;
  EXPECT_EQ(w, "2880");
  EXPECT_EQ(h, "1800");
  EXPECT_EQ(hiDPI, "1");
  EXPECT_EQ(std::stoul(serial) >> 16, 0x564Cu);
  // Its pipes are standard input and output; standard error is the null device.
  const std::string fds = read(file("fds"));
  int pipes = 0;
  // Each pipe in the listing shows as a link to "pipe:[number]", so a further pipe leaked from the
  // agent would raise the count.
  for (size_t at = fds.find("pipe:"); at != std::string::npos; at = fds.find("pipe:", at + 1)) ++pipes;
  EXPECT_EQ(pipes, 2) << fds;
  EXPECT_NE(fds.find("2 -> /dev/null"), std::string::npos) << fds;
  EXPECT_EQ(read(file("log")), "") << "alive while its input is open";

  std::promise<void> stopped;
  // The outcome of stop arrives through the callback, and a promise turns it into something the
  // test can wait for with a limit.
  result.host->stop([&] { stopped.set_value(); });
  ASSERT_EQ(stopped.get_future().wait_for(4s), std::future_status::ready);
  EXPECT_EQ(read(file("log")), "eof\n");
}

TEST_F(FakeHosts, StoppingTwiceEndsTheHostOnce) {
  // This host ignores the end of its input, so only SIGTERM ends it; each SIGTERM is logged.
  const std::string host =
      script("stubborn", "trap 'echo term >> \"" + file("log") +
                             "\"; exit 0' TERM; echo 'ready 7'; while :; do " + "sleep 0.05; done");
  auto result = start(host);
  ASSERT_TRUE(result.host);
  // Display 7 counts as online for the whole test, since nothing removes it when the host exits.
  // That forces the longest path through stop.
  displays_->set(platform::FakeDisplays::physical(7, 1600, 900));
  auto firstBegan = std::chrono::steady_clock::now();
  std::promise<void> first, second;
  result.host->stop([&] { first.set_value(); });
  result.host->stop([&] { second.set_value(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read(file("log")), "term\n") << "the host exits on the first SIGTERM";
  // Its display stays online, so both stops wait out their 3 s and then return anyway.
  ASSERT_EQ(first.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
  // The bound is a little under 3 s to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - firstBegan, 2900ms);
  EXPECT_EQ(read(file("log")), "term\n");
}

TEST_F(FakeHosts, WaitsUntilTheDisplayIsMain) {
  auto result = start(script("main", "echo 'ready 9'; exec cat > /dev/null"));
  ASSERT_TRUE(result.host);
  displays_->set(platform::FakeDisplays::physical(1, 1920, 1080));
  displays_->set(platform::FakeDisplays::physical(9, 1600, 900));
  std::promise<void> done;
  auto began = std::chrono::steady_clock::now();
  result.host->waitUntilMain(2000ms, [&] { done.set_value(); });
  // The host's display is online all this time, so an early return would mean that being online
  // was mistaken for being main.
  std::this_thread::sleep_for(300ms);
  displays_->setMain(9);
  ASSERT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
  // The limit was 2000 ms, so returning within 1500 ms shows that the change ended the wait and
  // not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << "returns once the display is main";

  std::promise<void> timedOut;
  displays_->setMain(1);
  began = std::chrono::steady_clock::now();
  // The callback takes no argument, so a caller cannot tell a timeout from success and has to look
  // at the displays itself.
  result.host->waitUntilMain(300ms, [&] { timedOut.set_value(); });
  ASSERT_EQ(timedOut.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  result.host->stopAndWait();
}

TEST_F(FakeHosts, ReleasingTheHostEndsIt) {
  {
    // Leaving the block drops the result without a call to stop. The script ignores SIGTERM, so
    // the "eof" it logs shows that its input was closed.
    auto result = start(script(
        "released", "trap '' TERM; echo 'ready 3'; cat > /dev/null; echo eof >> '" + file("log") + "'"));
    ASSERT_TRUE(result.host);
  }
  // Polls for at most 60 x 50 ms = 3 s, and goes on as soon as the log has text.
  for (int i = 0; i < 60 && read(file("log")).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read(file("log")), "eof\n");
}

}  // namespace
}  // namespace vorlan
