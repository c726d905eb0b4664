#pragma once

#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace vorlan {

// Plays the replacement of one card by another: the old card's picture fades out while
// shrinking to 0.97 of its size, and the new card's picture grows from 0.97 while fading
// in, both about their centres, with a critically damped spring. The live new card stays
// in place underneath, transparent until the end, so clicks and layout are never held up.
// Deletes itself when done. Main thread only.
class CardTransition final : public QWidget {
  Q_OBJECT
 public:
  CardTransition(QWidget* host, QPixmap before, QRect beforeRect, QWidget* after, double response);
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
};

}  // namespace vorlan
