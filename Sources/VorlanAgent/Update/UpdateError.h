#pragma once

#include <exception>

namespace vorlan {

// The self-updater's failures. Where one is logged its case name is the description.
enum class UpdateError {
  malformed,
  badSignature,
  wrongChannel,
  untrustedURL,
  notNewer,
  unsupportedSystem,
  badDownload,
  badApp
};

const char* toString(UpdateError error);

// Thrown by the checking steps; what() is the case name.
class UpdateFailure final : public std::exception {
 public:
  explicit UpdateFailure(UpdateError error) : error_(error) {}
  UpdateError error() const { return error_; }
  const char* what() const noexcept override { return toString(error_); }

 private:
  UpdateError error_;
};

}  // namespace vorlan
