#pragma once

#include <QWidget>

#include "VorlanAgent/UI/GlassCard.h"
#include "VorlanAgent/UI/Theme.h"

class QHBoxLayout;

namespace vorlan {

class SymbolView;
class TextLabel;

// The frame the setup rows share: on a card of radius 16, a symbol, a title over a wrapping
// caption, a flexible gap of at least 8 points and the row's buttons at the end; read out as
// one element (its title and caption).
class SetupRow : public GlassCard {
  Q_OBJECT
 public:
  SetupRow(const QString& symbol, QWidget* parent = nullptr);
  QString title() const;
  QString detail() const;
  SymbolView* symbol() const { return symbol_; }

 protected:
  void setTexts(const QString& title, const QString& detail);
  QHBoxLayout* buttons() const { return buttons_; }

 private:
  SymbolView* symbol_;
  TextLabel* title_;
  TextLabel* detail_;
  QHBoxLayout* buttons_;
};

}  // namespace vorlan
