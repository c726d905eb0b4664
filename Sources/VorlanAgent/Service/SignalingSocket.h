#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VorlanCore/Url.h"

namespace vorlan {

// The handshake request of the signalling WebSocket.
struct SignalingRequest {
  Url url;  // wss://host[:port]/path?query
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds timeout{60};  // limit for connecting and the handshake, not for silence

  const std::string* header(const std::string& name) const {
    for (auto& [key, value] : headers)
      if (key == name) return &value;
    return nullptr;
  }
};

// One frame received on the signalling socket.
struct SignalingFrame {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string bytes;
};

// One WebSocket connection, used once: resume() starts it, cancel() ends it.
// Owned by its one client through a shared_ptr; created, called and destroyed on the main
// thread. Every handler and completion is delivered by posting to the main executor, never
// from inside a call, and never after the socket object is gone. Failures arrive as one
// onFailure call (after it nothing more is delivered); closeCode() and handshakeStatus() are
// readable from then on.
class SignalingSocket {
 public:
  struct Handlers {
    std::function<void(SignalingFrame)> onFrame;
    // Read side ended: handshake refused or timed out, connection lost, or closed by the peer.
    std::function<void(std::string description)> onFailure;
  };
  using SendCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~SignalingSocket() = default;

  // Starts connecting, TLS and the handshake; frames arrive in order from then on.
  virtual void resume(Handlers handlers) = 0;
  // Sends one text frame. Frames sent before the handshake completes wait for it, so an
  // early send never fails merely because the socket is still connecting.
  virtual void send(std::string text, SendCompletion completion) = 0;
  // Closes with the code (no reason text) and stops delivering frames. Idempotent.
  virtual void cancel(int closeCode) = 0;
  // The close code the peer sent; 0 while none was received.
  virtual int closeCode() const = 0;
  // The HTTP status of the handshake's response; 0 while there was none.
  virtual int handshakeStatus() const = 0;
};

}  // namespace vorlan
