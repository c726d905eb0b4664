/*
 * Simulates the asynchronous side of a peer connection with queues. An operation that takes a
 * completion records the call, appends the completion to the queue for its kind and, while
 * completeImmediately is set, finishes the front entry before returning. Otherwise the entry waits
 * for one of the complete methods or for close(). Channels and the sender are made on the spot,
 * and the observer is called only from the fire methods.
 */
#include "WebRTC/Fake/FakePeerConnection.h"

namespace vorlan::rtc {

namespace {
template <class Queue>
auto takeFront(Queue& q) {
  // The entry leaves the queue before its caller runs it, so a completion that starts another
  // operation or closes the connection cannot be run twice.
  auto f = std::move(q.front());
  q.pop_front();
  return f;
}
}  // namespace

FakePeerConnection::FakePeerConnection(PeerConnectionConfiguration configuration,
                                       PeerConnectionObserver observer)
    : configuration_(std::move(configuration)), observer_(std::move(observer)) {}

std::shared_ptr<RtpSender> FakePeerConnection::addTransceiver(std::shared_ptr<VideoTrack> track,
                                                              const RtpTransceiverInit& init) {
  // One sender per connection: a second call gets nullptr. A refused call leaves the stored track
  // and init as they were.
  if (failAddTransceiver || closed_ || sender_) return nullptr;
  track_ = std::move(track);
  transceiverInit_ = init;
  sender_ = std::make_shared<FakeRtpSender>(init.streamIds);
  return sender_;
}

MaybeError FakePeerConnection::setBitrate(const BitrateSettings& settings) {
  bitrateSettings_.push_back(settings);
  return std::nullopt;
}

std::shared_ptr<DataChannel> FakePeerConnection::createDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) {
  if (failCreateDataChannel || closed_) return nullptr;
  auto channel = std::make_shared<FakeDataChannel>(label, init);
  dataChannels_.push_back(channel);
  return channel;
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::dataChannel(const std::string& label) const {
  // Searches from the newest channel back, so when a label was used twice the earlier channel is
  // reachable only through dataChannels().
  for (auto it = dataChannels_.rbegin(); it != dataChannels_.rend(); ++it)
    if ((*it)->label() == label) return *it;
  return nullptr;
}

void FakePeerConnection::createOffer(const OfferOptions& options, DescriptionCompletion completion) {
  offers_.push_back(options);
  pendingOffers_.push_back(std::move(completion));
  // Answers the front of the queue, not necessarily the completion just added: if an offer was
  // deferred and the flag is then switched on, the next createOffer() finishes the older one.
  if (completeImmediately) completeOffer();
}

void FakePeerConnection::setLocalDescription(const SessionDescription& description, Completion completion) {
  localDescriptions_.push_back(description);
  pendingLocal_.push_back(std::move(completion));
  // The configured error is passed here explicitly; a test that calls completeSetLocal() without
  // an argument reports success. The remote description and candidate calls follow the same
  // pattern.
  if (completeImmediately) completeSetLocal(localDescriptionError);
}

void FakePeerConnection::setRemoteDescription(const SessionDescription& description, Completion completion) {
  remoteDescriptions_.push_back(description);
  pendingRemote_.push_back(std::move(completion));
  if (completeImmediately) completeSetRemote(remoteDescriptionError);
}

void FakePeerConnection::addIceCandidate(const IceCandidate& candidate, Completion completion) {
  addedCandidates_.push_back(candidate);
  pendingCandidates_.push_back(std::move(completion));
  if (completeImmediately) completeAddCandidate(candidateError);
}

void FakePeerConnection::getStats(StatsCompletion completion) {
  ++statsRequests_;
  pendingStats_.push_back(std::move(completion));
  if (completeImmediately) completeStats();
}

void FakePeerConnection::clearObserver() {
  observerCleared_ = true;
  // An empty observer makes the handler checks in the fire methods fail, so they become silent
  // without a separate flag test.
  observer_ = {};
}

void FakePeerConnection::close() {
  if (closed_) return;
  // Set before the channels close, because their state handlers run inside the loop below: a
  // nested close() returns at once, and createDataChannel() answers nullptr instead of growing the
  // vector being walked.
  closed_ = true;
  // Written directly rather than through fireIceConnectionState(), so closing does not report a
  // state change to the observer.
  iceState_ = IceConnectionState::closed;
  for (auto& channel : dataChannels_) channel->close();
  // Every completion still waiting is answered, as a real connection does.
  RtcError closedError{"peer connection closed"};
  while (!pendingOffers_.empty()) takeFront(pendingOffers_)(RtcResult<SessionDescription>(closedError));
  while (!pendingLocal_.empty()) takeFront(pendingLocal_)(closedError);
  while (!pendingRemote_.empty()) takeFront(pendingRemote_)(closedError);
  while (!pendingCandidates_.empty()) takeFront(pendingCandidates_)(closedError);
  while (!pendingStats_.empty()) takeFront(pendingStats_)(StatsReport{});
}

bool FakePeerConnection::completeOffer() {
  // An error takes precedence over offerSdp, and it stays set, so later offers fail too until the
  // test clears it.
  if (offerError) return completeOffer(RtcResult<SessionDescription>(*offerError));
  return completeOffer(RtcResult<SessionDescription>(SessionDescription{SdpType::offer, offerSdp}));
}

bool FakePeerConnection::completeOffer(RtcResult<SessionDescription> result) {
  if (pendingOffers_.empty()) return false;
  takeFront(pendingOffers_)(std::move(result));
  return true;
}

bool FakePeerConnection::completeSetLocal(MaybeError error) {
  // False tells the test that the code under test had not asked for this operation yet; the error
  // is then dropped, not kept for a later call.
  if (pendingLocal_.empty()) return false;
  takeFront(pendingLocal_)(std::move(error));
  return true;
}

bool FakePeerConnection::completeSetRemote(MaybeError error) {
  if (pendingRemote_.empty()) return false;
  takeFront(pendingRemote_)(std::move(error));
  return true;
}

bool FakePeerConnection::completeAddCandidate(MaybeError error) {
  if (pendingCandidates_.empty()) return false;
  takeFront(pendingCandidates_)(std::move(error));
  return true;
}

bool FakePeerConnection::completeStats() { return completeStats(statsReport); }

bool FakePeerConnection::completeStats(StatsReport report) {
  if (pendingStats_.empty()) return false;
  // The report is handed over by value, so changing statsReport afterwards does not alter what was
  // delivered.
  takeFront(pendingStats_)(std::move(report));
  return true;
}

size_t FakePeerConnection::pendingCount() const {
  // Counts completions, not kinds: two deferred offers and one stats request give 3.
  return pendingOffers_.size() + pendingLocal_.size() + pendingRemote_.size() + pendingCandidates_.size() +
         pendingStats_.size();
}

void FakePeerConnection::fireIceConnectionState(IceConnectionState state) {
  // Stored first, so an observer that asks iceConnectionState() sees the state it is being told
  // about. It is stored even when there is no handler.
  iceState_ = state;
  if (observer_.onIceConnectionState) observer_.onIceConnectionState(state);
}

void FakePeerConnection::fireIceCandidate(const IceCandidate& candidate) {
  if (observer_.onIceCandidate) observer_.onIceCandidate(candidate);
}

void FakePeerConnection::fireFailure(const ConnectionFailure& failure) {
  if (observer_.onFailure) observer_.onFailure(failure);
}

}  // namespace vorlan::rtc
