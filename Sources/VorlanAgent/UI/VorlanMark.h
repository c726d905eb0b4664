#pragma once

#include <QImage>
#include <QWidget>

class QPainter;

namespace vorlan {

// The logo: a dark rounded tile with a light arch over a blue dot, drawn at any size, with
// a drop shadow that scales with it. No interaction.
class VorlanMark final : public QWidget {
  Q_OBJECT
 public:
  explicit VorlanMark(qreal size, QWidget* parent = nullptr);
  qreal markSize() const { return size_; }

  // Draws the logo into the square (0, 0, size, size) of the painter's current space.
  static void paint(QPainter& painter, qreal size);
  // The logo alone (no shadow) on a transparent image of size × size points.
  static QImage image(qreal size, qreal devicePixelRatio = 1.0);
  // The shadow's blur radius and downward offset for a size.
  static qreal shadowRadius(qreal size) { return size / 12.0; }
  static qreal shadowOffset(qreal size) { return size / 22.0; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal size_;
};

}  // namespace vorlan
