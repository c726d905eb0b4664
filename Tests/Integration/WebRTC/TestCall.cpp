/*
 * Runs the sending end of a call against a viewer, with a relay as its ICE server. One thread
 * feeds painted frames to the video source, another hands the viewer's candidates to the peer
 * connection, and the test's thread drives offer and answer through connect() or restartIce().
 * Observer and channel callbacks append to histories under mutex_ and signal changed_, which the
 * wait methods sleep on. A failed negotiation step returns false and leaves its reason in error_.
 */
#include "TestCall.h"

#include <future>

#include "FrameCode.h"
#include "SyntheticDesktop.h"
#include "TimeScale.h"

namespace vorlan::rtc::testing {

namespace {

// Empty means the time ran out. The value is taken out of the future, so each future can be
// awaited once.
template <class T>
std::optional<T> await(std::future<T>& f, std::chrono::milliseconds timeout) {
  if (f.wait_for(scaled(timeout)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

}  // namespace

// The threads start last because they use source_ and peer_ without a lock. Without a peer
// connection the constructor stops early, leaving error_ set and no thread running.
TestCall::TestCall(PeerConnectionFactory& factory, TurnRelay& relay, Viewer& viewer, Options options)
    : relay_(relay), viewer_(viewer), options_(options) {
  PeerConnectionConfiguration config;
  config.iceServers = {relay_.iceServer()};
  PeerConnectionObserver observer;
  observer.onIceConnectionState = [this](IceConnectionState s) {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    changed_.notify_all();
  };
  observer.onIceCandidate = [this](const IceCandidate& c) {
    std::lock_guard lock(mutex_);
    candidates_.push_back(c);
    // A held candidate is still recorded in candidates_; only its way to the viewer is put off
    // until restartIce() has sent the new offer.
    if (holdCandidates_) {
      held_.push_back(c);
      return;
    }
    viewer_.send({{"type", "candidate"},
                  {"candidate", c.sdp},
                  {"sdpMid", c.sdpMid.value_or("")},
                  {"sdpMLineIndex", c.sdpMLineIndex}});
  };
  peer_ = factory.createPeerConnection(config, observer);
  if (!peer_) {
    error_ = "no peer connection";
    return;
  }
  source_ = factory.createVideoSource(true);
  track_ = factory.createVideoTrack(source_, "screen0");
  sender_ = peer_->addTransceiver(track_, {TransceiverDirection::sendOnly, {"vorlan"}});
  peer_->setBitrate({300'000, 8'000'000, std::nullopt});
  addChannel("kv.control.v1", {true, std::nullopt});
  addChannel("kv.pointer.v1", {false, 0});
  frames_ = std::thread([this] { feedFrames(); });
  candidatesPump_ = std::thread([this] { pumpCandidates(); });
}

// The threads are joined first, as they use the source and the peer. Handlers and observer capture
// this, so they are detached before close(), whose own state changes would otherwise be reported
// to an object being destroyed.
TestCall::~TestCall() {
  running_ = false;
  if (frames_.joinable()) frames_.join();
  if (candidatesPump_.joinable()) candidatesPump_.join();
  for (auto& [label, channel] : channels_) channel->setHandlers({}, {});
  if (peer_) {
    peer_->clearObserver();
    peer_->close();
  }
}

// Answers nullptr when there is no peer or the channel was not created. A second channel with the
// same label takes the first one's place in channels_, which has no lock: add and look up channels
// on one thread.
std::shared_ptr<DataChannel> TestCall::addChannel(const std::string& label, DataChannelInit init) {
  auto channel = peer_ ? peer_->createDataChannel(label, init) : nullptr;
  if (channel) {
    channels_[label] = channel;
    watch(channel);
  }
  return channel;
}

void TestCall::watch(const std::shared_ptr<DataChannel>& channel) {
  std::string label = channel->label();
  channel->setHandlers(
      [this, label](const DataBuffer& b) {
        std::lock_guard lock(mutex_);
        received_[label].push_back(b);
        changed_.notify_all();
      },
      [this] { changed_.notify_all(); });
}

std::shared_ptr<DataChannel> TestCall::channel(const std::string& label) const {
  auto it = channels_.find(label);
  return it == channels_.end() ? nullptr : it->second;
}

std::vector<DataBuffer> TestCall::received(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(label);
  return it == received_.end() ? std::vector<DataBuffer>{} : it->second;
}

// The count is a total since the call began, not of new messages: after two have come, wait for
// the next one with 3.
bool TestCall::waitForMessages(const std::string& label, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, scaled(timeout), [&] {
    auto it = received_.find(label);
    return it != received_.end() && it->second.size() >= count;
  });
}

// The capture time (wall clock, ms) and frame number in the latency painter's block code, which
// the viewer reads from each frame it presents.
void TestCall::paintFrameCode(VideoFrameBuffer& buffer, std::uint64_t counter) {
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Only the low 32 bits of the time fit the code, so it wraps about every 49.7 days, and a reader
  // has to take differences modulo 2^32.
  auto cells = latency::encodeFrame(static_cast<std::uint32_t>(nowMs), static_cast<std::uint32_t>(counter));
  std::uint8_t* base = buffer.mutableData(0);
  int stride = buffer.stride(0);
  for (int row = 0; row < latency::kRows; ++row)
    for (int col = 0; col < latency::kColumns; ++col) {
      std::uint8_t v = cells[static_cast<size_t>(row * latency::kColumns + col)] ? 0xff : 0x00;
      for (int y = 0; y < latency::kCell; ++y) {
        int py = latency::kCodeY + row * latency::kCell + y;
        // Parts of the code that fall outside a small picture are left out rather than written
        // past the buffer.
        if (py >= buffer.height()) continue;
        for (int x = 0; x < latency::kCell; ++x) {
          int px = latency::kCodeX + col * latency::kCell + x;
          if (px >= buffer.width()) continue;
          std::uint8_t* p = base + static_cast<size_t>(py) * stride + static_cast<size_t>(px) * 4;
          p[0] = p[1] = p[2] = v;
          p[3] = 0xff;
        }
      }
    }
}

void TestCall::feedFrames() {
  SyntheticDesktop desktop(options_.width, options_.height);
  auto interval = std::chrono::nanoseconds(1'000'000'000LL / options_.fps);
  // Deadlines are added up from the start instead of sleeping one interval after each frame, so
  // painting time does not lower the rate: at 30 fps they lie 33,333,333 ns apart. After a late
  // frame sleep_until returns at once until the schedule is caught up.
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    VideoFrame frame;
    auto buffer = desktop.next();
    if (options_.frameCodes) paintFrameCode(*buffer, desktop.frameCount());
    frame.buffer = std::move(buffer);
    // The frame's timestamp is from the steady clock, while the painted code holds wall clock
    // time; the two cannot be compared.
    frame.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    source_->onCapturedFrame(frame);
    next += interval;
    std::this_thread::sleep_until(next);
  }
}

void TestCall::pumpCandidates() {
  while (running_) {
    // The short wait lets the loop look at running_ again, so the destructor's join does not hang
    // when no candidate comes.
    auto message = viewer_.waitFor("candidate", std::chrono::milliseconds(100));
    if (!message || !peer_) continue;
    IceCandidate c;
    c.sdp = message->value("candidate", "");
    // A mid that is not a string stays unset, and an index that is not an integer becomes 0.
    if ((*message)["sdpMid"].is_string()) c.sdpMid = (*message)["sdpMid"].get<std::string>();
    c.sdpMLineIndex =
        (*message)["sdpMLineIndex"].is_number_integer() ? (*message)["sdpMLineIndex"].get<int>() : 0;
    peer_->addIceCandidate(c, [this](MaybeError e) {
      if (e) {
        std::lock_guard lock(mutex_);
        error_ = "addIceCandidate: " + e->message;
      }
    });
  }
}

bool TestCall::sendOffer(bool iceRestart) {
  // The callback shares ownership of the promise: if it comes after the wait has given up and this
  // method has returned, it still has a valid promise to set.
  auto offered = std::make_shared<std::promise<RtcResult<SessionDescription>>>();
  auto offerFuture = offered->get_future();
  peer_->createOffer({iceRestart},
                     [offered](RtcResult<SessionDescription> r) { offered->set_value(std::move(r)); });
  auto offer = await(offerFuture, std::chrono::seconds(5));
  if (!offer || !offer->ok()) {
    error_ = offer ? offer->error().message : iceRestart ? "no restart offer" : "no offer in time";
    return false;
  }
  auto localSet = std::make_shared<std::promise<MaybeError>>();
  auto localFuture = localSet->get_future();
  peer_->setLocalDescription(offer->value(), [localSet](MaybeError e) { localSet->set_value(e); });
  auto local = await(localFuture, std::chrono::seconds(5));
  // Two levels of optional: an empty local means no reply in time, while a filled *local is the
  // error itself. Success is a reply that holds no error.
  if (!local || *local) {
    error_ = local        ? (*local)->message
             : iceRestart ? "setLocalDescription(restart) timed out"
                          : "setLocalDescription timed out";
    return false;
  }
  viewer_.send({{"type", "offer"}, {"sdp", offer->value().sdp}});
  return true;
}

// The timeout covers only the wait for the viewer's answer; applying it has 5 seconds of its own.
bool TestCall::acceptAnswer(bool iceRestart, std::chrono::milliseconds timeout) {
  auto answer = viewer_.waitFor("answer", timeout);
  if (!answer) {
    error_ = iceRestart ? "no restart answer" : "no answer";
    return false;
  }
  auto remoteSet = std::make_shared<std::promise<MaybeError>>();
  auto remoteFuture = remoteSet->get_future();
  peer_->setRemoteDescription({SdpType::answer, answer->value("sdp", "")},
                              [remoteSet](MaybeError e) { remoteSet->set_value(e); });
  auto remote = await(remoteFuture, std::chrono::seconds(5));
  if (!remote || *remote) {
    error_ = remote       ? (*remote)->message
             : iceRestart ? "setRemoteDescription(restart) timed out"
                          : "setRemoteDescription timed out";
    return false;
  }
  return true;
}

// The timeout applies to the last step only. Before it come limits of 5 s for the offer, 5 s for
// the local description, 10 s for the answer and 5 s for applying it.
bool TestCall::connect(std::chrono::milliseconds timeout) {
  if (!peer_) return false;
  if (!sendOffer(false) || !acceptAnswer(false, std::chrono::seconds(10))) return false;
  return waitForConnected(timeout);
}

// Searches the recorded states from index after on, so a connection already made counts at once.
// To wait for a new one, pass the size of states() taken beforehand: with 2 recorded, only the
// third and later ones are looked at.
bool TestCall::waitForConnected(std::chrono::milliseconds timeout, size_t after) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, scaled(timeout), [&] {
    for (size_t i = after; i < states_.size(); ++i)
      if (states_[i] == IceConnectionState::connected || states_[i] == IceConnectionState::completed)
        return true;
    return false;
  });
}

// Candidates are held from before the offer is made until it has been sent, so that the viewer
// does not get those of the new ICE session ahead of the offer they belong to. True means the
// answer was applied, not that the connection is back; waitForConnected() tells that.
bool TestCall::restartIce(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    holdCandidates_ = true;
  }
  if (!sendOffer(true)) return false;
  std::vector<IceCandidate> held;
  {
    std::lock_guard lock(mutex_);
    holdCandidates_ = false;
    held.swap(held_);
  }
  for (auto& c : held)
    viewer_.send({{"type", "candidate"},
                  {"candidate", c.sdp},
                  {"sdpMid", c.sdpMid.value_or("")},
                  {"sdpMLineIndex", c.sdpMLineIndex}});
  return acceptAnswer(true, timeout);
}

// A state passed through earlier counts too, even if it no longer holds; call clearStates() first
// to see only what comes next.
bool TestCall::waitForState(IceConnectionState state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, scaled(timeout),
                           [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
}

std::vector<IceConnectionState> TestCall::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

// Indices for waitForConnected() taken before this no longer fit: an old after of 3 would skip the
// next three states.
void TestCall::clearStates() {
  std::lock_guard lock(mutex_);
  states_.clear();
}

std::vector<IceCandidate> TestCall::localCandidates() const {
  std::lock_guard lock(mutex_);
  return candidates_;
}

// Needs a peer connection. A timeout gives an empty report, which looks the same as one without
// entries.
StatsReport TestCall::stats() {
  auto done = std::make_shared<std::promise<StatsReport>>();
  auto f = done->get_future();
  peer_->getStats([done](StatsReport r) { done->set_value(std::move(r)); });
  auto r = await(f, std::chrono::seconds(5));
  return r ? *r : StatsReport{};
}

}  // namespace vorlan::rtc::testing
