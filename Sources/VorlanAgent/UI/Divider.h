#pragma once

#include <QWidget>

namespace vorlan {

// A one-pixel hairline between two lines of a card, in the text colour at `alpha`, inset by
// `inset` pixels at both ends. Main thread only.
class Divider final : public QWidget {
 public:
  explicit Divider(QWidget* parent, double alpha = 0.1, int inset = 0);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double alpha_;
  int inset_;
};

}  // namespace vorlan
