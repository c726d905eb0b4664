/*
 * Assembles the agent and runs it until it quits. run() fills a record of pointers and factories,
 * hands it to AgentModel, builds the window and tray on that model, then enters the Qt event loop.
 * Lambdas that need shared objects capture a reference to the heap-allocated Parts and look them
 * up when called, so some may be set before the object they use exists. The model must be made
 * before the views. Once the loop ends, peer connections get time to close before the exit status
 * is returned.
 */
#include "VorlanAgent/App/VorlanApp.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QHostInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QTimer>

#include "Platform/Linux/FileCredentialStore.h"
#include "Platform/Linux/ProcessRelauncher.h"
#include "Platform/Linux/XdgAutostartEntry.h"
#include "Platform/Linux/QtClipboard.h"
#include "Platform/Linux/QtFileChooser.h"
#include "Platform/Linux/ThreadPacker.h"
#include "Platform/Linux/X11CursorImages.h"
#include "Platform/Linux/X11Displays.h"
#include "Platform/Linux/X11InputInjector.h"
#include "Platform/Linux/X11Permissions.h"
#include "Platform/Linux/X11ScreenGrabber.h"
#include "VorlanAgent/App/DefaultServices.h"
#include "VorlanAgent/App/LinuxSystemEvents.h"
#include "VorlanAgent/App/QtExecutor.h"
#include "VorlanAgent/App/SignalingClientPort.h"
#include "VorlanAgent/Service/Net/BeastHttpTransport.h"
#include "VorlanAgent/Service/Net/BeastSignalingSocket.h"
#include "VorlanAgent/Service/Net/NetworkThread.h"
#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/MainWindow.h"
#include "VorlanAgent/UI/TrayIcon.h"
#include "VorlanAgent/UI/TrayPanel.h"
#include "VorlanAgent/UI/WindowActions.h"
#include "VorlanAgent/Media/MatchedDisplay.h"
#include "VorlanAgent/Model/ReleaseTestSupport.h"
#include "VorlanAgent/Session/WebRTCSessionDefaults.h"
#include "VorlanAgent/Update/LaunchFlags.h"
#include "VorlanAgent/Update/Net/SystemUpdater.h"
#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/GstPeerConnection.h"

namespace vorlan {

namespace {
// The switch has no default label, so a compiler can warn when the platform enum gains a value;
// such a value would be reported as notRegistered.
LoginItemStatus loginStatus(platform::LoginItem::Status s) {
  switch (s) {
    case platform::LoginItem::Status::enabled:
      return LoginItemStatus::enabled;
    case platform::LoginItem::Status::requiresApproval:
      return LoginItemStatus::requiresApproval;
    case platform::LoginItem::Status::notFound:
      return LoginItemStatus::notFound;
    case platform::LoginItem::Status::notRegistered:
      break;
  }
  return LoginItemStatus::notRegistered;
}
}  // namespace

// Declaration order matters, because members are destroyed in reverse: the tray icon goes before
// the panel it points to, the views before the model, and the model before the services, network
// and executor it was given. The executor goes last.
struct VorlanApp::Parts {
  QtExecutor executor;
  // Outlives every socket and request of the model.
  NetworkThread network;
  std::unique_ptr<LinuxSystemEvents> events;
  std::unique_ptr<KeychainStore> keychain;
  platform::X11Permissions permissions;
  std::unique_ptr<platform::XdgAutostartEntry> loginItem;
  SessionServices sessions;
  platform::ThreadPacker packer{executor};
  std::unique_ptr<AgentModel> model;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<TrayPanel> trayPanel;
  std::unique_ptr<TrayIcon> tray;
};

VorlanApp::VorlanApp() : parts_(std::make_unique<Parts>()) {}
// Defined here because destroying the unique_ptr needs the complete Parts type.
VorlanApp::~VorlanApp() = default;

// Needs an existing QApplication: the system events connect to it, and the login item and relaunch
// ask it for the executable's path.
int VorlanApp::run() {
  auto& p = *parts_;
  p.events = std::make_unique<LinuxSystemEvents>();
  p.keychain = std::make_unique<KeychainStore>(
      std::shared_ptr<platform::CredentialStore>(platform::makeSystemCredentialStore()));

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
  deps.makePower = [&p] {
    return makeSystemPower(p.executor, AgentEnvironment::defaults(), [](const std::string& url) {
      log("Vorlan: System Settings links open nothing here: " + url);
    });
  };
  // The updater ends the agent through requestTerminate(), an ordinary Qt quit, so the
  // onWillTerminate handlers and the teardown after exec() still run.
  deps.makeUpdater = [&p] {
    return makeSystemUpdater(
        p.executor, [&p] { p.events->requestTerminate(); }, LaunchFlags::launchedByUpdate());
  };
  deps.appURL = AgentEnvironment::appURL();
  // Signalling uses the configured server, whereas enrolment below takes the base URL the model
  // passes in. Both rely on the network thread and executor, which Parts destroys after the model.
  deps.makeSignaling = [&p]() -> std::unique_ptr<SignalingPort> {
    return std::make_unique<SignalingClientPort>(
        std::make_unique<SignalingClient>(p.executor, SystemClock::shared(), AgentEnvironment::serverURL(),
                                          beastSignalingSockets(p.network, p.executor)));
  };
  deps.makeEnrollment = [&p](const Url& base) {
    return std::make_unique<EnrollmentClient>(p.executor, SystemClock::shared(), base,
                                              std::make_shared<BeastHttpTransport>(p.network, p.executor));
  };
  // The window is made after the model, so a request that arrives earlier is ignored.
  deps.activateMainWindow = [&p] {
    if (!p.window) return;
    p.window->show();
    p.window->raise();
    p.window->activateWindow();
  };
  // Both permissions are asked for anew at each call; no answer is kept here.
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
  p.loginItem = std::make_unique<platform::XdgAutostartEntry>(
      platform::XdgAutostartEntry::userDirectory(), QCoreApplication::applicationFilePath().toStdString());
  deps.openAtLoginStatus = [&p] { return loginStatus(p.loginItem->status()); };
  deps.setLoginItem = [&p](bool enabled) { return enabled ? p.loginItem->add() : p.loginItem->remove(); };
  // Desktops start every autostart entry they find: nothing waits for approval here.
  deps.openLoginItemsSettings = [] { log("Vorlan open at login: no approval step on this desktop"); };
  deps.relaunch = [] {
    return platform::ProcessRelauncher::relaunch(QCoreApplication::applicationFilePath().toStdString());
  };
  // Turns a territory code into its English name, "DE" into "Germany" for example. A code Qt does
  // not know maps to AnyTerritory and gives no name.
  deps.regionName = [](const std::string& code) -> std::optional<std::string> {
    auto territory = QLocale::codeToTerritory(QString::fromStdString(code));
    if (territory == QLocale::AnyTerritory) return std::nullopt;
    return QLocale::territoryToString(territory).toStdString();
  };
  // Remote sessions: the WebRTC layer, set up once, and the X11 services every session uses.
  rtc::initializeFieldTrials({{"WebRTC-ForcePlayoutDelay", "Enabled,min_ms:0,max_ms:0"}});
  rtc::initializeSSL();
  p.sessions.executor = &p.executor;
  p.sessions.clock = &SystemClock::shared();
  p.sessions.displays = platform::X11Displays::open();
  p.sessions.grabber = platform::X11ScreenGrabber::open();
  p.sessions.injector = platform::X11InputInjector::open();
  p.sessions.clipboard = std::make_shared<platform::QtClipboard>();
  // Shares the grabber opened above, so that assignment has to come first.
  p.sessions.cursorImages = std::make_shared<platform::X11CursorImages>(p.sessions.grabber);
  p.sessions.transferDirectory = AgentEnvironment::transferDirectory();
  // Qt names the folder without creating it, so the returned path may not exist yet.
  p.sessions.downloadsFolder = []() -> std::optional<std::filesystem::path> {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) return std::nullopt;
    return std::filesystem::path(folder.toStdString());
  };
  p.sessions.fileChooser = std::make_shared<platform::QtFileChooser>();
  p.sessions.bringToFront = [&p] {
    if (!p.window) return;
    p.window->show();
    p.window->raise();
    p.window->activateWindow();
  };
  p.sessions.makeFactory = [](std::shared_ptr<rtc::VideoEncoderFactory> encoders) {
    return rtc::createPeerConnectionFactory(std::move(encoders));
  };
  p.sessions.makeDefaultEncoders = [] { return rtc::createDefaultVideoEncoderFactory(); };
  p.sessions.hardwareProfiles = [] { return ScreenVideoEncoderFactory::hardwareProfileLevels(); };
  // Read from the settings at each call, so a later change is seen; an unset value becomes JSON
  // null, distinct from a stored 0.
  p.sessions.softwareEncodeSetting = [] {
    auto stored = AgentEnvironment::defaults().number(SettingsKeys::softwareEncodeMaxPixels);
    return stored ? json::Value(*stored) : json::Value();
  };
  deps.makeSession = [&p](const json::Value& iceServers, const json::Value& surface) {
    // The display-host program is looked up for each session, beside the agent's executable.
    p.sessions.matchedDisplayHelper = MatchedDisplayHost::helperURL();
    return makeWebRTCSession(p.sessions, iceServers, surface);
  };
  deps.launchedAfterRollback = LaunchFlags::launchedAfterRollback();
  // `deps` is moved from here, so every dependency has to be set above this line.
  p.model = std::make_unique<AgentModel>(std::move(deps));
  // During a session its quiet stretches run the agent's threads on one CPU.
  p.model->observe([&p] {
    // The phase is read afresh and no earlier one is remembered, so several notifications within
    // one phase repeat the same start() or stop() call.
    if (AgentPhase::of(*p.model).kind == AgentPhase::Kind::inSession) {
      p.packer.start();
    } else {
      p.packer.stop();
    }
  });

  auto actions = WindowActions::forModel(*p.model);
  auto* model = p.model.get();
  // These three are set before the copy below, so the window and the tray panel act alike.
  actions.loginItemStatus = [&p] { return loginStatus(p.loginItem->status()); };
  actions.openURL = [](const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  };
  actions.quit = [] { QCoreApplication::quit(); };
  // Copied because the window's constructor takes `actions` by move, which would leave nothing for
  // the tray panel.
  const WindowActions trayActions = actions;
  p.window = std::make_unique<MainWindow>(*p.model, std::move(actions), p.executor, SystemClock::shared());
  auto openWindow = [&p] {
    p.window->show();
    p.window->raise();
    p.window->activateWindow();
  };
  p.tray = std::make_unique<TrayIcon>(*p.model, openWindow);
  // Without a tray item no panel is made and trayPanel stays null.
  if (p.tray->item()) {
    p.trayPanel = std::make_unique<TrayPanel>(*p.model, trayActions, [&p, model](bool settings) {
      // Stored before show(), so the model already holds the requested view when the window
      // appears.
      model->showingSettings.set(settings);
      p.window->show();
      p.window->raise();
      p.window->activateWindow();
      MainWindow::center();
    });
    p.tray->setPanel(p.trayPanel.get());
  }

  // After an update the agent starts with only its tray item; without a tray the window is
  // the only view, so it opens anyway.
  if (!LaunchFlags::launchedByUpdate() || !p.tray->item()) {
    p.window->show();
    // The zero timer fires only once exec() is running, so the window is raised and activated
    // again with the event loop live. With the window as context, the call is dropped if the
    // window is destroyed first.
    QTimer::singleShot(0, p.window.get(), openWindow);
  }
  // Qt emits aboutToQuit before this returns, so the onWillTerminate handlers have run by the
  // teardown below. Parts still exists then, as it goes only with VorlanApp.
  int status = QApplication::exec();
  // The quit path ended any session; let its peer connection finish tearing down.
  rtc::hurryTeardowns();
  rtc::waitForTeardowns(2000);
  return status;
}

}  // namespace vorlan
