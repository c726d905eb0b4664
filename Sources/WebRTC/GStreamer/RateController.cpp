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

int RateController::update(const Report& report) {
  double interval = report.intervalSeconds > 0.05 ? report.intervalSeconds : 0.05;
  std::optional<double> sentBps;
  if (report.bytesSent && *report.bytesSent >= 0)
    sentBps = static_cast<double>(*report.bytesSent) * 8.0 / interval;

  double target = target_;
  bool cut = false;
  if (report.fractionLost && std::isfinite(*report.fractionLost)) {
    double loss = std::clamp(*report.fractionLost, 0.0, 1.0);
    if (loss > 0.10) {
      target *= 1.0 - 0.5 * loss;
      cut = true;
    } else if (loss >= 0.02) {
      cut = true;  // hold
    }
  }
  if (report.roundTripSeconds && std::isfinite(*report.roundTripSeconds) && *report.roundTripSeconds > 0) {
    double rtt = *report.roundTripSeconds;
    if (!lowestRtt_ || rtt < *lowestRtt_) lowestRtt_ = rtt;
    // A queue building up on the path: well above the lowest round trip, and not just noise.
    if (rtt > *lowestRtt_ * 2.0 + 0.05) {
      double base = sentBps ? std::min(*sentBps, target) : target;
      target = std::min(target, base * 0.85);
      cut = true;
    }
  }
  if (!cut && sentBps) {
    double grown = target * std::pow(1.08, std::min(interval, 5.0));
    // Growth beyond 1.5 times what is really sent would be a guess the path never confirmed.
    grown = std::min(grown, std::max(target, *sentBps * 1.5));
    target = grown;
  }
  target_ = static_cast<int>(std::clamp(target, static_cast<double>(min_), static_cast<double>(max_)));
  return target_;
}

}  // namespace vorlan::rtc
