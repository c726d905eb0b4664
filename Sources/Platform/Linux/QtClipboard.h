#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Clipboard.h"

class QClipboard;
class QObject;

namespace vorlan::platform {

// The CLIPBOARD selection through QClipboard. The counter grows once for each of our own
// writes (before setText returns) and for each change of owner to another application that
// Qt reports while the event loop runs; late notices that arrive while we own the clipboard
// are not counted. setText() first lets Qt handle the window system's pending events (never
// user input), so Qt takes ownership with a current time; other pending main-thread work may
// run inside it. Needs a QGuiApplication; main thread only.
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
  bool writing_ = false;
};

}  // namespace vorlan::platform
