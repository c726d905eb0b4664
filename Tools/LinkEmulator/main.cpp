// vorlan-link-emulator: a UDP relay that behaves like a slower, lossier network link.
//   vorlan-link-emulator --forward HOST:PORT [--listen HOST:PORT] [--control HOST:PORT]
//                        [--up "key=value ..."] [--down "key=value ..."]
// Prints one JSON line when ready: {"ready":true,"port":P,"control":C}. The control port takes
// one command per line over TCP and answers each with one JSON line (see LinkControl.h).
// Ends on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "LinkControl.h"
#include "LinkEmulator.h"

namespace {

// Splits at the last colon. Port 0 is accepted and means a free port when listening. On failure
// host may already have been changed, so callers must not use it then.
bool splitAddress(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  char* end = nullptr;
  long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  // strtol gives 0 for an empty string and ends at its terminator, so "host:" needs the last test
  // to be refused.
  if (!end || *end || p < 0 || p > 65535 || colon + 1 == text.size()) return false;
  port = static_cast<int>(p);
  return true;
}

// Returns the exit status for a bad command line, so main can return the call itself; failures to
// start give 1 instead.
int usage(const std::string& why) {
  std::cerr << "vorlan-link-emulator: " << why
            << "\nusage: vorlan-link-emulator --forward HOST:PORT [--listen HOST:PORT] [--control HOST:PORT] "
               "[--up SETTINGS] [--down SETTINGS]\n";
  return 2;
}

// Takes numeric IPv4 addresses only, since inet_pton looks up no names. The port comes in by
// value, so a caller may pass the same variable as `actual`, as main does. The caller owns the
// returned descriptor; -1 means failure.
int tcpListen(const std::string& host, int port, int& actual) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t length = sizeof a;
  // With port 0 the kernel chose the port at bind, and this is how it is learned.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  actual = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options{{"--listen", "127.0.0.1:0"}, {"--control", "127.0.0.1:0"}};
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key != "--listen" && key != "--forward" && key != "--control" && key != "--up" && key != "--down")
      return usage("unknown option " + key);
    if (i + 1 >= argc) return usage(key + " needs a value");
    options[key] = argv[++i];
  }
  if (!options.count("--forward")) return usage("--forward is required");
  std::string listenHost, forwardHost, controlHost;
  int listenPort = 0, forwardPort = 0, controlPort = 0;
  if (!splitAddress(options["--listen"], listenHost, listenPort)) return usage("bad --listen address");
  if (!splitAddress(options["--forward"], forwardHost, forwardPort)) return usage("bad --forward address");
  if (!splitAddress(options["--control"], controlHost, controlPort)) return usage("bad --control address");

  vorlan::LinkEmulator emulator;
  for (auto [option, direction] : {std::pair{"--up", vorlan::LinkEmulator::Direction::up},
                                   std::pair{"--down", vorlan::LinkEmulator::Direction::down}}) {
    if (!options.count(option)) continue;
    // Starts from the defaults, so keys left out of the option keep their default values.
    vorlan::LinkSettings s;
    std::string error;
    if (!vorlan::applyLinkSettings(options[option], s, error))
      return usage(std::string(option) + ": " + error);
    emulator.setSettings(direction, s);
  }
  // A new thread inherits the signal mask. Were the relay's thread started with these unblocked,
  // SIGINT could be delivered there and end the process by default, without the signalfd being
  // read or the shutdown below being run.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the relay's thread starts
  std::string error;
  if (!emulator.start(listenHost, listenPort, forwardHost, forwardPort, error)) {
    std::cerr << "vorlan-link-emulator: " << error << "\n";
    return 1;
  }
  int control = tcpListen(controlHost, controlPort, controlPort);
  if (control < 0) {
    std::cerr << "vorlan-link-emulator: cannot listen for control on " << options["--control"] << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  // The ports are the bound ones, which a caller that asked for port 0 can learn only here. endl
  // flushes, so a parent reading through a pipe gets the line at once.
  std::cout << nlohmann::json{{"ready", true}, {"port", emulator.port()}, {"control", controlPort}}.dump()
            << std::endl;

  std::map<int, std::string> connections;  // fd -> unfinished line
  for (;;) {
    // Built anew each round, as connections come and go: entry 0 is the signals, entry 1 the
    // control listener, and connections start at 2. One accepted in this round is first polled in
    // the next.
    std::vector<pollfd> fds{{signalFd, POLLIN, 0}, {control, POLLIN, 0}};
    for (auto& [fd, pending] : connections) fds.push_back({fd, POLLIN, 0});
    // After EINTR the revents are still the zeros set above, so the round does nothing and poll is
    // called again.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections[fd];
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors set revents without being asked for; the read then returns 0 or fails,
      // and the connection is closed below.
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      std::string& pending = connections[fd];
      if (n > 0) pending.append(buffer, static_cast<size_t>(n));
      size_t nl;
      // TCP keeps no line boundaries: one read may bring several commands or part of one. After
      // "a\nb" the first is answered and "b" waits for its newline.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string reply = vorlan::handleLinkCommand(emulator, pending.substr(0, nl)).dump() + "\n";
        pending.erase(0, nl + 1);
        // SIGPIPE is among the signals of signalFd, so without MSG_NOSIGNAL a client that hung up
        // before its reply would end the whole program.
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Whole lines are gone from pending by now, so the size limit bounds a line that never ends.
      // Erasing here is allowed because the loop walks fds, not the map; `pending` dangles
      // afterwards.
      if (n <= 0 || pending.size() > 65536) {
        close(fd);
        connections.erase(fd);
      }
    }
  }
  for (auto& [fd, pending] : connections) close(fd);
  close(control);
  emulator.stop();
  return 0;
}
