/*
 * Starts and drives the outside programs of the relay tests: a TURN server, a viewer script under
 * node, and nft. ChildProcess forks a program and turns its output into lines on a reader thread;
 * TurnRelay and Viewer each own one. Viewer's callback queues messages on that thread, and the
 * test's thread takes them out under the same mutex, so a request is a line written followed by a
 * wait for its reply. PacketFilter stands apart and works through shell commands. On teardown a
 * child is ended and its reader joined before anything they use goes away.
 */
#include "RelayHarness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "TimeScale.h"

namespace vorlan::rtc::testing {

namespace {

// Returns standard output and error together. A failing command is marked by a prefix its callers
// look for; the number is the raw wait status, so exit code 1 gives "FAILED(256): ".
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  int status = pclose(pipe);
  if (status != 0) output = "FAILED(" + std::to_string(status) + "): " + output;
  return output;
}

// Tries to bind the port on loopback. UDP and TCP ports are separate, so a caller that needs both
// asks twice. The socket is closed again, so the answer holds only for that moment.
bool portFree(int port, int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A TCP connection succeeds only when something listens, which makes it a usable sign that the
// relay is up; a UDP socket would connect either way.
bool tcpOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string base64(const unsigned char* data, size_t size) {
  // Four characters for every three bytes begun: a 20-byte MAC takes 4 * 7 = 28. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The folder of viewer.mjs, from the build (__FILE__ can be relative to the build folder when a
// compiler cache rewrites paths, and tests run elsewhere).
std::string sourceDir() { return VORLAN_WEBRTC_TEST_SOURCE_DIR; }

}  // namespace

// The program is looked up on PATH. If the pipes cannot be made, pid_ stays -1 and writeLine
// returns false. A failed exec shows only as the end of the child's output, and running() stays
// true until terminate() has reaped the child.
ChildProcess::ChildProcess(std::vector<std::string> argv, std::function<void(const std::string&)> onLine) {
  // A child that has gone (a viewer that crashed or was killed) must fail writeLine, not end the
  // test with SIGPIPE.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps these ends out of other children, where a copy of a write end would hold
  // back end of file. The dup2 copies made below do not carry the flag, so the child keeps its
  // standard streams.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return;
  // Everything the child needs is made before fork: between fork and exec the child may only
  // make async-signal-safe calls (a malloc there can wait forever on a lock another thread of
  // this process held at the fork, as a sanitizer's allocator does).
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int errFd = -1;
  if (const char* err = getenv("VORLAN_CHILD_STDERR"))
    errFd = open(err, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // An ignored signal stays ignored across exec, so the default is restored for the child.
    signal(SIGPIPE, SIG_DFL);
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    if (errFd >= 0) dup2(errFd, 2);
    // The child leads its own process group, which lets terminate() signal the processes it
    // started as well.
    setpgid(0, 0);
    // A test killed by its time limit takes its relay and browser with it; an orphaned relay
    // would keep ports and inherited descriptors (such as a test lock) held.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id reveals that.
    if (getppid() != parent) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (errFd >= 0) close(errFd);
  close(inPipe[0]);
  // While the parent held this write end, the reader would never see end of file.
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  // The thread works on copies and touches no member. A read may end inside a line: after "a\nb"
  // it delivers "a" and keeps "b" for the next read. Text without a final newline is not
  // delivered.
  reader_ = std::thread([fd = out_, onLine = std::move(onLine)] {
    std::string pending;
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (onLine) onLine(line);
      }
    }
  });
}

ChildProcess::~ChildProcess() { terminate(); }

bool ChildProcess::writeLine(const std::string& line) {
  // The lock keeps lines from different threads whole and stops terminate() from closing the
  // descriptor during a write.
  std::lock_guard lock(writeMutex_);
  if (in_ < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Closes the child's input, asks the group to end, waits up to 40 * 50 ms = 2 s, then kills it. A
// second call finds nothing left to do. It must not be called from onLine, as the reader thread
// would then join itself.
void ChildProcess::terminate() {
  if (pid_ > 0) {
    {
      std::lock_guard lock(writeMutex_);
      if (in_ >= 0) close(in_);
      in_ = -1;
    }
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 40; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(50'000);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The reader ends when the last holder of the pipe's write end is gone. Joining before the close
  // keeps it from reading a descriptor number that has been reused.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
  out_ = -1;
}

TurnRelay::TurnRelay() {
  char pattern[] = "/tmp/vorlan-turn-XXXXXX";
  if (!mkdtemp(pattern)) return;
  dir_ = pattern;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    // Listening ports come from 20000 to 39999 and relay ranges start at 40000 or above, so the
    // two cannot overlap.
    int p = 20000 + static_cast<int>(random() % 20000);
    if (portFree(p, SOCK_DGRAM) && portFree(p, SOCK_STREAM)) port_ = p;
  }
  for (int attempt = 0; attempt < 50 && minPort_ == 0; ++attempt) {
    int p = 40000 + static_cast<int>(random() % 20000);
    bool free = true;
    // Every seventh port stands for the range: for p = 41000 the 29 ports 41000, 41007, up to
    // 41196 are tried, and the relay gets 41000 to 41199.
    for (int q = p; q < p + 200 && free; q += 7) free = portFree(q, SOCK_DGRAM);
    if (free && (port_ < p || port_ > p + 200)) minPort_ = p;
  }
  maxPort_ = minPort_ + 199;
  const std::string secret = "vorlan-integration-secret";
  std::ofstream conf(dir_ + "/turnserver.conf");
  conf << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port_ << "\nmin-port=" << minPort_
       << "\nmax-port=" << maxPort_
       << "\nallow-loopback-peers\nno-cli\nno-tls\nno-dtls\nno-multicast-peers\nfingerprint\n"
       << "use-auth-secret\nstatic-auth-secret=" << secret << "\nrealm=vorlan.test\nuserdb=" << dir_
       << "/turndb\n"
       << "pidfile=" << dir_ << "/turnserver.pid\nlog-file=" << dir_ << "/turnserver.log\nsimple-log\n";
  // The file must be flushed to disk before the relay starts and reads it.
  conf.close();

  // Time-limited credentials: the user name holds the expiry and a ':' the layer must escape.
  long expiry = static_cast<long>(time(nullptr)) + 3600;
  username_ = std::to_string(expiry) + ":viewer";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // The relay computes the same HMAC from the user name it is sent, so the key must equal
  // static-auth-secret above and the whole name, ":viewer" included, is signed.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username_.data()), username_.size(), mac, &macLength);
  credential_ = base64(mac, macLength);

  // coturn's own complaints (no SCTP sockets here) go to its folder, not the test output.
  setenv("VORLAN_CHILD_STDERR", (dir_ + "/stderr.log").c_str(), 1);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"turnserver", "-c", dir_ + "/turnserver.conf"}, [](const std::string&) {});
  // ChildProcess reads the variable while it is being constructed. Clearing it here keeps viewers
  // started later from writing to the relay's folder.
  unsetenv("VORLAN_CHILD_STDERR");
  // A loaded machine (a sanitizer build beside other tests) can take seconds to start it.
  for (int i = 0; i < 400 && !ready_; ++i) {
    if (tcpOpen(port_))
      ready_ = true;
    else
      usleep(50'000);
  }
  if (!ready_) {
    auto tail = [](const std::string& path) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    };
    failure_ = "coturn did not listen on port " + std::to_string(port_) +
               " within 20 s; its log: " + tail(dir_ + "/turnserver.log") +
               "; its standard error: " + tail(dir_ + "/stderr.log");
  }
}

TurnRelay::~TurnRelay() {
  // The relay has to stop first, since it keeps its log and other files in the folder.
  process_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

IceServer TurnRelay::iceServer() const { return iceServerVia(port_); }

nlohmann::json TurnRelay::browserIceServers() const { return browserIceServersVia(port_); }

// Only the port differs from the direct address; the credentials are tied to the user name, not to
// the way the relay is reached.
IceServer TurnRelay::iceServerVia(int port) const {
  IceServer s;
  s.urls = {"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"};
  s.username = username_;
  s.credential = credential_;
  return s;
}

nlohmann::json TurnRelay::browserIceServersVia(int port) const {
  return nlohmann::json::array({{{"urls", "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"},
                                 {"username", username_},
                                 {"credential", credential_}}});
}

Viewer::Viewer(const nlohmann::json& config) {
  std::string script = sourceDir() + "/viewer.mjs";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"node", script, config.dump()}, [this](const std::string& line) {
        // Without exceptions a bad line gives a discarded value; a throw here would leave the
        // reader thread and end the whole test process.
        nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard lock(mutex_);
        // Only objects reach the queue, which the searches rely on: value() throws on other JSON
        // types.
        if (!message.is_object()) {
          errors_.push_back("unparsable: " + line);
          return;
        }
        if (message.value("type", "") == "error") errors_.push_back(message.value("message", ""));
        messages_.push_back(std::move(message));
        arrived_.notify_all();
      });
}

Viewer::~Viewer() {
  send({{"type", "close"}});
  // Resetting the process joins the reader, so the callback can no longer run when the queue and
  // mutex are destroyed.
  process_.reset();
}

bool Viewer::send(const nlohmann::json& message) { return process_ && process_->writeLine(message.dump()); }

std::optional<nlohmann::json> Viewer::waitFor(const std::string& type, std::chrono::milliseconds timeout,
                                              const std::function<bool(const nlohmann::json&)>& accept) {
  // The deadline is set once, so messages of other types wake the wait without extending it. Those
  // messages stay queued. `accept` runs with the mutex held and must not call back into the
  // viewer.
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  std::unique_lock lock(mutex_);
  for (;;) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (it->value("type", "") == type && (!accept || accept(*it))) {
        nlohmann::json found = std::move(*it);
        messages_.erase(it);
        return found;
      }
    }
    // A message can be queued between the timeout and the moment the lock is held again, so a
    // timeout alone does not prove that nothing came.
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look after the deadline.
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (it->value("type", "") == type && (!accept || accept(*it))) {
          nlohmann::json found = std::move(*it);
          messages_.erase(it);
          return found;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<nlohmann::json> Viewer::stats(std::chrono::milliseconds timeout) {
  send({{"type", "stats"}});
  return waitFor("stats", timeout);
}

// Asks at least once, and an unanswered request keeps the previous statistics. The count must
// exceed `frames`: 30 is met at 31. A result may still fall short, so callers check it. This
// timeout is not scaled here, unlike the one in waitFor.
std::optional<nlohmann::json> Viewer::waitForDecoded(int frames, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::optional<nlohmann::json> last;
  do {
    if (auto s = stats()) last = std::move(s);
    if (last && last->value("framesDecoded", 0) > frames) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < end);
  return last;
}

std::vector<std::string> Viewer::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::vector<nlohmann::json> Viewer::peek(const std::string& type) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (auto& m : messages_)
    if (m.value("type", "") == type) out.push_back(m);
  return out;
}

PacketFilter::PacketFilter() : table_("vorlan_webrtc_" + std::to_string(getpid())) {
  // Tables of runs that were killed before their destructor ran.
  std::string tables = run("nft list tables");
  const std::string prefix = "table inet vorlan_webrtc_";
  for (size_t at = tables.find(prefix); at != std::string::npos; at = tables.find(prefix, at + 1)) {
    long pid = std::atol(tables.c_str() + at + prefix.size());
    // Signal 0 delivers nothing and only tests for the process. ESRCH alone proves it gone;
    // another error could mean a live process of another user, whose table must stay.
    if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      run("nft delete table inet vorlan_webrtc_" + std::to_string(pid));
  }
}

PacketFilter::~PacketFilter() { clear(); }

bool PacketFilter::privateNetworkNamespace() {
  char self[64] = {}, init[64] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it. An unreadable
  // link counts as not private, which keeps the filter off.
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return false;
  // Set by Tests/Support/in-netns to the namespace it left; otherwise compared with init's.
  if (const char* host = getenv("VORLAN_HOST_NETNS")) return std::string(self) != host;
  if (readlink("/proc/1/ns/net", init, sizeof init - 1) <= 0) return false;
  return std::string(self) != std::string(init);
}

bool PacketFilter::available() {
  if (geteuid() != 0) return false;
  // Rules on the machine's own loopback would reach every other test running on it.
  if (!privateNetworkNamespace()) {
    fprintf(stderr, "packet filter: not in a private network namespace (run under Tests/Support/in-netns)\n");
    return false;
  }
  return run("nft list tables").rfind("FAILED", 0) != 0;
}

bool PacketFilter::dropPercent(int percent, const std::vector<std::pair<int, int>>& portRanges) {
  // Loading a table that already exists would add rules to it, so the old one goes first.
  clear();
  // For 30 the rule drops when a random number from 0 to 99 is below 30. The counter comes after
  // that test, so it counts dropped packets only, as dropped() needs.
  std::string rule =
      (percent >= 100 ? std::string() : "numgen random mod 100 < " + std::to_string(percent) + " ") +
      "counter drop";
  std::string script =
      "table inet " + table_ + " {\n  chain input { type filter hook input priority -10; policy accept;\n";
  for (auto [low, high] : portRanges)
    // vn1: how the agent's own datagrams to a relay on loopback come back in (Tests/Support/in-netns).
    script += "    iifname { \"lo\", \"vn1\" } udp dport " + std::to_string(low) +
              (high > low ? "-" + std::to_string(high) : "") + " " + rule + "\n";
  script += "  }\n}\n";
  std::string file = "/tmp/" + table_ + ".nft";
  // The temporary stream is closed at the end of this statement, so nft reads a complete file.
  std::ofstream(file) << script;
  std::string result = run("nft -f " + file);
  std::remove(file.c_str());
  active_ = result.rfind("FAILED", 0) != 0;
  if (!active_) fprintf(stderr, "nft: %s\n", result.c_str());
  return active_;
}

long PacketFilter::dropped() const {
  if (!active_) return -1;
  std::string listing = run("nft list table inet " + table_);
  if (listing.find("counter packets ") == std::string::npos) return -1;  // the table is gone
  long total = 0;
  // Each port range has its own counter, and they are summed. The 16 below is the length of
  // "counter packets ", so atol starts at the number.
  for (size_t at = listing.find("counter packets "); at != std::string::npos;
       at = listing.find("counter packets ", at + 1))
    total += std::atol(listing.c_str() + at + 16);
  return total;
}

// The counters go with the table, so dropped() must be read before this.
void PacketFilter::clear() {
  if (!active_) return;
  run("nft delete table inet " + table_);
  active_ = false;
}

}  // namespace vorlan::rtc::testing
