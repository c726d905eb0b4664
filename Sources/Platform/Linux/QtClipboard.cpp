#include "Platform/Linux/QtClipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

namespace vorlan::platform {

QtClipboard::QtClipboard(QClipboard* clipboard)
    : clipboard_(clipboard ? clipboard : QGuiApplication::clipboard()),
      context_(std::make_unique<QObject>()) {
  if (!clipboard_) return;
  QObject::connect(clipboard_, &QClipboard::changed, context_.get(), [this](QClipboard::Mode mode) {
    // While we own the clipboard its content is ours and counted by setText(); a notice that
    // arrives then is a late one about an earlier owner and must not count as a change.
    if (mode != QClipboard::Clipboard || writing_ || clipboard_->ownsClipboard()) return;
    ++count_;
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
  // Let Qt read the window system's pending notices first: a late notice about an earlier
  // owner would otherwise make Qt take ownership with a stale time (which the server ignores)
  // or drop our content after taking it.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  writing_ = true;
  clipboard_->clear(QClipboard::Clipboard);
  clipboard_->setText(QString::fromStdString(text), QClipboard::Clipboard);
  writing_ = false;
  ++count_;
}

}  // namespace vorlan::platform
