// The install script run for real (posix_spawn, /bin/sh, renames) against bundles whose agent
// is a small shell program that records how it was started.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "UpdateFixtures.h"
#include "VorlanAgent/Update/Updater.h"
#include "VorlanBuildSettings.h"

namespace vorlan {
namespace {
using namespace vorlan::testing;

// An agent that appends "<bundle version> <flag> <DISPLAY>" to $RECORD and, when `healthy`,
// reports health after an update as the real agent does.
std::string fakeAgent(const std::string& version, bool healthy) {
  std::string text = "#!/bin/sh\necho \"" + version + " $1 $DISPLAY\" >>\"$RECORD\"\n";
  if (healthy)
    text += "if [ \"$1\" = --updated ]; then sleep 0.3; printf %s \"$BUILD\" >\"$STATE/update-health\"; fi\n";
  text += healthy ? "sleep 30\n" : "exit 3\n";
  return text;
}

class InstallScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = temp_.path / "Applications";
    state_ = temp_.path / "state";
    fs::create_directories(state_);
    bundle(app(), "2.3.0", true);
  }
  void TearDown() override {
    // The fake agents sleep; end the ones this test started.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = readFile(entry.path() / "cmdline");
      if (cmdline.find(apps_.string()) != std::string::npos &&
          cmdline.find("VorlanAgent") != std::string::npos)
        ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }
  fs::path app() const { return apps_ / "Vorlan.app"; }
  fs::path next() const { return apps_ / ".Vorlan.next.app"; }
  void bundle(const fs::path& at, const std::string& version, bool healthy) {
    fs::create_directories(at);
    writeFile(at / "Info.json", R"({"identifier":"com.vorlan.app","version":")" + version + R"("})");
    writeFile(at / "bin/VorlanAgent", fakeAgent(version, healthy), 0755);
  }
  // Runs the script as the agent hands over to it and waits until it ends.
  void install(const std::string& build, const std::string& version) {
    const std::string environment = "DISPLAY=:7" + std::string(1, '\0') +
                                    "RECORD=" + (state_ / "record").string() + '\0' +
                                    "STATE=" + state_.string() + '\0' + "BUILD=" + build + '\0';
    writeFile(state_ / "update-environment", environment, 0600);
    // The agent's process identifier: a child that has already ended.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string script =
        std::string(build::kSourceDir) + "/Sources/VorlanAgent/Update/vorlan-update.sh";
    ASSERT_TRUE(Updater::spawnDetached(
        {"/bin/sh", script, app().string(), std::to_string(gone), build, version, state_.string()},
        state_ / "update.log"));
    // The script is a child of this test process; wait for it like its parent would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) <= 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string version(const fs::path& at) const { return readFile(at / "Info.json"); }
  // The record after the started agent wrote to it.
  std::string record() const {
    for (int i = 0; i < 100 && readFile(state_ / "record").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return readFile(state_ / "record");
  }

  TempFolder temp_;
  fs::path apps_;
  fs::path state_;
  int exitCode_ = -1;
};

TEST_F(InstallScriptTest, SwapsTheBundlesAndStartsTheNewAgentWithUpdated) {
  bundle(next(), "2.4.0", true);
  install("413", "2.4.0");
  EXPECT_EQ(exitCode_, 0) << readFile(state_ / "update.log");
  EXPECT_NE(version(app()).find("2.4.0"), std::string::npos);
  EXPECT_NE(version(apps_ / ".Vorlan.previous.app").find("2.3.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(next()));
  EXPECT_EQ(record(), "2.4.0 --updated :7\n");
  EXPECT_EQ(readFile(state_ / "update-health"), "413");
  EXPECT_FALSE(fs::exists(state_ / "update-failed"));
  EXPECT_FALSE(fs::exists(state_ / "update-environment"));
  EXPECT_EQ(fs::status(state_ / "update.log").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(InstallScriptTest, NewAgentThatNeverReportsHealthIsRolledBack) {
  bundle(next(), "2.4.0", false);
  install("413", "2.4.0");
  EXPECT_EQ(exitCode_, 1) << readFile(state_ / "update.log");
  EXPECT_NE(version(app()).find("2.3.0"), std::string::npos);
  EXPECT_NE(version(apps_ / ".Vorlan.failed.app").find("2.4.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(apps_ / ".Vorlan.previous.app"));
  EXPECT_EQ(readFile(state_ / "update-failed"), "413\n2.4.0\n");
  std::string started = record();
  for (int i = 0; i < 100 && started.find("--update-failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = readFile(state_ / "record");
  }
  EXPECT_EQ(started, "2.4.0 --updated :7\n2.3.0 --update-failed :7\n");
}

TEST_F(InstallScriptTest, ArgumentsThatCouldBreakOutAreRefusedAndNothingMoves) {
  bundle(next(), "2.4.0", true);
  struct Case {
    const char* build;
    const char* version;
  };
  for (const Case& c :
       {Case{"413", "2.4.0\n414"}, Case{"413; rm -rf /", "2.4.0"}, Case{"", "2.4.0"}, Case{"413", ""}}) {
    install(c.build, c.version);
    EXPECT_EQ(exitCode_, 2) << c.build << " " << c.version;
    EXPECT_NE(version(app()).find("2.3.0"), std::string::npos);
    EXPECT_TRUE(fs::exists(next()));
    EXPECT_FALSE(fs::exists(state_ / "update-failed"));
  }
}

}  // namespace
}  // namespace vorlan
