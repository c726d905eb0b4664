#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

class QPainter;

namespace vorlan {

// The monochrome tray icon: the logo's arch (faded while paused) with the dot only during
// a session. Drawn in an 18-unit square; as a template image only its alpha matters, and
// the tray gets it recoloured to an ink that reads on the panel. Pure functions.
struct MenuBarGlyph {
  // A new 18 × 18 point image drawn in black, scaled to `pixels` on each side; its text
  // "Description" holds the accessibility description.
  static QImage image(bool inSession, bool paused, int pixels = 18);
  // "Vorlan, in session", "Vorlan, paused" or "Vorlan".
  static QString description(bool inSession, bool paused);
  // Draws the glyph in 18-unit coordinates (origin top left, y down). Without a painter it
  // draws nothing and reports false.
  static bool draw(QPainter* painter, bool inSession, bool paused);
  // The tray's icon: the glyph at the sizes trays ask for, recoloured to `ink`.
  static QIcon icon(bool inSession, bool paused, const QColor& ink);
};

}  // namespace vorlan
