#pragma once

#include <optional>

#include <QColor>
#include <QFont>
#include <QObject>

#include "VorlanAgent/UI/Brand.h"

namespace vorlan {

// The named colours the views paint with, resolved against the current appearance at
// paint time so that a switch between light and dark shows on the next repaint.
enum class Ink {
  text,             // Brand.text: the window's primary foreground
  secondaryText,    // the secondary foreground style (text at a lower level)
  tertiaryText,     // the tertiary foreground style
  systemSecondary,  // the system's fixed secondary grey
  systemGreen,
  systemRed,
  white,
  accent,
  amber,
  accentInk,
  amberInk,
};

// The text styles of the views, as pixel sizes of the application font.
enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, caption };
enum class Weight { regular, medium, semibold };

// What the views read from the environment: the appearance (following the application
// palette unless a test or the app overrides it) and the reduce-motion setting.
// Main thread only; one instance per process, created on first use.
class Theme final : public QObject {
  Q_OBJECT
 public:
  static Theme& current();

  Appearance appearance() const;
  // Pins the appearance (tests, or a platform that knows better); none follows the palette.
  void setAppearanceOverride(std::optional<Appearance> appearance);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);

  QColor color(Ink ink) const;
  QColor resolve(const DynamicColor& c) const { return c.resolve(appearance()); }
  // The card surface's fallback material: a translucent veil over what lies behind.
  QColor material() const;
  static QFont font(TextStyle style, Weight weight = Weight::regular);

 signals:
  // The appearance or reduce-motion changed: views repaint and re-read their colours.
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Theme();
  std::optional<Appearance> override_;
  bool reduceMotion_ = false;
};

}  // namespace vorlan
