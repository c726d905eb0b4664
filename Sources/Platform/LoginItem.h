#pragma once

#include <optional>
#include <string>

namespace vorlan::platform {

// The agent's own entry among the programs the desktop starts at login. status() reads the
// entry back from where the system keeps it, every time; add and remove answer the system's
// error text on failure and none on success. Main thread only; nothing throws.
class LoginItem {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };
  virtual ~LoginItem() = default;
  virtual Status status() = 0;
  virtual std::optional<std::string> add() = 0;
  virtual std::optional<std::string> remove() = 0;
};

}  // namespace vorlan::platform
