#pragma once

#include <QRect>

class QPainter;

namespace vorlan {

// The window's background: Brand.background with a soft accent glow from the top centre.
struct Backdrop {
  static void paint(QPainter& painter, const QRect& rect);
};

}  // namespace vorlan
