#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "VorlanAgent/Power/PowerHelperConnection.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

// The daemon's Unix-domain socket, one JSON request per line. Connects on the first call
// (a local connect, which does not wait); a reader thread takes the replies and posts them to
// the executor. The daemon closing the socket interrupts the connection: pending calls get
// their error handler and the next call connects again. A socket that cannot be reached
// invalidates the connection.
class SocketPowerHelperConnection final : public PowerHelperConnection {
 public:
  SocketPowerHelperConnection(Executor& executor, std::filesystem::path socket);
  ~SocketPowerHelperConnection() override;
  void setLidClosedAwake(bool awake, PowerHelperProtocol::Reply reply,
                         std::function<void(const std::string&)> onError) override;
  void invalidate() override;

 private:
  struct Link;
  struct Pending {
    PowerHelperProtocol::Reply reply;
    std::function<void(const std::string&)> onError;
  };
  bool connect();
  void received(uint64_t generation, const std::string& line);
  void ended(uint64_t generation);
  void failPending(const std::string& error);

  Executor& executor_;
  std::filesystem::path socket_;
  std::shared_ptr<Link> link_;  // shared with the reader thread, which may outlive a close
  uint64_t generation_ = 0;
  int64_t nextID_ = 1;
  std::map<int64_t, Pending> pending_;
  bool invalidated_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlan
