#include "VorlanAgent/Media/MatchedDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace vorlan {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::optional<MatchedDisplayGeometry> MatchedDisplayGeometry::forViewer(int cssWidth, int cssHeight,
                                                                        double devicePixelRatio) {
  if (cssWidth < 1 || cssHeight < 1 || !std::isfinite(devicePixelRatio) || !(devicePixelRatio > 0))
    return std::nullopt;
  const double s = std::min(devicePixelRatio, 1.0);
  const double pointWidth = std::round(s * cssWidth), pointHeight = std::round(s * cssHeight);
  auto side = [](double points, int low, int high) {
    if (points < low) return low;
    if (points >= high) return high;
    return int(points) / 2 * 2;
  };
  const int width = side(pointWidth, 640, 3840), height = side(pointHeight, 400, 2400);
  const bool hiDPI = devicePixelRatio > 1.05;
  const int factor = hiDPI ? 2 : 1;
  return MatchedDisplayGeometry{width * factor, height * factor, hiDPI};
}

// The child process and the agent's end of its standard input. Shared by the host object and
// the helper threads, so either may outlive the other.
struct MatchedDisplayHost::Process {
  pid_t pid = -1;
  std::mutex mutex;  // guards everything below
  int input = -1;    // writing end of the host's standard input: its lifeline
  bool ended = false;
  bool exited = false;
  int status = 0;

  bool running() {
    std::lock_guard lock(mutex);
    return runningLocked();
  }
  bool runningLocked() {
    if (exited || pid <= 0) return false;
    int st = 0;
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) {
      exited = true;
      status = got == pid ? st : 0;
    }
    return !exited;
  }
  // The exit status (0…255), or -1 for a signal; waits for the exit.
  int waitForExit() {
    while (running()) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void closeInput() {
    std::lock_guard lock(mutex);
    if (input >= 0) close(input);
    input = -1;
  }
  void terminate() {
    std::lock_guard lock(mutex);
    if (runningLocked()) kill(pid, SIGTERM);
  }
  // Collects the exit in the background so the host never stays a zombie; one that ignores
  // its lifeline and SIGTERM for 10 s is killed.
  static void reapLater(std::shared_ptr<Process> process) {
    std::thread([process] {
      const auto deadline = SteadyClock::now() + 10s;
      while (process->running()) {
        if (SteadyClock::now() >= deadline) {
          std::lock_guard lock(process->mutex);
          if (process->runningLocked()) kill(process->pid, SIGKILL);
        }
        std::this_thread::sleep_for(50ms);
      }
    }).detach();
  }
};

namespace {

std::mutex serialLock;
std::uint32_t lastSerial = 0;

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    std::uint32_t cp;
    if ((c >> 5) == 0x6) {
      length = 2, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      length = 3, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      length = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::uint32_t> decimal(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > 0xffffffffull) return std::nullopt;
  }
  return std::uint32_t(value);
}

}  // namespace

std::uint32_t MatchedDisplayHost::nextSerial() {
  std::lock_guard lock(serialLock);
  lastSerial = (lastSerial + 1) & 7;
  return 0x564C0000u | lastSerial;
}

MatchedDisplayHost::ReadyLine MatchedDisplayHost::readyLine(std::string_view output) {
  if (output.find('\n') == std::string_view::npos || !validUtf8(output)) return {true, std::nullopt};
  std::string_view line;
  for (size_t start = 0; start <= output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) {
      line = output.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  std::vector<std::string_view> words;
  for (size_t start = 0; start < line.size();) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() != 2 || words[0] != "ready") return {false, std::nullopt};
  return {false, decimal(words[1])};
}

std::optional<std::string> MatchedDisplayHost::helperURL(const std::string& executablePath) {
  auto slash = executablePath.rfind('/');
  if (executablePath.empty() || slash == std::string::npos) return std::nullopt;
  std::string candidate = executablePath.substr(0, slash + 1) + "VorlanDisplayHost";
  struct stat st {};
  if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(candidate.c_str(), X_OK) != 0)
    return std::nullopt;
  return candidate;
}

std::optional<std::string> MatchedDisplayHost::helperURL() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::nullopt;
  return helperURL(std::string(path, size_t(n)));
}

MatchedDisplayHost::MatchedDisplayHost(MatchedDisplayGeometry geometry, std::uint32_t displayID,
                                       std::shared_ptr<Process> process,
                                       std::shared_ptr<platform::Displays> displays)
    : geometry_(geometry),
      displayID_(displayID),
      process_(std::move(process)),
      displays_(std::move(displays)) {}

MatchedDisplayHost::~MatchedDisplayHost() {
  end();
  Process::reapLater(process_);
}

pid_t MatchedDisplayHost::processID() const { return process_->pid; }

bool MatchedDisplayHost::end() {
  {
    std::lock_guard lock(process_->mutex);
    if (process_->ended) return false;
    process_->ended = true;
  }
  process_->closeInput();
  process_->terminate();
  return true;
}

MatchedDisplayHost::Result MatchedDisplayHost::startAndWait(const MatchedDisplayGeometry& geometry,
                                                            const std::optional<std::string>& helper,
                                                            std::chrono::milliseconds timeout,
                                                            std::shared_ptr<platform::Displays> displays) {
  if (!helper) return {nullptr, MatchedDisplayError::unsupported};
  const std::uint32_t serial = nextSerial();

  // Both pipes close on exec, so no other child of the agent holds the lifeline; the host gets
  // its ends as standard input and output.
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return {nullptr, MatchedDisplayError::failed};
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return {nullptr, MatchedDisplayError::failed};
  }
  std::vector<std::string> args{*helper, std::to_string(geometry.pixelWidth),
                                std::to_string(geometry.pixelHeight), geometry.hiDPI ? "1" : "0",
                                std::to_string(serial)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of the agent's reaches the host, descriptors opened without close-on-exec
  // by libraries included.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGPIPE, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto process = std::make_shared<Process>();
  const int spawned =
      posix_spawn(&process->pid, helper->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    return {nullptr, MatchedDisplayError::failed};
  }
  process->input = input[1];

  // The ready line, or the end of the output, or the deadline: whichever comes first.
  auto fail = [&](MatchedDisplayError error) -> Result {
    close(output[0]);
    process->closeInput();
    process->terminate();
    Process::reapLater(process);
    return {nullptr, error};
  };
  const auto deadline = SteadyClock::now() + timeout;
  std::string buffer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return fail(MatchedDisplayError::failed);
    pollfd fd{output[0], POLLIN, 0};
    int n = poll(&fd, 1, int(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(MatchedDisplayError::failed);
    if (n == 0) continue;
    char chunk[256];
    ssize_t got = read(output[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The output ended before a line: the exit status tells why.
      const int status = process->waitForExit();
      return fail(status == 2 ? MatchedDisplayError::unsupported : MatchedDisplayError::failed);
    }
    buffer.append(chunk, size_t(got));
    auto line = readyLine(buffer);
    if (line.incomplete) {
      if (buffer.size() > 4096) return fail(MatchedDisplayError::failed);
      continue;
    }
    if (!line.displayID) return fail(MatchedDisplayError::failed);
    close(output[0]);
    return {std::shared_ptr<MatchedDisplayHost>(
                new MatchedDisplayHost(geometry, *line.displayID, std::move(process), std::move(displays))),
            std::nullopt};
  }
}

void MatchedDisplayHost::start(const MatchedDisplayGeometry& geometry,
                               const std::optional<std::string>& helper, std::chrono::milliseconds timeout,
                               std::shared_ptr<platform::Displays> displays,
                               std::function<void(Result)> done) {
  if (!helper) {
    done({nullptr, MatchedDisplayError::unsupported});
    return;
  }
  std::thread([geometry, helper, timeout, displays = std::move(displays), done = std::move(done)]() mutable {
    done(startAndWait(geometry, helper, timeout, std::move(displays)));
  }).detach();
}

void MatchedDisplayHost::waitUntilMain(std::chrono::milliseconds timeout, std::function<void()> done) {
  std::thread([displays = displays_, id = displayID_, timeout, done = std::move(done)] {
    const auto deadline = SteadyClock::now() + timeout;
    while (displays && displays->mainDisplayID() != id && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    done();
  }).detach();
}

namespace {

// While the host runs or its display is online, at most 3 s.
void waitUntilGone(MatchedDisplayHost::Process& process, const std::shared_ptr<platform::Displays>& displays,
                   std::uint32_t id) {
  const auto deadline = SteadyClock::now() + 3s;
  auto online = [&] {
    if (!displays) return false;
    auto ids = displays->onlineDisplayIDs();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  while ((process.running() || online()) && SteadyClock::now() < deadline) std::this_thread::sleep_for(50ms);
}

}  // namespace

void MatchedDisplayHost::stopAndWait() {
  end();
  waitUntilGone(*process_, displays_, displayID_);
}

void MatchedDisplayHost::stop(std::function<void()> done) {
  end();
  std::thread([process = process_, displays = displays_, id = displayID_, done = std::move(done)] {
    waitUntilGone(*process, displays, id);
    done();
  }).detach();
}

}  // namespace vorlan
