#pragma once

#include "Platform/UrlOpener.h"

namespace vorlan::platform {

// For links this system has nothing to open for (the System Settings panes of the
// permission cards): writes one log line naming the link and opens nothing.
class LoggingUrlOpener final : public UrlOpener {
 public:
  void open(const std::string& url) override;
};

}  // namespace vorlan::platform
