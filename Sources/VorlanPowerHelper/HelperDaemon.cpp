/*
 * Serves a line-based request protocol to local clients from a single poll() loop and passes their
 * wishes to the controller. run() accepts clients that the check approves, readFrom() cuts their
 * input into lines, serveLine() answers each, and flush() sends what the socket takes. The
 * controller knows a client by its connection id, so drop() reports every lost connection to it.
 * blockTerminationSignal() has to come before run(), which reads SIGTERM from a descriptor.
 */
#include "VorlanPowerHelper/HelperDaemon.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VorlanPowerShared/PowerHelperProtocol.h"

namespace vorlan {

void helperLog(std::string_view message) {
  std::string line = "VorlanPowerHelper: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

HelperDaemon::~HelperDaemon() {
  for (auto& [id, c] : connections_) ::close(c.fd);
}

// signalfd() delivers only blocked signals; unblocked, SIGTERM would end the process before
// releaseAll(). Threads inherit the mask, so call this before starting any.
void HelperDaemon::blockTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int HelperDaemon::run(const std::function<int()>& listen) {
  // Comes before listen(), so no client is served until the cleanup was tried. A failure is logged
  // and the daemon still starts.
  try {
    controller_.recoverAtStartup();
  } catch (const std::exception& e) {
    helperLog(std::string("startup cleanup failed: ") + e.what());
  }

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int signalFd = ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    helperLog(std::string("cannot watch SIGTERM: ") + std::strerror(errno));
    return 1;
  }
  int listenFd = listen();
  if (listenFd < 0) return 1;

  for (;;) {
    std::vector<pollfd> fds{{signalFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    std::vector<SleepDisabledController::ClientID> ids;
    for (auto& [id, c] : connections_) {
      // POLLOUT is asked for only while output waits: a socket is writable nearly all the time,
      // and poll() would return at once over and over.
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : (POLLIN | POLLOUT)), 0});
      ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      helperLog(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }

    // Looked at before the clients, so no request read in this round can follow the release.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      [[maybe_unused]] auto n = ::read(signalFd, &info, sizeof info);
      try {
        controller_.releaseAll();
      } catch (const std::exception& e) {
        helperLog(std::string("release on SIGTERM failed: ") + e.what());
      }
      ::close(signalFd);
      return 0;
    }

    for (size_t i = 0; i < ids.size(); ++i) {
      // ids[i] belongs to fds[i + 2], after the signal and listening descriptors. The lookup by id
      // skips a connection that is gone.
      auto it = connections_.find(ids[i]);
      if (it == connections_.end()) continue;
      short ev = fds[i + 2].revents;
      if (ev & POLLOUT) flush(it->second);
      if (ev & (POLLIN | POLLHUP | POLLERR)) readFrom(ids[i], it->second);
    }
    if (fds[1].revents & POLLIN) accept(listenFd);
  }
}

void HelperDaemon::accept(int listenFd) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Without a check nobody can be approved, so each connection is refused.
  if (!check_) {
    helperLog("refusing connection: helper has no team ID to verify clients against");
    ::close(fd);
    return;
  }
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) {
    helperLog("refusing connection: peer credentials unavailable");
    ::close(fd);
    return;
  }
  if (auto why = check_->refusal(cred.pid)) {
    helperLog("refusing connection from process " + std::to_string(cred.pid) + ": " + *why);
    ::close(fd);
    return;
  }
  // The id comes from a counter, not from the descriptor, since the kernel soon reuses descriptor
  // numbers.
  connections_[nextID_++] = Connection{fd, {}, {}, false};
}

// Reads until the socket has no more data. A chunk may hold several lines or part of one: after
// "a\nb" the line "a" is served and "b" stays in c.in for the next read. drop() destroys `c`, so
// nothing may touch it afterwards.
void HelperDaemon::readFrom(SleepDisabledController::ClientID id, Connection& c) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      c.in.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = c.in.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (c.closeAfterWrite) break;
        serveLine(id, c, std::string_view(c.in).substr(start, nl - start));
      }
      c.in.erase(0, start);
      // Only an unfinished line is left here; the limit stops a client that sends no newline from
      // growing the buffer on and on.
      if (c.in.size() > helperwire::maxLineBytes && !c.closeAfterWrite) {
        c.out += helperwire::encodeReply(std::nullopt, false, std::string(helperwire::lineTooLong));
        c.closeAfterWrite = true;
      }
      if (c.closeAfterWrite) {
        c.in.clear();
        flush(c);
        // If the reply could not be sent in full, the connection stays so that run() can flush the
        // rest.
        if (connections_.count(id) && c.out.empty()) drop(id);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    drop(id);  // end of stream or an error: the client went away
    return;
  }
}

void HelperDaemon::serveLine(SleepDisabledController::ClientID id, Connection& c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto request = helperwire::parseRequest(line);
  if (!request.error.empty()) {
    c.out += helperwire::encodeReply(request.id, false, request.error);
    // Other faulty requests get an error reply and the connection goes on.
    if (request.error == helperwire::lineTooLong) c.closeAfterWrite = true;
    flush(c);
    return;
  }
  try {
    controller_.setLidClosedAwake(request.awake, id);
    c.out += helperwire::encodeReply(request.id, true, std::nullopt);
  } catch (const std::exception& e) {
    // A failed change is logged and sent to the client as a reply, so the exception does not end
    // the loop.
    helperLog(std::string("setLidClosedAwake(") + (request.awake ? "true" : "false") +
              ") failed: " + e.what());
    c.out += helperwire::encodeReply(request.id, false, std::string(e.what()));
  }
  flush(c);
}

void HelperDaemon::flush(Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // On EAGAIN the unsent rest stays in c.out, and run() calls again once the socket is
      // writable.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.out.clear();  // peer gone; reading sees it
      break;
    }
  }
  // Closes the sending side only, so the client can read the last reply and then sees the end of
  // the stream.
  if (c.out.empty() && c.closeAfterWrite) ::shutdown(c.fd, SHUT_WR);
}

void HelperDaemon::drop(SleepDisabledController::ClientID id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  ::close(it->second.fd);
  // Erased before the controller is told, so an exception from it leaves no entry with a closed
  // descriptor.
  connections_.erase(it);
  try {
    controller_.clientDisconnected(id);
  } catch (const std::exception& e) {
    helperLog(std::string("release after disconnect failed: ") + e.what());
  }
}

}  // namespace vorlan
