#pragma once

#include <optional>

#include <QAbstractButton>

#include "VorlanAgent/UI/Theme.h"

namespace vorlan {

class Spinner;

// The painted buttons of the window: filled in a tint (prominent), a neutral bordered
// fill (glass fallback) or no chrome at all (plain). A button may carry a symbol before its
// title, fill its share of the width, and show a spinner in place of its label while busy
// (it stays clickable then). Main thread only.
class BrandButton : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(QString symbol READ symbol)
  Q_PROPERTY(bool busy READ isBusy)
 public:
  enum class Kind { prominent, bordered, plain };
  enum class ControlSize { regular, large };

  BrandButton(Kind kind, const QString& title, QWidget* parent = nullptr);
  ~BrandButton() override;

  Kind kind() const { return kind_; }
  // The fill of a prominent button; ignored by the other kinds.
  Ink tint() const { return tint_; }
  void setTint(Ink tint);
  // The text colour of a bordered or plain button (the primary ink when unset).
  void setForeground(std::optional<Ink> ink);
  std::optional<Ink> foreground() const { return foreground_; }
  const QString& symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);
  bool isBusy() const { return busy_; }
  void setBusy(bool busy);
  void setControlSize(ControlSize size);
  ControlSize controlSize() const { return size_; }
  void setFillsWidth(bool fills);
  // Clicks the button the way a keyboard shortcut does: only while it is shown and enabled.
  void triggerFromShortcut();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QColor textColor() const;
  int controlHeight() const;
  Kind kind_;
  Ink tint_ = Ink::accent;
  std::optional<Ink> foreground_;
  QString symbol_;
  bool busy_ = false;
  bool hovered_ = false;
  ControlSize size_ = ControlSize::regular;
  Spinner* spinner_ = nullptr;
};

// The filled, emphasised button in a tint.
class ProminentButton final : public BrandButton {
  Q_OBJECT
 public:
  ProminentButton(const QString& title, Ink tint, QWidget* parent = nullptr)
      : BrandButton(Kind::prominent, title, parent) {
    setTint(tint);
  }
};

// The secondary, unfilled (bordered) button.
class GlassButton final : public BrandButton {
  Q_OBJECT
 public:
  explicit GlassButton(const QString& title, QWidget* parent = nullptr)
      : BrandButton(Kind::bordered, title, parent) {}
};

// A button without chrome: its text alone, in an ink.
class PlainButton final : public BrandButton {
  Q_OBJECT
 public:
  PlainButton(const QString& title, Ink ink, QWidget* parent = nullptr)
      : BrandButton(Kind::plain, title, parent) {
    setForeground(ink);
  }
};

}  // namespace vorlan
