#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "WebRTC/DataChannel.h"
#include "WebRTC/GStreamer/SctpMessageBoundaries.h"
#include "WebRTC/GStreamer/WorkQueue.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace vorlan::rtc {

// A webrtcbin data channel behind the DataChannel contract. Messages and state changes are
// delivered on the peer connection's work queue, in arrival order. The state handler is told
// of each state once, including the one the channel is in when the handler is set, so an
// open that happened before anyone listened is not lost. Sends larger than the
// remote side's maximum message size are refused rather than dropped on the way, and so is a
// send while kMaxBufferedBytes are already waiting: a viewer that floods requests gets fewer
// answers (counted), and the SCTP stack never holds more than it can move.
class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<WorkQueue> queue);
  ~GstDataChannel() override;

  void connectSignals();  // after construction, once a shared_ptr owns the object
  std::string label() const override;
  DataChannelState state() const override;
  std::uint64_t bufferedAmount() const override;
  std::uint64_t maxMessageSize() const override { return maxMessageSize_; }
  bool send(const DataBuffer& buffer) override;
  void setHandlers(MessageHandler onMessage, StateHandler onStateChange) override;
  void close() override;

  // What may wait in the channel before a send is refused: above what a file transfer keeps
  // in flight (1 MiB plus one frame), far below what would make the association wait on its
  // own send buffer for long.
  static constexpr std::uint64_t kMaxBufferedBytes = 2u << 20;

  void setMaxMessageSize(std::uint64_t size) { maxMessageSize_ = size; }
  // Where the viewer's messages end, so that pieces of a long message are joined before
  // delivery; a message longer than `maxIncoming` (what we advertise) is refused.
  void setMessageBoundaries(std::shared_ptr<SctpMessageBoundaries> boundaries, std::uint64_t maxIncoming);
  // Sends refused because the channel was full.
  std::uint64_t droppedSends() const { return droppedSends_; }
  // Messages delivered so far, for the connection's stall watch.
  void setDeliveryCounter(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    delivered_ = std::move(counter);
  }
  // The SCTP stream of an unordered, partially reliable channel once it has one.
  std::optional<std::uint16_t> partialUnorderedStream() const;
  // Detaches from webrtcbin: no handler runs after it returns, and the channel reads as
  // closed. Does not wait for the network.
  void shutdown();
  // Starts webrtcbin's closing handshake, after shutdown(); may wait on webrtcbin's locks, so
  // it runs with the connection's teardown.
  void closeTransport();

 private:
  void receivePiece(DataBuffer piece);
  void deliverMessage(DataBuffer buffer);
  void deliverState();

  GstWebRTCDataChannel* channel_;
  std::shared_ptr<WorkQueue> queue_;
  std::atomic<std::uint64_t> maxMessageSize_{65536};
  std::atomic<bool> shutdown_{false};
  std::atomic<std::uint64_t> droppedSends_{0};
  std::atomic<bool> dropping_{false};
  std::shared_ptr<std::atomic<std::uint64_t>> delivered_;
  std::recursive_mutex handlerMutex_;
  MessageHandler onMessage_;
  StateHandler onStateChange_;
  DataChannelState toldState_ = DataChannelState::connecting;  // last state the handler was told
  std::string label_;
  // Joining pieces (webrtcbin's message thread).
  std::mutex joinMutex_;
  std::optional<SctpMessageJoiner> joiner_;
  bool streamKnown_ = false;
  std::optional<std::uint16_t> stream_;  // once the channel has one
  std::vector<unsigned long> handlerIds_;
};

}  // namespace vorlan::rtc
