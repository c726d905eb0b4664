/*
 * Paints a one-pixel horizontal line, looking up the theme's text colour at each paint, so that a
 * repaint picks up the current theme.
 */
#include "VorlanAgent/UI/Divider.h"

#include <QPainter>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

Divider::Divider(QWidget* parent, double alpha, int inset) : QWidget(parent), alpha_(alpha), inset_(inset) {
  setFixedHeight(1);
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor c = Theme::current().color(Ink::text);
  c.setAlphaF(alpha_);
  p.fillRect(rect().adjusted(inset_, 0, -inset_, 0), c);
}

}  // namespace vorlan
