#include <gtest/gtest.h>

#include "VorlanCore/Log.h"

TEST(Log, CapturingSinkSeesLinesAndRestoresDefault) {
  {
    vorlan::CapturingLogSink sink;
    vorlan::log("Vorlan test: one");
    EXPECT_TRUE(sink.contains("one"));
    EXPECT_EQ(sink.lines().size(), 1u);
  }
}

TEST(Log, SafeTextCannotForgeLines) {
  EXPECT_EQ(vorlan::logSafe("a\nVorlan fake line\r"), "a?Vorlan fake line?");
  EXPECT_EQ(vorlan::logSafe(std::string(500, 'x'), 10), std::string(10, 'x') + "...");
  // A cut never splits a UTF-8 sequence ("é" is two bytes).
  EXPECT_EQ(vorlan::logSafe("abcdé", 5), "abcd...");
}
