#include "WebRTC/GStreamer/GstDataChannel.h"

#include <utility>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "VorlanCore/Log.h"

namespace vorlan::rtc {

namespace {
using Weak = std::weak_ptr<GstDataChannel>;
void freeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
}  // namespace

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<WorkQueue> queue)
    : channel_(channel), queue_(std::move(queue)) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  label_ = label ? label : "";
  g_free(label);
  // webrtcbin reports a low buffered amount by a task on its own thread whenever a send drains
  // the channel to the threshold, which starts at 0: a wake-up of that thread for every
  // message. Nothing here waits for that report, so the threshold goes where no amount reaches.
  g_object_set(channel_, "buffered-amount-low-threshold", G_MAXUINT64, nullptr);
}

GstDataChannel::~GstDataChannel() {
  shutdown();
  gst_object_unref(channel_);
}

void GstDataChannel::connectSignals() {
  auto connect = [&](const char* signal, GCallback callback) {
    handlerIds_.push_back(g_signal_connect_data(channel_, signal, callback, new Weak(weak_from_this()),
                                                freeWeak, GConnectFlags(0)));
  };
  connect("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
            if (auto self = static_cast<Weak*>(data)->lock()) {
              std::string s = text ? text : "";
              self->receivePiece(DataBuffer{std::vector<std::uint8_t>(s.begin(), s.end()), false});
            }
          }));
  connect("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
            if (auto self = static_cast<Weak*>(data)->lock()) {
              gsize size = 0;
              const auto* p =
                  bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
              DataBuffer buffer;
              buffer.isBinary = true;
              if (p) buffer.data.assign(p, p + size);
              self->receivePiece(std::move(buffer));
            }
          }));
  connect("notify::ready-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
            if (auto self = static_cast<Weak*>(data)->lock()) self->deliverState();
          }));
  // A channel made on a running association opens on webrtcbin's own thread right after the
  // create call, possibly before the notify handler above was connected: look once now.
  deliverState();
}

std::string GstDataChannel::label() const { return label_; }

DataChannelState GstDataChannel::state() const {
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return shutdown_ ? DataChannelState::closed : DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::closed;
    default:
      return shutdown_ ? DataChannelState::closed : DataChannelState::connecting;  // 0 before negotiation
  }
}

std::uint64_t GstDataChannel::bufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

std::optional<std::uint16_t> GstDataChannel::partialUnorderedStream() const {
  gint id = -1, maxRetransmits = -1, maxLifetime = -1;
  gboolean ordered = TRUE;
  g_object_get(channel_, "id", &id, "ordered", &ordered, "max-retransmits", &maxRetransmits,
               "max-packet-lifetime", &maxLifetime, nullptr);
  if (id < 0 || id > 65534 || ordered || (maxRetransmits < 0 && maxLifetime < 0)) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

bool GstDataChannel::send(const DataBuffer& buffer) {
  if (shutdown_ || state() != DataChannelState::open) return false;
  if (buffer.data.size() > maxMessageSize_) return false;
  if (bufferedAmount() + buffer.data.size() > kMaxBufferedBytes) {
    // Logged once per episode, not once per refused message.
    if (++droppedSends_, !dropping_.exchange(true))
      log("Vorlan WebRTC: data channel " + logSafe(label_) +
          " is full; dropping what is sent until it drains");
    return false;
  }
  if (dropping_.exchange(false))
    log("Vorlan WebRTC: data channel " + logSafe(label_) + " drained; " +
        std::to_string(droppedSends_.load()) + " sends dropped so far");
  GError* error = nullptr;
  gboolean ok;
  if (buffer.isBinary) {
    GBytes* bytes = g_bytes_new(buffer.data.data(), buffer.data.size());
    ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
  } else {
    std::string text(buffer.data.begin(), buffer.data.end());
    ok = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
  }
  if (error) g_error_free(error);
  return ok;
}

void GstDataChannel::setHandlers(MessageHandler onMessage, StateHandler onStateChange) {
  std::lock_guard lock(handlerMutex_);
  onMessage_ = std::move(onMessage);
  onStateChange_ = std::move(onStateChange);
  // A new handler learns the state it finds, even when the change itself came before it.
  toldState_ = DataChannelState::connecting;
  if (onStateChange_) deliverState();
}

void GstDataChannel::close() {
  if (shutdown_) return;
  gst_webrtc_data_channel_close(channel_);
}

void GstDataChannel::closeTransport() { gst_webrtc_data_channel_close(channel_); }

void GstDataChannel::shutdown() {
  if (shutdown_.exchange(true)) return;
  for (gulong id : handlerIds_) g_signal_handler_disconnect(channel_, id);
  handlerIds_.clear();
  std::lock_guard lock(handlerMutex_);
  onMessage_ = {};
  onStateChange_ = {};
}

void GstDataChannel::setMessageBoundaries(std::shared_ptr<SctpMessageBoundaries> boundaries,
                                          std::uint64_t maxIncoming) {
  std::lock_guard lock(joinMutex_);
  joiner_.emplace(std::move(boundaries), maxIncoming, label_);
}

// webrtcbin hands over a long message in pieces, each looking whole; they are joined into
// the viewer's messages before delivery.
void GstDataChannel::receivePiece(DataBuffer piece) {
  std::unique_lock lock(joinMutex_);
  if (!joiner_) {
    lock.unlock();
    deliverMessage(std::move(piece));
    return;
  }
  if (!streamKnown_) {
    gint id = -1;
    g_object_get(channel_, "id", &id, nullptr);
    // The id is known once the channel is open.
    if (id >= 0) streamKnown_ = true;
    if (id >= 0 && id <= 65534) stream_ = static_cast<std::uint16_t>(id);
  }
  auto messages = joiner_->add(stream_, std::move(piece));
  lock.unlock();
  for (auto& message : messages) deliverMessage(std::move(message));
}

void GstDataChannel::deliverMessage(DataBuffer buffer) {
  if (auto counter = delivered_) ++*counter;
  queue_->post([weak = weak_from_this(), buffer = std::move(buffer)] {
    auto self = weak.lock();
    if (!self || self->shutdown_) return;
    std::lock_guard lock(self->handlerMutex_);
    if (self->onMessage_) self->onMessage_(buffer);
  });
}

void GstDataChannel::deliverState() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->shutdown_) return;
    std::lock_guard lock(self->handlerMutex_);
    if (!self->onStateChange_) return;
    // Each state is told once: a change can be seen both by the notify and by a look.
    const DataChannelState now = self->state();
    if (now == self->toldState_) return;
    self->toldState_ = now;
    self->onStateChange_();
  });
}

}  // namespace vorlan::rtc
