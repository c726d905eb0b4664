#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "WebRTC/DataChannel.h"
#include "WebRTC/GStreamer/WorkQueue.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace vorlan::rtc {

// A webrtcbin data channel behind the DataChannel contract. Messages and state changes are
// delivered on the peer connection's work queue, in arrival order. Sends larger than the
// remote side's maximum message size are refused rather than dropped on the way.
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

  void setMaxMessageSize(std::uint64_t size) { maxMessageSize_ = size; }
  // Detaches from webrtcbin: no handler runs after it returns.
  void shutdown();

 private:
  void deliverMessage(DataBuffer buffer);
  void deliverState();

  GstWebRTCDataChannel* channel_;
  std::shared_ptr<WorkQueue> queue_;
  std::atomic<std::uint64_t> maxMessageSize_{65536};
  std::atomic<bool> shutdown_{false};
  std::recursive_mutex handlerMutex_;
  MessageHandler onMessage_;
  StateHandler onStateChange_;
  std::string label_;
  std::vector<unsigned long> handlerIds_;
};

}  // namespace vorlan::rtc
