#pragma once

#include <QAbstractButton>

namespace vorlan {

// A switch-style toggle: a rounded track, accent-filled when on, with a round knob. Its
// label is for accessibility only (not drawn). Main thread only.
class ToggleSwitch final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleSwitch(const QString& accessibleLabel, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {38, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace vorlan
