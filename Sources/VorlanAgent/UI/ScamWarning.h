#pragma once

#include <QWidget>

namespace vorlan {

class IconLabel;

// The warning box against being talked into adding this computer to someone else's
// account: an amber shield and the sentence, on an amber rounded box.
class ScamWarning final : public QWidget {
  Q_OBJECT
 public:
  explicit ScamWarning(const QString& text, QWidget* parent = nullptr);
  QString text() const;
  IconLabel* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconLabel* label_;
};

}  // namespace vorlan
