#pragma once

#include <QWidget>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

class SymbolView;
class TextLabel;

// A label: a symbol in its own ink before a text that wraps as needed.
class IconLabel final : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)
  Q_PROPERTY(QString symbol READ symbol)
 public:
  IconLabel(const QString& text, const QString& symbol, Ink symbolInk, TextStyle style, Weight weight,
            QWidget* parent = nullptr);
  QString text() const;
  QString symbol() const;
  Ink symbolInk() const;
  void setText(const QString& text);
  void setSymbol(const QString& symbol, Ink ink);
  TextLabel* label() const { return label_; }

 private:
  SymbolView* symbol_;
  TextLabel* label_;
};

}  // namespace vorlan
