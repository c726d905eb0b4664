/*
 * Builds test objects on request and keeps a shared reference to each one it hands out, so a test
 * can inspect them after the code under test has let go.
 */
#include "WebRTC/Fake/FakePeerConnectionFactory.h"

namespace vorlan::rtc {

std::shared_ptr<PeerConnection> FakePeerConnectionFactory::createPeerConnection(
    const PeerConnectionConfiguration& configuration, PeerConnectionObserver observer) {
  // A refused request leaves no entry in peers_, so lastPeerConnection() still answers the
  // previous connection.
  if (failPeerConnection) return nullptr;
  auto peer = std::make_shared<FakePeerConnection>(configuration, std::move(observer));
  peers_.push_back(peer);
  return peer;
}

std::shared_ptr<VideoSource> FakePeerConnectionFactory::createVideoSource(bool isScreencast) {
  auto source = std::make_shared<VideoSource>(isScreencast);
  sources_.push_back(source);
  return source;
}

std::shared_ptr<VideoTrack> FakePeerConnectionFactory::createVideoTrack(std::shared_ptr<VideoSource> source,
                                                                        const std::string& trackId) {
  auto track = std::make_shared<VideoTrack>(std::move(source), trackId);
  tracks_.push_back(track);
  return track;
}

}  // namespace vorlan::rtc
