/*
 * Shows plain text in one ink by writing the ink's colour into the label's own palette, at
 * construction, on a new ink and each time the theme signals a change.
 */
#include "VorlanAgent/UI/TextLabel.h"

namespace vorlan {

TextLabel::TextLabel(const QString& text, TextStyle style, Weight weight, Ink ink, QWidget* parent)
    : QLabel(parent), ink_(ink) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  // Text starts at the top of whatever height the layout gives, level with a leading symbol.
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFont(Theme::font(style, weight));
  setText(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  applyInk();
  connect(&Theme::current(), &Theme::changed, this, &TextLabel::applyInk);
}

void TextLabel::setInk(Ink ink) {
  if (ink_ == ink) return;
  ink_ = ink;
  applyInk();
}

void TextLabel::setTextIfChanged(const QString& text) {
  if (this->text() != text) setText(text);
}

// One line of height is the floor for a wrapping label, so a long text cannot force its window
// taller; a single-line label keeps QLabel's own answer.
QSize TextLabel::minimumSizeHint() const {
  const QSize base = QLabel::minimumSizeHint();
  if (!wordWrap()) return base;
  return {base.width(), fontMetrics().height()};
}

void TextLabel::applyInk() {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Theme::current().color(ink_));
  pal.setColor(QPalette::Text, Theme::current().color(ink_));
  setPalette(pal);
}

}  // namespace vorlan
