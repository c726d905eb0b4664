/*
 * Exercises credential storage at two levels: FileCredentialStore against real files under a
 * temporary folder, and KeychainStore's caching on top of an in-memory fake whose failures and
 * read count the test controls. The file tests check results through the store and then look at
 * the disk for modes and stray files. The two interfaces take their arguments in different orders:
 * the file store takes service before account, while the keychain takes account before service,
 * and its write puts the value first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ModelFakes.h"
#include "Platform/Linux/FileCredentialStore.h"

namespace fs = std::filesystem;
using namespace vorlan;

namespace {
struct TempDir {
  // The process id keeps parallel runs apart, but tests within one process share this path, so the
  // constructor clears it as well as the destructor. The folder is not created here; the store has
  // to make it on the first write.
  fs::path path = fs::temp_directory_path() / ("vorlan-cred-" + std::to_string(::getpid()));
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(FileCredentialStore, ReadWriteDeleteSemantics) {
  TempDir dir;
  platform::FileCredentialStore store(dir.path / "credentials");
  const std::string svc = KeychainStore::deviceService;
  EXPECT_FALSE(store.read(svc, "never"));
  EXPECT_FALSE(store.remove(svc, "never"));
  EXPECT_TRUE(store.write(svc, "dev-1", "first"));
  EXPECT_TRUE(store.write(svc, "dev-1", "second"));
  EXPECT_EQ(store.read(svc, "dev-1"), "second");
  EXPECT_FALSE(store.read("other.service", "dev-1"));
  EXPECT_TRUE(store.remove(svc, "dev-1"));
  EXPECT_FALSE(store.read(svc, "dev-1"));
  EXPECT_FALSE(store.remove(svc, "dev-1"));
}

TEST(FileCredentialStore, PrivateModesAndNoAccountLeavesTheFolder) {
  TempDir dir;
  auto folder = dir.path / "credentials";
  platform::FileCredentialStore store(folder);
  const std::string svc = KeychainStore::deviceService;
  // Path-like, empty and multi-line accounts must each map to a file directly inside the folder
  // and still read back their own token.
  for (auto account : {"../../escape", "/etc/passwd", "a/b", "..", ".", "", "x\ny", "dev-1"}) {
    SCOPED_TRACE(account);
    ASSERT_TRUE(store.write(svc, account, std::string("token for ") + account));
    EXPECT_EQ(store.read(svc, account), std::string("token for ") + account);
    EXPECT_EQ(store.fileFor(svc, account).parent_path(), folder);
  }
  // Everything stayed inside the folder: only its own files, no temporary leftovers.
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir.path)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(e.path().parent_path(), folder);
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Eight accounts give eight files, so two accounts sharing one file would lower the count.
  EXPECT_EQ(files, 8);
  struct stat st {};
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileCredentialStore, InvalidUtf8ReadsAsMissing) {
  TempDir dir;
  platform::FileCredentialStore store(dir.path / "credentials");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The write succeeds
  // and the read is what turns the value down.
  ASSERT_TRUE(store.write("s", "a", std::string("\xc3\x28", 2)));
  EXPECT_FALSE(store.read("s", "a"));
  ASSERT_TRUE(store.write("s", "a", "h\xc3\xa9llo"));
  EXPECT_EQ(store.read("s", "a"), "h\xc3\xa9llo");
}

TEST(KeychainStore, CachesReadsAndDropsTheCacheOnWriteAndDelete) {
  auto mem = std::make_shared<fakes::MemoryCredentialStore>();
  KeychainStore keychain(mem);
  const std::string svc = KeychainStore::deviceService;
  mem->failReads = true;  // e.g. a keyring that is still locked
  EXPECT_FALSE(keychain.read("dev", svc));
  mem->failReads = false;
  mem->items[{svc, "dev"}] = "t0";
  EXPECT_EQ(keychain.read("dev", svc), "t0") << "a failed read must not stick";
  EXPECT_EQ(keychain.read("dev", svc), "t0");
  // Three keychain reads cost two store reads: the failed one and the first successful one. The
  // third came from the cache.
  EXPECT_EQ(mem->reads, 2);
  EXPECT_TRUE(keychain.write("t1", "dev", svc));
  EXPECT_EQ(keychain.read("dev", svc), "t1");
  EXPECT_EQ(keychain.read("dev", svc), "t1");
  // A write drops the cached value instead of filling it, so the next read goes to the store once
  // (2 to 3) and the one after that does not.
  EXPECT_EQ(mem->reads, 3);
  EXPECT_TRUE(keychain.write("t2", "dev", svc));  // a write replaces
  EXPECT_EQ(keychain.read("dev", svc), "t2");
  EXPECT_EQ(mem->items.size(), 1u);
  EXPECT_TRUE(keychain.remove("dev", svc));
  EXPECT_FALSE(keychain.read("dev", svc));
  EXPECT_FALSE(keychain.remove("dev", svc));
  mem->failWrites = true;
  EXPECT_FALSE(keychain.write("t3", "dev", svc));
  // The failed write must not leave "t3" behind in the cache.
  EXPECT_FALSE(keychain.read("dev", svc));
}
