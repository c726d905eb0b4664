/*
 * Checks the two steps that follow a download: unpacking the archive into a folder, and comparing
 * the resulting bundle with the manifest and the required signer. Both throw UpdateFailure on
 * refusal, and small helpers turn that into an optional error, so a test compares one value and
 * nullopt means success. The unpack tests build an archive in a fresh temporary folder and also
 * look at what reached the disk. The bundle tests share a fixture that signs a matching bundle,
 * then alter it in one way per case. A last test covers the file digest.
 */
#include <gtest/gtest.h>

#include <functional>

#include "UpdateFixtures.h"

namespace vorlan {
namespace {
using namespace vorlan::testing;

// Returns the error unpack throws, or nullopt when it passes, and checks on the way that the
// returned path is the bundle inside the target folder. An exception of another type is not caught
// here, so it fails the calling test.
std::optional<UpdateError> unpackOutcome(const fs::path& archive, const fs::path& into) {
  try {
    EXPECT_EQ(UpdateManifest::unpack(archive, into), into / "Vorlan.app");
    return std::nullopt;
  } catch (const UpdateFailure& failure) {
    return failure.error();
  }
}

// The link is compared by its stored target text, not by what it leads to, so a link rewritten to
// an absolute path would fail. The mode is masked to the permission bits before it is compared
// with 0755.
TEST(Unpack, GoodArchiveGivesTheBundleWithModesAndLinks) {
  TempFolder temp;
  writeZip(temp.path / "a.zip", {{"Vorlan.app/", ZipEntry::folder},
                                 {"Vorlan.app/bin/VorlanAgent", ZipEntry::file, "program", 0755},
                                 {"Vorlan.app/Info.json", ZipEntry::file, "{}"},
                                 {"Vorlan.app/Resources/agent", ZipEntry::link, "../bin/VorlanAgent"}});
  fs::create_directory(temp.path / "out");
  ASSERT_EQ(unpackOutcome(temp.path / "a.zip", temp.path / "out"), std::nullopt);
  const fs::path app = temp.path / "out/Vorlan.app";
  EXPECT_EQ(readFile(app / "bin/VorlanAgent"), "program");
  EXPECT_EQ(fs::status(app / "bin/VorlanAgent").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(app / "Resources/agent"), "../bin/VorlanAgent");
}

// Each refusal must also leave the target folder empty, so an archive whose first entry is good
// and whose second is bad may not leave the good one behind.
TEST(Unpack, RefusedArchivesWriteNothing) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  // A valid entry that most cases put first, so that the entry added after it is the reason for
  // the refusal.
  const ZipEntry app{"Vorlan.app/Info.json", ZipEntry::file, "{}"};
  // The combined links need resolving on disk order: d/up points to "..", which is Vorlan.app
  // itself, so top, with target d/up/.., ends in the folder above the bundle. Read as plain text,
  // d/up/.. would be just d, inside the bundle. In the case after it the link l stays inside, yet
  // writing l/x through it is still refused.
  const Case cases[] = {
      {"two top-level entries", {app, {"Other.app/Info.json", ZipEntry::file, "{}"}}},
      {"a hidden file beside the bundle", {app, {".DS_Store", ZipEntry::file, "x"}}},
      {"another name", {{"Vorlan 2.app/Info.json", ZipEntry::file, "{}"}}},
      {"an escaping path", {app, {"Vorlan.app/../../escaped", ZipEntry::file, "x"}}},
      {"an absolute path", {app, {"/tmp/vorlan-absolute-entry", ZipEntry::file, "x"}}},
      {"a link out", {app, {"Vorlan.app/out", ZipEntry::link, "../../.."}}},
      {"an absolute link", {app, {"Vorlan.app/passwd", ZipEntry::link, "/etc/passwd"}}},
      {"links that combine into a way out",
       {app, {"Vorlan.app/d/up", ZipEntry::link, ".."}, {"Vorlan.app/top", ZipEntry::link, "d/up/.."}}},
      {"a file written through a link",
       {app, {"Vorlan.app/l", ZipEntry::link, "."}, {"Vorlan.app/l/x", ZipEntry::file, "x"}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    writeZip(temp.path / "a.zip", c.entries);
    fs::create_directory(temp.path / "out");
    EXPECT_EQ(unpackOutcome(temp.path / "a.zip", temp.path / "out"), UpdateError::badDownload) << c.name;
    EXPECT_TRUE(fs::is_empty(temp.path / "out")) << c.name;
    // From out, the path Vorlan.app/../../escaped climbs two levels and lands beside out, in the
    // temporary folder, which the check for an empty out would not notice.
    EXPECT_FALSE(fs::exists(temp.path / "escaped")) << c.name;
  }
  // This path lies outside every case's temporary folder, so it is checked once after the loop. A
  // file left there by something else would fail the test too.
  EXPECT_FALSE(fs::exists("/tmp/vorlan-absolute-entry"));
}

TEST(Unpack, DevicesAreRefusedBeforeAnythingIsWritten) {
  // The type bits are joined with 0644, giving for example 0020644. A failure message prints the
  // type in decimal: 8192 for the character device, 24576 for the block device.
  for (unsigned type : {0020000u /* character device */, 0060000u /* block device */}) {
    TempFolder temp;
    writeRawZip(temp.path / "a.zip", {{"Vorlan.app/Info.json", 0100644}, {"Vorlan.app/dev", type | 0644}});
    fs::create_directory(temp.path / "out");
    EXPECT_EQ(unpackOutcome(temp.path / "a.zip", temp.path / "out"), UpdateError::badDownload) << type;
    EXPECT_TRUE(fs::is_empty(temp.path / "out")) << type;
  }
  // The hand-written archive itself is sound: with a plain file in place of the device it unpacks.
  TempFolder temp;
  writeRawZip(temp.path / "a.zip", {{"Vorlan.app/Info.json", 0100644}, {"Vorlan.app/dev", 0100644}});
  fs::create_directory(temp.path / "out");
  EXPECT_EQ(unpackOutcome(temp.path / "a.zip", temp.path / "out"), std::nullopt);
}

// Plain text in place of an archive gives the same error as a refused entry, so callers have one
// case to handle for both.
TEST(Unpack, NotAZipIsABadDownload) {
  TempFolder temp;
  writeFile(temp.path / "a.zip", "this is not an archive");
  fs::create_directory(temp.path / "out");
  EXPECT_EQ(unpackOutcome(temp.path / "a.zip", temp.path / "out"), UpdateError::badDownload);
}

// Holds a signed bundle of version 2.4.0, build 413, and the keys it was signed with. The keys
// live as long as the fixture, so a bundle made again in the same test still meets the same
// requirement.
class CheckAppTest : public ::testing::Test {
 protected:
  void SetUp() override { makeBundle(app(), keys_.bundle, "2.4.0", "413"); }
  fs::path app() const { return temp_.path / "Vorlan.app"; }
  // Runs checkApp on the bundle as it is on disk at the time of the call. The defaults agree with
  // what SetUp writes, so any error comes from a change made in between.
  std::optional<UpdateError> outcome(int64_t build = 413, const std::string& version = "2.4.0") const {
    UpdateManifest manifest{version, build, "12", "https://h/a.zip", std::string(64, 'a'), 1, "production"};
    try {
      manifest.checkApp(app(), requirementFor(keys_));
      return std::nullopt;
    } catch (const UpdateFailure& failure) {
      return failure.error();
    }
  }
  TempFolder temp_;
  Keys keys_;
};

TEST_F(CheckAppTest, SignedBundleOfThisReleasePasses) { EXPECT_EQ(outcome(), std::nullopt); }

// The cases keep the default build and version for the manifest, so it is the bundle that departs
// from it.
TEST_F(CheckAppTest, BundleThatDoesNotMatchIsABadApp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const Keys&)> change;
    int64_t build = 413;
    std::string version = "2.4.0";
  };
  // Gives a change that replaces the bundle with another one, completely signed. The signature
  // then fits its files, and the refusal has to come from the key, identifier, team, version or
  // build. Build "0413" is refused although it equals 413 as a number.
  auto remake = [](std::string version, std::string build, std::string identifier = "com.vorlan.app",
                   std::string team = "TEAM1", bool otherKey = false) {
    // Captures by value because the returned function runs after the arguments of remake are gone.
    // The old bundle is removed first, since makeBundle creates a link and that fails when one
    // exists.
    return [=](const fs::path& app, const Keys& keys) {
      fs::remove_all(app);
      makeBundle(app, otherKey ? codesign::Ed25519PrivateKey::generate() : keys.bundle, version, build,
                 identifier, team);
    };
  };
  const Case cases[] = {
      {"unsigned", [](const fs::path& a, const Keys&) { fs::remove(a / codesign::kSignatureFileName); }},
      {"one byte of one file changed",
       [](const fs::path& a, const Keys&) {
         // Same length and same mode as the original script, with 2.4.0 turned into 2.4.1, so
         // neither size nor permissions give the change away.
         writeFile(a / "bin/VorlanAgent", "#!/bin/sh\necho agent 2.4.1\n", 0755);
       }},
      {"one file added", [](const fs::path& a, const Keys&) { writeFile(a / "bin/extra", "x"); }},
      {"one file removed",
       [](const fs::path& a, const Keys&) { fs::remove(a / "Resources/vorlan-update.sh"); }},
      {"signed by another key", remake("2.4.0", "413", "com.vorlan.app", "TEAM1", true)},
      {"another identifier", remake("2.4.0", "413", "com.other.app")},
      {"another team", remake("2.4.0", "413", "com.vorlan.app", "TEAM2")},
      {"bundle build 412 for manifest 413", remake("2.4.0", "412")},
      {"bundle build 0413", remake("2.4.0", "0413")},
      {"another version", remake("2.4.1", "413")},
      {"no Info.json",
       [](const fs::path& a, const Keys& k) {
         fs::remove(a / "Info.json");
         // Signed again after the removal, so that the missing Info.json is what gets refused and
         // not a signature that lists a file no longer there.
         codesign::signBundle(a, codesign::encodeBase64(k.bundle.raw()), "com.vorlan.app", "TEAM1");
       }},
      {"build not a string",
       [](const fs::path& a, const Keys& k) {
         writeFile(a / "Info.json", R"({"identifier":"com.vorlan.app","version":"2.4.0","build":413})");
         codesign::signBundle(a, codesign::encodeBase64(k.bundle.raw()), "com.vorlan.app", "TEAM1");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(app());
    // SetUp is called by hand to give each case a fresh bundle; otherwise the change of one case
    // would still be there in the next.
    SetUp();
    c.change(app(), keys_);
    EXPECT_EQ(outcome(c.build, c.version), UpdateError::badApp) << c.name;
  }
}

// An empty file is valid input with size 0. A missing file throws std::system_error and not
// UpdateFailure, so a caller that catches just UpdateFailure will not see it.
TEST(Sha256Of, EmptyFileHasTheDigestOfNoBytes) {
  TempFolder temp;
  writeFile(temp.path / "empty", "");
  const auto digest = UpdateManifest::sha256Of(temp.path / "empty");
  EXPECT_EQ(digest.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest.size, 0);
  EXPECT_THROW(UpdateManifest::sha256Of(temp.path / "missing"), std::system_error);
}

}  // namespace
}  // namespace vorlan
