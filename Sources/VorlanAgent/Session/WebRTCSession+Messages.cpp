#include <cmath>
#include <limits>

#include "VorlanAgent/Session/WebRTCSession.h"
#include "VorlanAgent/Session/WebRTCSessionText.h"

// The data channels: receiving, the drop rules, the dispatcher, the capabilities exchange,
// the pointer sequence gate with its acknowledgements, channel state changes and sending.

namespace vorlan {

using namespace session_text;

std::optional<bool> WebRTCSession::lenientBoolean(const json::Value& message, const char* key) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) {
    double d = it->get<double>();
    if (d == 0) return false;
    if (d == 1) return true;
  }
  return std::nullopt;
}

std::optional<std::int64_t> WebRTCSession::integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // 2^63 is exactly representable; anything at or beyond it would overflow the conversion.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<json::Value> WebRTCSession::parseViewerMessage(const std::vector<std::uint8_t>& bytes) {
  bool tooDeep = false;
  json::Value::parser_callback_t limitDepth = [&tooDeep](int depth, json::Value::parse_event_t,
                                                         json::Value&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  auto value = json::Value::parse(bytes.begin(), bytes.end(), limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

void WebRTCSession::installChannelHandlers(const std::shared_ptr<rtc::DataChannel>& channel) {
  std::weak_ptr<WebRTCSession> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> weakChannel = channel;
  Executor* executor = deps_.executor;
  auto inbound = inbound_;
  // Runs on the library's thread: only counts and posts; a flood past the bounds is dropped
  // here, before it can pile up on the main thread.
  auto onMessage = [weak, weakChannel, executor, inbound](const rtc::DataBuffer& buffer) {
    const std::size_t size = buffer.data.size();
    if (size > kMaxMessageBytes) return;
    if (inbound->messages.load() >= kMaxQueuedMessages || inbound->bytes.load() + size > kMaxQueuedBytes)
      return;
    inbound->messages += 1;
    inbound->bytes += size;
    executor->post([weak, weakChannel, inbound, buffer, size] {
      inbound->messages -= 1;
      inbound->bytes -= size;
      auto self = weak.lock();
      auto channel = weakChannel.lock();
      if (self && channel && !self->stopped_) self->receiveData(channel, buffer);
    });
  };
  auto onState = [weak, weakChannel, executor] {
    executor->post([weak, weakChannel] {
      auto self = weak.lock();
      auto channel = weakChannel.lock();
      if (self && channel && !self->stopped_) self->channelStateChanged(channel);
    });
  };
  channel->setHandlers(std::move(onMessage), std::move(onState));
}

void WebRTCSession::receiveData(const std::shared_ptr<rtc::DataChannel>& channel,
                                const rtc::DataBuffer& buffer) {
  const bool filesChannel = channel->label() == kFilesLabel;
  if (filesChannel && buffer.isBinary) {
    fileTransfers().handleBinary(buffer.data);
    return;
  }
  auto message = parseViewerMessage(buffer.data);
  if (!message) return;
  if (filesChannel) {
    auto fileType = json::string(*message, "type");
    if (fileType && *fileType == "file-pick") {
      fileTransfers().chooseFileForBrowser();
    } else {
      fileTransfers().handle(*message);
    }
    return;
  }

  auto type = json::string(*message, "type");
  const bool isInput = type && (*type == "pointer" || *type == "scroll" || *type == "key");
  if (!stopped_ && !displayReconfiguring_) {
    if (!(selectedDisplay_ && deps_.displays.isCurrent && !deps_.displays.isCurrent(*selectedDisplay_))) {
      dispatch(*message);
      return;
    }
    displayChanged();
  }
  // While a display switch runs, everything but input goes on; a stopped session drops all.
  if (displayReconfiguring_ && !isInput && !stopped_) dispatch(*message);
}

void WebRTCSession::dispatch(const json::Value& message) {
  auto type = json::string(message, "type");
  if (!type) {
    input_->handle(message);
    return;
  }
  const std::string& t = *type;
  if (t == "measurement.request") {
    onMain([](WebRTCSession& s) { s.sendMeasurement(); })();
    return;
  }
  if (t == "quality" || t == "quality.set") {
    handleQualityRequest(message);
    return;
  }
  if (t == "viewer.state") {
    if (auto visible = message.find("visible"); visible != message.end() && visible->is_boolean())
      setViewerVisible(visible->get<bool>());
    return;
  }
  if (t == "capabilities") {
    handleCapabilities(message);
    return;
  }
  if (t == "clipboard-request") return handleClipboardRequest();
  if (t == "clipboard-shortcut") return handleClipboardShortcut(message);
  if (t == "input-status-request") return sendInputStatus();
  if (t == "pointer") {
    auto seq = message.find("seq");
    if (auto sequence = integer(seq == message.end() ? nullptr : &*seq)) {
      handleSequencedPointer(message, *sequence);
      return;
    }
  }
  if (t == "scroll") noteMotionActivity("scroll");
  if (t == "key") {
    if (auto down = message.find("down"); down != message.end() && down->is_boolean() && down->get<bool>())
      noteTextActivity("keyboard");
  }
  // "pointer" without "seq", "scroll", "key" and every other type go to the input controller,
  // which ignores the types it does not know.
  input_->handle(message);
}

void WebRTCSession::handleCapabilities(const json::Value& message) {
  auto binary = message.find("binaryFile");
  fileTransfers().setBinaryEnabled(binary != message.end() && binary->is_boolean() && binary->get<bool>());
  if (lenientBoolean(message, "cursorChannel") == true) enableCursorChannel();
  cursorShapesEnabled_ = lenientBoolean(message, "cursorShapes").value_or(false);
  resetCursorShape();
  sendJSON(controlChannel_, {{"type", "capabilities"},
                             {"binaryFile", true},
                             {"cursorChannel", true},
                             {"adaptiveQuality", true},
                             {"viewport", true},
                             {"matchedDisplay", matchedDisplayHelper_.has_value()},
                             {"cursorShapes", true}});
}

void WebRTCSession::handleSequencedPointer(const json::Value& message, std::int64_t seq) {
  const std::string kind = json::string(message, "kind").value_or("move");
  const bool isMove = kind == "move";
  if (!pointerSequenceGate_.accept(isMove, seq)) return;  // an older move: dropped entirely
  if (kind == "down" || kind == "up") noteTextActivity("pointer click");
  if (isMove && input_->hasHeldButtons()) noteMotionActivity("drag");
  input_->handle(message);
  sendCursorUpdate(seq);
  if (isMove && seq % 30 != 0) return;
  json::Value ack{{"type", "input-ack"}, {"seq", seq}};
  if (auto clientTime = message.find("clientTime"); clientTime != message.end())
    ack["clientTime"] = *clientTime;
  sendJSON(controlChannel_, ack);
}

void WebRTCSession::channelStateChanged(const std::shared_ptr<rtc::DataChannel>& channel) {
  const auto label = channel->label();
  const auto state = channel->state();
  const bool ending = state == rtc::DataChannelState::closing || state == rtc::DataChannelState::closed;
  if (label == kControlLabel) {
    if (state == rtc::DataChannelState::open) {
      sendInputStatus();
      sendCaptureStatus();
      startClipboardSync();
    } else if (ending) {
      stopClipboardSync();
    }
  }
  if (label == kCursorLabel) {
    if (state == rtc::DataChannelState::open) startCursorUpdates();
    if (ending) stopCursorUpdates(true);
  }
  if (label == kFilesLabel && ending && fileTransfers_) {
    fileTransfers_->cancelFilePicker();
    fileTransfers_->cancel();
  }
}

FileTransferController& WebRTCSession::fileTransfers() {
  if (fileTransfers_) return *fileTransfers_;
  FileTransferController::Dependencies d;
  std::weak_ptr<rtc::DataChannel> files = fileChannel_;
  d.sendMessage = [files](const json::Value& message) {
    auto channel = files.lock();
    if (!channel || channel->state() != rtc::DataChannelState::open || !message.is_object()) return false;
    return channel->send(rtc::DataBuffer::text(json::compact(message)));
  };
  d.sendBinary = [files](const std::vector<std::uint8_t>& frame) {
    auto channel = files.lock();
    if (!channel || channel->state() != rtc::DataChannelState::open ||
        channel->bufferedAmount() >= kMaxFileBufferedBytes)
      return false;
    return channel->send(rtc::DataBuffer{frame, true});
  };
  d.directoryOverride = deps_.transferDirectory;
  d.downloadsFolder = deps_.downloadsFolder;
  d.chooser = deps_.fileChooser;
  d.bringToFront = deps_.bringToFront;
  d.mainQueue = deps_.executor;
  d.namedPartFiles = deps_.namedPartFiles;
  fileTransfers_ = FileTransferController::create(std::move(d));
  return *fileTransfers_;
}

void WebRTCSession::enableCursorChannel() {
  if (cursorChannel_ || !peer_) return;
  cursorChannel_ = openChannel(kCursorLabel, false, 0);
}

bool WebRTCSession::sendJSON(const std::shared_ptr<rtc::DataChannel>& channel, const json::Value& message) {
  if (!channel || channel->state() != rtc::DataChannelState::open || !message.is_object()) return false;
  return channel->send(rtc::DataBuffer::text(json::compact(message)));
}

}  // namespace vorlan
