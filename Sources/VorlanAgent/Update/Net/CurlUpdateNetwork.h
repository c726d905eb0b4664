#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "VorlanAgent/Update/UpdateNetwork.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

// UpdateNetwork over libcurl, one worker thread per request. Trusts the system's certificate
// authorities and, in development builds, the stand-in service's. Destroying it aborts the
// transfers in flight and waits for their threads; their callbacks then never run.
class CurlUpdateNetwork final : public UpdateNetwork {
 public:
  explicit CurlUpdateNetwork(Executor& mainExecutor, std::string extraCAFile);
  ~CurlUpdateNetwork() override;

  void get(const std::string& url, int64_t maxBytes, Done done) override;
  void download(const std::string& url, const std::filesystem::path& file, int64_t maxBytes,
                Progress progress, Done done) override;

  struct Transfer;  // one request's state, shared with curl's callbacks

 private:
  void run(std::shared_ptr<Transfer> transfer);
  void startWorker(std::shared_ptr<Transfer> transfer);

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Executor& executor_;
  std::string extraCAFile_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace vorlan
