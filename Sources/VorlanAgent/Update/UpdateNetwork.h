#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vorlan {

// The updater's HTTPS client: verified TLS, no cookies, no cache, no redirects followed.
// Called on the main thread; every callback is posted to the main executor, `done` exactly
// once per request unless the network object is destroyed first.
class UpdateNetwork {
 public:
  struct Reply {
    int status = 0;    // 0: no HTTP reply arrived; `error` says why
    std::string body;  // get() only
    std::string error;
    bool tooLarge = false;  // more than maxBytes arrived
  };
  using Done = std::function<void(Reply)>;
  using Progress = std::function<void(int64_t received)>;
  virtual ~UpdateNetwork() = default;

  // A GET whose body is kept in memory; a body larger than maxBytes ends it with an error.
  virtual void get(const std::string& url, int64_t maxBytes, Done done) = 0;
  // A GET whose body is streamed into `file` (created with mode 0600, never replacing one);
  // the transfer stops with an error as soon as more than maxBytes arrive. On failure the file
  // may hold part of the body: the caller deletes it.
  virtual void download(const std::string& url, const std::filesystem::path& file, int64_t maxBytes,
                        Progress progress, Done done) = 0;
};

}  // namespace vorlan
