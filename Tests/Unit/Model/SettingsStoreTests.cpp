/*
 * Checks the settings stores from typed access in memory to durability on disk. The in-memory
 * store shows that a value of the wrong type reads as missing. The JSON file tests write through
 * one store object and read through a fresh one, so that what they see comes from the file and not
 * from memory. They also cover a file that cannot be parsed and a write that cannot complete,
 * where existing data must survive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "VorlanAgent/Model/Reachability.h"
#include "VorlanAgent/Model/SettingsStore.h"

namespace fs = std::filesystem;
using namespace vorlan;

namespace {

struct TempDir {
  // The object's address is added to the process id, so two live folders in one process never
  // share a path.
  fs::path path = fs::temp_directory_path() / ("vorlan-settings-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Stream buffer iterators copy the bytes without skipping whitespace, which the comparison with
// the corrupt content needs. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(SettingsStore, TypedReadsAndEmptyValues) {
  MemorySettingsStore s;
  EXPECT_EQ(s.stringOrEmpty(SettingsKeys::deviceID), "");
  EXPECT_FALSE(s.boolOrFalse(SettingsKeys::remoteAccessPaused));
  s.setRaw(SettingsKeys::remoteAccessPaused, "true");          // a string is not a boolean
  s.setRaw(SettingsKeys::softwareEncodeMaxPixels, "2000000");  // nor a number
  s.setRaw(SettingsKeys::deviceName, 7);
  EXPECT_FALSE(s.boolean(SettingsKeys::remoteAccessPaused));
  EXPECT_FALSE(s.number(SettingsKeys::softwareEncodeMaxPixels));
  EXPECT_FALSE(s.string(SettingsKeys::deviceName));
  s.setRaw(SettingsKeys::softwareEncodeMaxPixels, 2073600);
  // The integer is stored as 2073600 and comes back as a double; a boolean, tried next, is not
  // converted to a number.
  EXPECT_EQ(s.number(SettingsKeys::softwareEncodeMaxPixels), 2073600.0);
  s.setRaw(SettingsKeys::softwareEncodeMaxPixels, true);
  EXPECT_FALSE(s.number(SettingsKeys::softwareEncodeMaxPixels));
}

TEST(SettingsStore, KeepReachableUnknownReadsAsOff) {
  // Matching is exact and case-sensitive: "Always" falls back to off just as an unknown word or an
  // empty string does.
  for (auto [text, mode] : {std::pair{"off", ReachableMode::off},
                            {"pluggedIn", ReachableMode::pluggedIn},
                            {"always", ReachableMode::always},
                            {"Always", ReachableMode::off},
                            {"", ReachableMode::off},
                            {"sometimes", ReachableMode::off}}) {
    EXPECT_EQ(reachableModeFromString(text), mode) << text;
  }
}

TEST(JsonFileSettingsStore, PersistsAtomicallyAndKeepsOtherKeys) {
  TempDir dir;
  // Only the temporary folder exists so far; the store must create the Vorlan folder itself.
  auto file = dir.path / "Vorlan" / "settings.json";
  {
    JsonFileSettingsStore s(file);
    s.setString(SettingsKeys::deviceName, "Studio");
    s.setString(SettingsKeys::deviceID, "dev-1");
    s.setString(SettingsKeys::accountEmail, "a@b.c");
    s.setBool(SettingsKeys::remoteAccessPaused, true);
    s.setString(SettingsKeys::keepReachable, "always");
  }
  JsonFileSettingsStore s(file);
  EXPECT_EQ(s.string(SettingsKeys::deviceName), "Studio");
  EXPECT_EQ(s.boolean(SettingsKeys::remoteAccessPaused), true);
  // Forgetting the enrollment removes identity only.
  s.remove(SettingsKeys::deviceID);
  s.remove(SettingsKeys::accountEmail);
  // Opened while s is still alive, so the two removals must reach the file during the calls, not
  // when the store is destroyed.
  JsonFileSettingsStore again(file);
  EXPECT_FALSE(again.string(SettingsKeys::deviceID));
  EXPECT_FALSE(again.string(SettingsKeys::accountEmail));
  EXPECT_EQ(again.string(SettingsKeys::deviceName), "Studio");
  EXPECT_EQ(again.string(SettingsKeys::keepReachable), "always");
  EXPECT_EQ(again.boolean(SettingsKeys::remoteAccessPaused), true);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(JsonFileSettingsStore, CorruptFileReadsEmptyAndIsKeptAsideBeforeTheFirstWrite) {
  // The three cases fail in different ways: an object cut off midway, valid JSON that is not an
  // object, and bytes that are not valid UTF-8.
  for (auto corrupt :
       {std::string("{\"deviceID\": \"dev-1\", "), std::string("[1,2]"), std::string("\xff\xfe")}) {
    TempDir dir;
    auto file = dir.path / "settings.json";
    { std::ofstream(file) << corrupt; }
    JsonFileSettingsStore s(file);
    EXPECT_FALSE(s.string(SettingsKeys::deviceID));
    EXPECT_EQ(slurp(file), corrupt) << "reading must not touch the file";
    s.setBool(SettingsKeys::openAtLoginDeclined, true);
    bool keptAside = false;
    // The kept copy's name ends in a part the test does not fix, so it is found by its prefix
    // (rfind from position 0 matches only at the start) and then compared byte for byte.
    for (auto& e : fs::directory_iterator(dir.path))
      if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0)
        keptAside = slurp(e.path()) == corrupt;
    EXPECT_TRUE(keptAside);
    EXPECT_EQ(JsonFileSettingsStore(file).boolean(SettingsKeys::openAtLoginDeclined), true);
  }
}

TEST(JsonFileSettingsStore, FailedWriteKeepsTheOldValueOnDiskAndInMemory) {
  TempDir dir;
  auto file = dir.path / "settings.json";
  JsonFileSettingsStore s(file);
  s.setString(SettingsKeys::deviceName, "One");
  // A folder where the temporary file must go makes the write fail, even for root.
  auto blocker = file;
  // This must match the store's own temporary name, for example settings.json.tmp-4242 for process
  // 4242. If the two drifted apart, the write would succeed and the test would fail on "Two".
  blocker += ".tmp-" + std::to_string(::getpid());
  fs::create_directories(blocker);
  s.setString(SettingsKeys::deviceName, "Two");
  // The value in memory must fall back too; otherwise this process would act on a name that is
  // gone after a restart.
  EXPECT_EQ(s.string(SettingsKeys::deviceName), "One");
  EXPECT_EQ(JsonFileSettingsStore(file).string(SettingsKeys::deviceName), "One");
}
