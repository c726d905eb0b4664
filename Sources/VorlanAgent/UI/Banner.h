#pragma once

#include "VorlanAgent/UI/GlassCard.h"

namespace vorlan {

class IconLabel;

// One sentence for the user (a notice or an error) with its symbol, on a card tinted in
// the symbol's ink. The sentence wraps; it is never cut.
class Banner final : public GlassCard {
  Q_OBJECT
 public:
  Banner(const QString& text, const QString& symbol, Ink ink, QWidget* parent = nullptr);
  QString text() const;
  void setText(const QString& text);
  IconLabel* label() const { return label_; }

 private:
  IconLabel* label_;
};

}  // namespace vorlan
