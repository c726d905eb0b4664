#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "VorlanAgent/Service/EnrollmentRecords.h"
#include "VorlanAgent/Service/HttpTransport.h"
#include "VorlanCore/Clock.h"
#include "VorlanCore/Executor.h"
#include "VorlanCore/Json.h"
#include "VorlanCore/Url.h"

namespace vorlan {

// Why the service refused an enrollment or device operation, each with the sentence shown.
enum class EnrollmentError { expired, denied, invalidGrant, unauthorized, rateLimited, failed };
const char* description(EnrollmentError error);

// The reason sent with a report of the account.
enum class ReportReason { askedToInstall, unknownAccount, unwantedAccess };
const char* wireValue(ReportReason reason);

// A failed operation: either the service's answer (error) or, when no answer arrived, the
// transport's own description, passed on unchanged.
struct EnrollmentFailure {
  std::optional<EnrollmentError> error;
  std::string transportError;
  // The sentence to show: the error's, or the failed sentence for a transport failure.
  std::string sentence() const;
  // For log lines: the error's sentence or the transport's description.
  std::string detail() const;
  bool operator==(const EnrollmentFailure&) const = default;
};

template <class T>
struct Outcome {
  std::optional<T> value;
  EnrollmentFailure failure;  // meaningful only without a value
  bool ok() const { return value.has_value(); }
};
using Nothing = std::monostate;

// The client of the service's HTTP API: the device-code enrollment (start, poll, cancel) and
// the operations on an enrolled device (report, remove, replace the credential). Holds no
// state between calls; copies share the transport. Call on the main thread; completions
// run on the main thread, once, and never after the returned handle was cancelled.
// Identifiers that would change a request's path or headers are refused, not sent.
class EnrollmentClient {
 public:
  // Waits, then runs the work on the main thread. The default waits on the executor's
  // monotonic timers.
  using Sleep = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  EnrollmentClient(Url baseURL, std::shared_ptr<HttpTransport> transport, Sleep sleep, Now now);
  EnrollmentClient(Executor& executor, Clock& clock, Url baseURL, std::shared_ptr<HttpTransport> transport);

  TaskHandle start(const std::string& name, std::function<void(Outcome<EnrollmentCode>)> completion) const;
  // Waits for the user's approval: the first request goes out after the first wait.
  TaskHandle poll(const EnrollmentCode& code,
                  std::function<void(Outcome<EnrolledComputer>)> completion) const;
  // Withdraws a code; every reply and error is ignored.
  void cancel(const std::string& deviceCode) const;
  TaskHandle report(const std::string& deviceID, const std::string& token, ReportReason reason,
                    std::function<void(Outcome<Nothing>)> completion) const;
  TaskHandle remove(const std::string& deviceID, const std::string& token,
                    std::function<void(Outcome<Nothing>)> completion) const;
  // The new device token.
  TaskHandle replaceCredential(const std::string& deviceID, const std::string& token,
                               std::function<void(Outcome<std::string>)> completion) const;

  // Service-supplied waits and code lifetimes are held to these, so no arithmetic on them
  // overflows: a wait of at most a day, a code that lives at most 30 days.
  static constexpr int64_t maxWaitSeconds = 86'400;
  static constexpr int64_t maxLifetimeSeconds = 30 * 86'400;

  static std::optional<EnrollmentCode> decodeCode(const std::string& body);
  static std::optional<EnrolledComputer> decodeComputer(const std::string& body);

 private:
  struct PollState;
  static void pollStep(const std::shared_ptr<PollState>& state);

  // A request on one enrolled device, or nothing when its identifier is not safe to send.
  std::optional<HttpRequest> deviceRequest(const std::string& method, const std::string& deviceID,
                                           const std::string& suffix, std::optional<json::Value> body,
                                           const std::string& token) const;
  std::optional<HttpRequest> request(const std::string& method, const std::string& path,
                                     std::optional<json::Value> body, const std::string* token) const;
  // Sends the request, or completes with `failed` when it could not be built.
  void exchange(std::optional<HttpRequest> request, TaskHandle handle,
                std::function<void(HttpResult)> done) const;

  Url baseURL_;
  std::shared_ptr<HttpTransport> transport_;
  Sleep sleep_;
  Now now_;
};

}  // namespace vorlan
