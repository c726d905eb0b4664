/*
 * Checks that an atomic write either replaces the whole target or reports an error and leaves the
 * folder as it was. The tests share a fixture that makes a scratch folder before a test and
 * deletes it afterwards. They count its entries at the end, which catches a leftover temporary
 * file.
 */
#include "VorlanCore/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct AtomicFile : ::testing::Test {
  // The process id keeps test programs running at the same time out of each other's folders.
  fs::path dir = fs::temp_directory_path() / ("vorlan-atomic-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t entries() const {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_F(AtomicFile, ReplacesTheWholeFileWithItsMode) {
  const auto file = dir / "settings.json";
  ASSERT_FALSE(vorlan::writeFileAtomically(file, "old contents, longer than the new", 0600));
  // The explicit length keeps the zero byte: 3 + 1 + 5 = 9 bytes, where a plain literal would stop
  // at "new".
  ASSERT_FALSE(vorlan::writeFileAtomically(file, std::string("new\0bytes", 9), 0600));
  EXPECT_EQ(read(file), std::string("new\0bytes", 9));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, AFailureSaysWhyAndLeavesTheOldFileAndNoTemporary) {
  const auto file = dir / "kept";
  ASSERT_FALSE(vorlan::writeFileAtomically(file, "kept"));
  // A folder in the way: the rename cannot replace it.
  const auto blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  EXPECT_TRUE(vorlan::writeFileAtomically(blocked, "x"));
  EXPECT_TRUE(vorlan::writeFileAtomically(dir / "missing" / "file", "x"));
  EXPECT_EQ(read(file), "kept");
  // "kept" and "blocked"; the iterator does not descend, so "inside" is not counted.
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
