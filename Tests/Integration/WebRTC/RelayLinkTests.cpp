// Video to Chromium through the relay with a link emulator between the viewer and the relay's
// port, standing for the viewer's network: random loss with a round trip, a rate cap with a
// finite queue, a round trip that steps up and back, a burst of heavy loss. Video crosses the
// emulator's "down" direction (relay to viewer), the viewer's reports its "up" direction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "LinkEmulator.h"
#include "RelayFixture.h"

namespace vorlan::rtc::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Direction = LinkEmulator::Direction;

struct SenderFigures {
  double targetBps = -1;
  double bytesSent = 0;
};

SenderFigures senderFigures(TestCall& call) {
  SenderFigures f;
  for (auto& [id, s] : call.stats().statistics)
    if (s.type == "outbound-rtp" && s.string("kind") == "video") {
      f.targetBps = s.number("targetBitrate").value_or(-1);
      f.bytesSent = s.number("bytesSent").value_or(0);
    }
  return f;
}

// Capture (painted into the frame) to presentation in the page, per presented frame, in ms. A
// frame the page gave no presentation time (null) is no latency sample.
std::vector<double> latencies(const nlohmann::json& taken) {
  std::vector<double> out;
  for (auto& s : taken["samples"]) {
    if (!s.is_array() || s.size() < 3 || !s[1].is_number() || !s[2].is_number()) continue;
    double capture = s[1].get<double>(), shown = s[2].get<double>();
    double d = std::fmod(shown, 4294967296.0) - capture;
    if (d < -2147483648.0) d += 4294967296.0;
    if (d > 2147483648.0) d -= 4294967296.0;
    out.push_back(d - 0.5);  // the stamp is truncated to the millisecond
  }
  std::sort(out.begin(), out.end());
  return out;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return -1;
  size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(i, sorted.size() - 1)];
}

// What entered the video's way into the link per 100 ms, from `sinceMs` on: totals by kind of
// packet, the 100 ms with the most bytes, and what came in the 100 ms where the queue dropped
// packets and the 200 ms before them.
std::string describeHistory(const nlohmann::json& bins, double capKbps) {
  std::map<std::string, long long> total, nearDrops;
  std::set<size_t> near;
  long long dropped = 0, overCap = 0, peakBytes = 0, peakMs = 0;
  size_t peakQueue = 0;
  const long long capBytes = static_cast<long long>(capKbps * 1000 / 8 / 10);
  for (size_t i = 0; i < bins.size(); ++i) {
    const auto& b = bins[i];
    for (auto& [kind, bytes] : b["kinds"].items()) total[kind] += bytes.get<long long>();
    long long bytes = b["bytes"].get<long long>();
    if (bytes > capBytes) ++overCap;
    if (bytes > peakBytes) peakBytes = bytes, peakMs = b["ms"].get<long long>();
    peakQueue = std::max(peakQueue, b["peakQueue"].get<size_t>());
    if (b["dropped"].get<long long>() == 0) continue;
    dropped += b["dropped"].get<long long>();
    for (size_t k = i >= 2 ? i - 2 : 0; k <= i; ++k) near.insert(k);
  }
  for (size_t k : near)
    for (auto& [kind, bytes] : bins[k]["kinds"].items()) nearDrops[kind] += bytes.get<long long>();
  auto list = [](const std::map<std::string, long long>& m) {
    std::string out;
    for (auto& [kind, bytes] : m) out += " " + kind + "=" + std::to_string(bytes / 1000) + "kB";
    return out;
  };
  return std::to_string(bins.size()) + " bins of 100 ms, " + std::to_string(overCap) + " above the cap (" +
         std::to_string(capBytes / 1000) + " kB), the fullest " + std::to_string(peakBytes / 1000) +
         " kB at " + std::to_string(peakMs) + " ms, deepest queue " + std::to_string(peakQueue / 1000) +
         " kB, " + std::to_string(dropped) + " dropped; entered:" + list(total) +
         "; around the drops:" + list(nearDrops);
}

// 30 s through a 4 Mbit/s cap with a 40 ms round trip: the targets reported from 10 s on,
// and capture to shown over that time (sorted).
struct CapRun {
  std::vector<std::pair<double, double>> settled;
  std::vector<double> latency;
};

class LinkTest : public RelayTest {
 protected:
  void fourMbitCap(CapRun& run);

  static void SetUpTestSuite() {
    RelayTest::SetUpTestSuite();
    link_ = new LinkEmulator();
    linkStarted_ = link_->start("127.0.0.1", 0, "127.0.0.1", relay_->port(), linkError_);
  }
  static void TearDownTestSuite() {
    delete link_;
    link_ = nullptr;
    RelayTest::TearDownTestSuite();
  }
  void SetUp() override {
    RelayTest::SetUp();
    ASSERT_TRUE(linkStarted_) << linkError_;
    shape("");
  }

  // Both directions from "key=value" words (LinkSettings); `videoOnly` adds to the direction
  // the video takes (relay to viewer).
  void shape(const std::string& both, const std::string& videoOnly = "") {
    LinkSettings up, down;
    std::string error;
    ASSERT_TRUE(applyLinkSettings(both, up, error)) << error;
    ASSERT_TRUE(applyLinkSettings(both + " " + videoOnly, down, error)) << error;
    link_->setSettings(Direction::up, up);
    link_->setSettings(Direction::down, down);
  }

  std::unique_ptr<Viewer> linkedViewer(int width) {
    nlohmann::json config{{"iceServers", relay_->browserIceServersVia(link_->port())},
                          {"frameCodeWidth", width}};
    auto viewer = std::make_unique<Viewer>(config);
    EXPECT_TRUE(viewer->waitFor("ready", 30s)) << "the viewer did not start";
    return viewer;
  }

  TestCall::Options options(int width = 1280, int height = 720) {
    TestCall::Options o;
    o.width = width;
    o.height = height;
    o.fps = 30;
    o.frameCodes = true;
    return o;
  }

  // What a failed connect leaves: the error, both sides' candidates, the link's counters.
  std::string why(TestCall& call, Viewer& viewer) {
    std::string out = call.error() + "; our candidates:";
    for (auto& c : call.localCandidates()) out += " [" + c.sdp + "]";
    out += "; the viewer's:";
    for (auto& m : viewer.peek("candidate")) out += " [" + m.value("candidate", "") + "]";
    for (auto& e : viewer.errors()) out += "; viewer error: " + e;
    return out + "; the link: " + link_->statistics().dump();
  }

  static nlohmann::json takeLatency(Viewer& viewer, bool restart) {
    viewer.send({{"type", "latency"}, {"restart", restart}});
    auto taken = viewer.waitFor("latency", 5s);
    return taken ? *taken : nlohmann::json{{"samples", nlohmann::json::array()}, {"rejected", 0}};
  }

  // The sender's target every half second for `duration`, printed as it goes.
  std::vector<std::pair<double, double>> followTarget(TestCall& call, std::chrono::milliseconds duration,
                                                      Clock::time_point origin, const char* phase) {
    std::vector<std::pair<double, double>> out;
    auto end = Clock::now() + duration;
    std::string line;
    auto last = senderFigures(call);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(500ms);
      double t = std::chrono::duration<double>(Clock::now() - origin).count();
      auto now = senderFigures(call);
      out.emplace_back(t, now.targetBps);
      line += " " + std::to_string(static_cast<int>(now.targetBps / 1000)) + "/" +
              std::to_string(static_cast<int>((now.bytesSent - last.bytesSent) * 8 / 500));
      last = now;
    }
    std::printf("%s: target/sent kbit/s every 0.5 s:%s\n", phase, line.c_str());
    return out;
  }

  static double meanOfLast(const std::vector<std::pair<double, double>>& series, size_t count) {
    if (series.empty()) return -1;
    count = std::min(count, series.size());
    double sum = 0;
    for (size_t i = series.size() - count; i < series.size(); ++i) sum += series[i].second;
    return sum / static_cast<double>(count);
  }

  static inline LinkEmulator* link_ = nullptr;
  static inline bool linkStarted_ = false;
  static inline std::string linkError_;
};

TEST_F(LinkTest, TwoPercentLossAndFortyMsRoundTripForAMinuteNeverFreezeAndStayReadable) {
  auto viewer = linkedViewer(1280);
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  shape("delay=20 loss=2");
  TestCall call(*factory, *relay_, *viewer, options());
  ASSERT_TRUE(call.connect()) << why(call, *viewer);
  // The link loses packets from the start: the first keyframe may need resending first.
  const auto connected = Clock::now();
  auto before = viewer->waitForDecoded(30, scaled(10s));
  ASSERT_TRUE(before && before->value("framesDecoded", 0) > 30) << "no video";
  std::printf("30 frames decoded %.1f s after connecting\n",
              std::chrono::duration<double>(Clock::now() - connected).count());
  takeLatency(*viewer, true);
  std::this_thread::sleep_for(60s);
  auto during = viewer->stats();
  auto taken = takeLatency(*viewer, false);
  auto link = link_->statistics();
  ASSERT_TRUE(during);
  auto lat = latencies(taken);
  size_t read = taken["samples"].size(), unreadable = taken["rejected"].get<size_t>();
  int decoded = during->value("framesDecoded", 0) - before->value("framesDecoded", 0);
  std::printf(
      "2 %% loss, 40 ms RTT, 60 s: %d frames decoded, longest stall %.0f ms, %d freezes; codes read %zu, "
      "unreadable %zu; capture to shown p50 %.0f p95 %.0f ms; the link lost %lld of %lld packets\n",
      decoded, during->value("maxStallMs", 0.0), during->value("freezeCount", 0), read, unreadable,
      quantile(lat, 0.5), quantile(lat, 0.95), link["down"]["lostRandom"].get<long long>(),
      link["down"]["packets"].get<long long>());
  EXPECT_GT(link["down"]["lostRandom"].get<long long>(), 0) << "the link lost nothing";
  ASSERT_GT(read + unreadable, 0u) << "no frame was presented";
  EXPECT_GE(static_cast<double>(read) / static_cast<double>(read + unreadable), 0.95)
      << "the painted code was unreadable in too many frames";
  // An instrumented build paints and encodes a few frames a second: one frame lost and
  // repaired is already a stall of half a second there, so these would measure the machine.
  if (timeScale() > 1) GTEST_SKIP() << "the stall and frame-rate limits are not checked in a sanitizer build";
  EXPECT_LT(during->value("maxStallMs", 99999.0), 500.0) << "the picture froze";
  EXPECT_GT(decoded, 60 * 20) << "the frame rate collapsed";
}

void LinkTest::fourMbitCap(CapRun& run) {
  auto viewer = linkedViewer(1280);
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  shape("delay=20", "rate=4000");
  TestCall call(*factory, *relay_, *viewer, options());
  auto origin = Clock::now();
  ASSERT_TRUE(call.connect()) << why(call, *viewer);
  auto settling =
      followTarget(call, std::chrono::duration_cast<std::chrono::milliseconds>(origin + 10s - Clock::now()),
                   origin, "4 Mbit/s cap, first 10 s");
  takeLatency(*viewer, true);
  auto sentBefore = senderFigures(call).bytesSent;
  auto afterStart = Clock::now();
  auto historyFrom = link_->history(Direction::down)["now"].get<long long>();
  run.settled = followTarget(call, 20s, origin, "4 Mbit/s cap, 10 to 30 s");
  double sentKbps = (senderFigures(call).bytesSent - sentBefore) * 8 / 1000 /
                    std::chrono::duration<double>(Clock::now() - afterStart).count();
  run.latency = latencies(takeLatency(*viewer, false));
  const auto& lat = run.latency;
  auto link = link_->statistics();
  if (auto v = viewer->stats())
    std::printf(
        "the viewer: %d frames decoded, %d freezes, %d packets lost, %d retransmitted, %d NACKs, %d PLIs\n",
        v->value("framesDecoded", 0), v->value("freezeCount", 0), v->value("packetsLost", 0),
        v->value("retransmittedPacketsReceived", 0), v->value("nackCount", 0), v->value("pliCount", 0));
  std::printf(
      "4 Mbit/s cap after 10 s: sent %.0f kbit/s; capture to shown p50 %.0f p95 %.0f p99 %.0f ms over %zu "
      "frames; the link's queue dropped %lld packets\n",
      sentKbps, quantile(lat, 0.5), quantile(lat, 0.95), quantile(lat, 0.99), lat.size(),
      link["down"]["droppedQueue"].get<long long>());
  std::printf("the link from 10 s on: %s\n",
              describeHistory(link_->history(Direction::down, historyFrom)["bins"], 4000).c_str());
}

// The target must settle below the cap, and with what is sent kept below what the link
// carries (retransmissions included) no queue stands: capture to shown stays low. The median
// of the targets from 10 s on is what settled; a target that settles well below the cap
// leaves it no room to sit at the border.
TEST_F(LinkTest, FourMbitCapTheTargetSettlesBelowItWithin10sAndNoQueueStands) {
  CapRun run;
  ASSERT_NO_FATAL_FAILURE(fourMbitCap(run));
  ASSERT_FALSE(run.settled.empty());
  std::vector<double> targets;
  for (auto& [t, bps] : run.settled) targets.push_back(bps);
  std::sort(targets.begin(), targets.end());
  std::printf(
      "4 Mbit/s cap, settled target from 10 s on: median %.0f kbit/s (%.0f %% of the link), %.0f to %.0f\n",
      quantile(targets, 0.5) / 1000, quantile(targets, 0.5) / 40'000, targets.front() / 1000,
      targets.back() / 1000);
  EXPECT_LT(quantile(targets, 0.5), 4'000'000) << "the target settled above the cap";
  ASSERT_GT(run.latency.size(), 100u) << "too few frames were presented";
  EXPECT_LT(quantile(run.latency, 0.95), 150.0) << "a standing queue: capture to shown p95";
}

// Once settled, the target stays below the cap: the content sends about 2.5 Mbit/s, and
// neither its bursts nor the climb back after a queue may lift the target past the rate the
// link was seen to carry.
TEST_F(LinkTest, FourMbitCapTheTargetNeverRisesAboveItAfter10s) {
  CapRun run;
  ASSERT_NO_FATAL_FAILURE(fourMbitCap(run));
  ASSERT_FALSE(run.settled.empty());
  for (auto& [t, bps] : run.settled)
    EXPECT_LT(bps, 4'000'000) << "the target was above the cap at " << t << " s";
}

// A round trip that steps up looks like a queue at first and cuts the rate; once it is back,
// the rate must come back too. The rate before the step is one the path was seen to carry
// (an unused start rate is not kept).
TEST_F(LinkTest, RoundTripStepFrom20To120msAndBackTheTargetRecoversWithin15s) {
  auto viewer = linkedViewer(1280);
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  shape("delay=10");
  TestCall call(*factory, *relay_, *viewer, options());
  auto origin = Clock::now();
  ASSERT_TRUE(call.connect()) << why(call, *viewer);
  auto first = followTarget(call, 20s, origin, "RTT 20 ms");
  double earlier = meanOfLast(first, 10);
  shape("delay=60");
  followTarget(call, 15s, origin, "RTT 120 ms");
  shape("delay=10");
  auto steppedBack = Clock::now();
  double recoveredAfter = -1;
  std::vector<std::pair<double, double>> back;
  while (Clock::now() - steppedBack < 15s) {
    std::this_thread::sleep_for(500ms);
    double bps = senderFigures(call).targetBps;
    back.emplace_back(std::chrono::duration<double>(Clock::now() - steppedBack).count(), bps);
    if (bps >= 0.8 * earlier) {
      recoveredAfter = back.back().first;
      break;
    }
  }
  std::printf("RTT step: target %.0f kbit/s before, %.0f kbit/s at the end; recovered after %.1f s\n",
              earlier / 1000, back.empty() ? -1 : back.back().second / 1000, recoveredAfter);
  ASSERT_GT(earlier, 0) << "no target reported";
  EXPECT_GE(recoveredAfter, 0) << "the target stayed below 80 % of " << earlier / 1000
                               << " kbit/s for 15 s after the round trip came back";
}

TEST_F(LinkTest, ThreeSecondBurstOfThirtyPercentLossTheSessionSurvivesAndTheBitrateRecovers) {
  auto viewer = linkedViewer(1280);
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  shape("delay=20");
  TestCall call(*factory, *relay_, *viewer, options());
  auto origin = Clock::now();
  ASSERT_TRUE(call.connect()) << why(call, *viewer);
  auto first = followTarget(call, 10s, origin, "before the burst");
  double earlier = meanOfLast(first, 6);
  size_t mark = call.states().size();
  shape("delay=20 loss=30");
  followTarget(call, 3s, origin, "30 % loss");
  shape("delay=20");
  auto decodedAtEnd = viewer->stats();
  auto burstEnded = Clock::now();
  double recoveredAfter = -1;
  while (Clock::now() - burstEnded < scaled(20s)) {
    std::this_thread::sleep_for(500ms);
    if (senderFigures(call).targetBps >= 0.8 * earlier) {
      recoveredAfter = std::chrono::duration<double>(Clock::now() - burstEnded).count();
      break;
    }
  }
  std::this_thread::sleep_for(scaled(3s));
  auto later = viewer->stats();
  ASSERT_TRUE(decodedAtEnd && later);
  int decoded = later->value("framesDecoded", 0) - decodedAtEnd->value("framesDecoded", 0);
  auto states = call.states();
  std::printf("30 %% burst: target %.0f kbit/s before; recovered to 80 %% after %.1f s; %d frames after\n",
              earlier / 1000, recoveredAfter, decoded);
  for (size_t i = mark; i < states.size(); ++i)
    EXPECT_NE(states[i], IceConnectionState::failed) << "the connection failed in the burst";
  EXPECT_GT(decoded, 60) << "video did not go on after the burst";
  ASSERT_GT(earlier, 0) << "no target reported";
  // The target climbs back quickly only to the rate the path carried before the burst, and an
  // instrumented build cannot encode at the rate it asked for before: what is left would
  // measure the machine.
  if (timeScale() > 1)
    GTEST_SKIP() << "the recovery to 80 % of the earlier target is not checked in a sanitizer build";
  EXPECT_GE(recoveredAfter, 0) << "the target stayed below 80 % of " << earlier / 1000
                               << " kbit/s for 20 s after the burst";
  EXPECT_THAT(call.error(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vorlan::rtc::testing
