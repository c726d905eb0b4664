/*
 * Gives a test suite one relay process and lets each test start its own browser viewer against it.
 * The relay is made once per suite and kept in a static pointer; a test whose relay did not come
 * up stops before its body, and makeViewer hands the viewer the relay's address and credentials.
 * The remaining helpers deal with codecs and candidates: one narrows and orders what the sender
 * offers, another asks the viewer what its browser can decode.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "RelayHarness.h"
#include "TestCall.h"
#include "TimeScale.h"
#include "WebRTC/GStreamer/GstPeerConnection.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc::testing {

inline bool isRelayCandidate(const std::string& line) { return line.find(" typ relay") != std::string::npos; }

inline std::string lowerCase(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Offers, in the given order, the default factory's codecs named by (name, profile-level-id;
// "" for any), e.g. {{"VP8", ""}} or {{"H264", "640c1f"}, {"H264", "42e01f"}}.
class ChosenCodecsFactory final : public VideoEncoderFactory {
 public:
  using Choice = std::pair<std::string, std::string>;
  ChosenCodecsFactory(std::shared_ptr<VideoEncoderFactory> inner, std::vector<Choice> choices)
      : inner_(std::move(inner)), choices_(std::move(choices)) {}
  std::vector<VideoCodec> supportedCodecs() const override {
    std::vector<VideoCodec> out;
    // The choices form the outer loop, so their order decides the order offered. {"H264", ""}
    // yields every H264 entry of the inner factory in its own order; a choice it does not support
    // adds nothing.
    for (auto& [name, profile] : choices_)
      for (auto& c : inner_->supportedCodecs())
        if (c.name == name && (profile.empty() || c.parameter("profile-level-id") == profile))
          out.push_back(c);
    return out;
  }
  std::unique_ptr<VideoEncoder> createEncoder(const VideoCodec& codec) override {
    return inner_->createEncoder(codec);
  }

 private:
  std::shared_ptr<VideoEncoderFactory> inner_;
  std::vector<Choice> choices_;
};

// A relay per test suite; a viewer per test.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initializeFieldTrials({{"WebRTC-ForcePlayoutDelay", "Enabled,min_ms:0,max_ms:0"}});
    initializeSSL();
    relay_ = new TurnRelay();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
    waitForTeardowns(5000);
  }
  // A fatal failure in SetUp keeps the test body from running, so no test uses a relay that is not
  // listening.
  void SetUp() override { ASSERT_TRUE(relay_->ready()) << relay_->failure(); }

  std::unique_ptr<Viewer> makeViewer(const std::string& preferCodec = "") {
    nlohmann::json config{{"iceServers", relay_->browserIceServers()}};
    if (!preferCodec.empty()) config["preferCodec"] = preferCodec;
    auto viewer = std::make_unique<Viewer>(config);
    // A fatal assertion needs a void function, so this one only records the failure and the viewer
    // is returned even when it never became ready.
    EXPECT_TRUE(viewer->waitFor("ready", std::chrono::seconds(30))) << "the viewer did not start";
    return viewer;
  }

  // Whether the viewer's browser can decode the codec (name, profile-level-id or "").
  static bool browserDecodes(Viewer& viewer, const std::string& name, const std::string& profile) {
    viewer.send({{"type", "capabilities"}});
    auto caps = viewer.waitFor("capabilities", std::chrono::seconds(5));
    if (!caps) return false;
    for (auto& c : (*caps)["codecs"]) {
      std::string mime = lowerCase(c.value("mimeType", ""));
      std::string fmtp = c.value("fmtp", "");
      if (mime != "video/" + lowerCase(name)) continue;
      // The MIME type is compared in lower case, so "VP8" finds "video/vp8", but the profile must
      // be spelled as the browser writes it.
      if (profile.empty() || fmtp.find("profile-level-id=" + profile) != std::string::npos) return true;
    }
    return false;
  }

  static inline TurnRelay* relay_ = nullptr;
};

}  // namespace vorlan::rtc::testing
