#pragma once

#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace vorlan {

// Plays a change of the window's column with a critically damped spring: the picture of
// what left (if anything) fades out, and what came (if anything) fades in; scaled, both
// move between full size and 0.97 about their centres, as a replaced card does. The live
// newcomer stays in place underneath, transparent until the end, so clicks and layout are
// never held up. Deletes itself when done. Main thread only.
class CardTransition final : public QWidget {
  Q_OBJECT
 public:
  // before: the picture of what left, at beforeRect in host coordinates (null for none);
  // after: the widget that came (null for none).
  CardTransition(QWidget* host, QPixmap before, QRect beforeRect, QWidget* after, double response,
                 bool scaled);
  ~CardTransition() override;
  // Jumps to the end state at once.
  void finish();

  // A critically damped spring of the given response, as progress 0..1 over its settling
  // time; and that settling time.
  static double springProgress(double t);
  static int settlingMilliseconds(double response);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QPixmap before_;
  QRect beforeRect_;
  QPixmap after_;
  QPointer<QWidget> live_;
  QGraphicsOpacityEffect* hiding_ = nullptr;
  QVariantAnimation progress_;
  qreal t_ = 0;
  bool scaled_;
};

}  // namespace vorlan
