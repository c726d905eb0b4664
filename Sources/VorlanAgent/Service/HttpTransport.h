#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VorlanCore/Executor.h"
#include "VorlanCore/Url.h"

namespace vorlan {

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  Url url;             // https://host[:port]/path[?query]
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::seconds timeout{20};  // the whole exchange, connecting included

  const std::string* header(const std::string& name) const {
    for (auto& [key, value] : headers)
      if (key == name) return &value;
    return nullptr;
  }
};

struct HttpResponse {
  int status = 0;  // 0: the reply was not an HTTP response
  std::string body;
};

// Either a response (any status) or the reason none arrived.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;  // description when there is no response: no network, time-out, TLS refused
};

// One HTTPS exchange per call. Called on the main thread; the completion is posted to the
// main executor exactly once, unless `cancelled` is cancelled first, after which it may never
// be called. Redirects are not followed. Thread-safe; the transport outlives its requests.
class HttpTransport {
 public:
  using Completion = std::function<void(HttpResult)>;
  virtual ~HttpTransport() = default;
  virtual void send(HttpRequest request, TaskHandle cancelled, Completion completion) = 0;
};

}  // namespace vorlan
