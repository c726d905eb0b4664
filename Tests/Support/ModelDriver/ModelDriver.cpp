// A test tool: the agent's real model with its real service clients, driven line by line
// from standard input by the end-to-end tests, printing the model's state as one JSON line
// after every change. Commands: add, cancel, allow, refuse, refuse-report, report <reason>,
// remove, replace, connect, quit.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "Platform/Linux/FileCredentialStore.h"
#include "VorlanAgent/App/DefaultServices.h"
#include "VorlanAgent/App/QtExecutor.h"
#include "VorlanAgent/App/SignalingClientPort.h"
#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/Service/Net/BeastHttpTransport.h"
#include "VorlanAgent/Service/Net/BeastSignalingSocket.h"
#include "VorlanAgent/Service/Net/NetworkThread.h"
#include "VorlanCore/Log.h"

using namespace vorlan;

namespace {

// Drops the sleep, wake and termination handlers, so the model under test never hears of such
// events. A terminate request from the model ends the Qt event loop and with it the process.
class QuietEvents final : public SystemEvents {
 public:
  void onWillTerminate(std::function<void()>) override {}
  void onTerminationSignal(std::function<void()>) override {}
  void onWillSleep(std::function<void()>) override {}
  void onDidWake(std::function<void()>) override {}
  void requestTerminate() override { QCoreApplication::quit(); }
};

json::Value optionalText(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// Flushes after the line because stdout into a pipe is buffered in blocks, and a test waiting for
// the line would otherwise hang.
void printLine(const json::Value& line) {
  std::fputs((json::compact(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vorlan_model_driver <serverURL> <appURL> <stateDir>\n");
    return 2;
  }
  auto server = Url::parse(argv[1]);
  auto app = Url::parse(argv[2]);
  std::filesystem::path state = argv[3];
  if (!server || !app) return 2;
  // Log text goes to stderr, which keeps stdout pure JSON lines. The explicit length is needed
  // because a string_view need not end in a null.
  setLogSink([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });

  // The model below keeps raw pointers to these locals and its factories capture some of them by
  // reference. They must stay declared before it, so that they are destroyed after it.
  QCoreApplication qapp(argc, argv);
  QtExecutor executor;
  NetworkThread network;
  QuietEvents events;
  JsonFileSettingsStore settings(state / "settings.json");
  KeychainStore keychain(std::make_shared<platform::FileCredentialStore>(state / "credentials"));

  AgentModel::Dependencies d;
  d.executor = &executor;
  d.clock = &SystemClock::shared();
  d.settings = &settings;
  d.keychain = &keychain;
  d.events = &events;
  d.serverURL = *server;
  d.appURL = *app;
  d.localHostName = [] { return std::optional<std::string>("driver-host"); };
  d.makePower = [&] { return makeInactivePower(settings); };
  d.makeUpdater = [] { return makeIdleUpdater(); };
  d.makeSignaling = [&]() -> std::unique_ptr<SignalingPort> {
    return std::make_unique<SignalingClientPort>(std::make_unique<SignalingClient>(
        executor, SystemClock::shared(), *server, beastSignalingSockets(network, executor)));
  };
  d.makeEnrollment = [&](const Url& base) {
    return std::make_unique<EnrollmentClient>(executor, SystemClock::shared(), base,
                                              std::make_shared<BeastHttpTransport>(network, executor));
  };
  d.screenPermission = [] { return true; };
  d.accessibilityPermission = [] { return true; };
  // Opens no browser: the address is printed for the test to follow.
  d.openURL = [](const std::string& url) { printLine({{"opened", url}}); };
  AgentModel model(std::move(d));

  json::Value last;
  // Takes a fresh snapshot of the whole model and prints it only if it differs from the last one
  // printed. If one command triggers two notifications and both snapshots are equal, one line
  // comes out.
  auto report = [&] {
    auto phase = model.phase();
    json::Value now{
        {"phase", toString(phase.kind)},
        {"isWorking", model.isWorking()},
        {"isOnline", model.isOnline()},
        {"deviceID", model.deviceID()},
        {"accountEmail", model.accountEmail()},
        {"notice", optionalText(model.notice())},
        {"errorMessage", optionalText(model.errorMessage())},
        {"userCode", model.pendingCode() ? json::Value(model.pendingCode()->userCode) : json::Value(nullptr)},
        {"countdown", model.allowCountdown(std::chrono::steady_clock::now())}};
    if (now == last) return;
    last = now;
    printLine({{"state", now}});
  };
  // Posted instead of called directly, so the snapshot is not taken in the middle of the model's
  // own change.
  model.observe([&] { executor.post(report); });
  report();

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[512];
    auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // End of input or a read error quits too, so the driver does not outlive a test that closed
    // its end of the pipe.
    if (n <= 0) return QCoreApplication::quit();
    // A read can end in the middle of a line. After "ad" and then "d\nallow\n", the first pass
    // finds no newline and the second runs "add" and "allow".
    pending.append(buffer, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::istringstream words(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string command, argument;
      // A missing argument leaves the string empty. A blank line gives an empty command, which is
      // reported as unknown.
      words >> command >> argument;
      if (command == "add")
        model.addToAccount();
      else if (command == "cancel")
        model.cancelAddToAccount();
      else if (command == "allow")
        model.allowPendingComputer();
      else if (command == "refuse")
        model.refusePendingComputer(false);
      else if (command == "refuse-report")
        model.refusePendingComputer(true);
      else if (command == "report") {
        // Any other argument, or none, counts as unwanted access.
        auto reason = argument == "asked-to-install"  ? ReportReason::askedToInstall
                      : argument == "unknown-account" ? ReportReason::unknownAccount
                                                      : ReportReason::unwantedAccess;
        model.report(reason);
      } else if (command == "remove")
        model.removeFromAccount();
      else if (command == "replace")
        model.replaceCredential();
      else if (command == "connect")
        model.connect();
      else if (command == "quit")
        return QCoreApplication::quit();
      else
        printLine({{"unknownCommand", command}});
      // Says only that the call returned; work that finishes later shows up in state lines.
      // Unknown commands get this line too, while "quit" returns before it.
      printLine({{"done", command}});
    }
  });
  return QCoreApplication::exec();
}
