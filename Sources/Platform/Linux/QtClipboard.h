#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Clipboard.h"

class QClipboard;
class QObject;

namespace vorlan::platform {

// The CLIPBOARD selection through QClipboard. The counter grows on every change Qt reports
// for the clipboard (our own writes, synchronously, and other applications' through the
// selection-owner notices, when the event loop runs). Needs a QGuiApplication; main thread only.
class QtClipboard final : public Clipboard {
 public:
  // `clipboard` null: the application's clipboard.
  explicit QtClipboard(QClipboard* clipboard = nullptr);
  ~QtClipboard() override;

  std::optional<std::string> text() override;
  void setText(const std::string& text) override;
  std::int64_t changeCount() const override { return count_; }

 private:
  QClipboard* clipboard_;
  std::unique_ptr<QObject> context_;  // ends the change connection with this object
  std::int64_t count_ = 0;
};

}  // namespace vorlan::platform
