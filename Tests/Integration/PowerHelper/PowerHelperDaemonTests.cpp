// The power helper's server loop, controller and client check as one process on a socket
// in a temporary folder, with the sleep setting in a report file and a real marker file;
// clients are separate processes so they can be killed and their executables checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its standard input and output on pipes.
struct Child {
  // -1 stands for no process or a closed descriptor; wait(), closeInput() and the destructor rely
  // on it.
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffered;

  Child() = default;
  // The source is left at -1, so its destructor does not kill the process now owned here.
  Child(Child&& o) noexcept
      : pid(std::exchange(o.pid, -1)), in(std::exchange(o.in, -1)), out(std::exchange(o.out, -1)) {}
  Child& operator=(Child&&) = delete;

  // Starts args[0], which must be a path because posix_spawn does not search PATH. Standard error
  // goes to a file, so nobody has to drain it and the tests can still read it after the daemon is
  // gone.
  static Child spawn(const std::vector<std::string>& args, const fs::path& stderrFile = "/dev/null") {
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps these descriptors out of children spawned later. If another child
    // inherited the write end of a client's input, closeInput() would not give that client its end
    // of file. The copies made by dup2 lack the flag and so survive as 0 and 1.
    EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    // Append mode lets a restarted daemon add to the log of the one before it.
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    EXPECT_EQ(::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    // The child's ends are closed next: while this process still held outPipe[1], line() could not
    // see end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    c.in = inPipe[1];
    c.out = outPipe[0];
    return c;
  }

  void send(const std::string& text) const {
    ASSERT_EQ(::write(in, text.data(), text.size()), (ssize_t)text.size());
  }

  // The next line of output, or "timeout" / "eof".
  std::string line(std::chrono::milliseconds limit = 5000ms) {
    // One deadline for the whole call, so output arriving in pieces without a newline cannot
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered text comes first: after a read of "a\nb\n" this call returns "a" and the next
      // returns "b" without polling.
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        auto l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "timeout";
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::read(out, b, sizeof b);
      if (n <= 0) return "eof";
      buffered.append(b, static_cast<size_t>(n));
    }
  }

  void closeInput() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  // Returns the raw wait status: 0 means a normal exit with code 0, while a process ended by the
  // signal gives a nonzero value.
  int kill(int signal) {
    ::kill(pid, signal);
    return wait();
  }
  // The child is waited for before its pipes are closed, so a client that runs until end of input
  // needs closeInput() or a signal first; otherwise this blocks. Clearing pid afterwards keeps the
  // destructor from signalling a number the system may have given to another process.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    closeInput();
    if (out >= 0) ::close(out);
    out = -1;
    return status;
  }
  // A child still running when its test ends, or when its unique_ptr is replaced, is killed and
  // reaped.
  ~Child() {
    if (pid > 0) kill(SIGKILL);
  }
};

// Gives each test a fresh folder with one daemon at a time, which tests may kill and start again,
// and as many clients as they need. Tests judge the daemon by its replies, the setting, the marker
// and the log.
struct PowerHelperDaemon : ::testing::Test {
  fs::path dir;
  fs::path socket, marker, setting, log;
  std::unique_ptr<Child> daemon;

  void SetUp() override {
    char pattern[] = "/tmp/vorlan-helper-XXXXXX";
    dir = ::mkdtemp(pattern);
    socket = dir / "power.sock";
    marker = dir / "state/sleep-disabled-owner";
    setting = dir / "setting";
    log = dir / "daemon.log";
    std::ofstream(setting) << "SleepDisabled 0\n";
  }
  void TearDown() override {
    // The daemon goes first so that it cannot write into the folder while it is being removed.
    daemon.reset();
    fs::remove_all(dir);
  }

  void startDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{VORLAN_TEST_DAEMON, "--socket", socket,    "--marker",        marker,
                                  "--setting",        setting,    "--allow", VORLAN_TEST_CLIENT};
    args.insert(args.end(), extra.begin(), extra.end());
    // A killed daemon can leave its socket file behind, and the wait below would take that old
    // file for the new daemon's.
    fs::remove(socket);
    daemon = std::make_unique<Child>(Child::spawn(args, log));
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket)) << readFile(log);
  }

  // "connected" only means that the socket took the connection. The daemon's check shows later, so
  // a client about to be refused gets through here too.
  std::unique_ptr<Child> client(const std::string& program = VORLAN_TEST_CLIENT) {
    auto c = std::make_unique<Child>(Child::spawn({program, socket}));
    EXPECT_EQ(c->line(), "connected");
    return c;
  }

  // Sends one request and takes the next line as its reply, so earlier replies must have been read
  // already.
  static std::string ask(Child& c, int id, bool awake) {
    c.send("{\"id\":" + std::to_string(id) +
           ",\"method\":\"setLidClosedAwake\",\"awake\":" + (awake ? "true" : "false") + "}\n");
    return c.line();
  }

  // The lines a client printed until its connection closed, leaving out its own failed
  // sends (it may still be sending when the daemon closes); "timeout" when it never closed.
  static std::vector<std::string> untilClosed(Child& c) {
    std::vector<std::string> seen;
    for (std::string l; (l = c.line()) != "closed";) {
      // Returned alone, so a comparison with the expected lines fails and shows the reason.
      if (l == "timeout" || l == "eof") return {l};
      if (l != "send failed") seen.push_back(l);
    }
    return seen;
  }

  bool sleepDisabled() { return readFile(setting) == "SleepDisabled 1\n"; }
  // The test daemon appends "1" or "0" here per write, so the text shows how often and in which
  // order the setting was written.
  std::string writes() { return readFile(setting.string() + ".writes"); }

  // Waits until the daemon has dealt with a client that went away.
  void waitFor(const std::function<bool()>& done) {
    // Gives up quietly after 300 waits of 10 ms, about 3 s, so callers check the condition again
    // afterwards.
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST_F(PowerHelperDaemon, ClientsHoldUntilTheLastLeaves) {
  startDaemon();
  auto first = client();
  EXPECT_EQ(ask(*first, 1, true), R"({"id":1,"ok":true})");
  EXPECT_TRUE(sleepDisabled());
  EXPECT_TRUE(fs::exists(marker));

  auto second = client();
  EXPECT_EQ(ask(*second, 1, true), R"({"id":1,"ok":true})");
  first->closeInput();  // the first client leaves
  EXPECT_EQ(first->line(), "eof");
  first->wait();
  // Nothing should change here, so there is no condition to wait for; the pause gives the daemon
  // time to notice the lost client and wrongly restore sleep.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sleepDisabled());

  EXPECT_EQ(ask(*second, 2, false), R"({"id":2,"ok":true})");
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(writes(), "1\n0\n");  // disabled once, restored once
}

TEST_F(PowerHelperDaemon, KilledClientRestoresSleep) {
  startDaemon();
  auto c = client();
  EXPECT_EQ(ask(*c, 1, true), R"({"id":1,"ok":true})");
  // The client gets no chance to release its hold; the daemon has to notice the closed connection.
  c->kill(SIGKILL);
  waitFor([&] { return !sleepDisabled() && !fs::exists(marker); });
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PowerHelperDaemon, RestartAfterSigkillRestoresWhatTheMarkerShows) {
  startDaemon();
  auto c = client();
  EXPECT_EQ(ask(*c, 1, true), R"({"id":1,"ok":true})");
  // SIGKILL cannot be caught, so the daemon leaves both the setting and the marker as they were,
  // which is what the next start has to recover from.
  daemon->kill(SIGKILL);
  EXPECT_TRUE(sleepDisabled());
  EXPECT_TRUE(fs::exists(marker));
  c.reset();

  startDaemon();
  // The setting is checked as soon as the marker is gone, so recovery must restore sleep before it
  // removes the marker. In the other order, a daemon killed between the two steps would leave
  // sleep disabled with nothing to show for it.
  waitFor([&] { return !fs::exists(marker); });
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(fs::exists(marker));

  // Sleep that something else disabled, without our marker, is left alone at start.
  daemon->kill(SIGKILL);
  std::ofstream(setting) << "SleepDisabled 1\n";
  startDaemon();
  auto other = client();  // served only after the start-up recovery
  EXPECT_TRUE(sleepDisabled());
  // With sleep already disabled by something else, the hold succeeds without a marker, and the
  // release that follows leaves the setting at 1.
  EXPECT_EQ(ask(*other, 1, true), R"({"id":1,"ok":true})");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ask(*other, 2, false), R"({"id":2,"ok":true})");
  EXPECT_TRUE(sleepDisabled());
}

TEST_F(PowerHelperDaemon, ClientFailingTheCheckIsRefused) {
  startDaemon();
  // The same bytes at another path: the test daemon admits clients by executable path, so only the
  // location makes this one fail.
  auto copy = dir / "impostor";
  fs::copy_file(VORLAN_TEST_CLIENT, copy);
  fs::permissions(copy, fs::perms::owner_all);
  auto c = client(copy);
  c->send("{\"id\":1,\"method\":\"setLidClosedAwake\",\"awake\":true}\n");
  EXPECT_EQ(untilClosed(*c), std::vector<std::string>{});
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(readFile(log).find("VorlanPowerHelper: refusing connection from process"), std::string::npos);
  EXPECT_NE(readFile(log).find("is not signed as com.vorlan.app"), std::string::npos);
}

TEST_F(PowerHelperDaemon, WithoutATeamEveryClientIsRefusedYetSleepIsRestored) {
  // Marker and setting are planted as a daemon killed during a hold would leave them.
  fs::create_directories(marker.parent_path());
  std::ofstream(marker).close();
  std::ofstream(setting) << "SleepDisabled 1\n";
  startDaemon({"--no-team"});
  for (int i = 0; i < 2; ++i) {
    auto c = client();
    c->send("{\"id\":1,\"method\":\"setLidClosedAwake\",\"awake\":true}\n");
    EXPECT_EQ(untilClosed(*c), std::vector<std::string>{});
  }
  EXPECT_FALSE(sleepDisabled());  // restored at start
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(daemon->kill(SIGTERM), 0);
  std::string text = readFile(log);
  std::string refusal =
      "VorlanPowerHelper: refusing connection: helper has no team ID to verify clients against\n";
  EXPECT_EQ(text, refusal + refusal);
}

TEST_F(PowerHelperDaemon, SigtermWithTwoHoldersRestoresOnceAndExitsZero) {
  startDaemon();
  auto a = client();
  auto b = client();
  EXPECT_EQ(ask(*a, 1, true), R"({"id":1,"ok":true})");
  EXPECT_EQ(ask(*b, 1, true), R"({"id":1,"ok":true})");
  // Both clients are still connected and holding, so the shutdown itself has to restore the
  // setting, once and not per holder.
  int status = daemon->kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(writes(), "1\n0\n");
}

TEST_F(PowerHelperDaemon, FailedRequestRepliesWithTheLoggedDescription) {
  startDaemon();
  // This file makes the test daemon throw when sleep is to be disabled; restoring it would still
  // work.
  std::ofstream(setting.string() + ".fail-disable").close();
  auto c = client();
  EXPECT_EQ(ask(*c, 4, true),
            R"({"error":"pmset -a disablesleep 1 failed: refused by test","id":4,"ok":false})");
  EXPECT_FALSE(fs::exists(marker));  // rolled back
  EXPECT_EQ(
      readFile(log),
      "VorlanPowerHelper: setLidClosedAwake(true) failed: pmset -a disablesleep 1 failed: refused by test\n");
}

TEST_F(PowerHelperDaemon, MalformedLinesGetErrorsNeverACrash) {
  startDaemon();
  auto c = client();
  // A reply repeats the id when the line parsed as an object; otherwise the id is null. The last
  // case starts with bytes that are not valid UTF-8.
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"not json", R"({"error":"request is not a JSON object","id":null,"ok":false})"},
      {"{\"id\":5,\"method\":\"shutdown\"}", R"({"error":"unknown method: shutdown","id":5,"ok":false})"},
      {"{\"id\":6,\"method\":\"setLidClosedAwake\",\"awake\":\"yes\"}",
       R"({"error":"setLidClosedAwake needs a boolean awake","id":6,"ok":false})"},
      {"\xff\xfe{", R"({"error":"request is not a JSON object","id":null,"ok":false})"},
  };
  // The cases share one connection, so an error reply must not close it.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    c->send(k.line + "\n");
    EXPECT_EQ(c->line(), k.reply);
  }
  EXPECT_EQ(ask(*c, 7, true), R"({"id":7,"ok":true})");  // the connection still serves

  // Needs a connection of its own because the daemon closes it after the error, while the first
  // one must keep working.
  auto big = client();
  std::string mib(1 << 20, 'a');
  big->send(mib + "\n");
  // The client may still be sending when the daemon replies and closes.
  EXPECT_EQ(untilClosed(*big),
            std::vector<std::string>{R"({"error":"request line too long","id":null,"ok":false})"});

  EXPECT_EQ(ask(*c, 8, false), R"({"id":8,"ok":true})");  // the daemon lives on
  EXPECT_FALSE(sleepDisabled());
}

}  // namespace

namespace {

// The daemon's own signature check: the daemon and its clients are copied into folders
// signed with vorlan-sign under a key made for the test.
struct SignedPowerHelper : PowerHelperDaemon {
  std::string publicKey;

  void SetUp() override {
    PowerHelperDaemon::SetUp();
    ASSERT_EQ(run({VORLAN_SIGN_TOOL, "keygen", dir / "key", dir / "key.pub"}), 0);
    publicKey = readFile(dir / "key.pub");
    // The key is passed as a command-line argument, where a trailing newline from the file would
    // become part of it. The cast is needed because std::isspace is undefined for negative char
    // values.
    while (!publicKey.empty() && std::isspace(static_cast<unsigned char>(publicKey.back())))
      publicKey.pop_back();
  }

  // Runs a program to its end and returns its exit code, or -1 if a signal ended it. Input is
  // closed first so that a program reading it cannot wait forever.
  static int run(const std::vector<std::string>& args) {
    Child c = Child::spawn(args);
    c.closeInput();
    int status = c.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A folder holding a copy of `program`, signed as `identifier` by `team`; the copy's path.
  fs::path signedCopy(const std::string& folder, const fs::path& program, const std::string& identifier,
                      const std::string& team) {
    // The folder is signed as a whole, so each copy needs one of its own; copy_file also throws if
    // a folder name is used twice for the same program.
    auto where = dir / folder;
    fs::create_directories(where);
    auto copy = where / program.filename();
    fs::copy_file(program, copy);
    EXPECT_EQ(run({VORLAN_SIGN_TOOL, "bundle", "--key", dir / "key", "--identifier", identifier, "--team",
                   team, where}),
              0);
    return copy;
  }

  // Passing --public-key in place of --allow makes the test daemon check signatures, with its own
  // team read from the signed folder it runs in.
  void startSignedDaemon(const fs::path& daemonProgram) {
    fs::remove(socket);
    daemon = std::make_unique<Child>(Child::spawn({daemonProgram, "--socket", socket, "--marker", marker,
                                                   "--setting", setting, "--public-key", publicKey},
                                                  log));
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket)) << readFile(log);
  }
};

TEST_F(SignedPowerHelper, OnlyTheAgentSignedByTheHelpersTeamIsServed) {
  startSignedDaemon(signedCopy("helper", VORLAN_TEST_DAEMON, "com.vorlan.app.power", "TEAM1"));

  auto agent = client(signedCopy("agent", VORLAN_TEST_CLIENT, "com.vorlan.app", "TEAM1"));
  EXPECT_EQ(ask(*agent, 1, true), R"({"id":1,"ok":true})");
  EXPECT_EQ(ask(*agent, 2, false), R"({"id":2,"ok":true})");

  // Each row differs from the accepted agent in one respect: team, identifier or content.
  struct Case {
    const char* folder;
    const char* identifier;
    const char* team;
    bool tamper;
    const char* logged;
  } cases[] = {
      {"other-team", "com.vorlan.app", "TEAM2", false, "is signed by team TEAM2, not TEAM1"},
      {"other-app", "com.example.app", "TEAM1", false, "is signed as com.example.app, not com.vorlan.app"},
      {"changed", "com.vorlan.app", "TEAM1", true, "the file PowerHelperTestClient was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto program = signedCopy(c.folder, VORLAN_TEST_CLIENT, c.identifier, c.team);
    // One byte added after signing: the program still runs, but its file no longer matches what
    // was signed. This must come before the start, since Linux refuses writes to a running
    // executable.
    if (c.tamper) std::ofstream(program, std::ios::app) << "x";
    auto refused = client(program);
    refused->send("{\"id\":1,\"method\":\"setLidClosedAwake\",\"awake\":true}\n");
    EXPECT_EQ(untilClosed(*refused), std::vector<std::string>{});
    EXPECT_FALSE(sleepDisabled());
    auto text = readFile(log);
    EXPECT_NE(text.find("refusing connection from process"), std::string::npos) << text;
    // The log grows over the cases, so from the second one on the general refusal text is already
    // there; the folder and the reason tie the line to this case.
    EXPECT_NE(text.find((dir / c.folder).string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  auto unsignedClient = client(VORLAN_TEST_CLIENT);  // the build's copy carries no signature
  unsignedClient->send("{\"id\":1,\"method\":\"setLidClosedAwake\",\"awake\":true}\n");
  EXPECT_EQ(untilClosed(*unsignedClient), std::vector<std::string>{});
  EXPECT_EQ(writes(), "1\n0\n");  // only the agent's requests changed the setting
}

TEST_F(SignedPowerHelper, AnUnsignedHelperRefusesEveryone) {
  startSignedDaemon(VORLAN_TEST_DAEMON);  // no signed folder: no team of its own
  auto agent = client(signedCopy("agent", VORLAN_TEST_CLIENT, "com.vorlan.app", "TEAM1"));
  agent->send("{\"id\":1,\"method\":\"setLidClosedAwake\",\"awake\":true}\n");
  EXPECT_EQ(untilClosed(*agent), std::vector<std::string>{});
  EXPECT_FALSE(sleepDisabled());
  EXPECT_EQ(readFile(log),
            "VorlanPowerHelper: refusing connection: helper has no team ID to verify clients against\n");
}

}  // namespace

#include "VorlanAgent/Power/SocketPowerHelperConnection.h"
#include "VorlanCore/ManualExecutor.h"

namespace {

// The agent's side of the socket against the daemon: replies, the daemon going away
// (interrupted, then usable again) and a daemon that is not there (invalidated).
struct AgentConnection : PowerHelperDaemon {
  vorlan::ManualExecutor executor;
  // The test process is itself the client here, so its own executable has to be admitted.
  std::string selfExe = fs::read_symlink("/proc/self/exe");

  template <typename F>
  void pumpUntil(F done) {
    // 500 rounds of 10 ms, about 5 s, then a quiet return; the expectations after it report the
    // failure.
    for (int i = 0; i < 500 && !done(); ++i) {
      executor.runPending();
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(AgentConnection, RepliesInterruptionAndInvalidation) {
  startDaemon({"--allow", selfExe});
  vorlan::SocketPowerHelperConnection connection(executor, socket);
  int interrupted = 0, invalidated = 0;
  connection.onInterrupted = [&] { ++interrupted; };
  connection.onInvalidated = [&] { ++invalidated; };

  // Empty until a reply arrives, which keeps "no reply yet" apart from a reply of false.
  std::optional<bool> ok;
  std::string error;
  connection.setLidClosedAwake(
      true, [&](bool r, std::optional<std::string>) { ok = r; }, [&](const std::string& e) { error = e; });
  pumpUntil([&] { return ok.has_value(); });
  EXPECT_EQ(ok, true);
  EXPECT_TRUE(sleepDisabled());

  daemon->kill(SIGKILL);
  pumpUntil([&] { return interrupted > 0; });
  EXPECT_EQ(interrupted, 1);

  startDaemon({"--allow", selfExe});  // restores sleep, as its marker says
  waitFor([&] { return !sleepDisabled() && !fs::exists(marker); });
  EXPECT_FALSE(sleepDisabled());
  // Without the reset, the old reply would end the next pumpUntil() at once.
  ok.reset();
  connection.setLidClosedAwake(
      true, [&](bool r, std::optional<std::string>) { ok = r; }, [&](const std::string& e) { error = e; });
  pumpUntil([&] { return ok.has_value(); });
  EXPECT_EQ(ok, true);  // the next call connected again
  EXPECT_TRUE(sleepDisabled());
  // Losing a running daemon counts as an interruption only, and the connection stays usable.
  EXPECT_EQ(invalidated, 0);
  EXPECT_EQ(error, "");

  vorlan::SocketPowerHelperConnection missing(executor, dir / "nobody.sock");
  missing.onInvalidated = [&] { ++invalidated; };
  missing.setLidClosedAwake(
      true, [&](bool, std::optional<std::string>) { FAIL() << "no reply expected"; },
      [&](const std::string& e) { error = e; });
  pumpUntil([&] { return invalidated > 0; });
  EXPECT_EQ(invalidated, 1);
  EXPECT_NE(error.find("cannot reach the power helper"), std::string::npos) << error;
}

}  // namespace

namespace {

// The real program, run by hand on a socket of its own. Unsigned (as built), it reads no team
// and so refuses every client; run as root from a folder others may write, it refuses to run.
struct RealDaemon : PowerHelperDaemon {};

TEST_F(RealDaemon, UnsignedRefusesEveryClientAndStopsOnSigterm) {
  // startDaemon() would pass the test daemon's options, so the real program is started directly
  // with only a socket.
  daemon = std::make_unique<Child>(Child::spawn({VORLAN_REAL_DAEMON, "--socket", socket}, log));
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket)) << readFile(log);
  auto c = client();
  c->send("{\"id\":1,\"method\":\"setLidClosedAwake\",\"awake\":true}\n");
  EXPECT_EQ(untilClosed(*c), std::vector<std::string>{});
  int status = daemon->kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(log),
            "VorlanPowerHelper: refusing connection: helper has no team ID to verify clients against\n");
}

TEST_F(RealDaemon, RefusesToRunFromAFolderOthersCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check applies to a daemon running as root";
  auto open = dir / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  auto copy = open / "VorlanPowerHelper";
  fs::copy_file(VORLAN_REAL_DAEMON, copy);
  Child c = Child::spawn({copy, "--socket", socket}, log);
  // No signal is sent: the program has to exit by itself, or this wait blocks.
  int status = c.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(readFile(log), "VorlanPowerHelper: refusing to run: " + open.string() +
                               " can be changed by a user other than root\n");
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
