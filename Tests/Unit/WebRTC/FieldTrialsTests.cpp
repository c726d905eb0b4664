/*
 * Checks how a playout delay trial string is parsed and how the process-wide trial setting exposes
 * the result. The table cases call the parser directly, while the last test goes through the
 * shared setting.
 */
#include <gtest/gtest.h>

#include "WebRTC/GStreamer/FieldTrials.h"

namespace vorlan::rtc {
namespace {

struct TrialCase {
  const char* value;
  // Empty when the text must be rejected.
  std::optional<PlayoutDelay> expected;
};

class PlayoutDelayTrialTest : public ::testing::TestWithParam<TrialCase> {};

TEST_P(PlayoutDelayTrialTest, Parses) {
  auto got = parseForcePlayoutDelay(GetParam().value);
  // Stops the case on a mismatch, so expected surely holds a value when it is dereferenced below.
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().value;
  if (got) {
    EXPECT_EQ(got->minMs, GetParam().expected->minMs);
    EXPECT_EQ(got->maxMs, GetParam().expected->maxMs);
  }
}

// The keys may come in either order. A missing key, a negative or oversized number, or a minimum
// above the maximum rejects the whole text; nothing is clamped or defaulted.
INSTANTIATE_TEST_SUITE_P(Values, PlayoutDelayTrialTest,
                         ::testing::Values(TrialCase{"Enabled,min_ms:0,max_ms:0", PlayoutDelay{0, 0}},
                                           TrialCase{"Enabled,max_ms:100,min_ms:20", PlayoutDelay{20, 100}},
                                           TrialCase{"Disabled,min_ms:0,max_ms:0", std::nullopt},
                                           TrialCase{"Enabled,min_ms:0", std::nullopt},
                                           TrialCase{"Enabled,min_ms:50,max_ms:10", std::nullopt},
                                           TrialCase{"Enabled,min_ms:-1,max_ms:10", std::nullopt},
                                           TrialCase{"Enabled,min_ms:0,max_ms:99999", std::nullopt},
                                           TrialCase{"Enabled,min_ms:x,max_ms:0", std::nullopt},
                                           TrialCase{"", std::nullopt}));

TEST(FieldTrials, TheProcessTrialTurnsTheExtensionOnAndOff) {
  setFieldTrials({{"WebRTC-ForcePlayoutDelay", "Enabled,min_ms:0,max_ms:0"}});
  ASSERT_TRUE(forcedPlayoutDelay());
  EXPECT_EQ(forcedPlayoutDelay()->maxMs, 0);
  // Setting trials replaces the earlier set, so a list without this trial turns it off.
  setFieldTrials({{"Other", "Enabled"}});
  EXPECT_FALSE(forcedPlayoutDelay());
}

}  // namespace
}  // namespace vorlan::rtc
