/*
 * Turns each request to open a link into a log line, passing the link through logSafe first.
 */
#include "Platform/Linux/LoggingUrlOpener.h"

#include "VorlanCore/Log.h"

namespace vorlan::platform {

void LoggingUrlOpener::open(const std::string& url) {
  log("Vorlan open link: " + logSafe(url) + " (nothing to open on this system)");
}

}  // namespace vorlan::platform
