/*
 * Checks the enrollment client's requests, its reading of replies and its polling, without a
 * network or real waiting. One manual executor serves as clock, delay queue and reply queue, so
 * time and callbacks move when a test calls advance or runPending. A test scripts replies on the
 * fake transport, calls the client, runs the executor, then looks at the recorded requests, waits
 * and outcome. Single-request operations finish after one reply, while poll repeats wait, request
 * and reply until it succeeds, fails, expires or is cancelled.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "FakeHttpTransport.h"
#include "VorlanAgent/Service/EnrollmentClient.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpTransport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A complete approval body without the optional newAccount, which then reads as false. Leaving out
// accountEmail as well makes decoding fail.
constexpr const char* kComputer = R"({"deviceID":"dev_1","deviceToken":"tok","accountEmail":"a@b.test"})";

class EnrollmentClientTest : public ::testing::Test {
 protected:
  // The wait function records a delay and posts the work to the same executor that delivers
  // replies, and the clock function reads that executor too. With separate clocks the waits and
  // the deadline would drift apart.
  EnrollmentClientTest()
      : transport(std::make_shared<FakeHttpTransport>(executor)),
        client(
            *Url::parse("https://svc.example:8443"), transport,
            [this](std::chrono::milliseconds wait, std::function<void()> work) {
              waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
              executor.postAfter(wait, std::move(work));
            },
            [this] { return executor.monotonicNow(); }) {}

  // Polls to the end and returns the outcome.
  Outcome<EnrolledComputer> pollToEnd(EnrollmentCode code) {
    std::optional<Outcome<EnrolledComputer>> outcome;
    // Dropping the returned handle does not cancel the poll; a call to its cancel does.
    client.poll(code, [&](Outcome<EnrolledComputer> o) { outcome = std::move(o); });
    // An advance of one hour runs the tasks that fall due inside it at their own times, so a poll
    // of a few seconds ends in the first pass. The limit of 1000 turns a poll that does not end
    // into a failed expectation instead of a hang.
    for (int i = 0; i < 1000 && !outcome; ++i) executor.advance(std::chrono::hours(1));
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(Outcome<EnrolledComputer>{});
  }

  // Declared before the transport, which holds a reference to it, and before the client, whose
  // functions use it. Members are destroyed in reverse order, so the client goes first.
  ManualExecutor executor;
  std::shared_ptr<FakeHttpTransport> transport;
  std::vector<int64_t> waits;
  EnrollmentClient client;
};

TEST_F(EnrollmentClientTest, EveryOperationBuildsItsRequest) {
  // An absent body means the request must carry neither a body nor a Content-Type; bearer says
  // whether the token must be sent.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* url;
    std::optional<json::Value> body;
    bool bearer;
  };
  // The calls are held as lambdas so that each runs inside the loop, after the request list is
  // emptied. Start and cancel share one address and differ by method and body; neither sends a
  // token, which a computer gets only on approval.
  const Case cases[] = {
      {"start", [&] { client.start("Desk", [](auto) {}); }, "POST", "https://svc.example:8443/api/enrollment",
       json::Value{{"name", "Desk"}}, false},
      {"cancel", [&] { client.cancel("dc-1"); }, "DELETE", "https://svc.example:8443/api/enrollment",
       json::Value{{"device_code", "dc-1"}}, false},
      {"report", [&] { client.report("dev_1", "tok", ReportReason::askedToInstall, [](auto) {}); }, "POST",
       "https://svc.example:8443/api/devices/dev_1/report", json::Value{{"reason", "asked-to-install"}},
       true},
      {"remove", [&] { client.remove("dev_1", "tok", [](auto) {}); }, "DELETE",
       "https://svc.example:8443/api/devices/dev_1", std::nullopt, true},
      {"replace", [&] { client.replaceCredential("dev_1", "tok", [](auto) {}); }, "POST",
       "https://svc.example:8443/api/devices/dev_1/credential", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->requests.clear();
    c.call();
    // The fake records a request during send itself, so nothing has to run on the executor first.
    ASSERT_EQ(transport->requests.size(), 1u);
    auto& r = transport->requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url.toString(), c.url);
    EXPECT_EQ(r.timeout, 20s);
    if (c.body) {
      EXPECT_EQ(json::parseObject(r.body), c.body);
      ASSERT_NE(r.header("Content-Type"), nullptr);
      EXPECT_EQ(*r.header("Content-Type"), "application/json");
    } else {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.header("Content-Type"), nullptr);
    }
    if (c.bearer) {
      ASSERT_NE(r.header("Authorization"), nullptr);
      EXPECT_EQ(*r.header("Authorization"), "Bearer tok");
    } else {
      EXPECT_EQ(r.header("Authorization"), nullptr);
    }
  }
}

TEST_F(EnrollmentClientTest, PathsAreAppendedToTheBaseAddressPath) {
  for (auto [base, expected] : std::vector<std::pair<std::string, std::string>>{
           {"https://h", "https://h/api/enrollment"},
           {"https://h/", "https://h/api/enrollment"},
           {"https://h:9/svc", "https://h:9/svc/api/enrollment"},
           {"https://h/svc/?q=1", "https://h/svc/api/enrollment"}}) {
    EnrollmentClient c(executor, executor, *Url::parse(base), transport);
    transport->requests.clear();
    c.start("n", [](auto) {});
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].url.toString(), expected);
  }
}

TEST_F(EnrollmentClientTest, SingleRequestStatusMapping) {
  enum class Op { start, report, remove, replace };
  struct Case {
    Op op;
    int status;
    std::string body;
    std::optional<EnrollmentError> error;  // absent: success
  };
  const std::string code = R"({"device_code":"d","user_code":"U-1","expires_in":600,"interval":5})";
  // The same status can mean different things. A 429 is rateLimited for start and report but
  // failed for remove and replace, and a 401 is unauthorized where a token was sent, so start
  // gives failed. Success needs the exact code: report wants 204 and fails on 200, replace the
  // other way round. A 200 still fails when a field is missing, has the wrong type or, for a new
  // token, holds line breaks.
  const Case cases[] = {
      {Op::start, 200, code, std::nullopt},
      {Op::start, 200, R"({"device_code":"d","user_code":"U-1","expires_in":600})", EnrollmentError::failed},
      {Op::start, 200, R"({"device_code":"d","user_code":"U-1","expires_in":"600","interval":5})",
       EnrollmentError::failed},
      {Op::start, 200, "not json", EnrollmentError::failed},
      {Op::start, 429, "", EnrollmentError::rateLimited},
      {Op::start, 401, "", EnrollmentError::failed},
      {Op::start, 500, "", EnrollmentError::failed},
      {Op::report, 204, "", std::nullopt},
      {Op::report, 200, "", EnrollmentError::failed},
      {Op::report, 401, "", EnrollmentError::unauthorized},
      {Op::report, 429, "", EnrollmentError::rateLimited},
      {Op::report, 0, "", EnrollmentError::failed},
      {Op::remove, 204, "", std::nullopt},
      {Op::remove, 401, "", EnrollmentError::unauthorized},
      {Op::remove, 429, "", EnrollmentError::failed},
      {Op::remove, 200, "", EnrollmentError::failed},
      {Op::replace, 200, R"({"deviceToken":"new"})", std::nullopt},
      {Op::replace, 200, R"({"token":"new"})", EnrollmentError::failed},
      {Op::replace, 200, "{\"deviceToken\":\"new\\r\\nX: 1\"}", EnrollmentError::failed},
      {Op::replace, 204, "", EnrollmentError::failed},
      {Op::replace, 401, "", EnrollmentError::unauthorized},
      {Op::replace, 429, "", EnrollmentError::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.op) << " " << c.status << " " << c.body);
    // Replaces the whole queue, so a reply left over from an earlier row cannot answer this one.
    transport->replies = {FakeHttpTransport::reply(c.status, c.body)};
    std::optional<EnrollmentFailure> failure;
    bool done = false;
    // Generic because the operations hand back outcomes with different value types.
    auto record = [&](const auto& outcome) {
      done = true;
      if (!outcome.ok()) failure = outcome.failure;
    };
    switch (c.op) {
      case Op::start:
        client.start("n", [&](Outcome<EnrollmentCode> o) {
          record(o);
          if (o.ok()) {
            EXPECT_EQ(*o.value, (EnrollmentCode{"d", "U-1", 600, 5}));
          }
        });
        break;
      case Op::report:
        client.report("dev_1", "t", ReportReason::unwantedAccess, record);
        break;
      case Op::remove:
        client.remove("dev_1", "t", record);
        break;
      case Op::replace:
        client.replaceCredential("dev_1", "t", [&](Outcome<std::string> o) {
          record(o);
          if (o.ok()) {
            EXPECT_EQ(*o.value, "new");
          }
        });
        break;
    }
    EXPECT_FALSE(done);  // never inside the call
    executor.runPending();
    ASSERT_TRUE(done);
    EXPECT_EQ(failure.has_value(), c.error.has_value());
    if (failure) {
      EXPECT_EQ(failure->error, c.error);
    }
  }
}

TEST_F(EnrollmentClientTest, TransportErrorsReachTheCallerUnchanged) {
  transport->fallback = FakeHttpTransport::failure("The network connection was lost.");
  std::optional<EnrollmentFailure> failure;
  client.report("dev_1", "t", ReportReason::unknownAccount, [&](Outcome<Nothing> o) { failure = o.failure; });
  executor.runPending();
  ASSERT_TRUE(failure);
  // A transport failure carries no service error, so error stays empty and the text is kept in
  // transportError. The user's sentence is then the general one, not the raw network text.
  EXPECT_EQ(failure->error, std::nullopt);
  EXPECT_EQ(failure->transportError, "The network connection was lost.");
  EXPECT_EQ(failure->sentence(), "Couldn't add this Mac. Try again.");
}

TEST_F(EnrollmentClientTest, UnsafeDeviceIdentifiersAreRefusedWithoutARequest) {
  // These would change the address if pasted into the path: ../enrollment would turn
  // /api/devices/../enrollment into /api/enrollment, a/b would add a segment and a?b would start a
  // query.
  for (std::string id : {"../enrollment", "a/b", "..", "", "a\nb", "a?b"}) {
    SCOPED_TRACE(id);
    int failures = 0;
    auto count = [&](const auto& o) { failures += o.ok() ? 0 : 1; };
    client.report(id, "t", ReportReason::unwantedAccess, count);
    client.remove(id, "t", count);
    client.replaceCredential(id, "t", count);
    executor.runPending();
    // One failure from each of the three operations: a refusal still calls the callback.
    EXPECT_EQ(failures, 3);
  }
  int failures = 0;
  // The token goes into the Authorization header, where a line break would begin another header.
  client.remove("dev_1", "tok\r\nX-Injected: 1", [&](auto o) { failures += o.ok() ? 0 : 1; });
  executor.runPending();
  EXPECT_EQ(failures, 1);
  // The request list is not cleared in this test, so this covers the refused identifiers above
  // too.
  EXPECT_TRUE(transport->requests.empty());
}

TEST_F(EnrollmentClientTest, ErrorSentences) {
  // The failed sentence is also what a transport error shows, as it has no error code of its own.
  const std::pair<EnrollmentError, const char*> table[] = {
      {EnrollmentError::expired, "The code expired. Start again."},
      {EnrollmentError::denied, "Approval was declined in the browser."},
      {EnrollmentError::invalidGrant, "This code is no longer valid. Start again."},
      {EnrollmentError::unauthorized,
       "This Mac's sign-in key no longer works. Choose Add to my account to add it again."},
      {EnrollmentError::rateLimited, "Too many attempts. Wait a minute and try again."},
      {EnrollmentError::failed, "Couldn't add this Mac. Try again."},
  };
  for (auto [error, sentence] : table) EXPECT_STREQ(description(error), sentence);
  EXPECT_STREQ(wireValue(ReportReason::askedToInstall), "asked-to-install");
  EXPECT_STREQ(wireValue(ReportReason::unknownAccount), "unknown-account");
  EXPECT_STREQ(wireValue(ReportReason::unwantedAccess), "unwanted-access");
}

TEST_F(EnrollmentClientTest, PollWaitsBeforeEachRequestAndAccumulatesSlowDowns) {
  // The waits list has one entry per reply, because a wait comes before each request.
  struct Case {
    int64_t interval;
    std::vector<HttpResult> replies;
    std::vector<int64_t> waits;
  };
  auto pending = FakeHttpTransport::reply(400, R"({"error":"authorization_pending"})");
  auto slow = FakeHttpTransport::reply(400, R"({"error":"slow_down"})");
  auto busy = FakeHttpTransport::reply(429);
  auto down = FakeHttpTransport::reply(503);
  auto network = FakeHttpTransport::failure("offline");
  auto done = FakeHttpTransport::reply(200, kComputer);
  // The interval is raised to at least 1, so 0 and -3 both wait 1 second. A slow_down or a 429
  // adds 5 seconds to all later waits: from 2, busy gives 7, pending keeps 7 and slow gives 12. A
  // 503 or a network failure is retried at the unchanged interval, so 3 stays 3.
  const Case cases[] = {
      {5, {done}, {5}},
      {0, {pending, done}, {1, 1}},
      {-3, {done}, {1}},
      {5, {slow, slow, pending, done}, {5, 10, 15, 15}},
      {2, {busy, pending, slow, done}, {2, 7, 7, 12}},
      {3, {down, network, pending, done}, {3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    waits.clear();
    transport->requests.clear();
    transport->replies.assign(c.replies.begin(), c.replies.end());
    // An hour's lifetime is far beyond the longest row, 5 + 10 + 15 + 15 = 45 seconds, so the
    // deadline plays no part.
    auto outcome = pollToEnd(EnrollmentCode{"dc", "U", 3600, c.interval});
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(transport->requests.size(), c.replies.size());
  }
}

TEST_F(EnrollmentClientTest, FirstPollRequestGoesOutOnlyAfterTheFirstWait) {
  transport->replies = {FakeHttpTransport::reply(200, kComputer)};
  client.poll(EnrollmentCode{"dc", "U", 600, 5}, [](auto) {});
  executor.advance(4999ms);
  EXPECT_TRUE(transport->requests.empty());
  executor.advance(1ms);
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].url.toString(), "https://svc.example:8443/api/enrollment/token");
  EXPECT_EQ(json::parseObject(transport->requests[0].body), json::Value({{"device_code", "dc"}}));
}

TEST_F(EnrollmentClientTest, PollEndings) {
  struct Case {
    HttpResult reply;
    std::optional<EnrollmentError> error;
  };
  // Unlike a 503, a 429 or a network failure, these replies end the poll. An unknown error string,
  // a number in its place or a body that is not JSON gives failed. A 201 fails even with a good
  // body. A 200 fails when accountEmail is missing, when deviceID could alter a path, or when
  // newAccount is a string instead of a boolean.
  const Case cases[] = {
      {FakeHttpTransport::reply(400, R"({"error":"expired_token"})"), EnrollmentError::expired},
      {FakeHttpTransport::reply(400, R"({"error":"access_denied"})"), EnrollmentError::denied},
      {FakeHttpTransport::reply(400, R"({"error":"invalid_grant"})"), EnrollmentError::invalidGrant},
      {FakeHttpTransport::reply(400, R"({"error":"something_else"})"), EnrollmentError::failed},
      {FakeHttpTransport::reply(400, R"({"error":7})"), EnrollmentError::failed},
      {FakeHttpTransport::reply(400, "<html>"), EnrollmentError::failed},
      {FakeHttpTransport::reply(201, kComputer), EnrollmentError::failed},
      {FakeHttpTransport::reply(401), EnrollmentError::failed},
      {FakeHttpTransport::reply(0), EnrollmentError::failed},
      {FakeHttpTransport::reply(200, R"({"deviceID":"dev_1","deviceToken":"tok"})"), EnrollmentError::failed},
      {FakeHttpTransport::reply(200, R"({"deviceID":"../x","deviceToken":"tok","accountEmail":"a"})"),
       EnrollmentError::failed},
      {FakeHttpTransport::reply(
           200, R"({"deviceID":"d","deviceToken":"t","accountEmail":"a","newAccount":"yes"})"),
       EnrollmentError::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.response->body);
    transport->replies = {c.reply};
    // If the client kept polling after the single reply, the fallback failures would be retried up
    // to the 600 second deadline and end as expired, which the rows expecting another error would
    // catch.
    auto outcome = pollToEnd(EnrollmentCode{"dc", "U", 600, 1});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure.error, c.error);
  }
}

TEST_F(EnrollmentClientTest, ApprovedComputerDecodes) {
  struct Case {
    std::string body;
    EnrolledComputer expected;
  };
  const Case cases[] = {
      {kComputer, {"dev_1", "tok", "a@b.test", false}},
      {R"({"deviceID":"dev_1","deviceToken":"tok","accountEmail":"a@b.test","newAccount":true})",
       {"dev_1", "tok", "a@b.test", true}},
      {R"({"deviceID":"dev_1","deviceToken":"tok","accountEmail":"a@b.test","newAccount":null})",
       {"dev_1", "tok", "a@b.test", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(EnrollmentClient::decodeComputer(c.body), c.expected);
}

TEST_F(EnrollmentClientTest, RetriesUntilTheDeadlineThenExpiresWithoutAnAnswer) {
  // A 503 is retried, so the deadline alone can stop this poll.
  transport->fallback = FakeHttpTransport::reply(503);
  auto outcome = pollToEnd(EnrollmentCode{"dc", "U", 20, 5});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure.error, EnrollmentError::expired);
  EXPECT_EQ(transport->requests.size(), 3u);  // at 5, 10, 15; at 20 the deadline has come
}

TEST_F(EnrollmentClientTest, HugeServiceValuesCannotOverflowTheWaitOrDeadline) {
  constexpr auto big = std::numeric_limits<int64_t>::max();
  // The slow_down comes first so that its 5 seconds are added to an interval already at the limit;
  // added to the largest int64_t they would overflow.
  transport->replies = {FakeHttpTransport::reply(400, R"({"error":"slow_down"})"),
                        FakeHttpTransport::reply(200, kComputer)};
  auto outcome = pollToEnd(EnrollmentCode{"dc", "U", big, big});
  EXPECT_TRUE(outcome.ok());
  // Both waits equal the cap, so it holds before the first wait and again after the increase. The
  // approval still arrives, so the huge lifetime did not wrap round into the past.
  EXPECT_THAT(waits, ElementsAre(EnrollmentClient::maxWaitSeconds, EnrollmentClient::maxWaitSeconds));

  waits.clear();
  transport->requests.clear();
  // The lowest int64_t as a lifetime must count as already over, not wrap round to a far future
  // deadline.
  auto past = pollToEnd(EnrollmentCode{"dc", "U", std::numeric_limits<int64_t>::min(), 1});
  EXPECT_EQ(past.failure.error, EnrollmentError::expired);
  EXPECT_TRUE(transport->requests.empty());

  // A value of 1e300 does not fit an int64_t, so the whole code is refused. Below, 600.0 is
  // written as a fraction but is whole, and is accepted.
  EXPECT_EQ(
      EnrollmentClient::decodeCode(R"({"device_code":"d","user_code":"u","expires_in":1e300,"interval":5})"),
      std::nullopt);
  EXPECT_EQ(
      EnrollmentClient::decodeCode(R"({"device_code":"d","user_code":"u","expires_in":600.0,"interval":5})"),
      (EnrollmentCode{"d", "u", 600, 5}));
}

TEST_F(EnrollmentClientTest, CancelledPollNeverCompletesOrSendsAgain) {
  transport->fallback = FakeHttpTransport::reply(400, R"({"error":"authorization_pending"})");
  int completions = 0;
  auto handle = client.poll(EnrollmentCode{"dc", "U", 600, 5}, [&](auto) { ++completions; });
  executor.advance(5s);  // first request sent, its reply delivered
  EXPECT_EQ(transport->requests.size(), 1u);
  handle.cancel();
  // Twelve more intervals fit in this minute, well inside the 600 second lifetime, so the silence
  // comes from the cancel.
  executor.advance(60s);
  EXPECT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(completions, 0);

  // Cancelled while the reply is on its way: the reply is dropped.
  transport->fallback = FakeHttpTransport::reply(200, kComputer);
  // The request goes out after 1 second and its reply would land at 1.5, so the cancel at 1 second
  // falls between them.
  transport->latency = 500ms;
  auto second = client.poll(EnrollmentCode{"dc", "U", 600, 1}, [&](auto) { ++completions; });
  executor.advance(1s);
  EXPECT_EQ(transport->requests.size(), 2u);
  second.cancel();
  executor.advance(10s);
  // Cancelling is not reported as a failure either; the callback is simply not called.
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(second.isCancelled());
}

TEST_F(EnrollmentClientTest, CancelIgnoresEveryAnswer) {
  // The reply is a failure, but cancel takes no callback that could report it.
  transport->fallback = FakeHttpTransport::failure("offline");
  client.cancel("dc");
  client.cancel("dc\xff");  // cannot be encoded: not sent, no error
  executor.runPending();
  EXPECT_EQ(transport->requests.size(), 1u);
}

}  // namespace
}  // namespace vorlan
