/*
 * Pins down how strictly the JSON helpers treat types, ranges and malformed text. Text is parsed
 * to an object first, then typed readers look up a key and give an empty result for a missing key
 * or a value of another type. Callers therefore cannot tell those two cases apart from the result
 * alone.
 */
#include <gtest/gtest.h>

#include "VorlanCore/Json.h"

namespace json = vorlan::json;

TEST(Json, ReadersKeepTypesApart) {
  auto obj = *json::parseObject(R"({"s":"x","i":7,"d":2.5,"b":true,"w":3.0,"big":18446744073709551615,
    "neg":-4,"o":{},"a":[]})");
  // "w" is 3.0, so it is a number but not an integer. "big" is 2^64 - 1, too large for a signed
  // 64-bit integer, yet still readable as a number.
  struct Row {
    const char* key;
    bool isString, isInteger, isNumber, isBool;
  } rows[] = {
      {"s", true, false, false, false},        {"i", false, true, true, false},
      {"d", false, false, true, false},        {"b", false, false, false, true},
      {"w", false, false, true, false},        {"big", false, false, true, false},
      {"neg", false, true, true, false},       {"o", false, false, false, false},
      {"missing", false, false, false, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(json::string(obj, r.key).has_value(), r.isString);
    EXPECT_EQ(json::integer(obj, r.key).has_value(), r.isInteger);
    EXPECT_EQ(json::number(obj, r.key).has_value(), r.isNumber);
    EXPECT_EQ(json::boolean(obj, r.key).has_value(), r.isBool);
  }
  EXPECT_NE(json::object(obj, "o"), nullptr);
  EXPECT_EQ(json::object(obj, "a"), nullptr);
  EXPECT_NE(json::array(obj, "a"), nullptr);
}

TEST(Json, RangesAndWholeNumbers) {
  auto obj = *json::parseObject(R"({"n":5,"f":5.0,"h":5.5,"huge":1e300})");
  EXPECT_EQ(json::integerIn(obj, "n", 0, 10), 5);
  EXPECT_EQ(json::integerIn(obj, "n", 6, 10), std::nullopt);
  EXPECT_EQ(json::wholeNumberIn(obj, "f", 0, 10), 5);
  EXPECT_EQ(json::wholeNumberIn(obj, "h", 0, 10), std::nullopt);
  // 1e300 is whole but far beyond INT64_MAX, and converting it would be undefined behaviour in
  // C++.
  EXPECT_EQ(json::wholeNumberIn(obj, "huge", 0, INT64_MAX), std::nullopt);
}

TEST(Json, MalformedAndNonObjectTextIsAbsent) {
  for (auto text : {"", "{", "[]", "\"x\"", "12", "{\"a\":}", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::parseObject(text).has_value());
  }
  // Keys come out sorted, not in input order, and white space is dropped.
  EXPECT_EQ(json::compact(*json::parseObject(R"({ "type" : "a" , "n" : [1, 2] })")),
            R"({"n":[1,2],"type":"a"})");
}
