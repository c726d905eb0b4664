/*
 * Stands in for a file window by holding at most one completion, whose presence means the chooser
 * is open. Opening again or cancelling drops it uncalled; choose and dismiss hand it a result.
 */
#pragma once

#include <utility>
#include <vector>

#include "Platform/FileChooser.h"

namespace vorlan::platform {

// Records what was asked; a test answers the open chooser with choose() or dismiss().
class FakeFileChooser final : public FileChooser {
 public:
  void open(const Texts& texts, Completion completion) override {
    if (pending_) ++closedByReplacement;
    opened.push_back(texts);
    pending_ = std::move(completion);
  }
  void cancel() override {
    if (pending_) ++cancelled;
    pending_ = nullptr;
  }

  bool isOpen() const { return static_cast<bool>(pending_); }
  void choose(std::filesystem::path path) { finish(std::move(path)); }
  void dismiss() { finish(std::nullopt); }

  std::vector<Texts> opened;
  int cancelled = 0;
  int closedByReplacement = 0;

 private:
  void finish(std::optional<std::filesystem::path> result) {
    // Emptied before the call, so the completion sees a closed chooser and may open a new one.
    auto completion = std::move(pending_);
    pending_ = nullptr;
    if (completion) completion(std::move(result));
  }
  Completion pending_;
};

}  // namespace vorlan::platform
