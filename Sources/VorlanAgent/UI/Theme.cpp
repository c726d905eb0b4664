/*
 * Turns named inks and text styles into concrete colours and fonts for the current appearance. The
 * appearance is worked out on each request, from the override if one is set and otherwise from the
 * application palette, so there is no cached colour to go stale. Changes to the appearance or to
 * reduce-motion reach the views through the one signal, changed.
 */
#include "VorlanAgent/UI/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>

namespace vorlan {

Theme& Theme::current() {
  static Theme* theme = new Theme();  // lives as long as the application
  return *theme;
}

// The filter goes in only if the application object already exists, so the first call to current()
// has to come after it is constructed.
Theme::Theme() {
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application sees the events of other objects too, hence the test on watched.
  // While an override is pinned, a new palette cannot alter appearance(), so no signal is sent.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange &&
      !override_)
    emit changed();
  return QObject::eventFilter(watched, event);
}

Appearance Theme::appearance() const {
  // Lightness runs from 0 to 255: a window grey of 30 counts as dark, one of 240 as light.
  if (override_) return *override_;
  // Qt 6.4 has no colour-scheme hint: a dark window colour in the palette means dark.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Appearance::dark
                                                                              : Appearance::light;
}

void Theme::setAppearanceOverride(std::optional<Appearance> appearance) {
  // Only the override itself is compared: pinning dark over an already dark palette still emits
  // changed.
  if (override_ == appearance) return;
  override_ = appearance;
  emit changed();
}

void Theme::setReduceMotion(bool on) {
  if (reduceMotion_ == on) return;
  reduceMotion_ = on;
  emit changed();
}

QColor Theme::color(Ink ink) const {
  const bool dark = appearance() == Appearance::dark;
  auto withAlpha = [](QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
  };
  switch (ink) {
    case Ink::text:
      return resolve(Brand::text);
    case Ink::secondaryText:
      return withAlpha(resolve(Brand::text), dark ? 0.6 : 0.55);
    case Ink::tertiaryText:
      return withAlpha(resolve(Brand::text), dark ? 0.35 : 0.3);
    case Ink::systemSecondary:
      return Brand::srgb(0x8E8E93);
    case Ink::systemGreen:
      return Brand::srgb(dark ? 0x30D158 : 0x34C759);
    case Ink::systemRed:
      return Brand::srgb(dark ? 0xFF453A : 0xFF3B30);
    case Ink::white:
      return QColor(255, 255, 255);
    case Ink::accent:
      return Brand::accent();
    case Ink::amber:
      return Brand::amber();
    case Ink::accentInk:
      return resolve(Brand::accentInk);
    case Ink::amberInk:
      return resolve(Brand::amberInk);
  }
  return resolve(Brand::text);
}

QColor Theme::material() const {
  return appearance() == Appearance::dark ? QColor(0x2A, 0x2B, 0x30, 150) : QColor(255, 255, 255, 150);
}

QFont Theme::font(TextStyle style, Weight weight) {
  QFont f = QApplication::font();
  int px = 13;
  switch (style) {
    case TextStyle::largeTitle:
      px = 26;
      break;
    case TextStyle::title:
      px = 22;
      break;
    case TextStyle::title2:
      px = 17;
      break;
    case TextStyle::title3:
      px = 15;
      break;
    case TextStyle::headline:
      px = 13;
      break;
    case TextStyle::body:
      px = 13;
      break;
    case TextStyle::callout:
      px = 12;
      break;
    case TextStyle::caption:
      px = 10;
      break;
  }
  f.setPixelSize(px);
  // A headline in the default weight comes out semibold; an explicit medium stays medium.
  if (style == TextStyle::headline && weight == Weight::regular) weight = Weight::semibold;
  switch (weight) {
    case Weight::regular:
      f.setWeight(QFont::Normal);
      break;
    case Weight::medium:
      f.setWeight(QFont::Medium);
      break;
    case Weight::semibold:
      f.setWeight(QFont::DemiBold);
      break;
  }
  return f;
}

}  // namespace vorlan
