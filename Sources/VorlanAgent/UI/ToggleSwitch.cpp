/*
 * Paints a checkable button as a sliding switch; the checked state, clicks and keys come from
 * QAbstractButton.
 */
#include "VorlanAgent/UI/ToggleSwitch.h"

#include <QPainter>

#include "VorlanAgent/UI/Brand.h"
#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

ToggleSwitch::ToggleSwitch(const QString& accessibleLabel, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setAccessibleName(accessibleLabel);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The one-pixel inset leaves room for the focus ring, drawn half a pixel outside the track.
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const qreal r = track.height() / 2;
  QColor fill = isChecked() ? Brand::accent() : Theme::current().color(Ink::tertiaryText);
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, r, r);
  // The knob keeps a gap of 2 to the track. At the hinted 38 by 22 the track is 36 by 20, the knob
  // 16 wide, and its left edge moves from 3 to 19.
  const qreal d = track.height() - 4;
  const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
  p.setBrush(QColor(255, 255, 255));
  p.drawEllipse(QRectF(x, track.top() + 2, d, d));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Brand::accent(), 1));
    p.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), r, r);
  }
}

}  // namespace vorlan
