#pragma once

#include <optional>

namespace vorlan::rtc {

// Send-rate control from the receiver's reports (webrtcbin has no congestion control of its
// own). Fed about once a second with the loss fraction and round-trip time of the latest
// receiver report and the bytes sent since the previous update; answers the target bitrate,
// always within [min, max]. Loss above 10 % cuts the rate in proportion, a round trip far
// above the lowest seen cuts it towards what was actually sent, low loss lets it grow by 8 %
// per second but not beyond 1.5 times the rate actually sent (a sender with little to send
// does not inflate its estimate); without a count of bytes sent it holds. Not thread-safe;
// one owner.
class RateController {
 public:
  struct Bounds {
    int minBps = 300'000;
    int startBps = 8'000'000;
    int maxBps = 0;  // 0: none of the caller's own; kMaxBps then applies
  };
  struct Report {
    double intervalSeconds = 1.0;
    std::optional<double> fractionLost;      // 0...1, from the latest receiver report
    std::optional<double> roundTripSeconds;  // from the latest receiver report
    std::optional<long long> bytesSent;      // since the previous report
  };

  static constexpr int kMaxBps = 50'000'000;

  RateController() : RateController(Bounds()) {}
  explicit RateController(Bounds bounds);

  // Changes the bounds; the target moves into them (a new start value sets the target).
  void setBounds(Bounds bounds);
  int update(const Report& report);
  int targetBps() const { return target_; }
  int minBps() const { return min_; }
  int maxBps() const { return max_; }

 private:
  void clamp();
  int min_ = 300'000;
  int max_ = kMaxBps;
  int target_ = 8'000'000;
  std::optional<double> lowestRtt_;
};

}  // namespace vorlan::rtc
