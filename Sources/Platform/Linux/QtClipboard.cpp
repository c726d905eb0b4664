#include "Platform/Linux/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace vorlan::platform {

QtClipboard::QtClipboard(QClipboard* clipboard)
    : clipboard_(clipboard ? clipboard : QGuiApplication::clipboard()), context_(std::make_unique<QObject>()) {
  if (!clipboard_) return;
  QObject::connect(clipboard_, &QClipboard::changed, context_.get(), [this](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard) ++count_;
  });
}

QtClipboard::~QtClipboard() = default;

std::optional<std::string> QtClipboard::text() {
  if (!clipboard_) return std::nullopt;
  const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

void QtClipboard::setText(const std::string& text) {
  if (!clipboard_) return;
  clipboard_->clear(QClipboard::Clipboard);
  clipboard_->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

}  // namespace vorlan::platform
