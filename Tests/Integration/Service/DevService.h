#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VorlanCore/Json.h"

namespace vorlan::test {

// The stand-in service (Tools/DevService) as a child process of the test, with its test
// control routes, plus a small blocking HTTPS client for those routes and the web pages.
// The control client trusts the development CA only; it is independent of the code under test.
class DevService {
 public:
  struct Options {
    int apiPort = 0;        // 0: any free port
    std::string cert, key;  // "" for the service's own development certificate
    std::string controlCA;  // what the control client trusts; "" for the development CA
    std::vector<std::string> extra;

    static Options onPort(int port) {
      Options o;
      o.apiPort = port;
      return o;
    }
    // The self-signed certificate that no client may trust.
    static Options untrusted() {
      Options o;
      o.cert = certsDir() + "/untrusted.pem";
      o.key = certsDir() + "/untrusted-key.pem";
      o.controlCA = o.cert;  // self-signed: the control client trusts it by name
      return o;
    }
  };
  struct Reply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names; last value wins
    json::Value json() const { return json::parse(body).value_or(json::Value()); }
  };

  DevService() = default;
  ~DevService() { stop(); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool start(const Options& options);
  void stop();  // SIGTERM, then waits for the process
  bool running() const { return pid_ > 0; }

  int apiPort() const { return apiPort_; }
  int appPort() const { return appPort_; }
  std::string apiURL() const { return "https://localhost:" + std::to_string(apiPort_); }
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }

  static std::string certsDir();
  static std::string caFile() { return certsDir() + "/ca.pem"; }

  Reply request(int port, const std::string& method, const std::string& target, const std::string& body = {},
                const std::map<std::string, std::string>& headers = {}) const;
  Reply control(const std::string& method, const std::string& route,
                const json::Value& body = json::Value::object()) const;

  // Test helpers on top of the control routes.
  struct Device {
    std::string id, token;
  };
  Device addDevice() const;
  // Gives a restarted service back a device it held before (its memory is not kept).
  bool restoreDevice(const Device& device) const;
  json::Value hosts(const std::string& deviceID) const;  // array of host connections, oldest first
  // Signs the test account in on the web application and approves or denies the user code.
  bool answerCode(const std::string& userCode, bool approve) const;

 private:
  pid_t pid_ = -1;
  int apiPort_ = 0, appPort_ = 0;
  std::string email_, password_;
  std::string controlCA_ = caFile();
};

// A test suite sharing one stand-in service, started once for the suite; its tests are
// skipped when it could not start (the suite's set-up has already failed then).
class DevServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new DevService();
    ASSERT_TRUE(service->start({}))
        << "the stand-in service did not start (node, Tools/DevService/node_modules, certs)";
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    if (!service || !service->running()) GTEST_SKIP() << "stand-in service unavailable";
  }
  static inline DevService* service = nullptr;
};

}  // namespace vorlan::test
