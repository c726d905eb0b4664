#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "VorlanAgent/UI/Theme.h"

class QPainter;

namespace vorlan {

// Paints one of the named symbols the views use (their own drawings, in a 20-unit square
// scaled to box) in one colour. An unknown name paints a small dot. Main thread only.
void paintSymbol(QPainter& painter, const QRectF& box, const QString& name, const QColor& color);

// A square symbol in an ink; the name is readable so that tests can check which one shows.
class SymbolView final : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString symbol READ symbol)
 public:
  SymbolView(QString symbol, Ink ink, int side, QWidget* parent = nullptr);
  const QString& symbol() const { return symbol_; }
  Ink ink() const { return ink_; }
  void setSymbol(const QString& symbol);
  void setInk(Ink ink);
  QSize sizeHint() const override { return {side_, side_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  Ink ink_;
  int side_;
};

}  // namespace vorlan
