/*
 * Nothing but inline constexpr pointers to string literals, so every file that includes this
 * header shares one definition, and no user of them has anything to free.
 */
#pragma once

// Labels and user-facing sentences of the remote session, written once.

namespace vorlan::session_text {

// The version is part of the label itself, so changing it yields a different label altogether.
inline constexpr const char* kControlLabel = "kv.control.v1";
inline constexpr const char* kPointerLabel = "kv.pointer.v1";
inline constexpr const char* kFilesLabel = "kv.files.v1";
inline constexpr const char* kCursorLabel = "kv.cursor.v1";

inline constexpr const char* kNegotiationFailedMessage =
    "A browser couldn't connect to this Mac. Try connecting again from the browser.";
inline constexpr const char* kNoVideoCodecMessage =
    "This browser can't play video from this Mac. Update the browser or try a different one, then connect "
    "again.";
inline constexpr const char* kMediaFailedMessage =
    "The connection to the browser failed, so the session ended. Reconnect from the browser.";
// The 8 seconds are plain text here: changing a timeout elsewhere leaves this sentence as it is,
// so the two must be edited together.
inline constexpr const char* kMediaTimeoutMessage =
    "The network dropped for more than 8 seconds, so the session ended. Reconnect from the browser once the "
    "network is back.";
inline constexpr const char* kScreenCaptureMessage =
    "Vorlan couldn't show this Mac's screen. Check that Screen Recording is on for Vorlan in System "
    "Settings, "
    "then connect again from the browser.";
// The 10 hours are likewise spelled out, not computed.
inline constexpr const char* kDurationLimitMessage =
    "The session ended after its 10-hour limit. Reconnect from the browser to keep going.";

}  // namespace vorlan::session_text
