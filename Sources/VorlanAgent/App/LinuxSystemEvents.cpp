/*
 * Turns Qt's quit signal, SIGTERM and logind's sleep signal into calls of registered handlers, run
 * in the order they were added. The constructor does all the wiring, so a QCoreApplication must
 * exist by then; handlers may be added later, since the lists are read when an event arrives.
 * SIGTERM alone does not quit: its handlers decide what follows.
 */
#include "VorlanAgent/App/LinuxSystemEvents.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <csignal>

#include "VorlanCore/Log.h"

namespace vorlan {
namespace {

int signalPipe[2] = {-1, -1};

// Runs in signal context, where locks, allocation and Qt calls are not allowed; write() is
// async-signal-safe.
void onSigterm(int) {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

LinuxSystemEvents::LinuxSystemEvents(QObject* parent) : QObject(parent) {
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
    for (auto& h : terminate_) h();
  });

  // The pair exists before the handler is installed, so onSigterm never writes to descriptor -1.
  // If it cannot be made, SIGTERM keeps its previous disposition.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    QObject::connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
      char byte;
      // One byte is taken per activation, so two signals run the handlers twice.
      [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
      for (auto& h : signal_) h();
    });
    struct sigaction action {};
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  }

  auto bus = QDBusConnection::systemBus();
  bool watching = bus.isConnected() && bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                                                   SLOT(prepareForSleep(bool)));
  if (!watching) log("Vorlan power: no system bus or logind; sleep and wake are not observed");
}

// A SIGTERM after this ends the process at once, as no notifier is left to read the byte.
LinuxSystemEvents::~LinuxSystemEvents() { ::signal(SIGTERM, SIG_DFL); }

void LinuxSystemEvents::onWillTerminate(std::function<void()> h) { terminate_.push_back(std::move(h)); }
void LinuxSystemEvents::onTerminationSignal(std::function<void()> h) { signal_.push_back(std::move(h)); }
void LinuxSystemEvents::onWillSleep(std::function<void()> h) { sleep_.push_back(std::move(h)); }
void LinuxSystemEvents::onDidWake(std::function<void()> h) { wake_.push_back(std::move(h)); }

void LinuxSystemEvents::requestTerminate() { QCoreApplication::quit(); }

void LinuxSystemEvents::prepareForSleep(bool sleeping) {
  for (auto& h : sleeping ? sleep_ : wake_) h();
}

}  // namespace vorlan
