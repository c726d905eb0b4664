#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorlan::codesign {

// A streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string finishHex();

  static std::string hex(std::string_view bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

struct FileDigest {
  std::string sha256;  // lower-case hexadecimal
  int64_t size = 0;
  bool operator==(const FileDigest&) const = default;
};

// Hashes a file in chunks of at most 1 MiB, so memory stays bounded for any size. An open or
// read failure throws std::system_error with the system's error; the file is always closed.
FileDigest sha256OfFile(const std::filesystem::path& path);

}  // namespace vorlan::codesign
