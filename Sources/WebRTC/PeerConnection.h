#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WebRTC/DataChannel.h"
#include "WebRTC/IceCandidate.h"
#include "WebRTC/IceConnectionState.h"
#include "WebRTC/PeerConnectionConfiguration.h"
#include "WebRTC/RtcError.h"
#include "WebRTC/RtpSender.h"
#include "WebRTC/SessionDescription.h"
#include "WebRTC/StatsReport.h"
#include "WebRTC/VideoTrack.h"

namespace vorlan::rtc {

enum class TransceiverDirection { sendRecv, sendOnly, recvOnly, inactive };

struct RtpTransceiverInit {
  TransceiverDirection direction = TransceiverDirection::sendOnly;
  std::vector<std::string> streamIds;
};

// A failure the connection does not recover from by itself; the caller ends the session.
struct ConnectionFailure {
  enum class Kind {
    // Gathering ended without a relay candidate (no usable TURN server, credentials
    // refused, relay unreachable): with relay-only transport ICE can never start.
    noRelayCandidate,
    // The video encoder could not be opened for the negotiated codec and frame size.
    videoEncoder,
    // The data channels stopped moving while the media path still works: the viewer keeps
    // sending and nothing is delivered, or what we send never leaves. Input would be dead in
    // a session that looks connected.
    dataChannelsStalled,
  };
  Kind kind;
  std::string detail;
};

// Notifications of one peer connection. They arrive on the library's threads (never while a
// method of the peer connection holds a lock the caller could need) and must not block.
struct PeerConnectionObserver {
  std::function<void(IceConnectionState)> onIceConnectionState;
  // Each new local candidate, with the media id of its m-line ("" when it has none).
  std::function<void(const IceCandidate&)> onIceCandidate;
  // At most once per kind.
  std::function<void(const ConnectionFailure&)> onFailure;
};

// One peer connection. Owned by its creator through shared_ptr and used from one thread
// (the session's main thread); completions and observer calls come on the library's
// threads. Every completion handler is called exactly once, with a result or an error, also
// when the connection is closed before the operation ends.
class PeerConnection {
 public:
  using DescriptionCompletion = std::function<void(RtcResult<SessionDescription>)>;
  using Completion = std::function<void(MaybeError)>;
  using StatsCompletion = std::function<void(StatsReport)>;

  virtual ~PeerConnection() = default;

  // Adds the video transceiver sending `track`; nullptr when it could not be added.
  virtual std::shared_ptr<RtpSender> addTransceiver(std::shared_ptr<VideoTrack> track,
                                                    const RtpTransceiverInit& init) = 0;
  // Bounds of the send rate the layer's rate control stays within.
  virtual MaybeError setBitrate(const BitrateSettings& settings) = 0;
  // A data channel, negotiated in-band; nullptr when it cannot be created.
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label,
                                                         const DataChannelInit& init) = 0;

  virtual void createOffer(const OfferOptions& options, DescriptionCompletion completion) = 0;
  virtual void setLocalDescription(const SessionDescription& description, Completion completion) = 0;
  virtual void setRemoteDescription(const SessionDescription& description, Completion completion) = 0;
  // Fails for a malformed candidate or an m-line index the descriptions do not have; an
  // empty candidate line means end of candidates and succeeds.
  virtual void addIceCandidate(const IceCandidate& candidate, Completion completion) = 0;
  // Reports with an empty report when no statistics can be had.
  virtual void getStats(StatsCompletion completion) = 0;

  virtual IceConnectionState iceConnectionState() const = 0;

  // Stops notifications: after it returns, no observer function is running or will run.
  virtual void clearObserver() = 0;
  // Closes the channels and the transport and releases the media. Idempotent; does not
  // block on the network. Pending completions are called with an error.
  virtual void close() = 0;
};

}  // namespace vorlan::rtc
