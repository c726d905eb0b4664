/*
 * Checks the pieces that the app and its power helper share: the code signing requirement text,
 * the service names, the parser for the sleep report and the line-based JSON messages. These are
 * pure functions and constants, so most tests are tables of input and expected result. For the
 * messages, requests and replies are also encoded and parsed back, which ties the two directions
 * together.
 */
#include <gtest/gtest.h>

#include "VorlanPowerShared/PowerHelper.h"
#include "VorlanPowerShared/PowerHelperProtocol.h"
#include "VorlanPowerShared/SleepReport.h"

namespace vorlan {
namespace {

// Both values end up inside quotes in the requirement text, so a quote in the identifier would end
// the string early and change the rule. The team must be one or more ASCII letters or digits. A
// refused value gives nullopt, not a shortened requirement.
TEST(PowerHelperRequirement, TeamAndIdentifierRules) {
  struct Case {
    const char* identifier;
    const char* team;
    bool built;
  } cases[] = {
      {"com.vorlan.app", "ABCDE12345", true},
      {"com.vorlan.app", "abc123XYZ", true},
      {"com.vorlan.app", "ABC-123", false},
      {"com.vorlan.app", "ABC 123", false},
      {"com.vorlan.app",
       "ABC\xC3\x89"
       "123",
       false},  // a non-ASCII letter
      {"com.vorlan.app", "", false},
      {"com.vorlan.\"app", "ABCDE12345", false},
      {"", "ABCDE12345", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " / " + c.team);
    EXPECT_EQ(PowerHelper::codeSigningRequirement(c.identifier, c.team).has_value(), c.built);
  }
  EXPECT_EQ(
      PowerHelper::codeSigningRequirement(PowerHelper::appIdentifier, "TEAM1"),
      "anchor apple generic and identifier \"com.vorlan.app\" and certificate leaf[subject.OU] = \"TEAM1\"");
}

TEST(PowerHelperNames, ServiceAndIdentifiers) {
  EXPECT_STREQ(PowerHelper::machServiceName, "com.vorlan.app.power");
  EXPECT_STREQ(PowerHelper::helperIdentifier, PowerHelper::machServiceName);
  EXPECT_STREQ(PowerHelper::appIdentifier, "com.vorlan.app");
}

// The deciding line is the first one that starts with the word SleepDisabled and has a second
// word. "SleepDisabled 0" followed by "SleepDisabled 1" is therefore false, while a lone word is
// passed over. The value is compared as a whole word, so 10 does not count as 1. Unicode line
// separators end a line, and the no-break and ideographic spaces separate words.
TEST(SleepReport, FirstQualifyingLineDecides) {
  struct Case {
    const char* name;
    std::string report;
    bool disabled;
  } cases[] = {
      {"spaces and tabs", "  \t SleepDisabled\t \t1\n", true},
      {"zero", "SleepDisabled 0\n", false},
      {"lone word skipped", "SleepDisabled\nSleepDisabled 1\n", true},
      {"no such line", "System-wide power settings:\n sleep 1\n", false},
      {"empty", "", false},
      {"first line wins", "SleepDisabled 0\nSleepDisabled 1\n", false},
      {"third word ignored", "SleepDisabled 1 extra\n", true},
      {"not the first word", "Currently SleepDisabled 1\n", false},
      {"value must be exactly 1", "SleepDisabled 10\n", false},
      {"CR LF", "x\r\nSleepDisabled 1\r\n", true},
      {"CR alone", "SleepDisabled\rSleepDisabled 1", true},
      {"vertical tab and form feed", "SleepDisabled\vSleepDisabled\f1", false},  // second line is one word
      {"next line", "SleepDisabled\xC2\x85SleepDisabled 1", true},
      {"line separator", "SleepDisabled\xE2\x80\xA8SleepDisabled 1", true},
      {"paragraph separator", "SleepDisabled\xE2\x80\xA9SleepDisabled 0", false},
      {"no-break space between words",
       "SleepDisabled\xC2\xA0"
       "1",
       true},
      {"ideographic space",
       "SleepDisabled\xE3\x80\x80"
       "1",
       true},
      {"word glued to value", "SleepDisabled1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sleepDisabledInReport(c.report), c.disabled);
  }
}

// Once an integer id has been read, later errors keep it, so the sender can match the refusal to
// its request. The overlong line is not JSON either, but it is reported as too long, which shows
// that the length is checked first.
TEST(HelperWire, RequestsAndTheirErrors) {
  auto ok = helperwire::parseRequest(helperwire::encodeRequest(7, true));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.id, 7);
  EXPECT_TRUE(ok.awake);

  struct Case {
    std::string line;
    std::optional<int64_t> id;
    std::string error;
  } cases[] = {
      {"not json", std::nullopt, "request is not a JSON object"},
      {"[1,2]", std::nullopt, "request is not a JSON object"},
      {R"({"method":"setLidClosedAwake","awake":true})", std::nullopt, "request has no integer id"},
      {R"({"id":"3","method":"setLidClosedAwake","awake":true})", std::nullopt, "request has no integer id"},
      {R"({"id":3,"awake":true})", 3, "request has no method"},
      {R"({"id":3,"method":"reboot"})", 3, "unknown method: reboot"},
      {R"({"id":3,"method":"setLidClosedAwake","awake":1})", 3, "setLidClosedAwake needs a boolean awake"},
      {R"({"id":3,"method":"setLidClosedAwake"})", 3, "setLidClosedAwake needs a boolean awake"},
      {std::string(helperwire::maxLineBytes + 1, 'x'), std::nullopt, "request line too long"},
  };
  for (const auto& c : cases) {
    // The cut keeps the oversized row from flooding the failure output.
    SCOPED_TRACE(c.line.substr(0, 60));
    auto r = helperwire::parseRequest(c.line);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(HelperWire, Replies) {
  EXPECT_EQ(helperwire::encodeReply(7, true, std::nullopt), "{\"id\":7,\"ok\":true}\n");
  EXPECT_EQ(helperwire::encodeReply(std::nullopt, false, std::string("bad")),
            "{\"error\":\"bad\",\"id\":null,\"ok\":false}\n");
  auto r = helperwire::parseReply(helperwire::encodeReply(9, false, std::string("pmset failed")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 9);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "pmset failed");
  // A reply without an id can be encoded for a request whose id was unreadable, but the parser
  // refuses it, as no waiting request could be matched to it. A reply without ok is refused as
  // well.
  EXPECT_FALSE(helperwire::parseReply("{\"id\":null,\"ok\":false}"));
  EXPECT_FALSE(helperwire::parseReply("{\"id\":1}"));
  EXPECT_FALSE(helperwire::parseReply("garbage"));
}

}  // namespace
}  // namespace vorlan
