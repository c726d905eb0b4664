/*
 * Builds the row's fixed layout once, with empty labels and an empty button layout. A subclass
 * fills them afterwards through setTexts() and buttons(), so new texts change the labels in place
 * and the row is not rebuilt.
 */
#include "VorlanAgent/UI/SetupRow.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "VorlanAgent/UI/Symbol.h"
#include "VorlanAgent/UI/TextLabel.h"

namespace vorlan {

SetupRow::SetupRow(const QString& symbol, QWidget* parent) : GlassCard(16, std::nullopt, parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(12);
  symbol_ = new SymbolView(symbol, Ink::secondaryText, 22, this);
  symbol_->setObjectName("rowSymbol");
  row->addWidget(symbol_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  title_ = new TextLabel(QString(), TextStyle::body, Weight::medium, Ink::text, this);
  title_->setObjectName("rowTitle");
  detail_ = new TextLabel(QString(), TextStyle::caption, Weight::regular, Ink::secondaryText, this);
  detail_->setObjectName("rowDetail");
  texts->addWidget(title_);
  texts->addWidget(detail_);
  // Stretch 1 gives the texts the spare width, which keeps the buttons at the far end.
  row->addLayout(texts, 1);
  row->addSpacing(8);
  buttons_ = new QHBoxLayout;
  buttons_->setSpacing(8);
  row->addLayout(buttons_);
}

QString SetupRow::title() const { return title_->text(); }
QString SetupRow::detail() const { return detail_->text(); }

void SetupRow::setTexts(const QString& title, const QString& detail) {
  title_->setTextIfChanged(title);
  detail_->setTextIfChanged(detail);
  // The name is composed from both arguments, so a caller changing one text must still pass the
  // other.
  setAccessibleName(title + ", " + detail);
}

}  // namespace vorlan
