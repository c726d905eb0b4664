#pragma once

#include <optional>
#include <string>

#include "Platform/LoginItem.h"

namespace vorlan::platform {

// A login item held in memory: add and remove succeed unless the test set an error, and
// then leave the status as it was; a test can make add end in requiresApproval.
class FakeLoginItem final : public LoginItem {
 public:
  Status status() override {
    ++reads;
    return current;
  }
  std::optional<std::string> add() override {
    ++adds;
    if (addError) return addError;
    current = approvalNeeded ? Status::requiresApproval : Status::enabled;
    return std::nullopt;
  }
  std::optional<std::string> remove() override {
    ++removes;
    if (removeError) return removeError;
    current = Status::notRegistered;
    return std::nullopt;
  }

  Status current = Status::notRegistered;
  bool approvalNeeded = false;
  std::optional<std::string> addError;
  std::optional<std::string> removeError;
  int reads = 0;
  int adds = 0;
  int removes = 0;
};

}  // namespace vorlan::platform
