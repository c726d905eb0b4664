/*
 * Runs a table of ICE candidates through the validator against a description with two media lines.
 * A candidate carries its text, an optional mid and a line index, and the validator answers with
 * the index of the line it belongs to or with an error. The cases cover both the choice of line
 * and the format of the text. A separate test covers a description that has no lines yet.
 */
#include <gtest/gtest.h>

#include "WebRTC/GStreamer/CandidateValidation.h"

namespace vorlan::rtc {
namespace {

// A mid's position here is its line index: "video0" is 0 and "application1" is 1.
const std::vector<std::string> kMids{"video0", "application1"};
const char* kRelay =
    "candidate:1 1 udp 41885439 127.0.0.1 50000 typ relay raddr 0.0.0.0 rport 0 generation 0";

struct CandidateCase {
  const char* name;
  IceCandidate candidate;
  // -1 is a successful result, given for the empty candidate that ends the list, so refusal needs
  // a value of its own.
  int expectedIndex;  // -2: refused
};

class CandidateValidationTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateValidationTest, AcceptsWellFormedCandidatesOnKnownLines) {
  const CandidateCase& c = GetParam();
  auto result = validateRemoteCandidate(c.candidate, kMids);
  if (c.expectedIndex == -2) {
    EXPECT_FALSE(result.ok()) << c.name;
  } else {
    // Must be ASSERT, so that value() is not read from a failed result.
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    EXPECT_EQ(result.value(), c.expectedIndex) << c.name;
  }
}

// A known mid decides the line even when the index disagrees; the index counts only when the mid
// is absent or unknown. The end marker passes with index 7 because it belongs to no line. Limits
// are tested one past the top: 4294967296 is 2^32 for the priority, 65536 for the port. The
// embedded line break would start a second SDP attribute, so it must be refused although the text
// before it is well formed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateValidationTest,
    ::testing::Values(
        CandidateCase{"relay on line 0", {kRelay, "video0", 0}, 0},
        CandidateCase{"a= prefix", {std::string("a=") + kRelay, std::nullopt, 1}, 1},
        CandidateCase{"mid wins over index", {kRelay, "application1", 0}, 1},
        CandidateCase{"unknown mid falls back to index", {kRelay, "nope", 1}, 1},
        CandidateCase{"host tcp",
                      {"candidate:2 1 TCP 2105524479 192.168.1.2 9 typ host tcptype active", std::nullopt, 0},
                      0},
        CandidateCase{"mdns host",
                      {"candidate:3 1 udp 2122260223 4f1e2c3d-aaaa.local 54321 typ host", std::nullopt, 0},
                      0},
        CandidateCase{
            "ipv6", {"candidate:4 1 udp 2122262783 2001:db8::1 54321 typ host", std::nullopt, 0}, 0},
        CandidateCase{"end of candidates", {"", std::nullopt, 7}, -1},
        CandidateCase{"index past the lines", {kRelay, std::nullopt, 2}, -2},
        CandidateCase{"negative index", {kRelay, std::nullopt, -1}, -2},
        CandidateCase{"not a candidate", {"hello world", std::nullopt, 0}, -2},
        CandidateCase{"too few fields", {"candidate:1 1 udp 1 127.0.0.1 5000 typ", std::nullopt, 0}, -2},
        CandidateCase{"component 0", {"candidate:1 0 udp 1 127.0.0.1 5000 typ relay", std::nullopt, 0}, -2},
        CandidateCase{
            "bad transport", {"candidate:1 1 sctp 1 127.0.0.1 5000 typ relay", std::nullopt, 0}, -2},
        CandidateCase{"priority too large",
                      {"candidate:1 1 udp 4294967296 127.0.0.1 5000 typ relay", std::nullopt, 0},
                      -2},
        CandidateCase{
            "port too large", {"candidate:1 1 udp 1 127.0.0.1 65536 typ relay", std::nullopt, 0}, -2},
        CandidateCase{"missing typ", {"candidate:1 1 udp 1 127.0.0.1 5000 type relay", std::nullopt, 0}, -2},
        CandidateCase{"unknown type", {"candidate:1 1 udp 1 127.0.0.1 5000 typ bogus", std::nullopt, 0}, -2},
        CandidateCase{
            "address with a slash", {"candidate:1 1 udp 1 127.0.0.1/8 5000 typ relay", std::nullopt, 0}, -2},
        CandidateCase{"embedded newline",
                      {"candidate:1 1 udp 1 127.0.0.1 5000 typ relay\r\na=ice-ufrag:x", std::nullopt, 0},
                      -2}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest allows only letters, digits and underscores in these names, and they must stay
      // unique after the replacement: "a= prefix" becomes "a__prefix".
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(CandidateValidation, NoDescriptionMeansNoLineToAddTo) {
  // With an empty list the mid matches nothing and index 0 is already past the end.
  EXPECT_FALSE(validateRemoteCandidate({kRelay, "video0", 0}, {}).ok());
  EXPECT_TRUE(validateRemoteCandidate({"", std::nullopt, 0}, {}).ok());
}

}  // namespace
}  // namespace vorlan::rtc
