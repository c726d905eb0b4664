/*
 * Draws named symbols, each as a single filled path. shape() matches the name exactly and builds
 * an area on a 20 by 20 grid, where union adds parts and subtraction cuts them out; paintSymbol()
 * scales that area into a box and fills it with one colour. Cut-outs therefore show whatever lies
 * behind the symbol. The path is built anew on each paint, and SymbolView looks up its ink's
 * colour at that moment too.
 */
#include "VorlanAgent/UI/Symbol.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

namespace vorlan {

namespace {

// Turns a line into the area it would cover, since union, subtraction and fillPath() work on areas
// and not on pen strokes. The round caps reach half the width beyond each end.
QPainterPath stroked(const QPainterPath& path, qreal width) {
  QPainterPathStroker s;
  s.setWidth(width);
  s.setCapStyle(Qt::RoundCap);
  s.setJoinStyle(Qt::RoundJoin);
  return s.createStroke(path);
}

QPainterPath line(qreal x1, qreal y1, qreal x2, qreal y2) {
  QPainterPath p;
  p.moveTo(x1, y1);
  p.lineTo(x2, y2);
  return p;
}

QPainterPath circle(qreal cx, qreal cy, qreal r) {
  QPainterPath p;
  p.addEllipse(QPointF(cx, cy), r, r);
  return p;
}

// Leaves the path open, so stroking it gives round ends; a caller wanting an outline repeats the
// first point.
QPainterPath polyline(std::initializer_list<QPointF> points) {
  QPainterPath p;
  bool first = true;
  for (auto& pt : points) {
    if (first)
      p.moveTo(pt);
    else
      p.lineTo(pt);
    first = false;
  }
  return p;
}

// The box is x, y, w, h: shoulders at 18% of the height, straight sides down to 50%, then two
// mirrored curves meeting at the bottom centre. For (2.5, 1, 15, 18) the sides end at y 10 and the
// tip is at (10, 19).
QPainterPath shield(qreal x, qreal y, qreal w, qreal h) {
  QPainterPath p;
  p.moveTo(x + w / 2, y);
  p.lineTo(x + w, y + h * 0.18);
  p.lineTo(x + w, y + h * 0.5);
  p.cubicTo(x + w, y + h * 0.78, x + w * 0.78, y + h * 0.92, x + w / 2, y + h);
  p.cubicTo(x + w * 0.22, y + h * 0.92, x, y + h * 0.78, x, y + h * 0.5);
  p.lineTo(x, y + h * 0.18);
  p.closeSubpath();
  return p;
}

// Head and body are separate areas: the head ends at 6.8 and the body starts at 8, both times
// scale, so a gap of 1.2 remains. The figure is 15.5 times scale high.
QPainterPath person(qreal cx, qreal top, qreal scale) {
  QPainterPath p = circle(cx, top + 3.4 * scale, 3.4 * scale);
  QPainterPath body;
  body.addRoundedRect(QRectF(cx - 6.5 * scale, top + 8 * scale, 13 * scale, 7.5 * scale), 3.5 * scale,
                      3.5 * scale);
  return p.united(body);
}

// `bottom` is the end of the bar's centre line, not of the mark. With bottom 10.8 and width 2 the
// cap ends at 11.8 and the dot runs from 12.6 to 15.
QPainterPath exclamation(qreal cx, qreal top, qreal bottom, qreal width) {
  QPainterPath bar = stroked(line(cx, top, cx, bottom), width);
  return bar.united(circle(cx, bottom + width * 1.5, width * 0.6));
}

// The symbol as a filled area in 20-unit coordinates.
QPainterPath shape(const QString& name) {
  // Shared by the circle.fill symbols, which subtract their glyph from it; it leaves a margin of 1
  // unit on each side.
  const QPainterPath disc = circle(10, 10, 9);
  if (name == "plus.circle.fill")
    return disc.subtracted(stroked(line(10, 5.5, 10, 14.5), 2).united(stroked(line(5.5, 10, 14.5, 10), 2)));
  if (name == "checkmark.circle.fill")
    return disc.subtracted(stroked(polyline({{6, 10.3}, {8.8, 13.1}, {14, 7.2}}), 2));
  if (name == "xmark.circle.fill")
    return disc.subtracted(
        stroked(line(6.8, 6.8, 13.2, 13.2), 2).united(stroked(line(13.2, 6.8, 6.8, 13.2), 2)));
  if (name == "info.circle.fill")
    return disc.subtracted(stroked(line(10, 9.2, 10, 14.5), 2.2).united(circle(10, 6.1, 1.35)));
  if (name == "macwindow") {
    QPainterPath frame;
    frame.addRoundedRect(QRectF(2, 3.5, 16, 13), 2.5, 2.5);
    QPainterPath inner;
    // Starts 4 units below the frame's top but 1.5 inside its other edges, which leaves a thick
    // title bar.
    inner.addRect(QRectF(3.5, 7.5, 13, 7.5));
    return frame.subtracted(inner);
  }
  if (name == "safari") {
    QPainterPath ring = circle(10, 10, 9).subtracted(circle(10, 10, 7.5));
    QPainterPath needle;
    needle.moveTo(14, 6);
    needle.lineTo(11.2, 11.2);
    needle.lineTo(6, 14);
    needle.lineTo(8.8, 8.8);
    needle.closeSubpath();
    return ring.united(needle);
  }
  if (name == "power" || name == "power.circle.fill") {
    QPainterPath arc;
    // The bare symbol uses the larger ring; inside the disc it shrinks to leave a rim around it.
    const qreal r = name == "power" ? 7 : 5;
    // A ring open at the top, from 120 degrees round to 60.
    arc.arcMoveTo(QRectF(10 - r, 10.5 - r, 2 * r, 2 * r), 120);
    arc.arcTo(QRectF(10 - r, 10.5 - r, 2 * r, 2 * r), 120, 300);
    QPainterPath glyph = stroked(arc, 1.8).united(stroked(line(10, name == "power" ? 2 : 4, 10, 9.5), 1.8));
    return name == "power" ? glyph : disc.subtracted(glyph);
  }
  if (name == "bolt.horizontal.circle.fill") {
    QPainterPath bolt;
    bolt.moveTo(4.5, 10.5);
    bolt.lineTo(9.5, 6);
    bolt.lineTo(9.5, 9);
    bolt.lineTo(15.5, 9.5);
    bolt.lineTo(10.5, 14);
    bolt.lineTo(10.5, 11);
    bolt.closeSubpath();
    return disc.subtracted(bolt);
  }
  if (name == "moon.zzz.fill") {
    // The second circle bites the upper right out of the first, leaving a crescent and room for
    // the z.
    QPainterPath moon = circle(9, 11, 7).subtracted(circle(13, 7.5, 6));
    QPainterPath z = stroked(polyline({{13, 2.5}, {17, 2.5}, {13, 6.5}, {17, 6.5}}), 1.2);
    return moon.united(z);
  }
  if (name == "pause.circle.fill") {
    QPainterPath bars;
    bars.addRect(QRectF(6.9, 6, 2.3, 8));
    bars.addRect(QRectF(10.8, 6, 2.3, 8));
    return disc.subtracted(bars);
  }
  if (name == "exclamationmark.shield.fill")
    return shield(2.5, 1, 15, 18).subtracted(exclamation(10, 5.5, 10.8, 2));
  if (name == "exclamationmark.triangle.fill") {
    // The outline's round joins and caps soften the corners and the fill closes the middle;
    // together they make one solid triangle.
    QPainterPath t = stroked(polyline({{10, 2.5}, {18, 17}, {2, 17}, {10, 2.5}}), 1.5);
    QPainterPath fill;
    fill.moveTo(10, 2.5);
    fill.lineTo(18, 17);
    fill.lineTo(2, 17);
    fill.closeSubpath();
    return t.united(fill).subtracted(exclamation(10, 7.3, 11.6, 2));
  }
  if (name == "checkmark") return stroked(polyline({{4, 10.5}, {8, 14.5}, {16, 5.5}}), 2.2);
  if (name == "doc.on.doc") {
    QPainterPath back, front;
    back.addRoundedRect(QRectF(7, 2, 10, 12.5), 2, 2);
    front.addRoundedRect(QRectF(3, 5.5, 10, 12.5), 2, 2);
    QPainterPath frontArea;
    // The front sheet grown by 0.8, half the stroke width, on each side. Subtracting it stops the
    // back sheet's outline at the front one's outer edge and keeps it from showing through the
    // front sheet.
    frontArea.addRoundedRect(QRectF(2.2, 4.7, 11.6, 14.1), 2.6, 2.6);
    return stroked(back, 1.6).subtracted(frontArea).united(stroked(front, 1.6));
  }
  if (name == "gearshape") {
    QPainterPath gear;
    const int teeth = 8;
    for (int i = 0; i < teeth * 4; ++i) {
      double a = (i / double(teeth * 4)) * 2 * M_PI;
      // Four points make a tooth, two on the outer radius and two on the inner: points 0 and 1 lie
      // at 8.2, 2 and 3 at 6.4, and 4 begins the next tooth. Points are 11.25 degrees apart.
      double r = (i % 4 < 2) ? 8.2 : 6.4;
      QPointF pt(10 + r * std::cos(a), 10 + r * std::sin(a));
      if (i == 0)
        gear.moveTo(pt);
      else
        gear.lineTo(pt);
    }
    gear.closeSubpath();
    return stroked(gear, 1.5).united(stroked(circle(10, 10, 2.8), 1.5));
  }
  if (name == "play.fill") {
    QPainterPath t;
    t.moveTo(6, 3.5);
    t.lineTo(16, 10);
    t.lineTo(6, 16.5);
    t.closeSubpath();
    return t.united(stroked(t, 1.5));
  }
  if (name == "pause.fill") {
    QPainterPath bars;
    bars.addRoundedRect(QRectF(5, 3.5, 3.6, 13), 1, 1);
    bars.addRoundedRect(QRectF(11.4, 3.5, 3.6, 13), 1, 1);
    return bars;
  }
  if (name == "arrow.clockwise") {
    QPainterPath arc;
    QRectF r(3.5, 4, 13, 13);
    arc.arcMoveTo(r, 30);
    // Qt measures angles anticlockwise from three o'clock, so the negative sweep runs clockwise
    // from 30 degrees to the top, at (10, 4). The arrowhead is centred on that height and points
    // right, along the direction of travel.
    arc.arcTo(r, 30, -300);
    QPainterPath head;
    head.moveTo(9.2, 1.2);
    head.lineTo(13.2, 4.0);
    head.lineTo(9.2, 6.8);
    head.closeSubpath();
    return stroked(arc, 1.8).united(head);
  }
  if (name == "arrow.up.forward.app") {
    QPainterPath box;
    box.addRoundedRect(QRectF(2.5, 4.5, 13, 13), 3, 3);
    QPainterPath corner;
    corner.addRect(QRectF(9.5, 1, 10, 9.5));
    // The box's upper right corner is cut away before the arrow is added; in the other order the
    // cut would take the arrow too.
    return stroked(box, 1.6)
        .subtracted(corner)
        .united(stroked(line(8, 12, 16.5, 3.5), 1.8))
        .united(stroked(polyline({{11, 3.5}, {16.5, 3.5}, {16.5, 9}}), 1.8));
  }
  if (name == "wifi.slash") {
    QPainterPath arcs;
    for (qreal r : {3.6, 7.2, 10.8}) {
      QPainterPath a;
      // The three arcs share the dot's centre at (10, 16) and span the quarter circle facing up,
      // from 45 to 135 degrees.
      QRectF rect(10 - r, 16 - r, 2 * r, 2 * r);
      a.arcMoveTo(rect, 45);
      a.arcTo(rect, 45, 90);
      arcs = arcs.united(stroked(a, 1.8));
    }
    arcs = arcs.united(circle(10, 16, 1.5));
    // Wider than the slash drawn over it: 3.6 against 1.6 leaves 1 unit clear on either side, so
    // the slash stays distinct from the arcs in the same colour.
    QPainterPath gap = stroked(line(2.5, 2.5, 17.5, 17.5), 3.6);
    return arcs.subtracted(gap).united(stroked(line(3, 3, 17, 17), 1.6));
  }
  if (name == "dot.radiowaves.left.and.right") {
    QPainterPath p = circle(10, 10, 2.2);
    for (qreal r : {5.0, 8.3}) {
      // Each sweep is 80 degrees: from -40 to 40 on the right and from 140 to 220 on the left.
      for (qreal start : {-40.0, 140.0}) {
        QPainterPath a;
        QRectF rect(10 - r, 10 - r, 2 * r, 2 * r);
        a.arcMoveTo(rect, start);
        a.arcTo(rect, start, 80);
        p = p.united(stroked(a, 1.7));
      }
    }
    return p;
  }
  if (name == "person.badge.key.fill") {
    QPainterPath p = person(7.5, 2, 0.95);
    QPainterPath key = stroked(circle(15.2, 11.5, 2.2), 1.5)
                           .united(stroked(polyline({{15.2, 13.7}, {15.2, 18.5}, {17, 18.5}}), 1.5))
                           .united(stroked(line(15.2, 16.3, 16.8, 16.3), 1.5));
    // Clears a round space in the figure first, so the key does not merge with the body.
    return p.subtracted(circle(15.2, 14, 5)).united(key);
  }
  if (name == "person.badge.shield.checkmark.fill") {
    QPainterPath p = person(7.5, 2, 0.95);
    QPainterPath badge =
        shield(11, 9, 8, 10).subtracted(stroked(polyline({{13, 14}, {14.6, 15.6}, {17.2, 12.6}}), 1.3));
    // The cut is the badge's box grown by 1 unit on every side, which leaves a gap around the
    // badge.
    return p.subtracted(shield(10, 8, 10, 12)).united(badge);
  }
  if (name == "clock.badge.exclamationmark") {
    QPainterPath clock =
        stroked(circle(9, 11, 7), 1.6).united(stroked(polyline({{9, 7}, {9, 11}, {12, 12.5}}), 1.6));
    QPainterPath badge = circle(15.5, 4.5, 4).subtracted(exclamation(15.5, 2.3, 5, 1.3));
    // Radius 5.2 against the badge's 4 keeps a 1.2 unit gap between clock and badge.
    return clock.subtracted(circle(15.5, 4.5, 5.2)).united(badge);
  }
  if (name == "rectangle.inset.filled.and.person.filled") {
    QPainterPath frame;
    frame.addRoundedRect(QRectF(1.5, 3, 17, 12.5), 2, 2);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(4, 5.5, 8, 7.5), 1, 1);
    QPainterPath who = person(15.5, 10.5, 0.55);
    // The cut comes after the frame and inner panel are joined, so it clears both behind the
    // person.
    return stroked(frame, 1.5).united(inner).subtracted(circle(15.5, 14.5, 4.6)).united(who);
  }
  if (name == "cursorarrow.motionlines") {
    QPainterPath arrow;
    arrow.moveTo(8, 2.5);
    arrow.lineTo(18, 12);
    arrow.lineTo(13.2, 12.6);
    arrow.lineTo(15.8, 17.6);
    arrow.lineTo(13.8, 18.5);
    arrow.lineTo(11.3, 13.6);
    arrow.lineTo(8, 16.8);
    arrow.closeSubpath();
    return arrow.united(stroked(line(1.5, 8, 5, 8), 1.6))
        .united(stroked(line(2.5, 11.5, 5.5, 11.5), 1.6))
        .united(stroked(line(3.5, 15, 6, 15), 1.6));
  }
  // An unknown or misspelt name ends up here and draws a plain dot instead of failing.
  return circle(10, 10, 4);
}

}  // namespace

void paintSymbol(QPainter& painter, const QRectF& box, const QString& name, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(box.width(), box.height());
  // Centres the largest square that fits. A 30 by 22 box gives side 22, an offset of 4 from its
  // left edge and a scale of 1.1.
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 20.0, side / 20.0);
  QPainterPath path = shape(name);
  painter.fillPath(path, color);
  painter.restore();
}

SymbolView::SymbolView(QString symbol, Ink ink, int side, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), ink_(ink), side_(side) {
  setFixedSize(side, side);
  // The colour is not stored, so a repaint is enough to follow a theme change.
  connect(&Theme::current(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void SymbolView::setSymbol(const QString& symbol) {
  // An unchanged value returns early, so callers can set the symbol on every refresh without
  // causing repaints.
  if (symbol_ == symbol) return;
  symbol_ = symbol;
  update();
}

void SymbolView::setInk(Ink ink) {
  if (ink_ == ink) return;
  ink_ = ink;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSymbol(p, QRectF(rect()), symbol_, Theme::current().color(ink_));
}

}  // namespace vorlan
