#pragma once

#include <stdexcept>
#include <string>

namespace vorlan {

// A failure of a step of the power helper: its description is what the daemon logs and
// sends back in a failed reply. `code` is the tool's exit status or the system's error number.
class HelperError : public std::runtime_error {
 public:
  HelperError(std::string description, int code) : std::runtime_error(std::move(description)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace vorlan
