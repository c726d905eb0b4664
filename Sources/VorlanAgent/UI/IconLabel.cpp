/*
 * Puts a symbol beside a wrapping text. The two child widgets hold the text, symbol and ink, and
 * the accessors here forward to them, so there is no second copy to keep in step.
 */
#include "VorlanAgent/UI/IconLabel.h"

#include <QHBoxLayout>

#include "VorlanAgent/UI/Symbol.h"
#include "VorlanAgent/UI/TextLabel.h"

namespace vorlan {

IconLabel::IconLabel(const QString& text, const QString& symbol, Ink symbolInk, TextStyle style,
                     Weight weight, QWidget* parent)
    : QWidget(parent) {
  const QFont font = Theme::font(style, weight);
  // A 13-pixel font gives a 17-pixel symbol. The font must be sized in pixels, since pixelSize()
  // is -1 for one sized in points.
  const int side = font.pixelSize() + 4;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(7);
  symbol_ = new SymbolView(symbol, symbolInk, side, this);
  label_ = new TextLabel(text, style, weight, Ink::text, this);
  label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // Aligned to the top, so the symbol stays beside the first line when the text wraps.
  row->addWidget(symbol_, 0, Qt::AlignTop);
  row->addWidget(label_, 1);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QString IconLabel::text() const { return label_->text(); }
QString IconLabel::symbol() const { return symbol_->symbol(); }
Ink IconLabel::symbolInk() const { return symbol_->ink(); }
void IconLabel::setText(const QString& text) { label_->setTextIfChanged(text); }

void IconLabel::setSymbol(const QString& symbol, Ink ink) {
  symbol_->setSymbol(symbol);
  symbol_->setInk(ink);
}

}  // namespace vorlan
