#pragma once

#include <QWidget>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

// A single line of text, truncated in the middle when it does not fit. Its preferred width
// is the whole text; a layout may make it narrower.
class ElidedLabel final : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)
 public:
  ElidedLabel(TextStyle style, Weight weight, Ink ink, QWidget* parent = nullptr);
  const QString& text() const { return text_; }
  void setText(const QString& text);
  void setAlignment(Qt::Alignment alignment);
  void setInk(Ink ink);
  // The text as currently painted (elided when narrower than the text).
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  Ink ink_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace vorlan
