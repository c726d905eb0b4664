#pragma once

#include <map>
#include <memory>
#include <string>

#include "WebRTC/PeerConnection.h"
#include "WebRTC/VideoEncoderFactory.h"
#include "WebRTC/VideoSource.h"
#include "WebRTC/VideoTrack.h"

namespace vorlan::rtc {

// Makes peer connections, video sources and tracks. Owned by shared_ptr; its peer
// connections may outlive it. Called from the main thread. createPeerConnection() answers
// nullptr when the media stack is unusable (missing plugins, failed start).
class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual std::shared_ptr<PeerConnection> createPeerConnection(
      const PeerConnectionConfiguration& configuration, PeerConnectionObserver observer) = 0;
  virtual std::shared_ptr<VideoSource> createVideoSource(bool isScreencast) = 0;
  virtual std::shared_ptr<VideoTrack> createVideoTrack(std::shared_ptr<VideoSource> source,
                                                       const std::string& trackId) = 0;
};

// Process set-up, once, before any factory exists (defined by the implementation linked in).
// Field trials are name → value; "WebRTC-ForcePlayoutDelay" = "Enabled,min_ms:0,max_ms:0"
// turns on the playout-delay header extension with those bounds. Answers false on failure.
bool initializeFieldTrials(const std::map<std::string, std::string>& fieldTrials);
bool initializeSSL();

// The real factory on the linked implementation, serving video with `encoderFactory`.
std::shared_ptr<PeerConnectionFactory> createPeerConnectionFactory(
    std::shared_ptr<VideoEncoderFactory> encoderFactory);

// The library's own codecs and encoders (H.264 High and Constrained Baseline, VP8, VP9).
std::shared_ptr<VideoEncoderFactory> createDefaultVideoEncoderFactory();

}  // namespace vorlan::rtc
