/*
 * Sends measurement requests to a session running on fakes and checks what comes back on the
 * control channel. Time moves only when a test advances the fake executor, so gaps between
 * requests are exact. The fake peer either answers a statistics query at once or holds it until
 * the test completes it, which separates asking for statistics from sending the reply. Tests
 * therefore count both: queries on the peer, and replies on the channel.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessionFakes.h"

// "measurement.request": the throttle, the one outstanding statistics query, the congestion
// limit, the members joined from capture, host and sender statistics, and when nothing is sent.

using namespace vorlan;
using namespace vorlan::testing;
using namespace std::chrono_literals;

namespace {

// Filters the channel's whole record since it was last cleared, so the counts in these tests are
// running totals, not replies to the latest request.
std::vector<json::Value> sent(SessionHarness& h, const std::string& type) {
  std::vector<json::Value> out;
  for (auto& m : h.sentOn("kv.control.v1"))
    if (m["type"] == type) out.push_back(m);
  return out;
}

void request(SessionHarness& h) { h.receive("kv.control.v1", R"({"type":"measurement.request"})"); }

rtc::Statistic stat(std::string type, std::map<std::string, rtc::StatsValue> values) {
  rtc::Statistic s;
  s.type = std::move(type);
  s.values = std::move(values);
  return s;
}

}  // namespace

TEST(Measurement, AnsweredAtMostOncePer900MsAndOneQueryAtATime) {
  SessionHarness h;
  h.running();
  h.executor.advance(1s);
  request(h);
  h.executor.advance(500ms);
  request(h);
  EXPECT_EQ(sent(h, "measurement.status").size(), 1u) << "500 ms after the first";
  // This request comes 900 ms after the accepted one but only 400 ms after the refused one, so a
  // refused request must not restart the interval.
  h.executor.advance(400ms);
  request(h);
  EXPECT_EQ(sent(h, "measurement.status").size(), 2u) << "900 ms after the first accepted one";

  // From here the peer holds its report, so the third query stays outstanding until completeStats.
  h.peer().completeImmediately = false;
  h.executor.advance(1s);
  request(h);
  // A full second rules out the throttle: only the outstanding query can stop the next request.
  h.executor.advance(1s);
  request(h);
  EXPECT_EQ(h.peer().statsRequests(), 3) << "no second query while one is outstanding";
  h.peer().completeStats();
  h.executor.runPending();
  // Two replies came before and one now: the request refused during the query was dropped, not
  // queued for later.
  EXPECT_EQ(sent(h, "measurement.status").size(), 3u);
  h.executor.advance(1s);
  request(h);
  EXPECT_EQ(h.peer().statsRequests(), 4);
}

TEST(Measurement, NotAnsweredWhileTheControlChannelIsCongestedOrADisplaySwitchRuns) {
  SessionHarness h;
  h.running();
  // 65,536 buffered bytes already count as congested; one byte less does not, as the next step
  // shows.
  h.channel("kv.control.v1").setBufferedAmount(65'536);
  request(h);
  EXPECT_TRUE(sent(h, "measurement.status").empty());
  h.channel("kv.control.v1").setBufferedAmount(65'535);
  request(h);
  EXPECT_EQ(sent(h, "measurement.status").size(), 1u) << "an ignored request does not delay the next";

  // Holding the prepare step keeps the display switch unfinished, even after displayCurrent turns
  // true again below.
  h.capture->holdPrepare = true;
  h.displayCurrent = false;
  h.executor.advance(500ms);  // the watch starts following the changed display
  h.displayCurrent = true;
  h.executor.advance(1s);
  // By now 1.5 s have passed since the accepted request, so the throttle cannot be why the count
  // stays at 1.
  request(h);
  EXPECT_EQ(sent(h, "measurement.status").size(), 1u);
}

TEST(Measurement, JoinsTheCaptureRecordHostFactsAndTheOutboundVideoStatistic) {
  SessionHarness h;
  h.running();
  h.capture->snapshot = {{"captureHealth", "running"}, {"framesSubmitted", 12}, {"captureWidth", 1280}};
  // A has the right kind but the wrong type, and B names video only in mediaType. C must win
  // although B comes before it, so the frame count is 340 and not 1 or 2.
  h.peer().statsReport.statistics = {
      {"A", stat("inbound-rtp", {{"kind", std::string("video")}, {"framesEncoded", std::int64_t{1}}})},
      {"B", stat("outbound-rtp", {{"mediaType", std::string("video")}, {"framesEncoded", std::int64_t{2}}})},
      {"C", stat("outbound-rtp", {{"kind", std::string("video")},
                                  {"framesEncoded", std::int64_t{340}},
                                  {"bytesSent", std::int64_t{123456}},
                                  {"totalEncodeTime", 1.25},
                                  {"totalPacketSendDelay", std::string("n/a")}})},
  };
  // Clearing the start-up messages lets the test demand exactly two messages and check their
  // order.
  h.channel("kv.control.v1").clearSent();
  request(h);
  auto all = h.sentOn("kv.control.v1");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["type"], "capture.status") << "a fresh capture status comes first";
  auto m = all[1];
  EXPECT_EQ(m["type"], "measurement.status");
  EXPECT_EQ(m["captureHealth"], "running");
  EXPECT_EQ(m["framesSubmitted"], 12);
  EXPECT_DOUBLE_EQ(m["hostStatsAtMs"].get<double>(), h.executor.uptimeSeconds() * 1000.0);
  EXPECT_EQ(m["sourceWidth"], 1920);
  EXPECT_EQ(m["sourceHeight"], 1080);
  EXPECT_EQ(m["encoderVersion"], "WebRTC 150.0.0");
  for (const char* key : {"hostOS", "hostArchitecture", "agentVersion"})
    EXPECT_TRUE(m[key].is_string()) << key;
  EXPECT_EQ(m["framesEncoded"], 340);
  EXPECT_EQ(m["bytesSent"], 123456);
  // The statistic is in seconds and the reply in milliseconds: 1.25 becomes 1250.
  EXPECT_DOUBLE_EQ(m["totalEncodeTimeMs"].get<double>(), 1250.0);
  EXPECT_TRUE(m["totalPacketSendDelayMs"].is_null()) << "not a number";

  // With C gone, B is the only outbound candidate, so the fallback to mediaType is what yields 2.
  h.peer().statsReport.statistics = {
      {"B", stat("outbound-rtp", {{"mediaType", std::string("video")}, {"framesEncoded", std::int64_t{2}}})}};
  h.executor.advance(1s);
  request(h);
  EXPECT_EQ(sent(h, "measurement.status").back()["framesEncoded"], 2) << "mediaType when no kind says video";

  // With no statistics at all the request is still answered; only the sender's members are null.
  h.peer().statsReport.statistics.clear();
  h.executor.advance(1s);
  request(h);
  auto bare = sent(h, "measurement.status").back();
  for (const char* key : {"framesEncoded", "bytesSent", "totalEncodeTimeMs", "totalPacketSendDelayMs"})
    EXPECT_TRUE(bare[key].is_null()) << key;
}

TEST(Measurement, AnAnswerAfterTheControlChannelClosedIsDroppedButClearsThePendingMark) {
  SessionHarness h;
  h.running();
  h.peer().completeImmediately = false;
  request(h);
  // The channel closes while the query is held, so the report arrives when there is nowhere to
  // send it.
  h.channel("kv.control.v1").setState(rtc::DataChannelState::closed);
  h.executor.runPending();
  h.peer().completeStats();
  h.executor.runPending();
  // Reopening shows that the late answer was discarded and not kept for the next open channel.
  h.channel("kv.control.v1").setState(rtc::DataChannelState::open);
  h.executor.runPending();
  EXPECT_TRUE(sent(h, "measurement.status").empty());
  h.executor.advance(1s);
  request(h);
  // A second query can start only if the late report cleared the pending mark; otherwise this
  // would stay at 1.
  EXPECT_EQ(h.peer().statsRequests(), 2);
}
