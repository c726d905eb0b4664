/*
 * Paints a translucent amber rounded box behind a child label that holds the icon and sentence;
 * the 12-point margins keep the label clear of the box's edge.
 */
#include "VorlanAgent/UI/ScamWarning.h"

#include <QPainter>
#include <QVBoxLayout>

#include "VorlanAgent/UI/Brand.h"
#include "VorlanAgent/UI/IconLabel.h"

namespace vorlan {

ScamWarning::ScamWarning(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName("scamWarning");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  label_ = new IconLabel(text, "exclamationmark.shield.fill", Ink::amberInk, TextStyle::callout,
                         Weight::regular, this);
  layout->addWidget(label_);
  // paintEvent() reads the colour afresh each time, so a repaint is all a theme change needs.
  // qOverload<> picks the update() without arguments.
  connect(&Theme::current(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

QString ScamWarning::text() const { return label_->text(); }

void ScamWarning::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = Brand::amber();
  fill.setAlphaF(0.12f);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 12, 12);
}

}  // namespace vorlan
