#pragma once

#include "Platform/Clipboard.h"

namespace vorlan::platform {

// A clipboard in memory; every write moves the counter, as another application's copy would.
class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> text() override { return text_; }
  void setText(const std::string& text) override {
    text_ = text;
    ++count_;
  }
  std::int64_t changeCount() const override { return count_; }

  // Another application copies (or clears, with absent).
  void copyFromElsewhere(std::optional<std::string> text) {
    text_ = std::move(text);
    ++count_;
  }

 private:
  std::optional<std::string> text_;
  std::int64_t count_ = 0;
};

}  // namespace vorlan::platform
