#pragma once

#include <QLabel>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

// A text in one text style and ink, shown verbatim (never as rich text), wrapping onto as
// many lines as it needs unless made single-line. Re-reads its ink when the appearance changes.
class TextLabel final : public QLabel {
  Q_OBJECT
 public:
  TextLabel(const QString& text, TextStyle style, Weight weight, Ink ink, QWidget* parent = nullptr);
  Ink ink() const { return ink_; }
  void setInk(Ink ink);
  // Sets the text only when it differs (keeps a selection in place).
  void setTextIfChanged(const QString& text);
  // A wrapping text asks for no minimum height of its own: its height comes from its width.
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wordWrap(); }

 private:
  void applyInk();
  Ink ink_;
};

}  // namespace vorlan
