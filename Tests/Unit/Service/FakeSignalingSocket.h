#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VorlanAgent/Service/SignalingSocket.h"
#include "VorlanCore/Executor.h"

namespace vorlan::test {

// A signalling socket driven by the test. Send completions are posted to the executor (as
// the real socket does); frames and failures are delivered when the test asks, as if the
// network thread had posted them.
class FakeSignalingSocket final : public SignalingSocket {
  Executor& executor_;

 public:
  FakeSignalingSocket(Executor& executor, SignalingRequest request)
      : executor_(executor), request(std::move(request)) {}

  void resume(Handlers h) override {
    handlers = std::move(h);
    resumed = true;
  }
  void send(std::string text, SendCompletion completion) override {
    sent.push_back(text);
    auto error = failSendsWith;
    executor_.post([completion = std::move(completion), error] { completion(error); });
  }
  void cancel(int code) override { cancelCodes.push_back(code); }
  int closeCode() const override { return peerCloseCode; }
  int handshakeStatus() const override { return status; }

  // Test controls.
  void deliverText(const std::string& text) { handlers.onFrame({SignalingFrame::Kind::text, text}); }
  void deliverBinary(const std::string& bytes) { handlers.onFrame({SignalingFrame::Kind::binary, bytes}); }
  void fail(const std::string& description, int code = 0, int httpStatus = 0) {
    peerCloseCode = code;
    status = httpStatus;
    handlers.onFailure(description);
  }
  bool closed() const { return !cancelCodes.empty(); }

  SignalingRequest request;
  Handlers handlers;
  bool resumed = false;
  std::vector<std::string> sent;
  std::vector<int> cancelCodes;
  std::optional<std::string> failSendsWith;
  int peerCloseCode = 0;
  int status = 0;
};

}  // namespace vorlan::test
