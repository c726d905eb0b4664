// The updater's HTTPS client against a local Node HTTPS server (a free port, the stand-in service's
// development certificate): verified TLS, statuses, no redirects, and downloads streamed to a
// file with their size cap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "VorlanAgent/Update/Net/CurlUpdateNetwork.h"
#include "VorlanBuildSettings.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {
namespace {
namespace fs = std::filesystem;

// The fixture script and certificates are read from the source tree, so that tree must be present
// when the tests run.
const std::string kSource = build::kSourceDir;

// One server process and its base_ address serve the whole suite, while each test gets its own
// executor and an emptied dir_. get() and download() start a transfer whose callback fills a local
// reply, and wait() pumps the executor until it is there.
class CurlUpdateNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    server_ = ::fork();
    if (server_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = kSource + "/Tests/Integration/Update/https-fixture.mjs";
      const std::string cert = kSource + "/Tools/DevService/certs/server.pem";
      const std::string key = kSource + "/Tools/DevService/certs/server-key.pem";
      ::execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), nullptr);
      // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers copied
      // from the parent, and it closes the child's end of the pipe, so the fgets below sees end of
      // file instead of blocking.
      _exit(127);
    }
    ::close(out[1]);
    char line[32] = {0};
    FILE* reader = ::fdopen(out[0], "r");
    ASSERT_NE(std::fgets(line, sizeof line, reader), nullptr) << "the HTTPS fixture did not start";
    std::fclose(reader);
    base_ = "https://localhost:" + std::string(line, std::strlen(line) - 1);
  }
  static void TearDownTestSuite() {
    // The pid must be positive: kill() with 0 signals the caller's own process group, and with -1
    // every process it may signal.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlan-curl-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the executor until the reply arrives.
  UpdateNetwork::Reply wait(std::optional<UpdateNetwork::Reply>& reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // reply is read without a lock, which relies on the completion running inside runPending() on
    // this thread.
    while (!reply && std::chrono::steady_clock::now() < deadline) {
      executor_.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(reply.has_value()) << "no reply";
    return reply.value_or(UpdateNetwork::Reply{});
  }
  UpdateNetwork::Reply get(CurlUpdateNetwork& network, const std::string& path, int64_t max = 1 << 20) {
    std::optional<UpdateNetwork::Reply> reply;
    network.get(base_ + path, max, [&](UpdateNetwork::Reply r) { reply = std::move(r); });
    return wait(reply);
  }
  // The target is the same path on each call, so a second download in one test meets the file the
  // first one left.
  UpdateNetwork::Reply download(CurlUpdateNetwork& network, const std::string& path, int64_t max,
                                int64_t* lastProgress = nullptr) {
    std::optional<UpdateNetwork::Reply> reply;
    network.download(
        base_ + path, dir_ / "file", max,
        [&](int64_t received) {
          if (lastProgress) *lastProgress = received;
        },
        [&](UpdateNetwork::Reply r) { reply = std::move(r); });
    return wait(reply);
  }

  static inline pid_t server_ = 0;
  static inline std::string base_;
  ManualExecutor executor_;
  fs::path dir_;
};

TEST_F(CurlUpdateNetworkTest, GetKeepsTheBodyAndReportsEveryStatus) {
  CurlUpdateNetwork network(executor_, kSource + "/Tools/DevService/certs/ca.pem");
  auto small = get(network, "/small");
  EXPECT_EQ(small.status, 200) << small.error;
  EXPECT_EQ(small.body, "hello");
  EXPECT_EQ(get(network, "/missing").status, 404);
  EXPECT_EQ(get(network, "/redirect").status, 302);  // not followed
  auto capped = get(network, "/big", 1000);
  EXPECT_EQ(capped.status, 0);
  EXPECT_TRUE(capped.tooLarge);
}

TEST_F(CurlUpdateNetworkTest, DownloadStreamsToAFileWithinItsCap) {
  CurlUpdateNetwork network(executor_, kSource + "/Tools/DevService/certs/ca.pem");
  int64_t progress = 0;
  // The cap equals the body's size, so this pins the limit as inclusive.
  auto whole = download(network, "/big", 300000, &progress);
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(fs::file_size(dir_ / "file"), 300000u);
  // The mask leaves only the owner, group and other bits to compare: read and write for the owner,
  // nothing for the rest.
  EXPECT_EQ(fs::status(dir_ / "file").permissions() & fs::perms::all, fs::perms(0600));
  // Only the last report is kept, so matching the full size shows that progress is a running total
  // and not the size of each piece.
  EXPECT_EQ(progress, 300000);
  // The file exists now: a download never replaces one.
  auto again = download(network, "/small", 100);
  EXPECT_EQ(again.status, 0);
  EXPECT_FALSE(again.error.empty());
  fs::remove(dir_ / "file");
  // One byte above the cap stops the transfer.
  auto capped = download(network, "/big", 299999);
  EXPECT_EQ(capped.status, 0);
  EXPECT_TRUE(capped.tooLarge);
  // file_size throws for a missing file, so this also expects the partial file to stay on disk
  // after the refusal.
  EXPECT_LE(fs::file_size(dir_ / "file"), 299999u);
}

TEST_F(CurlUpdateNetworkTest, ServerOutsideTheTrustedAuthoritiesIsRefused) {
  CurlUpdateNetwork network(executor_, "");
  auto reply = get(network, "/small");
  // Status 0 with an error text marks a transfer that failed, unlike the 404 above, which is a
  // real reply. The same path gives 200 to a client that was given ca.pem.
  EXPECT_EQ(reply.status, 0);
  EXPECT_FALSE(reply.error.empty());
}

}  // namespace
}  // namespace vorlan
