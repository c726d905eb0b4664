#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayHarness.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc::testing {

// One call from the layer (offerer) to the Chromium viewer through the relay, driven the way
// the session drives it: transceiver, bitrate, two channels, offer, answer, candidates both
// ways, and an ICE restart on demand. Frames of a synthetic desktop are fed at `fps`.
class TestCall {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    int fps = 30;
    bool frameCodes = false;  // each frame carries its capture time (the latency painter's code)
  };

  TestCall(PeerConnectionFactory& factory, TurnRelay& relay, Viewer& viewer, Options options);
  ~TestCall();

  bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool restartIce(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The offer made, set locally and sent to the viewer; the viewer's answer set remotely.
  // Each answers false with error() saying why.
  bool sendOffer(bool iceRestart);
  bool acceptAnswer(bool iceRestart, std::chrono::milliseconds timeout);
  // Waits until the layer has reported `state` (at any time since the last clearStates()).
  bool waitForState(IceConnectionState state, std::chrono::milliseconds timeout);
  // Connected or completed reported, among the states reported from index `after` on.
  bool waitForConnected(std::chrono::milliseconds timeout, size_t after = 0);
  std::vector<IceConnectionState> states() const;
  void clearStates();
  std::vector<IceCandidate> localCandidates() const;

  std::shared_ptr<PeerConnection> peer() const { return peer_; }
  std::shared_ptr<RtpSender> sender() const { return sender_; }
  std::shared_ptr<DataChannel> channel(const std::string& label) const;
  std::shared_ptr<DataChannel> addChannel(const std::string& label, DataChannelInit init);
  // Messages each channel received, in order.
  std::vector<DataBuffer> received(const std::string& label) const;
  bool waitForMessages(const std::string& label, size_t count, std::chrono::milliseconds timeout) const;
  StatsReport stats();
  std::string error() const { return error_; }

 private:
  void feedFrames();
  static void paintFrameCode(VideoFrameBuffer& buffer, std::uint64_t counter);
  void pumpCandidates();
  void watch(const std::shared_ptr<DataChannel>& channel);

  TurnRelay& relay_;
  Viewer& viewer_;
  Options options_;
  std::shared_ptr<PeerConnection> peer_;
  std::shared_ptr<VideoSource> source_;
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<RtpSender> sender_;
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<IceConnectionState> states_;
  std::vector<IceCandidate> candidates_;
  bool holdCandidates_ = false;
  std::vector<IceCandidate> held_;
  std::map<std::string, std::vector<DataBuffer>> received_;
  std::string error_;

  std::atomic<bool> running_{true};
  std::thread frames_;
  std::thread candidatesPump_;
};

}  // namespace vorlan::rtc::testing
