/*
 * Drives the updater through whole update runs, with time, network, background work and process
 * launch replaced by fakes that the fixture owns. A check puts a manifest request in the fake
 * network; the test answers it, which may lead to a download request, then to staging and the
 * hand-off to the install script. Nothing moves by itself: a test has to advance the executor,
 * answer requests and settle the queued work, in that order of need. Results are read from the
 * updater's state, the recorded calls, the log and the files in the temporary folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "UpdateFixtures.h"
#include "VorlanAgent/Update/Updater.h"
#include "VorlanCore/Log.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {
namespace {
using namespace vorlan::testing;
using Kind = UpdaterState::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kHost = "updates.vorlan.com";

// Records requests; the test answers them.
class FakeNetwork final : public UpdateNetwork {
 public:
  // One recorded call. The file and progress members are filled for downloads and left empty for a
  // plain get, which lets answerDownload notice that it was handed the wrong kind.
  struct Request {
    std::string url;
    int64_t maxBytes = 0;
    fs::path file;
    Progress progress;
    Done done;
  };
  void get(const std::string& url, int64_t maxBytes, Done done) override {
    requests.push_back({url, maxBytes, {}, {}, std::move(done)});
  }
  void download(const std::string& url, const fs::path& file, int64_t maxBytes, Progress progress,
                Done done) override {
    requests.push_back({url, maxBytes, file, std::move(progress), std::move(done)});
  }
  // Oldest request first; the answer helpers take from the front. A request stays here until a
  // test removes it, so an empty queue shows that nothing was asked for.
  std::deque<Request> requests;
};

// The members are public because the table in the failed downloads test holds functions that reach
// them through an UpdaterTest reference, which protected access would not allow.
class UpdaterTest : public ::testing::Test {
 public:
  // The installed bundle is version 2.3.0, build 412, so the default release 413 is newer by one.
  // appPath_ is kept as a variable because one test moves the bundle to other folders.
  void SetUp() override {
    apps_ = temp_.path / "Applications";
    appPath_ = apps_ / "Vorlan.app";
    makeBundle(app(), keys_.bundle, "2.3.0", "412");
  }

  fs::path app() const { return appPath_; }
  fs::path state() const { return temp_.path / "state"; }
  fs::path next() const { return apps_ / ".Vorlan.next.app"; }

  // Builds an updater over the fakes. The channel is decided at this moment, so withChannel_ must
  // be set before the call. The writable, spawn and gate switches are read through the fixture
  // each time they are needed, so a test can flip them later. The updater uses the fixture's
  // members and must be gone before the fixture is.
  std::unique_ptr<Updater> make(bool launchedByUpdate = false) {
    Updater::Environment env;
    // One object is both executor and clock, so advancing it moves the timers and the time the
    // updater reads together.
    env.executor = &executor_;
    env.clock = &executor_;
    if (withChannel_) env.channel = UpdateChannel{"production", keys_.channelPublic(), kHost};
    env.app = app();
    env.stateDirectory = state();
    env.network = network_;
    env.system = {12, 0, 0};
    env.requirement = requirementFor(keys_);
    env.launchedByUpdate = launchedByUpdate;
    env.website = "vorlan.com";
    // Work is queued instead of run on a thread. It stays there until settle, which keeps the
    // order of events the same on each run.
    env.runInBackground = [this](std::function<void()> work) { background_.push_back(std::move(work)); };
    // Records the arguments and the log path and starts no process. The returned value tells the
    // updater whether the launch worked.
    env.spawnDetached = [this](const std::vector<std::string>& arguments, const fs::path& log) {
      spawned_.push_back(arguments);
      spawnLog_ = log;
      return spawnResult_;
    };
    env.terminate = [this] { ++terminated_; };
    env.isWritable = [this](const fs::path&) { return writable_; };
    // The last entry has a name that starts with a digit; the install test expects it to be left
    // out of the environment file.
    env.sessionEnvironment = [] { return std::vector<std::string>{"DISPLAY=:7", "HOME=/home/me", "1BAD=x"}; };
    auto updater = std::make_unique<Updater>(std::move(env));
    updater->canInstall = [this] { return gateOpen_; };
    return updater;
  }

  // Runs background work and the main executor until both are idle.
  void settle() {
    // Loops because each side can feed the other: finished background work may post to the
    // executor, and what runs there may queue more background work. A single pass could stop
    // halfway through staging.
    do {
      while (!background_.empty()) {
        // Taken off the queue before it runs, so the queue holds just the remaining work if this
        // piece adds more.
        auto work = std::move(background_.front());
        background_.pop_front();
        work();
      }
      executor_.runPending();
    } while (!background_.empty());
  }

  // A manifest for tests that end before a download. Tests that go on to one use publish, which
  // fills in the digest and size of an actual archive.
  UpdateManifest release(int64_t build = 413, const std::string& version = "2.4.0") {
    return {version,
            build,
            "12",
            std::string("https://") + kHost + "/linux/production/Vorlan.zip",
            std::string(64, '0'),
            1,
            "production"};
  }
  // A signed archive of a signed bundle for the release, with its manifest's digest and size.
  UpdateManifest publish(int64_t build = 413, const std::string& version = "2.4.0") {
    // The folder is named after the build, so different releases don't mix, and is cleared first
    // because a test may publish the same build several times.
    const fs::path work = temp_.path / ("release-" + std::to_string(build));
    fs::remove_all(work);
    makeBundle(work / "Vorlan.app", keys_.bundle, version, std::to_string(build));
    // The archive is written beside the bundle, not inside it, so it can't become one of its own
    // entries.
    zipFolder(work / "Vorlan.app", work / "Vorlan.zip");
    UpdateManifest manifest = release(build, version);
    const auto digest = codesign::sha256OfFile(work / "Vorlan.zip");
    manifest.sha256 = digest.sha256;
    manifest.size = digest.size;
    // Kept for answerDownload, which sends the archive published last. Publish therefore has to
    // come before the download is answered.
    archive_ = readFile(work / "Vorlan.zip");
    return manifest;
  }
  // Signs the manifest with the channel key and delivers it, then settles. If the release is
  // accepted, the download request is at the front of the queue when this returns.
  void answerManifest(const UpdateManifest& manifest, int status = 200) {
    ASSERT_FALSE(network_->requests.empty());
    // The request leaves the queue before its callback runs, because the callback can lead to a
    // new request being added.
    auto request = std::move(network_->requests.front());
    network_->requests.pop_front();
    EXPECT_EQ(request.url, std::string("https://") + kHost + "/linux/production/latest.json");
    request.done({status, envelope(manifest.encode(), keys_.channel), {}});
    settle();
  }
  // Answers the download with the archive (or the given body) written to its file.
  void answerDownload(std::optional<std::string> body = std::nullopt, int status = 200) {
    ASSERT_FALSE(network_->requests.empty());
    auto request = std::move(network_->requests.front());
    network_->requests.pop_front();
    // Fails the test when the request at the front is a manifest request, which has no file to
    // write to.
    ASSERT_FALSE(request.file.empty());
    // Written to the path the updater chose, as a real download would be, and also for a status
    // such as 404, so the clean-up after a failure has something to remove.
    writeFile(request.file, body.value_or(archive_));
    // Reports half the size before the end, so a progress call comes before completion in each
    // answered download.
    if (request.progress) request.progress(static_cast<int64_t>(body.value_or(archive_).size()) / 2);
    request.done({status, {}, {}});
    settle();
  }
  // Lists the entries in the applications folder whose names begin with the staging prefix. Tests
  // use it to show that no work folder is left after success or failure.
  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(apps_))
      if (entry.path().filename().string().rfind(".Vorlan.staging-", 0) == 0) out.push_back(entry.path());
    return out;
  }

  TempFolder temp_;
  fs::path apps_;
  fs::path appPath_;
  bool withChannel_ = true;
  Keys keys_;
  ManualExecutor executor_;
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::deque<std::function<void()>> background_;
  std::vector<std::vector<std::string>> spawned_;
  fs::path spawnLog_;
  bool spawnResult_ = true;
  int terminated_ = 0;
  bool writable_ = true;
  bool gateOpen_ = true;
  std::string archive_;
  // Collects lines for the whole test, so a test that loops over cases compares against the count
  // from before each case.
  CapturingLogSink logs_;
};

// Creating the updater is enough to read version and build from the bundle; no start is needed.
// The channel directory is put together from the host and the channel name.
TEST_F(UpdaterTest, ReadsTheRunningBundle) {
  auto updater = make();
  EXPECT_TRUE(updater->isEnabled());
  EXPECT_EQ(updater->version(), "2.3.0");
  EXPECT_EQ(updater->build(), 412);
  EXPECT_EQ(updater->channelDirectory(), std::string("https://") + kHost + "/linux/production/");
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::idle, {}}));
}

TEST_F(UpdaterTest, DisabledUpdaterSchedulesNothingAndNeverChecks) {
  struct Case {
    const char* name;
    const char* folder;
    const char* identifier;
    bool channel;
  };
  const Case cases[] = {
      {"another identifier", "Other.app", "com.other.app", true},
      {"not an .app folder", "Vorlan", "com.vorlan.app", true},
      {"no channel", "Vorlan.app", "com.vorlan.app", false},
  };
  // The bundle is made anew for each case, after a removal, because the last case uses the folder
  // that SetUp has already filled.
  for (const auto& c : cases) {
    appPath_ = apps_ / c.folder;
    fs::remove_all(appPath_);
    makeBundle(appPath_, keys_.bundle, "2.3.0", "412", c.identifier);
    withChannel_ = c.channel;
    auto updater = make();
    EXPECT_FALSE(updater->isEnabled()) << c.name;
    updater->start();
    updater->check();
    // No pending timer after start shows that the updater is off for good, not just waiting for
    // its first tick.
    EXPECT_EQ(executor_.pendingCount(), 0u) << c.name;
    EXPECT_THAT(network_->requests, IsEmpty()) << c.name;
    EXPECT_EQ(updater->state().kind, Kind::idle) << c.name;
  }
  // A copy run from a build folder has no Info.json.
  withChannel_ = true;
  // The folder and the channel are back to values that would enable the updater, so the missing
  // Info.json is the one reason left. Version and build then fall back to "unknown" and 0.
  appPath_ = apps_ / "Vorlan.app";
  fs::remove(app() / "Info.json");
  auto updater = make();
  EXPECT_FALSE(updater->isEnabled());
  EXPECT_EQ(updater->version(), "unknown");
  EXPECT_EQ(updater->build(), 0);
}

TEST_F(UpdaterTest, FirstCheckAtTheFirstTickThenEverySixHours) {
  auto updater = make();
  updater->start();
  // The first tick comes at 60 seconds: nothing at 59, one request a second later.
  executor_.advance(std::chrono::seconds(59));
  EXPECT_THAT(network_->requests, IsEmpty());
  executor_.advance(std::chrono::seconds(1));
  ASSERT_EQ(network_->requests.size(), 1u);
  EXPECT_EQ(updater->state().kind, Kind::checking);
  // Build 412 equals the installed one. The manifest check refuses it as not newer, but the
  // updater treats that as up to date and writes nothing to the log.
  answerManifest(release(412));
  EXPECT_EQ(updater->state().kind, Kind::upToDate);
  EXPECT_EQ(updater->summary(), "Vorlan is up to date.");
  EXPECT_THAT(logs_.lines(), IsEmpty());
  // Five hours and 58 minutes after the first check there is still no request; two minutes more
  // make the six hours full.
  executor_.advance(std::chrono::hours(6) - std::chrono::minutes(2));
  EXPECT_THAT(network_->requests, IsEmpty());
  executor_.advance(std::chrono::minutes(2));
  EXPECT_EQ(network_->requests.size(), 1u);
  updater->start();  // a second start adds nothing
}

// The first request is left unanswered, so the second call finds a check in progress and adds no
// request.
TEST_F(UpdaterTest, CheckDoesNothingWhileOneRuns) {
  auto updater = make();
  updater->check();
  updater->check();
  EXPECT_EQ(network_->requests.size(), 1u);
}

TEST_F(UpdaterTest, NewerReleaseIsDownloadedStagedAndInstalledWhenTheGateOpens) {
  // The gate is closed from the start so that the release stops at ready; with it open, the
  // install would follow the download directly.
  gateOpen_ = false;
  auto updater = make();
  int changes = 0;
  updater->onChange = [&] { ++changes; };
  updater->start();
  executor_.advance(std::chrono::seconds(10));  // past the start-up clean-up
  updater->check();
  const auto manifest = publish();
  answerManifest(manifest);
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::downloading, "2.4.0"}));
  EXPECT_EQ(updater->summary(), "Downloading Vorlan 2.4.0\u2026");
  ASSERT_EQ(network_->requests.size(), 1u);
  EXPECT_EQ(network_->requests.front().url, manifest.url);
  // The manifest's size is also the download limit, so a longer reply can be stopped early.
  EXPECT_EQ(network_->requests.front().maxBytes, manifest.size);
  // The archive goes into a folder directly inside the applications folder, next to the installed
  // bundle.
  EXPECT_EQ(network_->requests.front().file.parent_path().parent_path(), apps_);
  // Calls progress without finishing the request. The division drops up to three bytes, hence the
  // small tolerance around 0.25.
  network_->requests.front().progress(manifest.size / 4);
  EXPECT_NEAR(*updater->progress(), 0.25, 0.01);
  updater->check();  // no check while downloading
  EXPECT_EQ(network_->requests.size(), 1u);

  answerDownload();
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::ready, "2.4.0"}));
  EXPECT_EQ(updater->summary(), "Vorlan 2.4.0 is ready. It installs when no one is connected.");
  // The staged copy is at its final waiting place with a good signature, and the folder used for
  // downloading and unpacking is gone.
  EXPECT_EQ(updater->staged(), manifest);
  EXPECT_TRUE(codesign::verifyBundle(next(), keys_.bundlePublic()));
  EXPECT_THAT(stagingFolders(), IsEmpty());
  EXPECT_FALSE(updater->progress());
  EXPECT_GT(changes, 3);

  // A viewer is connected: the ticks wait.
  executor_.advance(std::chrono::minutes(5));
  settle();
  EXPECT_THAT(spawned_, IsEmpty());
  EXPECT_EQ(updater->state().kind, Kind::ready);

  gateOpen_ = true;
  // One more tick is enough once the gate opens; no new check or download is needed.
  executor_.advance(std::chrono::seconds(60));
  settle();
  ASSERT_EQ(spawned_.size(), 1u);
  // The script comes from the installed bundle, not from the staged one. Its arguments are
  // positional: the app's path, this process's id, the new build and version, and the state
  // folder. The script's own reading of them has to change with this order.
  EXPECT_THAT(spawned_[0],
              ElementsAre("/bin/sh", (app() / "Resources/vorlan-update.sh").string(), app().string(),
                          std::to_string(::getpid()), "413", "2.4.0", state().string()));
  EXPECT_EQ(spawnLog_, state() / "update.log");
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::installing, "2.4.0"}));
  EXPECT_EQ(updater->summary(), "Installing Vorlan 2.4.0\u2026");
  EXPECT_EQ(terminated_, 1);
  // The session environment for the agent's restart, plain variables only.
  EXPECT_EQ(readFile(state() / "update-environment"), std::string("DISPLAY=:7\0HOME=/home/me\0", 25));
  EXPECT_EQ(fs::status(state() / "update-environment").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(UpdaterTest, FailedDownloadsLeaveNothingStaged) {
  struct Case {
    const char* name;
    // Answers the download in the case's own way. It gets the fixture as an argument because the
    // table's functions capture nothing.
    std::function<void(UpdaterTest&, const UpdateManifest&)> answer;
    const char* logged;
  };
  const Case cases[] = {
      {"HTTP 404",
       [](UpdaterTest& t, const UpdateManifest&) { t.answerDownload(std::string("missing"), 404); },
       "badDownload"},
      {"wrong size", [](UpdaterTest& t, const UpdateManifest&) { t.answerDownload(t.archive_ + "x"); },
       "badDownload"},
      {"wrong hash",
       [](UpdaterTest& t, const UpdateManifest&) {
         std::string body = t.archive_;
         // Flips one bit in the middle, so the size is still right and the digest has to find the
         // change.
         body[body.size() / 2] ^= 1;
         t.answerDownload(body);
       },
       "badDownload"},
      {"too large",
       [](UpdaterTest& t, const UpdateManifest&) {
         auto request = std::move(t.network_->requests.front());
         t.network_->requests.pop_front();
         writeFile(request.file, t.archive_);
         // The final true marks a reply that passed the limit. It is logged as badDownload, while
         // the text of an ordinary connection error, with false in that place, goes into the log
         // as it is.
         request.done({0, {}, "the reply is larger than expected", true});
         t.settle();
       },
       "badDownload"},
      {"cut off",
       [](UpdaterTest& t, const UpdateManifest&) {
         auto request = std::move(t.network_->requests.front());
         t.network_->requests.pop_front();
         // A part of the archive is already on disk when the connection breaks, and it must be
         // removed as well.
         writeFile(request.file, t.archive_.substr(0, 100));
         request.done({0, {}, "connection reset", false});
         t.settle();
       },
       "connection reset"},
  };
  for (const auto& c : cases) {
    const size_t logged = logs_.lines().size();
    // A new updater for each case, so no case starts from the failed state of the one before.
    auto updater = make();
    updater->check();
    const auto manifest = publish();
    answerManifest(manifest);
    c.answer(*this, manifest);
    EXPECT_EQ(updater->state().kind, Kind::failed) << c.name;
    EXPECT_EQ(updater->summary(), "Couldn't check for updates. Vorlan will try again later.");
    EXPECT_FALSE(updater->staged()) << c.name;
    EXPECT_FALSE(fs::exists(next())) << c.name;
    EXPECT_THAT(stagingFolders(), IsEmpty()) << c.name;
    // Exactly one line per failure: a failure reported at two levels would show up here.
    ASSERT_EQ(logs_.lines().size(), logged + 1) << c.name;
    EXPECT_EQ(logs_.lines().back(), std::string("Vorlan update check failed: ") + c.logged) << c.name;
  }
}

// A 404 for the manifest is a badDownload, the same name as for the archive. The updater stays
// usable after it, which the second check shows.
TEST_F(UpdaterTest, ManifestFailuresEndInFailedWithTheCaseName) {
  auto updater = make();
  updater->check();
  auto request = std::move(network_->requests.front());
  network_->requests.pop_front();
  request.done({404, "", {}});
  settle();
  EXPECT_EQ(updater->state().kind, Kind::failed);
  EXPECT_THAT(logs_.lines(), ElementsAre("Vorlan update check failed: badDownload"));
  // From failed a new check may start; a bad signature is logged by its name.
  updater->check();
  request = std::move(network_->requests.front());
  network_->requests.pop_front();
  // The manifest itself is good and the status is 200; just the signing key is wrong.
  request.done({200, envelope(release().encode(), codesign::Ed25519PrivateKey::generate()), {}});
  settle();
  EXPECT_EQ(logs_.lines().back(), "Vorlan update check failed: badSignature");
}

// The folder is tested once a newer release is known and before any download, so the user learns
// the version but no archive is fetched.
TEST_F(UpdaterTest, FolderTheUserCannotWriteToGivesTheManualState) {
  writable_ = false;
  auto updater = make();
  updater->check();
  answerManifest(publish());
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::manual, "2.4.0"}));
  EXPECT_EQ(updater->summary(),
            "Vorlan 2.4.0 is available. Vorlan can't update itself in this folder, so download it from "
            "vorlan.com.");
  EXPECT_THAT(network_->requests, IsEmpty());
}

TEST_F(UpdaterTest, RolledBackReleaseIsNotDownloadedAgainButAHigherOneIs) {
  // The file holds the build on the first line and the version on the second; the empty lines
  // after them are allowed. It is written before the updater is made.
  writeFile(state() / "update-failed", "413\n2.4.0\n\n");
  auto updater = make();
  updater->start();
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::rolledBack, "2.4.0"}));
  EXPECT_EQ(updater->summary(), "The update to 2.4.0 couldn't start, so Vorlan went back to 2.3.0.");
  // Not newer: the rollback sentence stays.
  updater->check();
  answerManifest(release(412));
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::rolledBack, "2.4.0"}));
  updater->check();
  // Build 413 is newer than the installed 412, but it is the build that was rolled back, so it is
  // not fetched again. Build 414 below is above both and ends the rolled back state.
  answerManifest(publish(413));
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::rolledBack, "2.4.0"}));
  EXPECT_THAT(network_->requests, IsEmpty());
  updater->check();
  answerManifest(publish(414, "2.4.1"));
  EXPECT_EQ(updater->state(), (UpdaterState{Kind::downloading, "2.4.1"}));
}

TEST_F(UpdaterTest, MalformedFailedFileIsIgnored) {
  // Refused are a missing version, a further line that isn't empty, a build that isn't a number,
  // and an empty file. Each of them leaves the updater idle, as if no update had failed.
  for (const char* text : {"413\n", "413\n2.4.0\nextra\n", "four\n2.4.0\n", ""}) {
    writeFile(state() / "update-failed", text);
    auto updater = make();
    EXPECT_FALSE(updater->failedUpdate()) << text;
    updater->start();
    EXPECT_EQ(updater->state().kind, Kind::idle) << text;
  }
  // A leading plus and a missing final line break are both accepted.
  writeFile(state() / "update-failed", "+413\n2.4.0");
  EXPECT_EQ(make()->failedUpdate(), (std::pair<int64_t, std::string>(413, "2.4.0")));
}

TEST_F(UpdaterTest, InstallWithTheStagedCopyGoneOrTheScriptMissingFails) {
  auto updater = make();
  gateOpen_ = false;
  updater->start();
  updater->check();
  answerManifest(publish());
  answerDownload();
  ASSERT_EQ(updater->state().kind, Kind::ready);
  // The copy disappears between staging and install. The next tick finds it gone, drops the staged
  // release and starts no script.
  fs::remove_all(next());
  gateOpen_ = true;
  executor_.advance(std::chrono::seconds(60));
  settle();
  EXPECT_EQ(updater->state().kind, Kind::failed);
  EXPECT_FALSE(updater->staged());
  EXPECT_THAT(spawned_, IsEmpty());
}

TEST_F(UpdaterTest, StagedCopyChangedBeforeTheHandOffIsRefused) {
  gateOpen_ = false;
  auto updater = make();
  updater->start();
  updater->check();
  answerManifest(publish());
  answerDownload();
  ASSERT_EQ(updater->state().kind, Kind::ready);
  // Changes a file without signing again. The bundle passed when it was staged, so this shows that
  // it is checked once more right before the hand-off; the altered copy is then deleted and the
  // running app is not ended.
  writeFile(next() / "bin/VorlanAgent", "#!/bin/sh\necho patched\n", 0755);
  gateOpen_ = true;
  executor_.advance(std::chrono::seconds(60));
  settle();
  EXPECT_EQ(updater->state().kind, Kind::failed);
  EXPECT_THAT(spawned_, IsEmpty());
  EXPECT_EQ(terminated_, 0);
  EXPECT_FALSE(fs::exists(next()));
}

TEST_F(UpdaterTest, ScriptThatCannotStartKeepsTheReleaseStagedWithoutRetrying) {
  // The gate is open here, so the install is tried as soon as the download has been staged,
  // without waiting for a tick.
  spawnResult_ = false;
  auto updater = make();
  updater->start();
  updater->check();
  answerManifest(publish());
  answerDownload();
  EXPECT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(updater->state().kind, Kind::failed);
  EXPECT_TRUE(updater->staged());
  EXPECT_EQ(terminated_, 0);
  // Three more ticks pass with the gate open and the release still staged, yet the script is not
  // tried again. The app goes on running, because it is ended after a successful launch and not
  // before.
  executor_.advance(std::chrono::minutes(3));
  settle();
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(UpdaterTest, HealthIsConfirmedTenSecondsAfterAnUpdatedStart) {
  // The previous bundle must survive this kind of start, while an ordinary start deletes it after
  // the same ten seconds.
  fs::create_directories(apps_ / ".Vorlan.previous.app");
  auto updater = make(/*launchedByUpdate=*/true);
  updater->start();
  executor_.advance(std::chrono::milliseconds(9999));
  settle();
  EXPECT_FALSE(fs::exists(state() / "update-health"));
  executor_.advance(std::chrono::milliseconds(1));
  settle();
  // The content is the build of the running bundle, so a reader of the file can tell which build
  // came up. One millisecond earlier the file must not exist yet.
  EXPECT_EQ(readFile(state() / "update-health"), "412");
  EXPECT_TRUE(fs::exists(apps_ / ".Vorlan.previous.app"));
}

// Covers the names the updater uses beside the installed bundle. All of them go, the bundle itself
// stays, and no health file is written because this start didn't come from an update.
TEST_F(UpdaterTest, OrdinaryStartRemovesLeftoversAfterTenSeconds) {
  for (const char* name :
       {".Vorlan.previous.app", ".Vorlan.next.app", ".Vorlan.failed.app", ".Vorlan.staging-abc123"})
    writeFile(apps_ / name / "file", "x");
  auto updater = make();
  updater->start();
  executor_.advance(std::chrono::seconds(10));
  settle();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(apps_)) left.push_back(entry.path().filename().string());
  // Just one name may remain, so the order in which the folder is listed doesn't matter.
  EXPECT_THAT(left, ElementsAre("Vorlan.app"));
  EXPECT_FALSE(fs::exists(state() / "update-health"));
}

// The request is left unanswered, so the updater is still checking when the second sentence is
// read.
TEST_F(UpdaterTest, SummaryOfTheQuietStates) {
  auto updater = make();
  EXPECT_EQ(updater->summary(), "Vorlan updates itself automatically.");
  updater->check();
  EXPECT_EQ(updater->summary(), "Checking for updates\u2026");
}

}  // namespace
}  // namespace vorlan
