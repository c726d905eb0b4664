#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace vorlan {

// The grouping container of the cards. Without glass materials it lays out exactly as its
// content alone would; the spacing is kept only so callers state it once.
class GlassGroup final : public QWidget {
  Q_OBJECT
 public:
  explicit GlassGroup(qreal spacing, QWidget* parent = nullptr);
  qreal spacing() const { return spacing_; }
  // The content: one vertical stack that the caller fills.
  QVBoxLayout* content() const { return content_; }

 private:
  qreal spacing_;
  QVBoxLayout* content_;
};

}  // namespace vorlan
