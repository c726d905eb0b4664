#include "VorlanAgent/Session/WebRTCSession.h"

// The input status and the clipboard: the watch that announces new text on the local
// clipboard, and the viewer's two clipboard requests.

namespace vorlan {

namespace {

constexpr auto kClipboardPoll = std::chrono::milliseconds(500);
constexpr const char* kNoClipboardText = "The Mac clipboard does not contain text under 1 MB.";
constexpr const char* kCopyFailed = "The selected Mac content could not be copied as text.";

}  // namespace

void WebRTCSession::sendInputStatus() {
  sendJSON(controlChannel_,
           {{"type", "input-status"}, {"accessibility", input_ && input_->permissionCheck()}});
}

void WebRTCSession::startClipboardSync() {
  stopClipboardSync();
  if (!input_) return;
  // Text already on the clipboard is never announced.
  input_->takeClipboardBaseline();
  clipboardTimer_ = deps_.executor->repeat(kClipboardPoll, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    if (auto text = self->input_->takeClipboardChange())
      self->sendJSON(self->controlChannel_, {{"type", "clipboard-changed"}, {"text", *text}});
  });
}

void WebRTCSession::stopClipboardSync() {
  clipboardTimer_.cancel();
  clipboardTimer_ = {};
}

// "clipboard-response" with the text, or with `error` when there is none.
void WebRTCSession::sendClipboardResponse(const std::optional<std::string>& text, const char* error) {
  json::Value reply{{"type", "clipboard-response"}};
  if (text) {
    reply["text"] = *text;
  } else {
    reply["error"] = error;
  }
  sendJSON(controlChannel_, reply);
}

void WebRTCSession::handleClipboardRequest() {
  input_->readClipboard([weak = weak_from_this()](std::optional<std::string> text) {
    if (auto self = weak.lock()) self->sendClipboardResponse(text, kNoClipboardText);
  });
}

void WebRTCSession::handleClipboardShortcut(const json::Value& message) {
  auto operation = json::string(message, "operation");
  const bool cut = operation && *operation == "cut";
  if (!input_->permissionCheck()) {
    sendJSON(controlChannel_, {{"type", "clipboard-response"}, {"error", kCopyFailed}});
    return;
  }
  deps_.executor->post([weak = weak_from_this(), cut] {
    auto self = weak.lock();
    if (!self) return;
    self->input_->performClipboardShortcut(cut, [weak](std::optional<std::string> text) {
      if (auto self = weak.lock()) self->sendClipboardResponse(text, kCopyFailed);
    });
  });
}

}  // namespace vorlan
