/*
 * Keeps, per X display, one JSON file with the screen as it was and the hosts that changed it, and
 * tells whether a recorded host still runs. lock() checks the private folder and waits for an
 * exclusive lock; read(), write() and remove() then work on the JSON file while the object holds
 * that lock. fromJson() rejects the whole text when one expected field is missing or out of range,
 * so callers get a full state or nothing. A host is recognised by pid and start time together,
 * looked up in /proc.
 */
#include "VirtualDisplayBridge/ScreenStateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "VorlanCore/AtomicFile.h"

namespace vorlan::platform {

namespace {

// fromJson() accepts this number alone, so after a change here existing files read as unreadable
// and the hosts and screen recorded in them are lost to the reader.
constexpr int kFormat = 1;

json::Value ids(const std::vector<std::uint64_t>& values) {
  json::Value out = json::Value::array();
  for (auto v : values) out.push_back(v);
  return out;
}

// All or nothing: one negative, fractional or non-numeric element rejects the whole list, since a
// shortened list of outputs or modes would restore the wrong thing.
std::optional<std::vector<std::uint64_t>> idsFrom(const json::Value& object, const char* key) {
  const json::Value* array = json::array(object, key);
  if (!array) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& v : *array) {
    if (!v.is_number_unsigned()) return std::nullopt;
    out.push_back(v.get<std::uint64_t>());
  }
  return out;
}

std::optional<std::uint64_t> unsignedFrom(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<int> intFrom(const json::Value& object, const char* key) {
  // The bounds keep the value well inside int, so the narrowing below cannot overflow, nor can
  // sums of a position and a size.
  auto v = json::integerIn(object, key, -1'000'000, 1'000'000);
  if (!v) return std::nullopt;
  return int(*v);
}

// A display name such as ":12.0" or "host:3" as a file-name part.
std::string fileNamePart(const std::string& displayName) {
  std::string out;
  // ":12.0" becomes "_12.0" and "host:3" becomes "host_3". A slash is replaced too, so the name
  // cannot lead out of the folder.
  for (char c : displayName) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.') ? c : '_';
  return out.empty() ? "default" : out;
}

bool usableFolder(const std::string& path, std::string* error) {
  // Creates the last path component only; the parent must exist. A folder that is already there
  // passes on to the checks below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link in place of the folder fails the directory
  // test. Any group or other permission bit disqualifies: 0750 & 0077 leaves 0050 and is refused,
  // 0700 leaves 0.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0) {
    if (error) *error = path + " is not a private folder of this user";
    return false;
  }
  return true;
}

}  // namespace

json::Value ScreenState::toJson() const {
  json::Value crtcList = json::Value::array();
  for (const auto& c : crtcs)
    crtcList.push_back({{"id", c.id},
                        {"mode", c.mode},
                        {"x", c.x},
                        {"y", c.y},
                        {"rotation", c.rotation},
                        {"outputs", ids(c.outputs)}});
  json::Value hostList = json::Value::array();
  for (const auto& h : hosts)
    hostList.push_back({{"pid", std::int64_t(h.pid)},
                        {"startTime", h.startTime},
                        {"serial", h.serial},
                        {"width", h.width},
                        {"height", h.height},
                        {"mmWidth", h.mmWidth},
                        {"mmHeight", h.mmHeight},
                        {"output", h.output},
                        {"crtc", h.crtc},
                        {"modes", ids(h.modes)}});
  return {{"format", kFormat},  {"width", width},       {"height", height},
          {"mmWidth", mmWidth}, {"mmHeight", mmHeight}, {"primaryOutput", primaryOutput},
          {"crtcs", crtcList},  {"hosts", hostList}};
}

std::optional<ScreenState> ScreenState::fromJson(const json::Value& value) {
  if (!value.is_object() || json::integer(value, "format") != kFormat) return std::nullopt;
  ScreenState s;
  auto w = intFrom(value, "width"), h = intFrom(value, "height");
  auto mw = intFrom(value, "mmWidth"), mh = intFrom(value, "mmHeight");
  auto primary = unsignedFrom(value, "primaryOutput");
  const json::Value* crtcList = json::array(value, "crtcs");
  const json::Value* hostList = json::array(value, "hosts");
  // Sizes in millimetres may be zero or negative here, but a screen needs at least 1 x 1 pixel to
  // be restored to.
  if (!w || !h || !mw || !mh || !primary || !crtcList || !hostList || *w < 1 || *h < 1) return std::nullopt;
  s.width = *w, s.height = *h, s.mmWidth = *mw, s.mmHeight = *mh, s.primaryOutput = *primary;
  for (const auto& c : *crtcList) {
    Crtc crtc;
    auto id = unsignedFrom(c, "id"), mode = unsignedFrom(c, "mode");
    auto x = intFrom(c, "x"), y = intFrom(c, "y"), rotation = intFrom(c, "rotation");
    auto outputs = idsFrom(c, "outputs");
    if (!id || !mode || !x || !y || !rotation || !outputs) return std::nullopt;
    crtc.id = *id, crtc.mode = *mode, crtc.x = *x, crtc.y = *y, crtc.rotation = *rotation;
    crtc.outputs = *outputs;
    s.crtcs.push_back(std::move(crtc));
  }
  for (const auto& hv : *hostList) {
    Host host;
    auto pid = json::integerIn(hv, "pid", 1, 0x7fffffff);
    auto start = unsignedFrom(hv, "startTime"), serial = unsignedFrom(hv, "serial");
    auto hw = intFrom(hv, "width"), hh = intFrom(hv, "height");
    auto hmw = intFrom(hv, "mmWidth"), hmh = intFrom(hv, "mmHeight");
    auto output = unsignedFrom(hv, "output"), crtc = unsignedFrom(hv, "crtc");
    auto modes = idsFrom(hv, "modes");
    // The serial is checked against 32 bits before the cast below, which would otherwise cut a
    // larger number down to some other host's serial.
    if (!pid || !start || !serial || *serial > 0xffffffffu || !hw || !hh || !hmw || !hmh || !output ||
        !crtc || !modes)
      return std::nullopt;
    host.pid = pid_t(*pid), host.startTime = *start, host.serial = std::uint32_t(*serial);
    host.width = *hw, host.height = *hh, host.mmWidth = *hmw, host.mmHeight = *hmh;
    host.output = *output, host.crtc = *crtc, host.modes = *modes;
    s.hosts.push_back(std::move(host));
  }
  return s;
}

std::string ScreenStateFile::folder() {
  // An unset, empty or relative value falls through to the folder in /tmp, which carries the user
  // id so that users do not collide.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    return std::string(runtime) + "/vorlan";
  return "/tmp/vorlan-" + std::to_string(getuid());
}

std::optional<ScreenStateFile> ScreenStateFile::lock(const std::string& displayName, std::string* error) {
  const std::string dir = folder();
  if (!usableFolder(dir, error)) return std::nullopt;
  const std::string base = dir + "/display-host-" + fileNamePart(displayName);
  // The lock has a file of its own, which write() and remove() leave alone. Locking the JSON file
  // would fail its purpose, as a waiter could end up with the lock of a file already replaced or
  // unlinked.
  int fd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open " + base + ".lock: " + std::strerror(errno);
    return std::nullopt;
  }
  // Blocks until the holder lets go. flock() locks belong to the open file, so a second lock() for
  // the same display in a process that still holds the first waits for itself.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (error) *error = "cannot lock " + base + ".lock: " + std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  return ScreenStateFile(base + ".json", fd);
}

ScreenStateFile::ScreenStateFile(ScreenStateFile&& other) noexcept
    : path_(std::move(other.path_)), lockFd_(other.lockFd_) {
  // The moved-from object must not close the descriptor, which would drop the lock under the new
  // owner.
  other.lockFd_ = -1;
}

ScreenStateFile::~ScreenStateFile() {
  if (lockFd_ >= 0) close(lockFd_);  // releases the lock
}

std::optional<ScreenState> ScreenStateFile::read(bool* unreadable) const {
  if (unreadable) *unreadable = false;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No file is the normal case of no recorded state; any other failure to open counts as
    // unreadable.
    if (errno != ENOENT && unreadable) *unreadable = true;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Ends at the end of file, at a read error, or once more than 1 MiB is held, so a huge file
    // cannot fill the memory. What was read by then goes to the parser.
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buffer, size_t(n));
  }
  close(fd);
  auto parsed = json::parse(text);
  auto state = parsed ? ScreenState::fromJson(*parsed) : std::nullopt;
  if (!state && unreadable) *unreadable = true;
  return state;
}

bool ScreenStateFile::write(const ScreenState& state) const {
  // The helper's result converts to true on failure, hence the negation.
  return !writeFileAtomically(path_, state.toJson().dump(), 0600);
}

bool ScreenStateFile::remove() const { return unlink(path_.c_str()) == 0 || errno == ENOENT; }

std::uint64_t ScreenStateFile::startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses: fields resume after the last ')'.
  auto close = text.rfind(')');
  // Empty text, as when the process is gone, ends here with 0.
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  char state = 0;
  fields >> state;
  // A zombie or dead process still has an entry in /proc but can no longer clean up, so it counts
  // as not running.
  if (state == 'Z' || state == 'X') return 0;
  // Fields 4 to 21, then the start time (field 22).
  for (int i = 4; i <= 21 && fields >> field; ++i) {
  }
  // Stays 0 when the line has too few fields.
  std::uint64_t start = 0;
  fields >> start;
  return start;
}

bool ScreenStateFile::isRunning(pid_t pid, std::uint64_t startTime) {
  // startTimeOf() answers 0 for a process that is gone; without the test for 0, a record with
  // start time 0 would match it and seem to run.
  return pid > 0 && startTime != 0 && startTimeOf(pid) == startTime;
}

}  // namespace vorlan::platform
