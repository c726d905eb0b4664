/*
 * Builds a small bundle on disk, signs it with a freshly generated key and checks what
 * verifyBundle, verifyExecutable and signBundle accept or refuse. SetUp leaves a signed bundle
 * behind, and the tests then alter files, links, modes or the signature record before they verify
 * again. A verification result converts to bool and carries an identity or an error text, while
 * signing returns an error text that is empty on success. Everything lies under one temporary
 * folder, which TearDown removes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "CodeSignature/Base64.h"
#include "CodeSignature/BundleSignature.h"
#include "CodeSignature/Ed25519.h"

namespace vorlan::codesign {
namespace {
namespace fs = std::filesystem;

// Creates the parent folders first because an ofstream does not. An existing file is truncated in
// place and keeps its mode, so rewriting the agent changes only its content. The stream is a
// temporary, closed by the end of the statement, so a later chmod or signing sees the full text.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A small signed bundle: two programs, a resource in a nested folder and a link inside.
class BundleSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("vorlan-bundle-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run or an earlier SetUp call in the same test has left.
    fs::remove_all(root_);
    bundle_ = root_ / "Vorlan.app";
    write(bundle_ / "bin/VorlanAgent", "agent program");
    write(bundle_ / "bin/VorlanPowerHelper", "helper program");
    ::chmod((bundle_ / "bin/VorlanAgent").c_str(), 0755);
    write(bundle_ / "Resources/scripts/vorlan-update.sh", "#!/bin/sh\n");
    fs::create_symlink("scripts/vorlan-update.sh", bundle_ / "Resources/update.sh");
    // Signing comes last, since a file, link or mode changed afterwards would no longer match the
    // record.
    ASSERT_EQ(sign(), "");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string sign() { return signBundle(bundle_, encodeBase64(key_.raw()), "com.vorlan.app", "TEAM1"); }
  std::string publicKey() const { return encodeBase64(key_.publicRaw()); }

  fs::path root_;
  fs::path bundle_;
  // Belongs to the fixture object, not to SetUp, so a repeated SetUp signs with the same key and
  // publicKey() still fits.
  Ed25519PrivateKey key_ = Ed25519PrivateKey::generate();
};

TEST_F(BundleSignatureTest, SignedBundleVerifiesWithItsIdentity) {
  const Verification result = verifyBundle(bundle_, publicKey());
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(*result.identity, (SignedIdentity{"com.vorlan.app", "TEAM1"}));
}

TEST_F(BundleSignatureTest, AnyChangeAfterSigningIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // "agent PROGRAM" has the same 13 bytes as the signed text, so size alone cannot tell them
  // apart. Mode 04755 differs from 0755 only in the set-user-id bit, so comparing just the nine
  // permission bits would miss it.
  const Case cases[] = {
      {"one byte of one file", [](const fs::path& b) { write(b / "bin/VorlanAgent", "agent programme"); }},
      {"same size, other content", [](const fs::path& b) { write(b / "bin/VorlanAgent", "agent PROGRAM"); }},
      {"a file added", [](const fs::path& b) { write(b / "bin/extra", "x"); }},
      {"a hidden file added", [](const fs::path& b) { write(b / ".hidden", "x"); }},
      {"a file removed", [](const fs::path& b) { fs::remove(b / "bin/VorlanPowerHelper"); }},
      {"a mode changed", [](const fs::path& b) { ::chmod((b / "bin/VorlanAgent").c_str(), 04755); }},
      {"a link retargeted",
       [](const fs::path& b) {
         // The new target is a signed file inside the bundle, so a check that links stay inside
         // would not notice this change.
         fs::remove(b / "Resources/update.sh");
         fs::create_symlink("../bin/VorlanAgent", b / "Resources/update.sh");
       }},
      {"a link removed", [](const fs::path& b) { fs::remove(b / "Resources/update.sh"); }},
      {"a link out added", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "bin/passwd"); }},
      {"a file replaced by a link",
       [](const fs::path& b) {
         fs::remove(b / "bin/VorlanPowerHelper");
         fs::create_symlink("VorlanAgent", b / "bin/VorlanPowerHelper");
       }},
      {"a pipe added", [](const fs::path& b) { ::mkfifo((b / "bin/pipe").c_str(), 0600); }},
      {"the signature file removed", [](const fs::path& b) { fs::remove(b / kSignatureFileName); }},
      {"the signature file emptied", [](const fs::path& b) { write(b / kSignatureFileName, ""); }},
  };
  for (const auto& c : cases) {
    // The framework has already called SetUp once; calling it again rebuilds the bundle, so each
    // case meets exactly one change.
    SetUp();
    c.change(bundle_);
    const Verification result = verifyBundle(bundle_, publicKey());
    EXPECT_FALSE(result) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
  }
}

TEST_F(BundleSignatureTest, SignatureFromAnotherKeyOrNoBundleIsRefused) {
  EXPECT_FALSE(verifyBundle(bundle_, encodeBase64(Ed25519PrivateKey::generate().publicRaw())));
  // A key that cannot be decoded gives a failed result like a wrong key does, not an exception.
  EXPECT_FALSE(verifyBundle(bundle_, "not a key"));
  fs::create_directories(root_ / "unsigned/bin");
  write(root_ / "unsigned/bin/VorlanAgent", "agent program");
  EXPECT_EQ(verifyBundle(root_ / "unsigned", publicKey()).error, "the bundle is not signed");
  EXPECT_FALSE(verifyBundle(root_ / "missing", publicKey()));
}

TEST_F(BundleSignatureTest, SignedRecordThatClaimsAPathOutsideIsRefused) {
  // A record signed with the right key but listing "../x" is still refused.
  const std::string record =
      R"({"format":1,"identifier":"com.vorlan.app","team":"TEAM1","files":[{"path":"../x","mode":420,)"
      R"("size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}],"links":[]})";
  // The signature is made over the record text itself, before Base64; payload and signature are
  // then encoded separately.
  write(bundle_ / kSignatureFileName, R"({"payload":")" + encodeBase64(record) + R"(","signature":")" +
                                          encodeBase64(key_.sign(record)) + R"("})");
  EXPECT_FALSE(verifyBundle(bundle_, publicKey()));
}

TEST_F(BundleSignatureTest, SigningRefusesALinkLeadingOutsideAndWritesNothing) {
  // Keeps the signature file's bytes from SetUp for the comparison at the end.
  const std::string before = [&] {
    std::ifstream in(bundle_ / kSignatureFileName);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  // Seen from bin, the target is root_/outside, one level above the bundle, and it does not exist.
  fs::create_symlink("../../outside", bundle_ / "bin/out");
  EXPECT_NE(sign(), "");
  // Removed so that the next refusal can only come from the chain of links.
  fs::remove(bundle_ / "bin/out");
  // A chain of links that each look harmless: dir/up -> .. and top -> dir/up/.. leaves the root.
  fs::create_directories(bundle_ / "dir");
  fs::create_symlink("..", bundle_ / "dir/up");
  // On disk dir/up is the bundle's root, so dir/up/.. is root_. Shortening the text alone would
  // give dir, which lies inside, so the links have to be followed.
  fs::create_symlink("dir/up/..", bundle_ / "top");
  EXPECT_NE(sign(), "");
  std::ifstream in(bundle_ / kSignatureFileName);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), before);
}

TEST_F(BundleSignatureTest, ExecutableIsCheckedAgainstTheNearestSignedFolder) {
  const Verification inside = verifyExecutable(bundle_ / "bin/VorlanAgent", publicKey());
  ASSERT_TRUE(inside) << inside.error;
  EXPECT_EQ(inside.identity->identifier, "com.vorlan.app");
  // Through a link, the resolved file counts.
  EXPECT_TRUE(verifyExecutable(bundle_ / "Resources/update.sh", publicKey()));
  // This program lies beside the bundle, not in it, so the bundle's signature does not cover it.
  write(root_ / "loose", "program");
  EXPECT_FALSE(verifyExecutable(root_ / "loose", publicKey()));
  EXPECT_FALSE(verifyExecutable(bundle_ / "bin/missing", publicKey()));
  // Patched last, because from here on the bundle no longer verifies.
  write(bundle_ / "bin/VorlanAgent", "patched program");
  EXPECT_FALSE(verifyExecutable(bundle_ / "bin/VorlanAgent", publicKey()));
}

}  // namespace
}  // namespace vorlan::codesign
