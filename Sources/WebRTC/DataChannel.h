#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::rtc {

// Ready states in the order the browser API numbers them.
enum class DataChannelState : int { connecting = 0, open = 1, closing = 2, closed = 3 };

// One message: text (UTF-8 bytes) or binary.
struct DataBuffer {
  std::vector<std::uint8_t> data;
  bool isBinary = false;

  static DataBuffer text(const std::string& s) {
    return {std::vector<std::uint8_t>(s.begin(), s.end()), false};
  }
  std::string asString() const { return std::string(data.begin(), data.end()); }
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;  // absent: reliable
};

// One SCTP data channel. Owned by its creator through shared_ptr; the peer connection keeps
// its own reference until close(). All methods are thread-safe and never block on the network.
class DataChannel {
 public:
  using MessageHandler = std::function<void(const DataBuffer&)>;
  using StateHandler = std::function<void()>;

  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual DataChannelState state() const = 0;
  // Bytes queued for sending and not yet handed to the transport.
  virtual std::uint64_t bufferedAmount() const = 0;
  // The largest message the remote side accepts, in bytes (from its description); 0 until
  // known. A send above it returns false and loses nothing else.
  virtual std::uint64_t maxMessageSize() const = 0;

  // Queues one message; false when it was not queued (channel not open, message too large,
  // transport error). Never throws.
  virtual bool send(const DataBuffer& buffer) = 0;

  // Handlers run on the library's threads, one at a time per channel, in arrival order.
  // The state handler runs once for each state the channel reaches; set on a channel already
  // past connecting, it runs once for the state it finds.
  // After setHandlers({}, {}) returns, neither old handler is running or will run again.
  virtual void setHandlers(MessageHandler onMessage, StateHandler onStateChange) = 0;

  // Starts the closing handshake; the state moves to closing, then closed. Idempotent.
  virtual void close() = 0;
};

}  // namespace vorlan::rtc
