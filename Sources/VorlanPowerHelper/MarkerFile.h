#pragma once

#include <filesystem>

#include "VorlanPowerHelper/OwnershipMarker.h"

namespace vorlan {

// The daemon's ownership marker: an empty file whose presence is the mark.
class MarkerFile final : public OwnershipMarker {
 public:
  static constexpr const char* defaultPath = "/var/lib/vorlan/sleep-disabled-owner";

  explicit MarkerFile(std::filesystem::path path) : path_(std::move(path)) {}

  bool exists() const override;
  // Creates the parent folders, then the file (mode 0644, truncated), flushed to disk.
  void create() override;
  void remove() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlan
