#include "VorlanAgent/Power/SocketPowerHelperConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "VorlanCore/Log.h"

namespace vorlan {

// The socket, closed when both the connection and its reader are done with it, so that
// neither ever uses a descriptor number the other has released.
struct SocketPowerHelperConnection::Link {
  int fd = -1;
  ~Link() {
    if (fd >= 0) ::close(fd);
  }
};

SocketPowerHelperConnection::SocketPowerHelperConnection(Executor& executor, std::filesystem::path socket)
    : executor_(executor), socket_(std::move(socket)) {}

SocketPowerHelperConnection::~SocketPowerHelperConnection() {
  alive_.reset();
  if (link_) ::shutdown(link_->fd, SHUT_RDWR);
}

bool SocketPowerHelperConnection::connect() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.string().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socket_.c_str());
  auto link = std::make_shared<Link>();
  link->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (link->fd < 0 || ::connect(link->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return false;
  link_ = link;
  uint64_t generation = ++generation_;
  std::weak_ptr<bool> alive = alive_;
  Executor& executor = executor_;
  std::thread([link, generation, alive, &executor, this] {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(link->fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (alive.expired()) return;
        executor.post([alive, this, generation, line] {
          if (!alive.expired()) received(generation, line);
        });
      }
      if (buffer.size() > 65536) break;  // not the daemon speaking
    }
    if (alive.expired()) return;
    executor.post([alive, this, generation] {
      if (!alive.expired()) ended(generation);
    });
  }).detach();
  return true;
}

void SocketPowerHelperConnection::setLidClosedAwake(bool awake, PowerHelperProtocol::Reply reply,
                                                    std::function<void(const std::string&)> onError) {
  auto post = [this](std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    executor_.post([alive, work = std::move(work)] {
      if (!alive.expired()) work();
    });
  };
  if (invalidated_) {
    post([onError] { onError("the connection to the power helper was invalidated"); });
    return;
  }
  if (!link_ && !connect()) {
    std::string error = "cannot reach the power helper at " + socket_.string() + ": " + std::strerror(errno);
    invalidated_ = true;
    post([this, onError, error] {
      onError(error);
      if (onInvalidated) onInvalidated();
    });
    return;
  }
  int64_t id = nextID_++;
  pending_[id] = Pending{std::move(reply), std::move(onError)};
  auto line = helperwire::encodeRequest(id, awake);
  if (::send(link_->fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::shutdown(link_->fd, SHUT_RDWR);  // the reader reports the end, which fails the call
  }
}

void SocketPowerHelperConnection::received(uint64_t generation, const std::string& line) {
  if (generation != generation_) return;
  auto reply = helperwire::parseReply(line);
  if (!reply) {
    log("Vorlan power helper sent an unreadable reply: " + logSafe(line));
    return;
  }
  auto it = pending_.find(reply->id);
  if (it == pending_.end()) return;
  auto call = std::move(it->second);
  pending_.erase(it);
  call.reply(reply->ok, reply->error);
}

void SocketPowerHelperConnection::failPending(const std::string& error) {
  auto calls = std::move(pending_);
  pending_.clear();
  for (auto& [id, call] : calls) call.onError(error);
}

void SocketPowerHelperConnection::ended(uint64_t generation) {
  if (generation != generation_ || !link_) return;
  link_.reset();
  failPending("the connection to the power helper was interrupted");
  if (!invalidated_ && onInterrupted) onInterrupted();
}

void SocketPowerHelperConnection::invalidate() {
  if (invalidated_) return;
  invalidated_ = true;
  if (link_) {
    ::shutdown(link_->fd, SHUT_RDWR);
    link_.reset();
  }
  ++generation_;
  // Reported later, never from inside this call: the owner may drop the connection then.
  std::weak_ptr<bool> alive = alive_;
  executor_.post([alive, this] {
    if (alive.expired()) return;
    failPending("the connection to the power helper was invalidated");
    if (onInvalidated) onInvalidated();
  });
}

}  // namespace vorlan
