/*
 * Builds a card around one icon label and forwards the text to it, so the label holds the sentence
 * and the banner keeps no copy.
 */
#include "VorlanAgent/UI/Banner.h"

#include <QVBoxLayout>

#include "VorlanAgent/UI/IconLabel.h"

namespace vorlan {

Banner::Banner(const QString& text, const QString& symbol, Ink ink, QWidget* parent)
    : GlassCard(16, ink, parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 14, 14, 14);
  // Parented to the banner, which deletes it; label_ merely points at it.
  label_ = new IconLabel(text, symbol, ink, TextStyle::callout, Weight::regular, this);
  layout->addWidget(label_);
}

QString Banner::text() const { return label_->text(); }
void Banner::setText(const QString& text) { label_->setText(text); }

}  // namespace vorlan
