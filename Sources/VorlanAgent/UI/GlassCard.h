#pragma once

#include <optional>

#include <QWidget>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

// The card surface: behind the content, the regular material and over it the tint at 10 %
// (nothing when untinted); over the content, a one-point hairline in the primary ink at 8 %,
// stroked inside the rounded shape. Callers give it a layout with their own padding.
class GlassCard : public QWidget {
  Q_OBJECT
 public:
  explicit GlassCard(qreal radius, std::optional<Ink> tint = std::nullopt, QWidget* parent = nullptr);
  ~GlassCard() override;
  qreal radius() const { return radius_; }
  std::optional<Ink> tint() const { return tint_; }
  void setTint(std::optional<Ink> tint);

  // The three layers, for anything that paints a card surface itself.
  static void paintSurface(QPainter& painter, const QRectF& rect, qreal radius, std::optional<QColor> tint);
  static void paintHairline(QPainter& painter, const QRectF& rect, qreal radius);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void childEvent(QChildEvent*) override;

 private:
  class Hairline;
  qreal radius_;
  std::optional<Ink> tint_;
  Hairline* hairline_ = nullptr;
};

}  // namespace vorlan
