#pragma once

#include <deque>
#include <optional>
#include <utility>

namespace vorlan::rtc {

// Send-rate control from the receiver's reports (webrtcbin has no congestion control of its
// own). Fed about once a second with the loss fraction and round-trip time of a receiver
// report that is new since the previous update (absent when none came) and the bytes sent
// since the previous update; answers the target bitrate, always within [min, max].
//
// Only a new receiver report moves the target: without one it holds, whatever was sent.
// Loss above 10 % cuts the rate in proportion; 2-10 % holds it. The round trip above the
// lowest of the last kRttWindowSeconds is the queue on the path: past kQueueHoldSeconds the
// rate stops growing, past kQueueCutSeconds in two reports running (or with 2-10 % loss and
// a queue, or past kQueueHoldSeconds in kStandingQueueReports running) it is cut
// towards what was actually sent, at most once every kDelayCutSpacingSeconds so the queue
// has time to drain; a path whose round trip stays higher becomes the new baseline once the
// window has passed. A clean report (little loss, no queue) lets the rate grow by 8 % per
// second since the last report, but not beyond kCarriedHeadroom times the rate actually sent
// over the last kSentWindowSeconds (no more than in the latest interval): one burst does not
// lift a sender that is otherwise sending far less than its target.
//
// A queue that lasts (two reports running, or with loss) or a delay cut says the path carries
// no more than was sent over the last kSentWindowSeconds then: the target is held at or below
// that (kept as the path's ceiling). A clean report that shows the sender using nearly all of
// it lifts it by 8 % a second; after kCeilingCleanReports clean reports running at the path's
// own round trip it lifts by kCeilingLift a second however little is sent, so one reading
// taken in a busy moment does not hold the target for good. An application-limited sender
// therefore cannot jump above a rate the path turned down, and the climb back after
// congestion follows the ceiling. A ceiling read against a lowest round trip the path no
// longer has (it became the baseline after the window, or a shorter one appeared) is dropped:
// that "queue" was the path's own delay, and the climb back goes on to the rate held before.
//
// The path is trusted with no more than kCarriedHeadroom times the highest rate it has been
// seen to carry (sent in an interval that ended with a clean report): a start rate the sender
// never uses is not held, yet a sender that goes quiet keeps what it was carrying. After a
// spell of congestion the rate climbs back to where it was before by kRecoveryGrowth a
// second, however little is sent meanwhile; a cut on the way back lowers that level, since
// the path no longer carries it. Not thread-safe; one owner.
class RateController {
 public:
  struct Bounds {
    int minBps = 300'000;
    int startBps = 8'000'000;
    int maxBps = 0;  // 0: none of the caller's own; kMaxBps then applies
  };
  struct Report {
    double intervalSeconds = 1.0;
    std::optional<double> fractionLost;      // 0...1, from a new receiver report
    std::optional<double> roundTripSeconds;  // from a new receiver report
    std::optional<long long> bytesSent;      // since the previous update
  };

  static constexpr int kMaxBps = 50'000'000;
  static constexpr double kRttWindowSeconds = 10.0;
  static constexpr double kDelayCutSpacingSeconds = 2.0;
  static constexpr double kRecoveryGrowth = 1.25;
  static constexpr double kCarriedHeadroom = 1.25;
  static constexpr double kQueueHoldSeconds = 0.015;
  static constexpr double kQueueCutSeconds = 0.030;
  static constexpr int kStandingQueueReports = 3;
  static constexpr double kSentWindowSeconds = 3.0;
  static constexpr double kCeilingUse = 0.9;  // sent / ceiling that counts as using it
  static constexpr int kCeilingCleanReports = 3;
  static constexpr double kCeilingLift = 1.08;  // a second, once clean at the path's round trip

  RateController() : RateController(Bounds()) {}
  explicit RateController(Bounds bounds);

  // Changes the bounds; the target moves into them (a new start value sets the target).
  void setBounds(Bounds bounds);
  int update(const Report& report);
  // The path changed (an ICE restart): what was learnt about its round trip no longer holds.
  void resetPath();
  int targetBps() const { return target_; }
  int minBps() const { return min_; }
  int maxBps() const { return max_; }

 private:
  void clamp();
  std::optional<double> lowestRtt() const;

  int min_ = 300'000;
  int max_ = kMaxBps;
  int target_ = 8'000'000;
  double now_ = 0;          // seconds of updates seen, the controller's own clock
  double sinceReport_ = 0;  // seconds since the last new receiver report
  std::optional<double> lastDelayCut_;
  int queueReports_ = 0;                        // reports running that showed a queue
  std::optional<double> peakCarriedBps_;        // the most sent in an interval with a clean report
  std::optional<double> ceilingBps_;            // what the path carried when it last showed a queue
  double ceilingBaseline_ = 0;                  // the lowest round trip it was read against
  int cleanReports_ = 0;                        // clean reports running at the path's round trip
  std::deque<std::pair<double, double>> sent_;  // (interval, rate sent) of the last few seconds
  std::optional<double> recoverTo_;             // the rate held before congestion cut it
  bool climbedBack_ = false;                    // grown towards it since the last cut
  std::deque<std::pair<double, double>> rtts_;  // (time, round trip) of the window
};

}  // namespace vorlan::rtc
