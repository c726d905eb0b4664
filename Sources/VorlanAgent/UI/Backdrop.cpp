#include "VorlanAgent/UI/Backdrop.h"

#include <QPainter>
#include <QRadialGradient>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

void Backdrop::paint(QPainter& painter, const QRect& rect) {
  painter.save();
  painter.fillRect(rect, Theme::current().resolve(Brand::background));
  // A frame 360 points high moved 60 points up; the glow is centred on its top centre.
  const QRectF frame(rect.left(), rect.top() - 60, rect.width(), 360);
  QRadialGradient glow(QPointF(frame.center().x(), frame.top()), 320);
  QColor from = Brand::accent();
  from.setAlphaF(0.28f);
  QColor to = Brand::accent();
  to.setAlphaF(0.0f);
  glow.setColorAt(0, from);
  glow.setColorAt(1, to);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(frame, glow);
  painter.restore();
}

}  // namespace vorlan
