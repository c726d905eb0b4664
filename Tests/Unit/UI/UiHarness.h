#pragma once

// A model over fakes in any phase, the window's operations as recorders, and the Qt
// application the widget tests need.

// The model fakes come before any Qt header: they name a member "signals", which Qt's
// keyword macro would rewrite.
#include "ModelFakes.h"

#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>
#include "VorlanAgent/UI/MainWindow.h"
#include "VorlanAgent/UI/WindowActions.h"

namespace vorlan::uitest {

// Creates the one QApplication; unless the caller asked for a platform, an offscreen one.
inline void ensureApplication() {
  if (QApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "vorlan-ui-tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

using Kind = AgentPhase::Kind;

struct UiHarness {
  fakes::ModelHarness h;
  std::vector<std::string> calls;  // every operation a control started, with its arguments
  int countdown = 0;               // what allowCountdown answers
  std::vector<std::chrono::steady_clock::time_point> countdownAsked;
  LoginItemStatus loginStatus = LoginItemStatus::enabled;
  std::unique_ptr<MainWindow> window;

  AgentModel& model() { return *h.model; }

  // Builds the model so that its phase is `kind`.
  AgentModel& make(Kind kind, const std::string& email = "owner@example.com") {
    const bool enrolled = !(kind == Kind::notAdded || kind == Kind::waiting || kind == Kind::confirming);
    if (enrolled) {
      h.enroll();
      h.settings.setString(SettingsKeys::deviceName, "Studio Mac");
      h.settings.setString(SettingsKeys::accountEmail, email);
    }
    if (kind == Kind::paused) h.settings.setBool(SettingsKeys::remoteAccessPaused, true);
    if (kind == Kind::needsPermission) h.screen = false;
    auto& m = h.make();
    switch (kind) {
      case Kind::waiting:
        m.pendingCode.set(EnrollmentCode{"dev-code", "KLMNPQRS", 900, 5});
        break;
      case Kind::confirming:
        m.pendingComputer.set(EnrolledComputer{"dev-2", "tok-2", "new.owner@example.com", true});
        break;
      case Kind::ready:
        m.isOnline.set(true);
        break;
      case Kind::inSession:
        m.isOnline.set(true);
        m.sessionActive.set(true);
        break;
      default:
        break;
    }
    return m;
  }

  // Operations that record their calls; what the model lacks is recorded the same way.
  WindowActions recording() {
    WindowActions a;
    auto rec = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
    a.addToAccount = rec("addToAccount");
    a.openApprovalPage = rec("openApprovalPage");
    a.cancelAddToAccount = rec("cancelAddToAccount");
    a.allowCountdown = [this](std::chrono::steady_clock::time_point at) {
      countdownAsked.push_back(at);
      return countdown;
    };
    a.allowPendingComputer = rec("allowPendingComputer");
    a.refusePendingComputer = [this](bool report) {
      calls.push_back(report ? "refusePendingComputer(report)" : "refusePendingComputer");
    };
    a.report = [this](ReportReason r) {
      calls.push_back(std::string("report(") +
                      (r == ReportReason::unwantedAccess   ? "unwantedAccess"
                       : r == ReportReason::askedToInstall ? "askedToInstall"
                                                           : "unknownAccount") +
                      ")");
    };
    a.connect = rec("connect");
    a.endSession = [this](const std::string& event, std::optional<std::string> reason,
                          std::optional<std::string> code, bool notify) {
      calls.push_back("endSession(" + event + "," + reason.value_or("-") + "," + code.value_or("-") + "," +
                      (notify ? "notify" : "quiet") + ")");
    };
    a.toggleRemoteAccess = rec("toggleRemoteAccess");
    a.refreshPermissions = rec("refreshPermissions");
    a.requestScreenPermission = rec("requestScreenPermission");
    a.requestAccessibilityPermission = rec("requestAccessibilityPermission");
    a.updatePower = rec("updatePower");
    a.loginItemStatus = [this] {
      calls.push_back("loginItemStatus");
      return loginStatus;
    };
    a.setOpenAtLogin = [this](bool on) {
      calls.push_back(on ? "setOpenAtLogin(true)" : "setOpenAtLogin(false)");
    };
    a.openLoginItemsSettings = rec("openLoginItemsSettings");
    a.restart = rec("restart");
    a.setKeepReachable = [this](ReachableMode m) {
      calls.push_back(std::string("setKeepReachable(") + toString(m) + ")");
    };
    a.replaceCredential = rec("replaceCredential");
    a.removeFromAccount = rec("removeFromAccount");
    a.checkForUpdates = rec("checkForUpdates");
    a.openURL = [this](const std::string& url) { calls.push_back("openURL(" + url + ")"); };
    a.quit = rec("quit");
    return a;
  }

  // The window over the model, shown unless asked not to (clicks and layout need it shown).
  MainWindow& open(WindowActions actions, bool show = true) {
    window = std::make_unique<MainWindow>(model(), std::move(actions), h.executor, h.executor);
    window->refreshNow();
    if (show) window->show();
    return *window;
  }
  MainWindow& open(bool show = true) { return open(recording(), show); }

  // Runs what the event loop has queued (the window's coalesced refresh).
  void flush() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
};

// The widget named `name` under root that is shown (visible to the window), if any.
template <class W = QWidget>
W* shown(QWidget* root, const QString& name) {
  for (auto* w : root->findChildren<W*>(name))
    if (w->isVisibleTo(root)) return w;
  return nullptr;
}

}  // namespace vorlan::uitest
