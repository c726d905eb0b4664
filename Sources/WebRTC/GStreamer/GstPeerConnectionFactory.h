/*
 * Serves as the entry point for building sessions: each connection made here shares the one
 * encoder factory given at construction, while sources and tracks are plain objects made without
 * touching GStreamer.
 */
#pragma once

#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc {

// Makes webrtcbin peer connections serving video through one encoder factory.
class GstPeerConnectionFactory final : public PeerConnectionFactory {
 public:
  explicit GstPeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory)
      : encoderFactory_(std::move(encoderFactory)) {}

  // Null when GStreamer could not be started, so callers must check the result.
  std::shared_ptr<PeerConnection> createPeerConnection(const PeerConnectionConfiguration& configuration,
                                                       PeerConnectionObserver observer) override;
  std::shared_ptr<VideoSource> createVideoSource(bool isScreencast) override;
  // A null source gives a null track.
  std::shared_ptr<VideoTrack> createVideoTrack(std::shared_ptr<VideoSource> source,
                                               const std::string& trackId) override;

 private:
  std::shared_ptr<VideoEncoderFactory> encoderFactory_;
};

}  // namespace vorlan::rtc
