#include "WebRTC/GStreamer/RateController.h"

#include <algorithm>
#include <cmath>

namespace vorlan::rtc {

RateController::RateController(Bounds bounds) { setBounds(bounds); }

void RateController::setBounds(Bounds bounds) {
  min_ = std::max(bounds.minBps, 10'000);
  max_ = bounds.maxBps > 0 ? std::min(bounds.maxBps, kMaxBps) : kMaxBps;
  if (max_ < min_) max_ = min_;
  if (bounds.startBps > 0) target_ = bounds.startBps;
  clamp();
}

void RateController::clamp() { target_ = std::clamp(target_, min_, max_); }

void RateController::resetPath() {
  rtts_.clear();
  lastDelayCut_.reset();
  recoverTo_.reset();
  carriedBps_.reset();
  climbedBack_ = false;
  sinceReport_ = 0;
}

std::optional<double> RateController::lowestRtt() const {
  if (rtts_.empty()) return std::nullopt;
  double lowest = rtts_.front().second;
  for (auto& [at, rtt] : rtts_) lowest = std::min(lowest, rtt);
  return lowest;
}

int RateController::update(const Report& report) {
  double interval = report.intervalSeconds > 0.05 ? report.intervalSeconds : 0.05;
  interval = std::min(interval, 30.0);
  now_ += interval;
  sinceReport_ += interval;
  std::optional<double> sentBps;
  if (report.bytesSent && *report.bytesSent >= 0)
    sentBps = static_cast<double>(*report.bytesSent) * 8.0 / interval;

  std::optional<double> loss;
  if (report.fractionLost && std::isfinite(*report.fractionLost))
    loss = std::clamp(*report.fractionLost, 0.0, 1.0);
  std::optional<double> rtt;
  if (report.roundTripSeconds && std::isfinite(*report.roundTripSeconds) && *report.roundTripSeconds > 0)
    rtt = *report.roundTripSeconds;
  // No new receiver report: nothing new is known about the path.
  if (!loss && !rtt) return target_;
  double elapsed = std::min(sinceReport_, 5.0);
  sinceReport_ = 0;

  double target = target_;
  bool cut = false;
  if (loss) {
    if (*loss > 0.10) {
      target *= 1.0 - 0.5 * *loss;
      cut = true;
    } else if (*loss >= 0.02) {
      cut = true;  // hold
    }
  }
  if (rtt) {
    while (!rtts_.empty() && rtts_.front().first < now_ - kRttWindowSeconds) rtts_.pop_front();
    std::optional<double> lowest = lowestRtt();
    rtts_.emplace_back(now_, *rtt);
    // A queue building up on the path: well above the lowest recent round trip, and not
    // just noise.
    if (lowest && *rtt > *lowest * 2.0 + 0.05) {
      cut = true;
      if (!lastDelayCut_ || now_ - *lastDelayCut_ >= kDelayCutSpacingSeconds - 1e-9) {
        double base = sentBps ? std::min(*sentBps, target) : target;
        target = std::min(target, base * 0.85);
        lastDelayCut_ = now_;
      }
    }
  }
  // The rate the path carried before congestion cut the target, to climb back to quickly once
  // the path clears; a cut on the way back lowers it, since the path no longer carries it.
  if (target < target_ && carriedBps_) {
    double held = std::min<double>(target_, *carriedBps_);
    if (!recoverTo_ || climbedBack_) recoverTo_ = recoverTo_ ? std::min(*recoverTo_, held) : held;
    climbedBack_ = false;
  }
  // Growth needs a loss figure: a report without one confirms nothing.
  if (!cut && loss && sentBps) {
    carriedBps_ = *sentBps;
    bool recovering = recoverTo_ && target < *recoverTo_;
    double grown = target * std::pow(recovering ? kRecoveryGrowth : 1.08, elapsed);
    if (recovering) {
      // Back to the rate carried before, however little is sent now, and no further.
      grown = std::min(grown, *recoverTo_);
      climbedBack_ = true;
      if (grown >= *recoverTo_) recoverTo_.reset();
    } else {
      // Growth beyond 1.5 times what is really sent would be a guess the path never confirmed.
      grown = std::min(grown, std::max(target, *sentBps * 1.5));
    }
    target = grown;
  }
  target_ = static_cast<int>(std::clamp(target, static_cast<double>(min_), static_cast<double>(max_)));
  return target_;
}

}  // namespace vorlan::rtc
