/*
 * Builds the glyph from one vector drawing in an 18-unit square: image() scales it onto a
 * transparent bitmap, and icon() repeats image() at eight sizes and tints each result. The two
 * flags change only coverage (an extra dot, a fainter arch), so they survive the tinting, which
 * replaces colour and keeps alpha.
 */
#include "VorlanAgent/UI/MenuBarGlyph.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vorlan {

QString MenuBarGlyph::description(bool inSession, bool paused) {
  if (inSession) return QStringLiteral("Vorlan, in session");
  if (paused) return QStringLiteral("Vorlan, paused");
  return QStringLiteral("Vorlan");
}

bool MenuBarGlyph::draw(QPainter* painter, bool inSession, bool paused) {
  if (!painter || !painter->isActive()) return false;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Paused gives an alpha of qRound(114.75) = 115 out of 255.
  QPen pen(QColor(0, 0, 0, paused ? qRound(0.45 * 255) : 255), 2.2, Qt::SolidLine, Qt::RoundCap);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  QPainterPath arch;
  arch.moveTo(3.5, 15);
  arch.lineTo(3.5, 7.2);
  // The arc starts where the line ended: 180° on this box is its left middle (3.5, 7.2), and the
  // clockwise quarter turn ends at its top middle (6.9, 3.8).
  arch.arcTo(QRectF(3.5, 3.8, 6.8, 6.8), 180, -90);
  arch.lineTo(11.1, 3.8);
  arch.arcTo(QRectF(7.7, 3.8, 6.8, 6.8), 90, -90);
  arch.lineTo(14.5, 15);
  painter->drawPath(arch);
  if (inSession) {
    QPainterPath dot;
    dot.setFillRule(Qt::WindingFill);
    dot.addRoundedRect(QRectF(7.2, 8.0, 3.6, 3.6), 1.0, 1.0);
    painter->fillPath(dot, QColor(0, 0, 0, 255));
  }
  painter->restore();
  return true;
}

QImage MenuBarGlyph::image(bool inSession, bool paused, int pixels) {
  QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.scale(pixels / 18.0, pixels / 18.0);
    draw(&p, inSession, paused);
  }
  img.setText(QStringLiteral("Description"), description(inSession, paused));
  return img;
}

QIcon MenuBarGlyph::icon(bool inSession, bool paused, const QColor& ink) {
  QIcon icon;
  for (int px : {16, 18, 22, 24, 32, 36, 48, 64}) {
    QImage img = image(inSession, paused, px);
    // Keep the template's alpha and take the colour of the ink.
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn multiplies this opaque fill by the alpha already there, so empty pixels stay empty;
    // the ink's own alpha is dropped.
    p.fillRect(img.rect(), QColor(ink.red(), ink.green(), ink.blue()));
    p.end();
    icon.addPixmap(QPixmap::fromImage(img));
  }
  return icon;
}

}  // namespace vorlan
