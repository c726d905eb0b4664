#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebRTC/Fake/FakeDataChannel.h"
#include "WebRTC/Fake/FakeRtpSender.h"
#include "WebRTC/PeerConnection.h"

namespace vorlan::rtc {

// A peer connection for unit tests. It records every call and either completes each
// operation at once (the default) or, with completeImmediately = false, keeps the
// completions for the test to finish with complete*(). fire*() delivers observer calls
// unless clearObserver() or close() came first. Single-threaded: completions and observer
// calls run synchronously on the test's thread.
class FakePeerConnection final : public PeerConnection {
 public:
  FakePeerConnection(PeerConnectionConfiguration configuration, PeerConnectionObserver observer);

  std::shared_ptr<RtpSender> addTransceiver(std::shared_ptr<VideoTrack> track,
                                            const RtpTransceiverInit& init) override;
  MaybeError setBitrate(const BitrateSettings& settings) override;
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label,
                                                 const DataChannelInit& init) override;
  void createOffer(const OfferOptions& options, DescriptionCompletion completion) override;
  void setLocalDescription(const SessionDescription& description, Completion completion) override;
  void setRemoteDescription(const SessionDescription& description, Completion completion) override;
  void addIceCandidate(const IceCandidate& candidate, Completion completion) override;
  void getStats(StatsCompletion completion) override;
  IceConnectionState iceConnectionState() const override { return iceState_; }
  void clearObserver() override;
  void close() override;

  // --- Results used when completing (immediately or through complete*()).
  bool completeImmediately = true;
  std::optional<RtcError> offerError;  // createOffer fails with it
  std::string offerSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  std::optional<RtcError> localDescriptionError;
  std::optional<RtcError> remoteDescriptionError;
  std::optional<RtcError> candidateError;
  StatsReport statsReport;
  bool failAddTransceiver = false;
  bool failCreateDataChannel = false;

  // --- What was asked.
  const PeerConnectionConfiguration& configuration() const { return configuration_; }
  const std::vector<OfferOptions>& offers() const { return offers_; }
  const std::vector<SessionDescription>& localDescriptions() const { return localDescriptions_; }
  const std::vector<SessionDescription>& remoteDescriptions() const { return remoteDescriptions_; }
  const std::vector<IceCandidate>& addedCandidates() const { return addedCandidates_; }
  const std::vector<BitrateSettings>& bitrateSettings() const { return bitrateSettings_; }
  const std::vector<std::shared_ptr<FakeDataChannel>>& dataChannels() const { return dataChannels_; }
  std::shared_ptr<FakeDataChannel> dataChannel(const std::string& label) const;  // latest with that label
  const std::shared_ptr<FakeRtpSender>& sender() const { return sender_; }
  const std::shared_ptr<VideoTrack>& track() const { return track_; }
  const std::optional<RtpTransceiverInit>& transceiverInit() const { return transceiverInit_; }
  int statsRequests() const { return statsRequests_; }
  bool isClosed() const { return closed_; }
  bool observerCleared() const { return observerCleared_; }

  // --- Deferred completions, oldest first; each answers false when none is waiting.
  bool completeOffer();  // with offerError / offerSdp
  bool completeOffer(RtcResult<SessionDescription> result);
  bool completeSetLocal(MaybeError error = std::nullopt);
  bool completeSetRemote(MaybeError error = std::nullopt);
  bool completeAddCandidate(MaybeError error = std::nullopt);
  bool completeStats();  // with statsReport
  bool completeStats(StatsReport report);
  size_t pendingCount() const;

  // --- Observer calls, as the library would make them.
  void fireIceConnectionState(IceConnectionState state);
  void fireIceCandidate(const IceCandidate& candidate);
  void fireFailure(const ConnectionFailure& failure);

 private:
  PeerConnectionConfiguration configuration_;
  PeerConnectionObserver observer_;
  IceConnectionState iceState_ = IceConnectionState::newState;
  bool closed_ = false;
  bool observerCleared_ = false;
  int statsRequests_ = 0;

  std::vector<OfferOptions> offers_;
  std::vector<SessionDescription> localDescriptions_;
  std::vector<SessionDescription> remoteDescriptions_;
  std::vector<IceCandidate> addedCandidates_;
  std::vector<BitrateSettings> bitrateSettings_;
  std::vector<std::shared_ptr<FakeDataChannel>> dataChannels_;
  std::shared_ptr<FakeRtpSender> sender_;
  std::shared_ptr<VideoTrack> track_;
  std::optional<RtpTransceiverInit> transceiverInit_;

  std::deque<DescriptionCompletion> pendingOffers_;
  std::deque<Completion> pendingLocal_;
  std::deque<Completion> pendingRemote_;
  std::deque<Completion> pendingCandidates_;
  std::deque<StatsCompletion> pendingStats_;
};

}  // namespace vorlan::rtc
