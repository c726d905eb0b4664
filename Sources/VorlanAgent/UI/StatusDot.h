#pragma once

#include <optional>

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "VorlanAgent/Model/AgentPhase.h"
#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

// The small dot in the phase's colour beside the headers' texts; during a session a halo
// grows from it and fades out, over and over, unless reduce motion is on when the pulse
// (re)starts. The widget leaves room around the 8-point dot for the halo. The pulse rests while
// its window cannot be seen: hidden, minimised, or (on X11) fully covered by other windows.
// Main thread only.
class StatusDot final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDot = 8;
  static constexpr int kSide = 18;  // holds the halo at 2.2 times the dot

  explicit StatusDot(QWidget* parent = nullptr);
  ~StatusDot() override;
  // A change of the phase's ordinal restarts or stops the pulse; the first value does not.
  void setPhase(const AgentPhase& phase);
  const std::optional<AgentPhase>& phase() const { return phase_; }
  bool isPulsing() const { return pulse_.isActive(); }
  // Whether the window system reports the dot's window fully covered by other windows.
  bool isCovered() const { return covered_; }
  void setCovered(bool covered);
  static Ink ink(AgentPhase::Kind kind);
  QSize sizeHint() const override { return {kSide, kSide}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void animate();
  void watchWindow();
  void startCycles();
  void scheduleStep();
  std::optional<AgentPhase> phase_;
  // The halo is drawn at kSteps evenly spaced values of the eased progress between its start
  // and its end (kSteps + 1 parts), each at the time the curve reaches it: steps come close
  // together while the halo visibly grows and far apart while it only fades. The end itself
  // (halo faded out, as at rest) would show only for the moment before the next cycle's first
  // step, so it is not drawn: a cycle costs kSteps repaints, each one also a captured and
  // encoded frame during a session.
  static constexpr int kSteps = 7;
  static constexpr int kPeriodMs = 1600;
  static qreal stepProgress(int step) { return qreal(step) / (kSteps + 1); }
  QTimer pulse_;
  int next_ = 1;             // the step the timer draws next, 1…kSteps
  qint64 cycleStartMs_ = 0;  // on started_'s clock
  QElapsedTimer started_;
  QEasingCurve easing_{QEasingCurve::OutCubic};
  qreal progress_ = 0;
  bool pulseOn_ = false;  // the pulse was started and not ended (it rests while covered)
  bool covered_ = false;
  unsigned watchedWindow_ = 0;  // the native window whose coverage is followed; 0: none
};

}  // namespace vorlan
