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
  queueReports_ = 0;
  lastDelayCut_.reset();
  recoverTo_.reset();
  peakCarriedBps_.reset();
  ceilingBps_.reset();
  ceilingBaseline_ = 0;
  cleanReports_ = 0;
  sent_.clear();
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
  // What is sent lately, bursts averaged out, and never more than in the latest interval.
  std::optional<double> recentBps, averageBps;
  if (sentBps) {
    sent_.emplace_back(interval, *sentBps);
    double span = 0, bits = 0;
    for (auto& [seconds, bps] : sent_) span += seconds, bits += seconds * bps;
    while (sent_.size() > 1 && span - sent_.front().first >= kSentWindowSeconds - 1e-9) {
      span -= sent_.front().first;
      bits -= sent_.front().first * sent_.front().second;
      sent_.pop_front();
    }
    averageBps = bits / span;
    recentBps = std::min(*sentBps, *averageBps);
  }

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
  bool congested = false;     // no growth, and the interval says nothing of what the path carries
  bool nearBaseline = false;  // the round trip is within half the queue that holds growth
  if (loss) {
    if (*loss > 0.10) {
      target *= 1.0 - 0.5 * *loss;
      congested = true;
    } else if (*loss >= 0.02) {
      congested = true;  // hold
    }
  }
  if (rtt) {
    while (!rtts_.empty() && rtts_.front().first < now_ - kRttWindowSeconds) rtts_.pop_front();
    std::optional<double> lowest = lowestRtt();
    rtts_.emplace_back(now_, *rtt);
    // The ceiling was read against a round trip the path no longer has (it grew longer for
    // good, or shorter): what looked like a queue then was the path's own delay.
    if (ceilingBps_) {
      double baseline = *lowestRtt();
      if (std::abs(baseline - ceilingBaseline_) > std::max(kQueueHoldSeconds, ceilingBaseline_ * 0.25))
        ceilingBps_.reset();
    }
    if (lowest) {
      // The round trip above the lowest recent one is time spent in a queue on the path.
      double queue = *rtt - *lowest;
      double holdAt = std::max(kQueueHoldSeconds, *lowest * 0.25);
      double cutAt = std::max(kQueueCutSeconds, *lowest * 0.5);
      bool queueLoss = queue > holdAt && loss && *loss >= 0.02;
      // One late report is no queue (a busy machine delays one now and then): it must still
      // be there in the next one, unless loss says the queue is full.
      bool lasting = queueReports_ > 0;
      queueReports_ = queue > holdAt ? queueReports_ + 1 : 0;
      // A small queue that stays is a rate a little above the path's: it is cut too.
      bool standing = queueReports_ >= kStandingQueueReports;
      if (queue > holdAt) congested = true;
      nearBaseline = queue <= holdAt / 2;
      bool cut = ((queue > cutAt && lasting) || queueLoss || standing) &&
                 (!lastDelayCut_ || now_ - *lastDelayCut_ >= kDelayCutSpacingSeconds - 1e-9);
      if (cut) {
        double base = sentBps ? std::min(*sentBps, target) : target;
        target = std::min(target, base * 0.85);
        lastDelayCut_ = now_;
      }
      // A queue that lasts: the path carries no more than what went into it lately.
      if ((cut || queueLoss || (queue > holdAt && lasting)) && averageBps) {
        double carried = *averageBps * (1.0 - loss.value_or(0.0));
        ceilingBps_ = std::min(ceilingBps_.value_or(carried), carried);
        ceilingBaseline_ = *lowest;
      }
    }
  }
  // Held at what the path last carried: that too is a cut to climb back from.
  if (ceilingBps_) target = std::min(target, std::max<double>(min_, *ceilingBps_));
  // Where the rate was before congestion cut it, to climb back to quickly once the path clears
  // (just below it: there the queue began); a cut on the way back lowers it, since the path no
  // longer carries that. Only a rate the path has been seen to carry counts.
  if (target < target_ && peakCarriedBps_) {
    double held = target_ * 0.9;
    if (!recoverTo_ || climbedBack_) recoverTo_ = recoverTo_ ? std::min(*recoverTo_, held) : held;
    climbedBack_ = false;
  }
  bool clean = !congested && loss && sentBps;
  cleanReports_ = clean && nearBaseline ? cleanReports_ + 1 : 0;
  if (ceilingBps_ && clean) {
    // The ceiling moves up with a sender that uses nearly all of it, as the target grows; and,
    // after a few clean reports at the path's own round trip, whatever is sent, so that one
    // reading taken in a busy moment does not hold the target for good.
    double lifted = *ceilingBps_;
    if (*sentBps >= kCeilingUse * *ceilingBps_)
      lifted *= std::pow(1.08, elapsed);
    else if (cleanReports_ > kCeilingCleanReports)
      lifted *= std::pow(kCeilingLift, elapsed);
    ceilingBps_ = lifted;
  }
  // Growth needs a loss figure: a report without one confirms nothing.
  if (clean) {
    peakCarriedBps_ = std::max(peakCarriedBps_.value_or(0.0), *recentBps);
    // Back to the rate held before, however little is sent now, but no further than the path
    // was last seen to carry.
    double climbTo = recoverTo_ ? std::min(*recoverTo_, ceilingBps_.value_or(*recoverTo_)) : 0;
    bool recovering = recoverTo_ && target < climbTo;
    double grown = target * std::pow(recovering ? kRecoveryGrowth : 1.08, elapsed);
    if (recovering) {
      grown = std::min(grown, climbTo);
      climbedBack_ = true;
      if (grown >= *recoverTo_) recoverTo_.reset();
    } else {
      // Growth far beyond what is really sent would be a guess the path never confirmed.
      grown = std::min(grown, std::max(target, *recentBps * kCarriedHeadroom));
    }
    target = grown;
  }
  if (ceilingBps_) target = std::min(target, std::max<double>(min_, *ceilingBps_));
  // A rate far above anything the path has carried is a guess: the unused start rate is not
  // kept, while a sender that goes quiet keeps what it was carrying.
  if (peakCarriedBps_) target = std::min(target, std::max<double>(min_, *peakCarriedBps_ * kCarriedHeadroom));
  target_ = static_cast<int>(std::clamp(target, static_cast<double>(min_), static_cast<double>(max_)));
  return target_;
}

}  // namespace vorlan::rtc
