#pragma once

#include <string>

namespace vorlan::platform {

// Opens a link with the system (a web page, or a pane of the system's settings). Called on
// the main thread; returns at once. A link the system cannot open is logged, not reported.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

}  // namespace vorlan::platform
