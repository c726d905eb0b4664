/*
 * Runs unsafeInstallLocation on a small folder tree under /tmp, changing one permission or owner
 * at a time and undoing it before the next check, where nullopt means accepted and text gives the
 * reason for refusal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "VorlanPowerHelper/HelperDaemon.h"

namespace vorlan {
namespace {

// A root daemon must not run a program that another user could replace.
TEST(HelperInstallLocation, FoldersAndFileOthersCanChangeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the test folders";
  char pattern[] = "/tmp/vorlan-install-XXXXXX";
  std::filesystem::path root = ::mkdtemp(pattern);
  auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  auto exe = bin / "VorlanPowerHelper";
  std::ofstream(exe) << "x";
  ::chmod(root.c_str(), 0755);
  ::chmod(bin.c_str(), 0755);
  ::chmod(exe.c_str(), 0755);
  EXPECT_EQ(unsafeInstallLocation(exe), std::nullopt);

  ::chmod(bin.c_str(), 0775);
  // Only the group write bit on the folder differs here. The program is still 0755, but whoever
  // can write to its folder can swap the file.
  EXPECT_NE(unsafeInstallLocation(exe), std::nullopt);
  ::chmod(bin.c_str(), 0755);
  ::chmod(exe.c_str(), 0757);
  EXPECT_NE(unsafeInstallLocation(exe), std::nullopt);
  ::chmod(exe.c_str(), 0755);
  ASSERT_EQ(::chown(bin.c_str(), 1000, 1000), 0);
  auto why = unsafeInstallLocation(exe);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, bin.string() + " can be changed by a user other than root");
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  ::chmod(root.c_str(), 01777);  // sticky and root-owned, like /tmp
  // The sticky bit stops users from renaming or deleting entries they don't own.
  EXPECT_EQ(unsafeInstallLocation(exe), std::nullopt);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vorlan
