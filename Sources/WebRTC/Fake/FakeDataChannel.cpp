/*
 * Stands in for a data channel with no transport: accepted messages go into a list, and handlers
 * run on the calling thread.
 */
#include "WebRTC/Fake/FakeDataChannel.h"

namespace vorlan::rtc {

bool FakeDataChannel::send(const DataBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (state_ != DataChannelState::open || !sendResult_) return false;
  // A limit of 0 turns the check off; with a limit of 4, four bytes pass and five are refused.
  if (maxMessageSize_ != 0 && buffer.data.size() > maxMessageSize_) return false;
  sent_.push_back(buffer);
  return true;
}

std::vector<std::string> FakeDataChannel::sentTexts() const {
  std::vector<std::string> texts;
  std::lock_guard lock(mutex_);
  for (auto& b : sent_)
    if (!b.isBinary) texts.push_back(b.asString());
  return texts;
}

void FakeDataChannel::setHandlers(MessageHandler onMessage, StateHandler onStateChange) {
  onMessage_ = std::move(onMessage);
  onStateChange_ = std::move(onStateChange);
  if (onStateChange_ && state_ != DataChannelState::connecting) onStateChange_();
}

void FakeDataChannel::close() {
  closeCalled_ = true;
  setState(DataChannelState::closed);
}

void FakeDataChannel::setState(DataChannelState state) {
  // A repeated state is dropped, so a second close() does not call the handler again. The state is
  // stored before the call, so the handler reads the new one.
  if (state == state_) return;
  state_ = state;
  if (onStateChange_) onStateChange_();
}

void FakeDataChannel::receive(const DataBuffer& buffer) {
  if (onMessage_) onMessage_(buffer);
}

}  // namespace vorlan::rtc
