/*
 * Declares a factory whose create methods return shared objects and append them to per-kind lists
 * that the test reads back. The lists only grow, so their order is creation order and the objects
 * live at least as long as the factory.
 */
#pragma once

#include <memory>
#include <vector>

#include "WebRTC/Fake/FakePeerConnection.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc {

// A factory for unit tests: makes FakePeerConnections (or nullptr while failPeerConnection
// is set) and keeps them for inspection; sources and tracks are the real value classes.
// Single-threaded.
class FakePeerConnectionFactory final : public PeerConnectionFactory {
 public:
  // The encoder factory is only stored for the test to read back; nothing here makes an encoder
  // from it.
  explicit FakePeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory = nullptr)
      : encoderFactory_(std::move(encoderFactory)) {}

  std::shared_ptr<PeerConnection> createPeerConnection(const PeerConnectionConfiguration& configuration,
                                                       PeerConnectionObserver observer) override;
  std::shared_ptr<VideoSource> createVideoSource(bool isScreencast) override;
  std::shared_ptr<VideoTrack> createVideoTrack(std::shared_ptr<VideoSource> source,
                                               const std::string& trackId) override;

  // Read at each createPeerConnection() call, so a test can fail one attempt and let the next
  // succeed.
  bool failPeerConnection = false;
  const std::vector<std::shared_ptr<FakePeerConnection>>& peerConnections() const { return peers_; }
  // The empty check is needed because back() on an empty vector is undefined.
  std::shared_ptr<FakePeerConnection> lastPeerConnection() const {
    return peers_.empty() ? nullptr : peers_.back();
  }
  const std::vector<std::shared_ptr<VideoSource>>& videoSources() const { return sources_; }
  const std::vector<std::shared_ptr<VideoTrack>>& videoTracks() const { return tracks_; }
  const std::shared_ptr<VideoEncoderFactory>& encoderFactory() const { return encoderFactory_; }

 private:
  std::shared_ptr<VideoEncoderFactory> encoderFactory_;
  std::vector<std::shared_ptr<FakePeerConnection>> peers_;
  std::vector<std::shared_ptr<VideoSource>> sources_;
  std::vector<std::shared_ptr<VideoTrack>> tracks_;
};

}  // namespace vorlan::rtc
