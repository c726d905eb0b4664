#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/Clipboard.h"
#include "Platform/CursorImages.h"
#include "Platform/FileChooser.h"
#include "Platform/Displays.h"
#include "Platform/InputInjector.h"
#include "Platform/ScreenGrabber.h"
#include "VorlanAgent/Session/WebRTCSession.h"

namespace vorlan {

// The system services every remote session uses, built once by the app. Owned by the app
// and shared with each session; the platform services are thread-safe.
struct SessionServices {
  Executor* executor = nullptr;  // the main thread's
  Clock* clock = nullptr;
  std::shared_ptr<platform::Displays> displays;
  std::shared_ptr<platform::ScreenGrabber> grabber;
  std::shared_ptr<platform::InputInjector> injector;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::function<std::shared_ptr<rtc::PeerConnectionFactory>(std::shared_ptr<rtc::VideoEncoderFactory>)>
      makeFactory;
  std::function<std::shared_ptr<rtc::VideoEncoderFactory>()> makeDefaultEncoders;
  std::function<std::set<std::string>()> hardwareProfiles;  // empty: none
  // The stored "softwareEncodeMaxPixels" value, null when unset.
  std::function<json::Value()> softwareEncodeSetting;
  std::shared_ptr<platform::CursorImages> cursorImages;
  // File transfers: the folder override, the user's downloads folder, the chooser of
  // downloads and what brings the agent's window to the front.
  std::optional<std::filesystem::path> transferDirectory;
  std::function<std::optional<std::filesystem::path>()> downloadsFolder;
  std::shared_ptr<platform::FileChooser> fileChooser;
  std::function<void()> bringToFront;
  // The display-host program; absent: matched displays are unavailable.
  std::optional<std::string> matchedDisplayHelper;
};

// A new session for an accepted viewer, on the real capture source, input controller and
// displays, with the ICE servers of the announcement's "iceServers" and its "surface" (null
// when absent). Called on the main thread; never fails (problems end the started session).
std::shared_ptr<WebRTCSession> makeWebRTCSession(const SessionServices& services,
                                                 const json::Value& iceServers, const json::Value& surface);

}  // namespace vorlan
