#pragma once

#include <cstdint>
#include <string>

namespace vorlan {

// The device code of an enrollment that waits for approval in the browser.
struct EnrollmentCode {
  std::string deviceCode;  // "device_code"
  std::string userCode;    // "user_code"
  int64_t expiresIn = 0;   // "expires_in", seconds
  int64_t interval = 0;    // "interval", seconds
  bool operator==(const EnrollmentCode&) const = default;
};

// An approved enrollment: the device's identity and credential.
struct EnrolledComputer {
  std::string deviceID;      // "deviceID"
  std::string deviceToken;   // "deviceToken"
  std::string accountEmail;  // "accountEmail"
  bool newAccount = false;   // "newAccount", optional
  bool operator==(const EnrolledComputer&) const = default;
};

}  // namespace vorlan
