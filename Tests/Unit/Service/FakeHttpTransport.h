#pragma once

#include <deque>
#include <string>
#include <vector>

#include "VorlanAgent/Service/HttpTransport.h"
#include "VorlanCore/Executor.h"

namespace vorlan::test {

// Answers each request with the next scripted reply (or the fallback), posted to the
// executor as the real transport does, and records every request it was given.
class FakeHttpTransport final : public HttpTransport {
 public:
  explicit FakeHttpTransport(Executor& executor) : executor_(executor) {}

  static HttpResult reply(int status, std::string body = {}) {
    return HttpResult{HttpResponse{status, std::move(body)}, {}};
  }
  static HttpResult failure(std::string description) {
    return HttpResult{std::nullopt, std::move(description)};
  }

  void send(HttpRequest request, TaskHandle cancelled, Completion completion) override {
    requests.push_back(std::move(request));
    HttpResult result = fallback;
    if (!replies.empty()) {
      result = replies.front();
      replies.pop_front();
    }
    executor_.postAfter(latency, [cancelled, completion = std::move(completion), result] {
      if (!cancelled.isCancelled()) completion(result);
    });
  }

  std::vector<HttpRequest> requests;
  std::deque<HttpResult> replies;
  HttpResult fallback = failure("no scripted reply");
  std::chrono::milliseconds latency{0};  // how long each reply takes to arrive

 private:
  Executor& executor_;
};

}  // namespace vorlan::test
