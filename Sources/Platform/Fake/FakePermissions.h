#pragma once

#include <string>
#include <vector>

#include "Platform/Permissions.h"
#include "Platform/UrlOpener.h"

namespace vorlan::platform {

// Permissions the test sets, with a count of every check and request. A request can grant
// its permission, as a user answering the system's prompt would.
class FakePermissions final : public Permissions {
 public:
  bool screenCaptureGranted() override {
    ++checks;
    return screen;
  }
  bool accessibilityGranted() override {
    ++checks;
    return accessibility;
  }
  void requestScreenCapture() override {
    ++screenRequests;
    if (grantOnRequest) screen = true;
  }
  void requestAccessibility() override {
    ++accessibilityRequests;
    if (grantOnRequest) accessibility = true;
  }

  bool screen = false;
  bool accessibility = false;
  bool grantOnRequest = false;
  int checks = 0;
  int screenRequests = 0;
  int accessibilityRequests = 0;
};

// Records the links it is asked to open.
class FakeUrlOpener final : public UrlOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

}  // namespace vorlan::platform
