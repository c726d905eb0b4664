/*
 * Checks the helper's side: who may disable system sleep, who restores it, and what survives a
 * crash. SleepDisabledController runs on a fake setting and a fake marker that write to one shared
 * journal, so each test can compare the exact order of steps. The marker records that this helper,
 * not the user, disabled sleep; it is created before the setting changes and removed after the
 * setting is restored. The remaining tests run the real marker file, tool runner and logind
 * drop-in inside temporary folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VorlanPowerHelper/HelperError.h"
#include "VorlanPowerHelper/LogindSleepSetting.h"
#include "VorlanPowerHelper/MarkerFile.h"
#include "VorlanPowerHelper/SleepDisabledController.h"
#include "VorlanPowerHelper/ToolProcess.h"

namespace vorlan {
namespace {

// Records every step in one journal so tests can check the order of marker and setting.
struct Journal {
  std::vector<std::string> steps;
};

struct FakeSetting final : SleepSetting {
  explicit FakeSetting(Journal& j) : journal(j) {}
  bool read() override {
    journal.steps.push_back("read");
    return disabled;
  }
  void write(bool d) override {
    journal.steps.push_back(d ? "write 1" : "write 0");
    // The attempt is journaled before the throw, and disabled keeps its old value, like a command
    // that failed without effect.
    if (d ? failDisable : failEnable)
      throw HelperError(std::string("pmset -a disablesleep ") + (d ? "1" : "0") + " failed: nope", 1);
    disabled = d;
  }
  Journal& journal;
  bool disabled = false;
  bool failDisable = false;
  bool failEnable = false;
};

struct FakeMarker final : OwnershipMarker {
  explicit FakeMarker(Journal& j) : journal(j) {}
  // Not journaled, so the expected steps do not depend on how often the controller looks at the
  // marker.
  bool exists() const override { return present; }
  void create() override {
    journal.steps.push_back("create");
    if (failCreate) throw HelperError("cannot create marker", 5);
    present = true;
  }
  void remove() override {
    journal.steps.push_back("remove");
    if (!present) throw HelperError("no marker", 2);
    present = false;
  }
  Journal& journal;
  bool present = false;
  bool failCreate = false;
};

// The journal must be declared first and the controller last, since each member keeps or is given
// references to earlier ones.
struct ControllerTest : ::testing::Test {
  Journal journal;
  FakeSetting setting{journal};
  FakeMarker marker{journal};
  SleepDisabledController controller{setting, marker};
  // Returns the steps and empties the journal, so each check sees only what happened since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(journal.steps, {}); }
};

using Steps = std::vector<std::string>;

// Client 1 finds sleep enabled and disables it. Client 2 only causes a read, and the release by
// client 1 changes nothing because client 2 still holds.
TEST_F(ControllerTest, TwoClientsDisableOnceAndTheLastRestores) {
  controller.setLidClosedAwake(true, 1);
  EXPECT_EQ(take(), (Steps{"read", "create", "write 1"}));  // marker before sleep is disabled
  controller.setLidClosedAwake(true, 2);
  EXPECT_EQ(take(), (Steps{"read"}));
  controller.setLidClosedAwake(false, 1);
  EXPECT_EQ(take(), Steps{});
  EXPECT_TRUE(setting.disabled);
  EXPECT_TRUE(controller.isHeld());
  controller.setLidClosedAwake(false, 2);
  EXPECT_EQ(take(), (Steps{"write 0", "remove"}));  // marker removed after sleep is re-enabled
  EXPECT_FALSE(setting.disabled);
  EXPECT_FALSE(marker.present);
  EXPECT_FALSE(controller.isHeld());
}

// Sleep was already disabled at the first request, so no marker is made. Without a marker, none of
// the release paths touches the setting.
TEST_F(ControllerTest, SleepDisabledByTheUserIsNeverReEnabled) {
  setting.disabled = true;
  controller.setLidClosedAwake(true, 1);
  EXPECT_EQ(take(), (Steps{"read"}));
  EXPECT_FALSE(marker.present);
  controller.setLidClosedAwake(false, 1);
  controller.clientDisconnected(1);
  controller.releaseAll();
  EXPECT_EQ(take(), Steps{});
  EXPECT_TRUE(setting.disabled);
}

TEST_F(ControllerTest, StartupRestoresOnlyWhatTheMarkerShows) {
  controller.recoverAtStartup();
  EXPECT_EQ(take(), Steps{});
  marker.present = true;
  setting.disabled = true;
  controller.recoverAtStartup();
  EXPECT_EQ(take(), (Steps{"write 0", "remove"}));
  EXPECT_FALSE(setting.disabled);
}

// A failed disable is undone in the same order as a normal release, setting first and marker
// second, and the caller gets the error of the failed write.
TEST_F(ControllerTest, FailedDisableKeepsNoClientAndRollsBack) {
  setting.failDisable = true;
  try {
    controller.setLidClosedAwake(true, 1);
    FAIL() << "expected an error";
  } catch (const HelperError& e) {
    EXPECT_STREQ(e.what(), "pmset -a disablesleep 1 failed: nope");
    EXPECT_EQ(e.code(), 1);
  }
  EXPECT_EQ(take(), (Steps{"read", "create", "write 1", "write 0", "remove"}));
  EXPECT_FALSE(controller.isHeld());
  EXPECT_FALSE(marker.present);
}

// Without a marker, a later start could not tell that sleep has to be restored, so a failed create
// must stop before the setting is written.
TEST_F(ControllerTest, FailedCreateWritesNothing) {
  marker.failCreate = true;
  EXPECT_THROW(controller.setLidClosedAwake(true, 1), HelperError);
  EXPECT_EQ(take(), (Steps{"read", "create"}));
  EXPECT_FALSE(controller.isHeld());
  EXPECT_FALSE(setting.disabled);
}

// The marker is the only trace left for the next start. Removing it after a failed restore would
// leave sleep disabled for good.
TEST_F(ControllerTest, FailedReEnableKeepsTheMarkerForALaterTry) {
  controller.setLidClosedAwake(true, 1);
  setting.failEnable = true;
  take();
  EXPECT_THROW(controller.setLidClosedAwake(false, 1), HelperError);
  EXPECT_EQ(take(), (Steps{"write 0"}));
  EXPECT_TRUE(marker.present);
  setting.failEnable = false;
  controller.recoverAtStartup();
  EXPECT_EQ(take(), (Steps{"write 0", "remove"}));
  EXPECT_FALSE(marker.present);
}

TEST_F(ControllerTest, RollbackWhoseReEnableFailsKeepsTheMarker) {
  setting.failDisable = true;
  setting.failEnable = true;
  EXPECT_THROW(controller.setLidClosedAwake(true, 1), HelperError);
  EXPECT_EQ(take(), (Steps{"read", "create", "write 1", "write 0"}));
  EXPECT_TRUE(marker.present);
}

TEST_F(ControllerTest, DisconnectOnlyReleasesAClientThatAsked) {
  controller.setLidClosedAwake(true, 1);
  take();
  controller.clientDisconnected(2);  // never asked
  EXPECT_EQ(take(), Steps{});
  EXPECT_TRUE(setting.disabled);
  controller.clientDisconnected(1);
  EXPECT_EQ(take(), (Steps{"write 0", "remove"}));
}

// Client 9 never asked for anything, but no client holds and the marker is present, so sleep is
// restored. A plain disconnect of an unknown client does not do this.
TEST_F(ControllerTest, AwakeFalseFromAStrangerRestoresAnOrphanedMarker) {
  marker.present = true;
  setting.disabled = true;
  controller.setLidClosedAwake(false, 9);
  EXPECT_EQ(take(), (Steps{"write 0", "remove"}));
}

TEST_F(ControllerTest, ReleaseAll) {
  controller.setLidClosedAwake(true, 1);
  controller.setLidClosedAwake(true, 2);
  take();
  controller.releaseAll();
  EXPECT_EQ(take(), (Steps{"write 0", "remove"}));
  EXPECT_FALSE(controller.isHeld());
  controller.releaseAll();
  EXPECT_EQ(take(), Steps{});
}

struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/vorlan-power-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(MarkerFile, CreateAndRemove) {
  TempFolder dir;
  // None of the parent folders exist yet, so create() has to make them.
  MarkerFile marker(dir.path / "var/lib/vorlan/sleep-disabled-owner");
  EXPECT_FALSE(marker.exists());
  marker.create();
  EXPECT_TRUE(marker.exists());
  // The file's existence is the whole message. The mode checked below is 0644: the owner writes,
  // everyone reads.
  EXPECT_EQ(std::filesystem::file_size(marker.path()), 0u);
  auto perms = std::filesystem::status(marker.path()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  marker.remove();
  EXPECT_FALSE(marker.exists());
  EXPECT_THROW(marker.remove(), HelperError);  // a missing marker is an error
}

TEST(MarkerFile, UnwritableFolderThrows) {
  TempFolder dir;
  std::ofstream(dir.path / "file") << "x";
  // This fails even for root, which a folder without write permission would not.
  MarkerFile marker(dir.path / "file/marker");  // a file where the folder should be
  EXPECT_THROW(marker.create(), HelperError);
}

TEST(ToolProcess, OutputAndFailures) {
  EXPECT_EQ(runTool("/bin/sh", {"-c", "echo out; echo err >&2"}), "out\nerr\n");
  try {
    runTool("/bin/sh", {"-c", "printf 'bad\\377'; exit 3"});
    FAIL() << "expected an error";
  } catch (const HelperError& e) {
    // The message is the tool's base name, its arguments joined by spaces, and its output. The
    // byte 0xFF is not valid UTF-8, so it becomes U+FFFD. The exit status 3 becomes the error
    // code.
    EXPECT_EQ(std::string(e.what()), "sh -c printf 'bad\\377'; exit 3 failed: bad\xEF\xBF\xBD");
    EXPECT_EQ(e.code(), 3);
  }
  EXPECT_THROW(runTool("/nonexistent/tool", {}), HelperError);
}

TEST(LogindSleepSetting, DropInWrittenReadBackAndRemoved) {
  TempFolder dir;
  auto dropIn = dir.path / "logind.conf.d/90-vorlan.conf";
  auto reloads = dir.path / "reloads";
  // The reload command only appends a line to a file, so the log counts reloads: one for writing
  // the drop-in and one for removing it.
  LogindSleepSetting setting(dropIn, {"/bin/sh", {"-c", "echo reload >> " + reloads.string()}});
  EXPECT_FALSE(setting.read());
  setting.write(true);
  EXPECT_TRUE(setting.read());
  std::ifstream in(dropIn);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Login]\nHandleLidSwitch=ignore\n"), std::string::npos);
  EXPECT_NE(text.find("IdleAction=ignore\n"), std::string::npos);
  EXPECT_NE(setting.report().find("SleepDisabled 1\n"), std::string::npos);
  setting.write(false);
  EXPECT_FALSE(std::filesystem::exists(dropIn));
  EXPECT_FALSE(setting.read());
  std::ifstream r(reloads);
  std::string log((std::istreambuf_iterator<char>(r)), {});
  EXPECT_EQ(log, "reload\nreload\n");
}

TEST(LogindSleepSetting, PartialDropInIsNotDisabledAndFailedReloadThrows) {
  TempFolder dir;
  auto dropIn = dir.path / "90-vorlan.conf";
  // The lid line is there but the IdleAction line is not, so the drop-in does not count as
  // disabling sleep.
  std::ofstream(dropIn) << "[Login]\nHandleLidSwitch=ignore\n";
  LogindSleepSetting setting(dropIn, {"/bin/sh", {"-c", "echo no logind; exit 1"}});
  EXPECT_FALSE(setting.read());
  try {
    setting.write(true);
    FAIL() << "expected an error";
  } catch (const HelperError& e) {
    // The tool's output is kept as it is, including its final newline.
    EXPECT_EQ(std::string(e.what()), "sh -c echo no logind; exit 1 failed: no logind\n");
  }
}

}  // namespace
}  // namespace vorlan
