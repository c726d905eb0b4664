#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "WebRTC/DataChannel.h"

namespace vorlan::rtc {

// A data channel for unit tests: records what is sent and lets the test deliver messages
// and state changes. send() and what it records are thread-safe, as the interface says (the
// session sends file-transfer messages from its worker thread); the test's thread calls the
// rest, and handlers run synchronously inside receive() and setState().
class FakeDataChannel final : public DataChannel {
 public:
  FakeDataChannel(std::string label, DataChannelInit init) : label_(std::move(label)), init_(init) {}

  std::string label() const override { return label_; }
  DataChannelState state() const override { return state_; }
  std::uint64_t bufferedAmount() const override { return bufferedAmount_; }
  std::uint64_t maxMessageSize() const override {
    std::lock_guard lock(mutex_);
    return maxMessageSize_;
  }
  bool send(const DataBuffer& buffer) override;
  void setHandlers(MessageHandler onMessage, StateHandler onStateChange) override;
  void close() override;

  // Test controls.
  const DataChannelInit& init() const { return init_; }
  std::vector<DataBuffer> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> sentTexts() const;  // text messages only, in order
  void clearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  void setState(DataChannelState state);   // calls the state handler when it changes
  void receive(const DataBuffer& buffer);  // calls the message handler
  void receiveText(const std::string& text) { receive(DataBuffer::text(text)); }
  void setBufferedAmount(std::uint64_t amount) { bufferedAmount_ = amount; }
  void setMaxMessageSize(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    maxMessageSize_ = size;
  }
  void setSendResult(bool queued) {  // false: send() fails
    std::lock_guard lock(mutex_);
    sendResult_ = queued;
  }
  bool hasHandlers() const { return static_cast<bool>(onMessage_) || static_cast<bool>(onStateChange_); }
  bool closeCalled() const { return closeCalled_; }

 private:
  std::string label_;
  DataChannelInit init_;
  std::atomic<DataChannelState> state_{DataChannelState::connecting};
  std::uint64_t bufferedAmount_ = 0;
  std::uint64_t maxMessageSize_ = 262144;
  bool closeCalled_ = false;
  mutable std::mutex mutex_;
  bool sendResult_ = true;
  std::vector<DataBuffer> sent_;
  MessageHandler onMessage_;
  StateHandler onStateChange_;
};

}  // namespace vorlan::rtc
