#pragma once

#include <functional>
#include <optional>
#include <string>

#include "VorlanCore/Json.h"

namespace vorlan {

// What the agent model needs of a remote session: three callbacks installed before start(),
// the viewer's signalling messages, and one idempotent stop(). Owned by shared_ptr, used on
// the main thread only. The callbacks are called on the main thread, from inside the
// session's own calls; the owner defers its reaction. Nothing here throws.
class WebRTCSessionPort {
 public:
  virtual ~WebRTCSessionPort() = default;

  // A message for the viewer through the signalling service (the owner adds "sessionID").
  std::function<void(const json::Value& message)> onSignal;
  // (connected, a sentence for the user or none).
  std::function<void(bool connected, std::optional<std::string> detail)> onState;
  // (event, message for the user, end code), once per end the session starts itself.
  std::function<void(const std::string& event, const std::string& message, const std::string& code)> onEnd;

  virtual void start() = 0;
  virtual void stop() = 0;
  // The viewer's "answer" and "ice-candidate" messages.
  virtual void handleSignal(const json::Value& message) = 0;
};

}  // namespace vorlan
