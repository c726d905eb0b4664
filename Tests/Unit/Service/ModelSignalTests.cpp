#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "VorlanCore/Log.h"

namespace vorlan {
namespace {

using fakes::ModelHarness;

// A session identifier travels back to the service in the handshake header
// "X-Vorlan-Active-Session"; one that could forge header lines is refused on arrival.
TEST(ModelSignals, SessionIdentifiersThatCouldForgeAHeaderAreRefused) {
  const std::string unsafe[] = {"s1\r\nX-Injected: 1", "s1\n", std::string("s\0x", 3), "s\x7f",
                                std::string(5000, 'a')};
  for (const auto& id : unsafe) {
    SCOPED_TRACE(json::Value(id).dump(-1, ' ', true, json::Value::error_handler_t::replace));
    ModelHarness h;
    h.enroll();
    auto& m = h.make();
    CapturingLogSink logs;
    h.signaling->onMessage(json::Value{{"type", "viewer-ready"}, {"sessionID", id}, {"lifecycleVersion", 1}});
    h.executor.runPending();
    EXPECT_TRUE(h.sessions.empty());
    EXPECT_FALSE(m.activeSessionID());
    EXPECT_FALSE(h.signaling->activeSessionID);
    EXPECT_TRUE(h.signaling->sent.empty());
    EXPECT_TRUE(logs.lines().empty());
  }

  ModelHarness h;
  h.enroll();
  auto& m = h.make();
  h.signaling->onMessage(
      json::Value{{"type", "viewer-ready"}, {"sessionID", "s-1 ok"}, {"lifecycleVersion", 1}});
  h.executor.runPending();
  ASSERT_EQ(h.sessions.size(), 1u);
  EXPECT_EQ(m.activeSessionID(), "s-1 ok");
  EXPECT_EQ(h.signaling->activeSessionID, "s-1 ok");
}

}  // namespace
}  // namespace vorlan
