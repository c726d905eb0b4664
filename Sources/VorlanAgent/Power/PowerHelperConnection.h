#pragma once

#include <functional>
#include <string>

#include "VorlanPowerShared/PowerHelperProtocol.h"

namespace vorlan {

// One connection to the power helper daemon. Every callback runs on the main executor.
// A call either gets its reply or, when the daemon cannot be reached or the connection
// fails, its error handler. onInterrupted: the daemon went away while connected (the
// connection can be used again); onInvalidated: the connection is finished (the daemon
// cannot be reached, or invalidate() was called). Main thread only.
class PowerHelperConnection {
 public:
  virtual ~PowerHelperConnection() = default;
  virtual void setLidClosedAwake(bool awake, PowerHelperProtocol::Reply reply,
                                 std::function<void(const std::string& error)> onError) = 0;
  virtual void invalidate() = 0;
  std::function<void()> onInterrupted;
  std::function<void()> onInvalidated;
};

}  // namespace vorlan
