/*
 * Draws the logo with vector paths laid out on a fixed grid, where the tile covers 100 to 924 on
 * both axes, and scales that grid to the requested size. The static paint() does the drawing and
 * keeps no state, so the widget's paintEvent() and the off-screen image() give the same picture.
 * The drop shadow is a graphics effect on the widget and is therefore missing from image().
 */
#include "VorlanAgent/UI/VorlanMark.h"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "VorlanAgent/UI/Brand.h"

namespace vorlan {

namespace {

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

QPainterPath tile() {
  QPainterPath p;
  p.addRoundedRect(QRectF(100, 100, 824, 824), 185, 185);
  return p;
}

// The upside-down U: two legs rising from y 704 to a flat top at y 320, corners of radius 112.
QPainterPath arch() {
  QPainterPath p;
  p.moveTo(322, 704);
  p.lineTo(322, 432);
  // A quarter turn clockwise (negative in Qt), from (322, 432) to (434, 320).
  p.arcTo(QRectF(322, 320, 224, 224), 180, -90);
  p.lineTo(590, 320);
  p.arcTo(QRectF(478, 320, 224, 224), 90, -90);
  p.lineTo(702, 704);
  return p;
}

}  // namespace

VorlanMark::VorlanMark(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(qRound(size), qRound(size));
  setFocusPolicy(Qt::NoFocus);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(0, 0, 0, 64));
  shadow->setBlurRadius(shadowRadius(size));
  shadow->setOffset(0, shadowOffset(size));
  setGraphicsEffect(shadow);
}

void VorlanMark::paint(QPainter& painter, qreal size) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size / 824.0;
  painter.scale(s, s);
  // Takes effect before the scale, so the tile's corner (100, 100) lands on the origin and 924
  // lands on size.
  painter.translate(-100, -100);
  const QPainterPath tileShape = tile();

  painter.fillPath(tileShape, Brand::base());

  QRadialGradient sheen(QPointF(512, 100), 740);
  sheen.setColorAt(0, withAlpha(Qt::white, 0.07));
  sheen.setColorAt(1, withAlpha(Qt::white, 0));
  painter.fillPath(tileShape, sheen);

  QRadialGradient glow(QPointF(512, 560), 250);
  glow.setColorAt(0, withAlpha(Brand::accent(), 0.6));
  glow.setColorAt(1, withAlpha(Brand::accent(), 0));
  QPainterPath glowShape;
  glowShape.addEllipse(QRectF(262, 310, 500, 500));
  painter.fillPath(glowShape, glow);

  // Half the pen's width, 46, extends the arch from 320..704 to 274..750, exactly the ends of the
  // gradient.
  QLinearGradient archInk(QPointF(512, 274), QPointF(512, 750));
  archInk.setColorAt(0, QColor(255, 255, 255));
  archInk.setColorAt(1, QColor(220, 219, 214));
  QPen archPen(QBrush(archInk), 92, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
  archPen.setMiterLimit(10);
  painter.strokePath(arch(), archPen);

  QPainterPath dot;
  dot.addRoundedRect(QRectF(452, 472, 120, 120), 30, 30);
  painter.fillPath(dot, Brand::accent());

  // One point on screen at every size.
  painter.strokePath(tileShape, QPen(withAlpha(Qt::white, 0.09), 1.0 / s));
  painter.restore();
}

QImage VorlanMark::image(qreal size, qreal devicePixelRatio) {
  const int side = qRound(size * devicePixelRatio);
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  // Set before the painter is made, so that paint() works in points: size 32 at ratio 2 gives 64
  // pixels a side.
  img.setDevicePixelRatio(devicePixelRatio);
  img.fill(Qt::transparent);
  QPainter p(&img);
  paint(p, size);
  return img;
}

void VorlanMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, size_);
}

}  // namespace vorlan
