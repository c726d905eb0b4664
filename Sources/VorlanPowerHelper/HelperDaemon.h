#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VorlanPowerHelper/ClientCheck.h"
#include "VorlanPowerHelper/SleepDisabledController.h"

namespace vorlan {

// Writes "VorlanPowerHelper: <message>" and a line feed to standard error (journald
// keeps it for the service unit).
void helperLog(std::string_view message);

// The power helper's server: one loop on one thread is the daemon's serial queue. It
// accepts connections on the listening socket, checks each peer (SO_PEERCRED, then the
// client check), reads one JSON request per line, drives the controller and writes one
// reply per request. A peer that goes away releases its hold. SIGTERM releases every
// hold and ends run() with status 0.
class HelperDaemon {
 public:
  // `check` absent: no team to verify clients against, so every connection is refused.
  HelperDaemon(SleepDisabledController& controller, ClientCheck* check)
      : controller_(controller), check_(check) {}
  ~HelperDaemon();

  // Start-up recovery, then the SIGTERM watch, then the listening socket that `listen`
  // opens (it returns -1 after logging why it could not), then serving until SIGTERM. The
  // caller blocks SIGTERM in every thread before calling (blockTerminationSignal). Returns
  // the process's exit status.
  int run(const std::function<int()>& listen);

  static void blockTerminationSignal();

 private:
  struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    bool closeAfterWrite = false;
  };

  void accept(int listenFd);
  void readFrom(SleepDisabledController::ClientID id, Connection& c);
  void serveLine(SleepDisabledController::ClientID id, Connection& c, std::string_view line);
  void flush(Connection& c);
  void drop(SleepDisabledController::ClientID id);

  SleepDisabledController& controller_;
  ClientCheck* check_;
  std::map<SleepDisabledController::ClientID, Connection> connections_;
  SleepDisabledController::ClientID nextID_ = 1;
};

// The daemon's listening socket: the one systemd passed (socket activation, LISTEN_FDS),
// else a new one at `path` (a stale socket there is replaced), reachable by every local
// user: the client check decides who may use it. Throws HelperError on failure.
int helperListenSocket(const std::filesystem::path& path);

// Why the program must not run from `executable` as root: a folder on its path, or the file
// itself, that a user other than root can change. None when it is safe.
std::optional<std::string> unsafeInstallLocation(const std::filesystem::path& executable);

}  // namespace vorlan
