/*
 * Fetches HTTPS addresses with curl, each request on a thread of its own, either into memory or
 * into a new file. get() and download() fill a Transfer and hand it to startWorker(); run()
 * performs it there, while curl calls onData() for the body and onTick() to ask whether to stop.
 * Results and progress are posted to the main executor. One shared stop flag ties this together:
 * the destructor sets it, which ends running transfers and mutes callbacks already posted.
 */
#include "VorlanAgent/Update/Net/CurlUpdateNetwork.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorlan {

// The state of one request. The caller's thread fills it before the worker starts; from then on
// only the worker touches it, so it needs no lock, and only the stop flag is atomic.
struct CurlUpdateNetwork::Transfer {
  std::string url;
  int64_t maxBytes = 0;
  std::filesystem::path file;  // empty: keep the body in memory
  Progress progress;
  Done done;

  int fd = -1;
  int64_t received = 0;
  // This and writeFailed record why onData() stopped, since curl reports the same write error for
  // both.
  bool tooLarge = false;
  bool writeFailed = false;
  std::string body;
  std::chrono::steady_clock::time_point lastProgress{};
  int64_t lastReported = 0;
  std::shared_ptr<std::atomic<bool>> stopping;
  Executor* executor = nullptr;
};

namespace {

size_t onData(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<CurlUpdateNetwork::Transfer*>(context);
  const size_t length = size * count;
  // Checked before anything is stored, and the limit itself is allowed: with maxBytes 1000 and 900
  // received, 100 more bytes pass and 101 end the transfer.
  if (t.received + static_cast<int64_t>(length) > t.maxBytes) {
    t.tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  if (t.fd >= 0) {
    for (size_t written = 0; written < length;) {
      const ssize_t n = ::write(t.fd, data + written, length - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        t.writeFailed = true;
        return 0;
      }
      written += static_cast<size_t>(n);
    }
  } else {
    t.body.append(data, length);
  }
  t.received += static_cast<int64_t>(length);
  // Progress goes to the main thread at most every 100 ms, so a fast download cannot flood it.
  const auto now = std::chrono::steady_clock::now();
  if (t.progress && now - t.lastProgress >= std::chrono::milliseconds(100)) {
    t.lastProgress = now;
    t.lastReported = t.received;
    // Captures copies, not the Transfer, since the task may run after the request has ended.
    t.executor->post([stopping = t.stopping, progress = t.progress, received = t.received] {
      if (!stopping->load()) progress(received);
    });
  }
  return length;
}

int onTick(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<CurlUpdateNetwork::Transfer*>(context);
  return t.stopping->load() ? 1 : 0;
}

}  // namespace

CurlUpdateNetwork::CurlUpdateNetwork(Executor& mainExecutor, std::string extraCAFile)
    : executor_(mainExecutor),
      extraCAFile_(std::move(extraCAFile)),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlUpdateNetwork::~CurlUpdateNetwork() {
  stopping_->store(true);
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock. run() uses this object's members, so they must last until each thread
  // ends.
  for (auto& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

void CurlUpdateNetwork::startWorker(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex_);
  // Threads of finished requests are joined here, so they do not pile up over weeks.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([this, transfer, finished] {
                        run(transfer);
                        // Set last, so a join in startWorker() waits only for a thread about to
                        // exit.
                        finished->store(true);
                      }),
                      finished});
}

void CurlUpdateNetwork::get(const std::string& url, int64_t maxBytes, Done done) {
  auto transfer = std::make_shared<Transfer>();
  transfer->url = url;
  transfer->maxBytes = maxBytes;
  transfer->done = std::move(done);
  startWorker(std::move(transfer));
}

void CurlUpdateNetwork::download(const std::string& url, const std::filesystem::path& file, int64_t maxBytes,
                                 Progress progress, Done done) {
  auto transfer = std::make_shared<Transfer>();
  transfer->url = url;
  transfer->maxBytes = maxBytes;
  transfer->file = file;
  transfer->progress = std::move(progress);
  transfer->done = std::move(done);
  startWorker(std::move(transfer));
}

void CurlUpdateNetwork::run(std::shared_ptr<Transfer> transfer) {
  auto& t = *transfer;
  t.stopping = stopping_;
  t.executor = &executor_;
  Reply reply;
  if (!t.file.empty()) {
    // O_EXCL makes an existing file an error, so each download needs a fresh path; a failed
    // transfer leaves its file behind.
    t.fd = ::open(t.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd < 0) reply.error = std::string("cannot create the download file: ") + std::strerror(errno);
  }
  if (reply.error.empty()) {
    CURL* curl = curl_easy_init();
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed: its 3xx status reaches the caller as a reply without an error,
    // as a 404 does.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    if (!extraCAFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, extraCAFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    // A stalled transfer ends after a minute without data; a slow one may take as long as it needs.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // Keeps curl from using signals for timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    struct curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Without this curl would not call onTick(), and the destructor would wait for the transfer to
    // end by itself.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTick);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The two flags come first because curl's own code would show just a write error.
    if (t.tooLarge) {
      reply.error = "the reply is larger than expected";
      reply.tooLarge = true;
    } else if (t.writeFailed) {
      reply.error = "cannot write the download file";
    } else if (code != CURLE_OK) {
      reply.error = message[0] ? message : curl_easy_strerror(code);
    } else {
      reply.status = static_cast<int>(status);
      reply.body = std::move(t.body);
    }
  }
  // Some write errors show up only on close, so a finished download can still turn into a failure.
  if (t.fd >= 0 && ::close(t.fd) != 0 && reply.error.empty()) {
    reply.error = "cannot write the download file";
    reply.status = 0;
  }
  // Reports the final count when the 100 ms limit held it back; posted ahead of done.
  if (t.progress && reply.error.empty() && t.received != t.lastReported)
    executor_.post([stopping = stopping_, progress = t.progress, received = t.received] {
      if (!stopping->load()) progress(received);
    });
  executor_.post([stopping = stopping_, done = std::move(t.done), reply = std::move(reply)]() mutable {
    if (!stopping->load()) done(std::move(reply));
  });
}

}  // namespace vorlan
