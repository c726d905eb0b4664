#pragma once

#include <QTimer>
#include <QWidget>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

// A small indeterminate progress indicator. It turns only while it is shown.
class Spinner final : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int side = 16, Ink ink = Ink::secondaryText, QWidget* parent = nullptr);
  void setInk(Ink ink);
  bool isSpinning() const { return timer_.isActive(); }
  QSize sizeHint() const override { return {side_, side_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QTimer timer_;
  int side_;
  int step_ = 0;
  Ink ink_;
};

}  // namespace vorlan
