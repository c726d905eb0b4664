/*
 * Runs a local HTTPS service as a child process and drives it for integration tests. start() forks
 * node, waits for one JSON line on its standard output and takes the ports and the account from
 * it, so the calls that talk to the service need a successful start() first. They go through
 * request(), which opens a new TLS connection each time and turns an exception into status 0.
 * control() adds the test route and a JSON body on top of it, while answerCode() acts as a browser
 * would. stop() ends the process and can be called repeatedly.
 */
#include "DevService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "VorlanBuildSettings.h"
#include "VorlanCore/Url.h"

namespace vorlan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string DevService::certsDir() { return std::string(build::kSourceDir) + "/Tools/DevService/certs"; }

// Stops a service that is already running before starting another. When this returns false, no
// process is left behind.
bool DevService::start(const Options& options) {
  stop();
  controlCA_ = options.controlCA.empty() ? caFile() : options.controlCA;
  int out[2];
  if (pipe(out) != 0) return false;
  // Port 0 lets the system pick a free port for the app; the real number is read from the ready
  // line below.
  std::vector<std::string> args = {"node",
                                   std::string(build::kSourceDir) + "/Tools/DevService/server.mjs",
                                   "--api-port",
                                   std::to_string(options.apiPort),
                                   "--app-port",
                                   "0",
                                   "--test-api",
                                   "--quiet",
                                   "--poll-interval",
                                   "1"};
  if (!options.cert.empty()) args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execvp returns only on failure. _exit then skips the exit handlers and stream buffers copied
    // from the parent, and the closed pipe makes start() return false.
    execvp("node", argv.data());
    _exit(127);
  }
  // While the parent kept the write end open, read() would not report the end of output if node
  // died early.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return false;
  }
  // The service prints one JSON line when it listens.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls in slices of 200 ms so that the 20 s limit is checked even when nothing is printed.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    auto n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  close(out[0]);
  auto ready = json::parseObject(line.substr(0, line.find('\n')));
  auto api = ready ? json::string(*ready, "api") : std::nullopt;
  auto app = ready ? json::string(*ready, "app") : std::nullopt;
  auto account = ready ? json::object(*ready, "account") : nullptr;
  // Also covers a timeout and an early exit, since the line is then empty or cut short and the
  // fields are not found.
  if (!api || !app || !account) {
    stop();
    return false;
  }
  apiPort_ = Url::parse(*api)->port;
  appPort_ = Url::parse(*app)->port;
  email_ = json::string(*account, "email").value_or("");
  password_ = json::string(*account, "password").value_or("");
  return true;
}

// Sends SIGTERM, then checks up to 50 times, 100 ms apart, so about 5 s pass before SIGKILL. The
// waitpid calls also reap the child so that no zombie stays.
void DevService::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(100'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

DevService::Reply DevService::request(int port, const std::string& method, const std::string& target,
                                      const std::string& body,
                                      const std::map<std::string, std::string>& headers) const {
  Reply reply;
  try {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.load_verify_file(controlCA_);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
    beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "localhost:" + std::to_string(port));
    req.set(http::field::connection, "close");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    reply.status = int(res.result_int());
    reply.body = res.body();
    for (auto& field : res) {
      std::string name(field.name_string());
      // Lower-case names let callers look up "set-cookie" however the server writes it; a repeated
      // header keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      reply.headers[name] = std::string(field.value());
    }
  } catch (const std::exception&) {
    reply.status = 0;
  }
  return reply;
}

DevService::Reply DevService::control(const std::string& method, const std::string& route,
                                      const json::Value& body) const {
  return request(apiPort_, method, "/_test" + route, method == "GET" ? std::string() : body.dump(),
                 {{"Content-Type", "application/json"}});
}

DevService::Device DevService::addDevice() const {
  auto reply = control("POST", "/devices", {{"name", "Integration test"}}).json();
  return Device{reply.value("deviceID", ""), reply.value("deviceToken", "")};
}

bool DevService::restoreDevice(const Device& device) const {
  auto reply =
      control("POST", "/devices",
              {{"name", "Integration test"}, {"deviceID", device.id}, {"deviceToken", device.token}});
  // The device counts as restored only if the service answers with the same id rather than another
  // one.
  return reply.json().value("deviceID", "") == device.id;
}

json::Value DevService::hosts(const std::string& deviceID) const {
  auto reply = control("GET", "/hosts?device=" + percentEncode(deviceID)).json();
  // An answer without hosts becomes an empty array, so callers can iterate over the result either
  // way.
  return reply.is_object() && reply.contains("hosts") ? reply["hosts"] : json::Value::array();
}

bool DevService::answerCode(const std::string& userCode, bool approve) const {
  auto form = [](std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string out;
    for (auto& [k, v] : fields) out += (out.empty() ? "" : "&") + percentEncode(k) + "=" + percentEncode(v);
    return out;
  };
  const std::map<std::string, std::string> formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto signin = request(appPort_, "POST", "/signin?next=%2F",
                        form({{"email", email_}, {"password", password_}}), formType);
  auto cookie = signin.headers["set-cookie"];
  // Only the name and value are sent back: "sid=x; Path=/" becomes "sid=x". A reply without the
  // header leaves an empty string, which is taken as a failed sign-in.
  cookie = cookie.substr(0, cookie.find(';'));
  if (cookie.empty()) return false;
  auto page =
      request(appPort_, "GET", "/device?user_code=" + percentEncode(userCode), {}, {{"Cookie", cookie}});
  const std::string marker = R"(name="csrf" value=")";
  // The token is the text from the end of the marker to the next quote, so value="abc" yields abc.
  // A page without the field ends the attempt.
  auto at = page.body.find(marker);
  if (at == std::string::npos) return false;
  at += marker.size();
  const std::string csrf = page.body.substr(at, page.body.find('"', at) - at);
  auto headers = formType;
  headers["Cookie"] = cookie;
  auto answer = request(
      appPort_, "POST", "/device",
      form({{"csrf", csrf}, {"user_code", userCode}, {"action", approve ? "approve" : "deny"}}), headers);
  return answer.status == 200;
}

}  // namespace vorlan::test
