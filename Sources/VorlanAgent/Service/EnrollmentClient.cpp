#include "VorlanAgent/Service/EnrollmentClient.h"

#include <algorithm>

#include "VorlanAgent/Service/ServiceIdentifiers.h"

namespace vorlan {

using namespace std::chrono_literals;

const char* description(EnrollmentError error) {
  switch (error) {
    case EnrollmentError::expired:
      return "The code expired. Start again.";
    case EnrollmentError::denied:
      return "Approval was declined in the browser.";
    case EnrollmentError::invalidGrant:
      return "This code is no longer valid. Start again.";
    case EnrollmentError::unauthorized:
      return "This Mac's sign-in key no longer works. Choose Add to my account to add it again.";
    case EnrollmentError::rateLimited:
      return "Too many attempts. Wait a minute and try again.";
    case EnrollmentError::failed:
      break;
  }
  return "Couldn't add this Mac. Try again.";
}

const char* wireValue(ReportReason reason) {
  switch (reason) {
    case ReportReason::askedToInstall:
      return "asked-to-install";
    case ReportReason::unknownAccount:
      return "unknown-account";
    case ReportReason::unwantedAccess:
      break;
  }
  return "unwanted-access";
}

std::string EnrollmentFailure::sentence() const {
  return description(error.value_or(EnrollmentError::failed));
}

std::string EnrollmentFailure::detail() const { return error ? description(*error) : transportError; }

namespace {

template <class T>
Outcome<T> success(T value) {
  return Outcome<T>{std::move(value), {}};
}

template <class T>
Outcome<T> refused(EnrollmentError error) {
  return Outcome<T>{std::nullopt, EnrollmentFailure{error, {}}};
}

template <class T>
Outcome<T> transportFailure(const std::string& description) {
  return Outcome<T>{std::nullopt, EnrollmentFailure{std::nullopt, description}};
}

// A non-HTTP reply counts as status 0, which no operation accepts.
int statusOf(const HttpResult& result) { return result.response ? result.response->status : 0; }

// Whole-valued JSON numbers only; a fraction or a huge value does not decode.
std::optional<int64_t> seconds(const json::Value& object, const char* key) {
  return json::wholeNumberIn(object, key, -(int64_t(1) << 53), int64_t(1) << 53);
}

}  // namespace

EnrollmentClient::EnrollmentClient(Url baseURL, std::shared_ptr<HttpTransport> transport, Sleep sleep,
                                   Now now)
    : baseURL_(std::move(baseURL)),
      transport_(std::move(transport)),
      sleep_(std::move(sleep)),
      now_(std::move(now)) {}

EnrollmentClient::EnrollmentClient(Executor& executor, Clock& clock, Url baseURL,
                                   std::shared_ptr<HttpTransport> transport)
    : EnrollmentClient(
          std::move(baseURL), std::move(transport),
          [&executor](std::chrono::milliseconds wait, std::function<void()> work) {
            executor.postAfter(wait, std::move(work));
          },
          [&clock] { return clock.monotonicNow(); }) {}

std::optional<EnrollmentCode> EnrollmentClient::decodeCode(const std::string& body) {
  auto object = json::parseObject(body);
  if (!object) return std::nullopt;
  auto deviceCode = json::string(*object, "device_code");
  auto userCode = json::string(*object, "user_code");
  auto expiresIn = seconds(*object, "expires_in");
  auto interval = seconds(*object, "interval");
  if (!deviceCode || !userCode || !expiresIn || !interval) return std::nullopt;
  return EnrollmentCode{*deviceCode, *userCode, *expiresIn, *interval};
}

std::optional<EnrolledComputer> EnrollmentClient::decodeComputer(const std::string& body) {
  auto object = json::parseObject(body);
  if (!object) return std::nullopt;
  auto deviceID = json::string(*object, "deviceID");
  auto deviceToken = json::string(*object, "deviceToken");
  auto accountEmail = json::string(*object, "accountEmail");
  if (!deviceID || !deviceToken || !accountEmail) return std::nullopt;
  if (auto it = object->find("newAccount"); it != object->end() && !it->is_null() && !it->is_boolean())
    return std::nullopt;
  // An identity that could never be put into a request is refused now, not stored.
  if (!isSafePathSegment(*deviceID) || !isSafeHeaderValue(*deviceToken)) return std::nullopt;
  return EnrolledComputer{*deviceID, *deviceToken, *accountEmail,
                          json::boolean(*object, "newAccount").value_or(false)};
}

std::optional<HttpRequest> EnrollmentClient::request(const std::string& method, const std::string& path,
                                                     std::optional<json::Value> body,
                                                     const std::string* token) const {
  HttpRequest r;
  r.method = method;
  r.url = baseURL_;
  // The path is appended to the base address's own path as one component.
  if (r.url.path.empty() || r.url.path.back() != '/') r.url.path += '/';
  r.url.path += path;
  r.url.query.clear();
  r.timeout = 20s;
  if (body) {
    try {
      r.body = body->dump();
    } catch (const std::exception&) {
      return std::nullopt;  // not valid UTF-8
    }
    r.headers.emplace_back("Content-Type", "application/json");
  }
  if (token) {
    if (!isSafeHeaderValue(*token)) return std::nullopt;
    r.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  return r;
}

void EnrollmentClient::exchange(std::optional<HttpRequest> request, TaskHandle handle,
                                std::function<void(HttpResult)> done) const {
  if (!request) {
    // Never complete inside the call: defer the refusal like any other answer.
    sleep_(0ms, [handle, done = std::move(done)] {
      if (!handle.isCancelled()) done(HttpResult{std::nullopt, "The request could not be made safely."});
    });
    return;
  }
  transport_->send(std::move(*request), handle, [handle, done = std::move(done)](HttpResult result) {
    if (!handle.isCancelled()) done(std::move(result));
  });
}

TaskHandle EnrollmentClient::start(const std::string& name,
                                   std::function<void(Outcome<EnrollmentCode>)> completion) const {
  auto handle = TaskHandle::make();
  exchange(request("POST", "api/enrollment", json::Value{{"name", name}}, nullptr), handle,
           [completion = std::move(completion)](HttpResult result) {
             if (!result.response) return completion(transportFailure<EnrollmentCode>(result.error));
             switch (statusOf(result)) {
               case 200:
                 if (auto code = decodeCode(result.response->body)) return completion(success(*code));
                 return completion(refused<EnrollmentCode>(EnrollmentError::failed));
               case 429:
                 return completion(refused<EnrollmentCode>(EnrollmentError::rateLimited));
               default:
                 return completion(refused<EnrollmentCode>(EnrollmentError::failed));
             }
           });
  return handle;
}

void EnrollmentClient::cancel(const std::string& deviceCode) const {
  auto r = request("DELETE", "api/enrollment", json::Value{{"device_code", deviceCode}}, nullptr);
  if (!r) return;
  transport_->send(std::move(*r), TaskHandle::make(), [](HttpResult) {});
}

namespace {

// A device operation answered without a body: 204 is done, 401 means the service no longer
// knows the device; `rateLimited` says whether this operation tells 429 apart.
Outcome<Nothing> noContentOutcome(const HttpResult& result, bool rateLimited) {
  if (!result.response) return transportFailure<Nothing>(result.error);
  const int status = statusOf(result);
  if (status == 204) return success(Nothing{});
  if (status == 401) return refused<Nothing>(EnrollmentError::unauthorized);
  if (status == 429 && rateLimited) return refused<Nothing>(EnrollmentError::rateLimited);
  return refused<Nothing>(EnrollmentError::failed);
}

}  // namespace

std::optional<HttpRequest> EnrollmentClient::deviceRequest(const std::string& method,
                                                           const std::string& deviceID,
                                                           const std::string& suffix,
                                                           std::optional<json::Value> body,
                                                           const std::string& token) const {
  // An identifier that could change the request's path is never sent.
  if (!isSafePathSegment(deviceID)) return std::nullopt;
  return request(method, "api/devices/" + deviceID + suffix, std::move(body), &token);
}

TaskHandle EnrollmentClient::report(const std::string& deviceID, const std::string& token,
                                    ReportReason reason,
                                    std::function<void(Outcome<Nothing>)> completion) const {
  auto handle = TaskHandle::make();
  exchange(deviceRequest("POST", deviceID, "/report", json::Value{{"reason", wireValue(reason)}}, token),
           handle, [completion = std::move(completion)](HttpResult result) {
             completion(noContentOutcome(result, true));
           });
  return handle;
}

TaskHandle EnrollmentClient::remove(const std::string& deviceID, const std::string& token,
                                    std::function<void(Outcome<Nothing>)> completion) const {
  auto handle = TaskHandle::make();
  exchange(deviceRequest("DELETE", deviceID, "", std::nullopt, token), handle,
           [completion = std::move(completion)](HttpResult result) {
             completion(noContentOutcome(result, false));
           });
  return handle;
}

TaskHandle EnrollmentClient::replaceCredential(const std::string& deviceID, const std::string& token,
                                               std::function<void(Outcome<std::string>)> completion) const {
  auto handle = TaskHandle::make();
  exchange(deviceRequest("POST", deviceID, "/credential", std::nullopt, token), handle,
           [completion = std::move(completion)](HttpResult result) {
             if (!result.response) return completion(transportFailure<std::string>(result.error));
             switch (statusOf(result)) {
               case 200: {
                 auto object = json::parseObject(result.response->body);
                 auto newToken = object ? json::string(*object, "deviceToken") : std::nullopt;
                 if (newToken && isSafeHeaderValue(*newToken)) return completion(success(*newToken));
                 return completion(refused<std::string>(EnrollmentError::failed));
               }
               case 401:
                 return completion(refused<std::string>(EnrollmentError::unauthorized));
               default:
                 return completion(refused<std::string>(EnrollmentError::failed));
             }
           });
  return handle;
}

// The poll's deadline and wait live only in this state, shared by its steps.
struct EnrollmentClient::PollState {
  EnrollmentClient client;
  std::string deviceCode;
  std::chrono::steady_clock::time_point deadline;
  int64_t waitSeconds = 1;
  TaskHandle handle;
  std::function<void(Outcome<EnrolledComputer>)> completion;

  void finish(Outcome<EnrolledComputer> outcome) {
    if (handle.isCancelled()) return;
    handle.cancel();  // exactly once
    completion(std::move(outcome));
  }
  void lengthenWait() { waitSeconds = std::min(waitSeconds + 5, EnrollmentClient::maxWaitSeconds); }
};

TaskHandle EnrollmentClient::poll(const EnrollmentCode& code,
                                  std::function<void(Outcome<EnrolledComputer>)> completion) const {
  auto state = std::make_shared<PollState>(
      PollState{*this, code.deviceCode, {}, 1, TaskHandle::make(), std::move(completion)});
  state->deadline =
      now_() + std::chrono::seconds(std::clamp(code.expiresIn, -maxLifetimeSeconds, maxLifetimeSeconds));
  state->waitSeconds = std::clamp<int64_t>(code.interval, 1, maxWaitSeconds);
  pollStep(state);
  return state->handle;
}

void EnrollmentClient::pollStep(const std::shared_ptr<PollState>& state) {
  state->client.sleep_(std::chrono::seconds(state->waitSeconds), [state] {
    if (state->handle.isCancelled()) return;
    if (state->client.now_() >= state->deadline)
      return state->finish(refused<EnrolledComputer>(EnrollmentError::expired));
    auto r = state->client.request("POST", "api/enrollment/token",
                                   json::Value{{"device_code", state->deviceCode}}, nullptr);
    if (!r) return pollStep(state);  // treated like a transport failure
    // The request carries the poll's handle: cancelling the poll drops a reply on its way.
    state->client.transport_->send(std::move(*r), state->handle, [state](HttpResult result) {
      if (state->handle.isCancelled()) return;
      if (!result.response) return pollStep(state);
      const int status = statusOf(result);
      std::optional<std::string> errorCode;
      if (auto object = json::parseObject(result.response->body)) errorCode = json::string(*object, "error");
      if (status == 200) {
        if (auto computer = decodeComputer(result.response->body)) return state->finish(success(*computer));
        return state->finish(refused<EnrolledComputer>(EnrollmentError::failed));
      }
      if (status == 400) {
        if (!errorCode) return state->finish(refused<EnrolledComputer>(EnrollmentError::failed));
        if (*errorCode == "authorization_pending") return pollStep(state);
        if (*errorCode == "slow_down") {
          state->lengthenWait();
          return pollStep(state);
        }
        if (*errorCode == "expired_token")
          return state->finish(refused<EnrolledComputer>(EnrollmentError::expired));
        if (*errorCode == "access_denied")
          return state->finish(refused<EnrolledComputer>(EnrollmentError::denied));
        if (*errorCode == "invalid_grant")
          return state->finish(refused<EnrolledComputer>(EnrollmentError::invalidGrant));
        return state->finish(refused<EnrolledComputer>(EnrollmentError::failed));
      }
      if (status == 429) {
        state->lengthenWait();
        return pollStep(state);
      }
      if (status >= 500) return pollStep(state);
      return state->finish(refused<EnrolledComputer>(EnrollmentError::failed));
    });
  });
}

}  // namespace vorlan
