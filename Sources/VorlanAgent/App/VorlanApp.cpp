#include "VorlanAgent/App/VorlanApp.h"

#include <QApplication>
#include <QHostInfo>
#include <QLabel>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "Platform/Linux/FileCredentialStore.h"
#include "VorlanAgent/App/DefaultServices.h"
#include "VorlanAgent/App/LinuxSystemEvents.h"
#include "VorlanAgent/App/QtExecutor.h"
#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/Model/ReleaseTestSupport.h"
#include "VorlanAgent/Update/LaunchFlags.h"
#include "VorlanCore/Log.h"

namespace vorlan {

struct VorlanApp::Parts {
  QtExecutor executor;
  std::unique_ptr<LinuxSystemEvents> events;
  std::unique_ptr<KeychainStore> keychain;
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
  deps.makeSignaling = [] { return makeOfflineSignaling(); };
  deps.screenPermission = [] { return true; };
  deps.accessibilityPermission = [] { return true; };
  deps.openURL = [](const std::string& url) { log("Vorlan: System Settings links open nothing here: " + url); };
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
