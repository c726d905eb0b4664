#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlan::platform {

// The system clipboard's text, with a counter that grows on every change of the clipboard's
// owner or content (ours included). Main thread only. Reading may wait briefly for the
// owning application; failures read as absent.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's plain text (UTF-8), absent when it holds none.
  virtual std::optional<std::string> text() = 0;
  // Replaces the clipboard's whole content with this text; the counter moves before return.
  virtual void setText(const std::string& text) = 0;
  virtual std::int64_t changeCount() const = 0;
};

}  // namespace vorlan::platform
