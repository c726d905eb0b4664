#include "VorlanAgent/App/VorlanApp.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QHostInfo>
#include <QLabel>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "Platform/Linux/FileCredentialStore.h"
#include "Platform/Linux/X11Permissions.h"
#include "VorlanAgent/App/DefaultServices.h"
#include "VorlanAgent/App/LinuxSystemEvents.h"
#include "VorlanAgent/App/QtExecutor.h"
#include "VorlanAgent/App/SignalingClientPort.h"
#include "VorlanAgent/Service/Net/BeastHttpTransport.h"
#include "VorlanAgent/Service/Net/BeastSignalingSocket.h"
#include "VorlanAgent/Service/Net/NetworkThread.h"
#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/Model/ReleaseTestSupport.h"
#include "VorlanAgent/Update/LaunchFlags.h"
#include "VorlanCore/Log.h"

namespace vorlan {

struct VorlanApp::Parts {
  QtExecutor executor;
  // Outlives every socket and request of the model.
  NetworkThread network;
  std::unique_ptr<LinuxSystemEvents> events;
  std::unique_ptr<KeychainStore> keychain;
  platform::X11Permissions permissions;
  std::unique_ptr<AgentModel> model;
  std::unique_ptr<QWidget> window;
  QLabel* phaseLabel = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray;
};

VorlanApp::VorlanApp() : parts_(std::make_unique<Parts>()) {}
VorlanApp::~VorlanApp() = default;

int VorlanApp::run() {
  auto& p = *parts_;
  p.events = std::make_unique<LinuxSystemEvents>();
  p.keychain = std::make_unique<KeychainStore>(std::shared_ptr<platform::CredentialStore>(
      platform::makeSystemCredentialStore()));

  AgentModel::Dependencies deps;
  deps.executor = &p.executor;
  deps.clock = &SystemClock::shared();
  deps.settings = &AgentEnvironment::defaults();
  deps.keychain = p.keychain.get();
  deps.events = p.events.get();
  deps.serverURL = AgentEnvironment::serverURL();
  deps.localHostName = []() -> std::optional<std::string> {
    auto name = QHostInfo::localHostName().toStdString();
    return name.empty() ? std::nullopt : std::optional(name);
  };
  deps.makePower = [] { return makeInactivePower(AgentEnvironment::defaults()); };
  deps.makeUpdater = [] { return makeIdleUpdater(); };
  deps.appURL = AgentEnvironment::appURL();
  deps.makeSignaling = [&p]() -> std::unique_ptr<SignalingPort> {
    return std::make_unique<SignalingClientPort>(std::make_unique<SignalingClient>(
        p.executor, SystemClock::shared(), AgentEnvironment::serverURL(),
        beastSignalingSockets(p.network, p.executor)));
  };
  deps.makeEnrollment = [&p](const Url& base) {
    return std::make_unique<EnrollmentClient>(p.executor, SystemClock::shared(), base,
                                              std::make_shared<BeastHttpTransport>(p.network, p.executor));
  };
  deps.activateMainWindow = [&p] {
    if (!p.window) return;
    p.window->show();
    p.window->raise();
    p.window->activateWindow();
  };
  deps.screenPermission = [&p] { return p.permissions.screenCaptureGranted(); };
  deps.accessibilityPermission = [&p] { return p.permissions.accessibilityGranted(); };
  deps.requestScreenAccess = [&p] { p.permissions.requestScreenCapture(); };
  deps.requestAccessibilityAccess = [&p] { p.permissions.requestAccessibility(); };
  deps.openURL = [](const std::string& url) {
    auto qurl = QUrl(QString::fromStdString(url));
    if (qurl.scheme() == "https") {
      if (!QDesktopServices::openUrl(qurl)) log("Vorlan: no browser could open " + url);
    } else {
      log("Vorlan: System Settings links open nothing here: " + url);
    }
  };
  deps.openAtLoginStatus = [] { return LoginItemStatus::notRegistered; };
  deps.regionName = [](const std::string& code) -> std::optional<std::string> {
    auto territory = QLocale::codeToTerritory(QString::fromStdString(code));
    if (territory == QLocale::AnyTerritory) return std::nullopt;
    return QLocale::territoryToString(territory).toStdString();
  };
  deps.launchedAfterRollback = LaunchFlags::launchedAfterRollback();
  p.model = std::make_unique<AgentModel>(std::move(deps));

  // The window "main", titled "Vorlan", sized by its content.
  p.window = std::make_unique<QWidget>();
  p.window->setObjectName("main");
  p.window->setWindowTitle("Vorlan");
  auto* layout = new QVBoxLayout(p.window.get());
  p.phaseLabel = new QLabel(p.window.get());
  p.phaseLabel->setObjectName("phaseLabel");
  p.phaseLabel->setMargin(24);
  layout->addWidget(p.phaseLabel);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    p.tray = std::make_unique<QSystemTrayIcon>();
    p.tray->setToolTip("Vorlan");
    QObject::connect(p.tray.get(), &QSystemTrayIcon::activated, p.window.get(), [w = p.window.get()] {
      w->show();
      w->raise();
      w->activateWindow();
    });
    p.tray->show();
  } else {
    log("Vorlan: no system tray; the window is the only view");
  }

  auto refresh = [&p] { p.phaseLabel->setText(QString::fromUtf8(p.model->phase().label())); };
  p.model->observe(refresh);
  refresh();

  if (!LaunchFlags::launchedByUpdate() || !p.tray) {
    p.window->show();
    // Bring the agent to the front, once the event loop runs.
    QTimer::singleShot(0, p.window.get(), [w = p.window.get()] {
      w->raise();
      w->activateWindow();
    });
  }
  return QApplication::exec();
}

}  // namespace vorlan
