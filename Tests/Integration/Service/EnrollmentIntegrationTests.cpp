#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevService.h"
#include "ThreadExecutor.h"
#include "VorlanAgent/Service/EnrollmentClient.h"
#include "VorlanAgent/Service/Net/BeastHttpTransport.h"
#include "VorlanAgent/Service/Net/BeastSignalingSocket.h"
#include "VorlanAgent/Service/SignalingClient.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using test::DevService;
using test::ThreadExecutor;

class EnrollmentIntegrationTest : public test::DevServiceSuite {
 protected:
  // The base class's skip only returns from the base function, so it is checked again here;
  // without that, the control call would go to a service that is null or not running. The service
  // is shared, so failures scripted by an earlier test are withdrawn first.
  void SetUp() override {
    DevServiceSuite::SetUp();
    if (IsSkipped()) return;
    service->control("DELETE", "/fail");
  }

  // The URL must parse, because the result is dereferenced directly. The tests call operations on
  // a temporary client that is destroyed before the answer arrives, so a started operation has to
  // keep alive whatever it still needs.
  EnrollmentClient clientFor(const std::string& url) {
    return EnrollmentClient(
        main, SystemClock::shared(), *Url::parse(url),
        std::make_shared<BeastHttpTransport>(network, main, TlsSettings{true, DevService::caFile()}));
  }
  EnrollmentClient client() { return clientFor(service->apiURL()); }

  // Runs one operation to its completion.
  template <class T, class Start>
  Outcome<T> await(Start start) {
    // The callback handed to start fills this while main is pumped. After 30 seconds without an
    // answer the test is marked failed and a default Outcome is returned, so the caller still
    // reaches its own checks. T has to be named by the caller, since it cannot be deduced from
    // start.
    std::optional<Outcome<T>> outcome;
    start([&](Outcome<T> o) { outcome = std::move(o); });
    EXPECT_TRUE(main.runUntil([&] { return outcome.has_value(); }, 30s));
    return outcome.value_or(Outcome<T>{});
  }

  Outcome<EnrollmentCode> startEnrollment(const std::string& name = "Integration computer") {
    return await<EnrollmentCode>([&](auto done) { client().start(name, done); });
  }

  // Declared before the network thread, so it is destroyed after it and is still there for results
  // the network thread posts.
  ThreadExecutor main;
  NetworkThread network;
};

// The steps form a chain: each one uses the code, credential or device left by the step before, so
// they cannot be reordered.
TEST_F(EnrollmentIntegrationTest, DeviceCodeFlowThenEveryDeviceOperation) {
  auto code = startEnrollment();
  ASSERT_TRUE(code.ok()) << code.failure.detail();
  EXPECT_FALSE(code.value->deviceCode.empty());
  EXPECT_FALSE(code.value->userCode.empty());
  EXPECT_EQ(code.value->interval, 1);

  std::optional<Outcome<EnrolledComputer>> approved;
  // Started by hand and not through await, because the poll must stay open while the test approves
  // the code in the middle of it.
  client().poll(*code.value, [&](Outcome<EnrolledComputer> o) { approved = std::move(o); });
  main.runFor(2500ms);  // a few "authorization_pending" answers
  EXPECT_FALSE(approved.has_value());
  ASSERT_TRUE(service->answerCode(code.value->userCode, true));
  ASSERT_TRUE(main.runUntil([&] { return approved.has_value(); }, 10s));
  ASSERT_TRUE(approved->ok()) << approved->failure.detail();
  auto computer = *approved->value;
  EXPECT_EQ(computer.accountEmail, service->email());

  auto calls = service->control("GET", "/calls").json()["calls"];
  int polls = 0;
  for (auto& call : calls) {
    if (call.value("op", "") != "poll") continue;
    ++polls;
    EXPECT_EQ(call.value("contentType", ""), "application/json");
    // The computer holds no credential before approval; the device code in the body is what
    // identifies it.
    EXPECT_EQ(call.value("auth", ""), "none");
    EXPECT_EQ(call["body"], json::Value({{"device_code", code.value->deviceCode}}));
  }
  // With an interval of 1 second, the 2.5 seconds above give polls at about 1 and 2 seconds, and
  // the poll that learns of the approval is at least the third.
  EXPECT_GE(polls, 3);

  // The approved credential opens the signalling connection.
  {
    SignalingClient signaling(main, SystemClock::shared(), *Url::parse(service->apiURL()),
                              beastSignalingSockets(network, main, TlsSettings{true, DevService::caFile()}));
    bool online = false;
    signaling.onState = [&](bool connected, std::optional<std::string>) { online = connected; };
    signaling.connect(computer.deviceID, computer.deviceToken);
    EXPECT_TRUE(main.runUntil([&] { return online; }));
    signaling.disconnect();
  }

  // The current token authorises its own replacement. From here on the old token must be refused
  // and the new one accepted.
  auto replaced = await<std::string>(
      [&](auto done) { client().replaceCredential(computer.deviceID, computer.deviceToken, done); });
  ASSERT_TRUE(replaced.ok()) << replaced.failure.detail();
  EXPECT_NE(*replaced.value, computer.deviceToken);

  // Tried while the device still exists, so the refusal can only come from the replaced token and
  // not from a removed device.
  auto oldReport = await<Nothing>([&](auto done) {
    client().report(computer.deviceID, computer.deviceToken, ReportReason::askedToInstall, done);
  });
  EXPECT_EQ(oldReport.failure.error, EnrollmentError::unauthorized);
  auto removed =
      await<Nothing>([&](auto done) { client().remove(computer.deviceID, *replaced.value, done); });
  EXPECT_TRUE(removed.ok()) << removed.failure.detail();
  // The same token worked a moment ago, so this refusal shows that the removal took effect.
  auto again = await<Nothing>([&](auto done) { client().remove(computer.deviceID, *replaced.value, done); });
  EXPECT_EQ(again.failure.error, EnrollmentError::unauthorized);

  // A report is accepted with 204 (and this service then drops the device).
  auto other = service->addDevice();
  auto report = await<Nothing>(
      [&](auto done) { client().report(other.id, other.token, ReportReason::unwantedAccess, done); });
  EXPECT_TRUE(report.ok()) << report.failure.detail();
}

TEST_F(EnrollmentIntegrationTest, DeclinedInTheBrowser) {
  auto code = startEnrollment();
  ASSERT_TRUE(code.ok());
  // Denied before polling begins, so nothing has to happen during the poll and await can be used.
  ASSERT_TRUE(service->answerCode(code.value->userCode, false));
  auto outcome = await<EnrolledComputer>([&](auto done) { client().poll(*code.value, done); });
  EXPECT_EQ(outcome.failure.error, EnrollmentError::denied);
}

TEST_F(EnrollmentIntegrationTest, FailureStatusesOfTheService) {
  auto device = service->addDevice();
  struct Case {
    const char* op;
    int status;
    json::Value body;
    // Optional so that it compares directly with the failure's error, which is empty when no HTTP
    // answer was received.
    std::optional<EnrollmentError> expected;
  };
  // The same status can mean different things: 429 is rateLimited for start and report, but plain
  // failed for remove. A 200 is also a failure when the body lacks what the operation needs, or
  // for report, which expects 204. The poll rows with status 400 are told apart by the error text
  // in the body.
  const Case cases[] = {
      {"start", 429, nullptr, EnrollmentError::rateLimited},
      {"start", 503, nullptr, EnrollmentError::failed},
      {"start", 200, json::Value({{"device_code", "d"}}), EnrollmentError::failed},
      {"report", 429, nullptr, EnrollmentError::rateLimited},
      {"report", 200, nullptr, EnrollmentError::failed},
      {"remove", 429, nullptr, EnrollmentError::failed},
      {"replaceCredential", 500, nullptr, EnrollmentError::failed},
      {"replaceCredential", 200, json::Value({{"token", "x"}}), EnrollmentError::failed},
      {"poll", 400, json::Value({{"error", "access_denied"}}), EnrollmentError::denied},
      {"poll", 400, json::Value({{"error", "invalid_grant"}}), EnrollmentError::invalidGrant},
      {"poll", 400, json::Value({{"error", "expired_token"}}), EnrollmentError::expired},
      {"poll", 400, nullptr, EnrollmentError::failed},
      {"poll", 404, nullptr, EnrollmentError::failed},
  };
  // The poll rows get scripted answers, so this code need not exist at the service.
  const EnrollmentCode code{"unknown-code", "U", 600, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << c.status);
    // Asserted, because without the scripted answer the operation below would meet the service's
    // normal behaviour and the row would prove nothing.
    ASSERT_EQ(
        service->control("POST", "/fail", {{"op", c.op}, {"status", c.status}, {"body", c.body}}).status,
        200);
    // Stays empty when the operation succeeds, so a wrongly accepted answer stops at the has_value
    // check below.
    std::optional<EnrollmentFailure> failure;
    bool done = false;
    // Generic because the operations deliver different Outcome types; it uses only ok() and
    // failure, which they share.
    auto record = [&](const auto& o) {
      done = true;
      if (!o.ok()) failure = o.failure;
    };
    // A std::string makes the comparisons below compare text and not pointers.
    std::string op = c.op;
    if (op == "start") client().start("n", [&](Outcome<EnrollmentCode> o) { record(o); });
    if (op == "report")
      client().report(device.id, device.token, ReportReason::unwantedAccess, [&](auto o) { record(o); });
    if (op == "remove") client().remove(device.id, device.token, [&](auto o) { record(o); });
    if (op == "replaceCredential")
      client().replaceCredential(device.id, device.token, [&](Outcome<std::string> o) { record(o); });
    if (op == "poll") client().poll(code, [&](Outcome<EnrolledComputer> o) { record(o); });
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error, c.expected);
  }
}

TEST_F(EnrollmentIntegrationTest, PollKeepsGoingThroughSlowDownsAndServerErrors) {
  auto code = startEnrollment();
  ASSERT_TRUE(code.ok());
  // The scripted answers are used in order, one per poll, and the final denial is what ends the
  // polling. The waits add up to 8 seconds, so the limit of 7900 ms below leaves 100 ms for timer
  // tolerance.
  service->control("POST", "/fail", {{"op", "poll"}, {"status", 503}, {"count", 1}});
  service->control("POST", "/fail", {{"op", "poll"}, {"status", 400}, {"body", {{"error", "slow_down"}}}});
  service->control("POST", "/fail",
                   {{"op", "poll"}, {"status", 400}, {"body", {{"error", "access_denied"}}}});
  auto start = std::chrono::steady_clock::now();
  auto outcome = await<EnrolledComputer>([&](auto done) { client().poll(*code.value, done); });
  EXPECT_EQ(outcome.failure.error, EnrollmentError::denied);
  // Waits of 1, 1 and then 6 seconds: the slow-down lengthened the last one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7900ms);
}

TEST_F(EnrollmentIntegrationTest, CancelWithdrawsTheCode) {
  auto code = startEnrollment();
  ASSERT_TRUE(code.ok());
  // Forgets the request that started the enrolment, so that calls[0] below is the cancellation.
  service->control("DELETE", "/calls");
  // cancel reports no result, so the test watches the service's record for the request.
  client().cancel(code.value->deviceCode);
  json::Value calls;
  ASSERT_TRUE(main.runUntil(
      [&] {
        // runUntil evaluates this between tasks and once more at the limit, so the blocking
        // request is not repeated in a busy loop.
        calls = service->control("GET", "/calls").json()["calls"];
        return !calls.empty();
      },
      5s));
  EXPECT_EQ(calls[0].value("method", ""), "DELETE");
  EXPECT_EQ(calls[0].value("path", ""), "/api/enrollment");
  EXPECT_EQ(calls[0]["body"], json::Value({{"device_code", code.value->deviceCode}}));
  // Only the failure matters here; the test does not fix which error a withdrawn code gives.
  auto outcome = await<EnrolledComputer>([&](auto done) { client().poll(*code.value, done); });
  EXPECT_FALSE(outcome.ok());
}

TEST_F(EnrollmentIntegrationTest, AnUntrustedCertificateIsATransportFailure) {
  DevService untrusted;
  ASSERT_TRUE(untrusted.start(DevService::Options::untrusted()));
  auto outcome = await<EnrollmentCode>([&](auto done) { clientFor(untrusted.apiURL()).start("n", done); });
  ASSERT_FALSE(outcome.ok());
  // No HTTP answer was received, so there is no service error to name and the reason is in
  // transportError.
  EXPECT_EQ(outcome.failure.error, std::nullopt);
  EXPECT_THAT(outcome.failure.transportError, ::testing::HasSubstr("certificate verify failed"));
  // No API call was recorded, so the client gave up before sending its request. The control client
  // can still ask, because it was told to trust this certificate.
  EXPECT_TRUE(untrusted.control("GET", "/calls").json()["calls"].empty());
}

TEST_F(EnrollmentIntegrationTest, NoServiceIsATransportFailure) {
  DevService gone;
  ASSERT_TRUE(gone.start({}));
  // Read while the service runs, since the port is picked at start; after stop() the URL points at
  // a port the service has left.
  auto url = gone.apiURL();
  gone.stop();
  auto outcome = await<EnrollmentCode>([&](auto done) { clientFor(url).start("n", done); });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure.error, std::nullopt);
  EXPECT_FALSE(outcome.failure.transportError.empty());
  EXPECT_EQ(outcome.failure.sentence(), "Couldn't add this Mac. Try again.");
}

}  // namespace
}  // namespace vorlan
