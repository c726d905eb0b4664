#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VorlanCore/Json.h"

namespace vorlan::platform {

// What the display hosts of one X display changed, kept in a file so that whoever comes next
// (the host itself, its guardian after a kill, or the next host) can put it back: the screen
// as it was before the first of our displays, and one entry per host that runs or ran.
struct ScreenState {
  struct Crtc {
    std::uint64_t id = 0;
    std::uint64_t mode = 0;  // 0: disabled
    int x = 0, y = 0;
    int rotation = 1;
    std::vector<std::uint64_t> outputs;
    bool operator==(const Crtc&) const = default;
  };
  struct Host {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // the process's start time, so a reused pid is not taken for it
    std::uint32_t serial = 0;
    int width = 0, height = 0;
    int mmWidth = 0, mmHeight = 0;
    std::uint64_t output = 0, crtc = 0;
    std::vector<std::uint64_t> modes;  // modes it added to the output, the one it shows first
    bool operator==(const Host&) const = default;
  };
  int width = 0, height = 0, mmWidth = 0, mmHeight = 0;
  std::uint64_t primaryOutput = 0;
  std::vector<Crtc> crtcs;
  std::vector<Host> hosts;  // in start order

  bool operator==(const ScreenState&) const = default;
  json::Value toJson() const;
  // Absent for anything that is not a state this program wrote.
  static std::optional<ScreenState> fromJson(const json::Value& value);
};

// The state file of one X display, under an exclusive lock while this object lives (the lock
// goes with the process however it ends). The folder is $XDG_RUNTIME_DIR/vorlan, else
// /tmp/vorlan-<uid>; it must be a folder of this user's, not reachable by others.
class ScreenStateFile {
 public:
  // Absent (with a reason in `error`) when the folder is unusable or the lock cannot be taken.
  static std::optional<ScreenStateFile> lock(const std::string& displayName, std::string* error = nullptr);
  ScreenStateFile(ScreenStateFile&& other) noexcept;
  ScreenStateFile& operator=(ScreenStateFile&&) = delete;
  ~ScreenStateFile();

  // Absent when there is no file; an unreadable or foreign file also reads as absent (and is
  // reported in `unreadable`), so a damaged file never blocks the screen's use.
  std::optional<ScreenState> read(bool* unreadable = nullptr) const;
  // Atomically: a complete new file or the old one.
  bool write(const ScreenState& state) const;
  bool remove() const;
  const std::string& path() const { return path_; }

  static std::string folder();
  // Whether the process that recorded (pid, startTime) still runs.
  static bool isRunning(pid_t pid, std::uint64_t startTime);
  static std::uint64_t startTimeOf(pid_t pid);  // 0 when it does not run

 private:
  ScreenStateFile(std::string path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}
  std::string path_;
  int lockFd_ = -1;
};

}  // namespace vorlan::platform
