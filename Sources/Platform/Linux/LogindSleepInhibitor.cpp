/*
 * Asks logind over the system bus to hold off sleep and keeps the lock as a descriptor in fd_,
 * whose sign is the whole held state. hold() fills it and does nothing when it is already filled;
 * release() closes it and may be called at any time. A failed hold() leaves its reason behind
 * until a later one succeeds.
 */
#include "Platform/Linux/LogindSleepInhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

namespace vorlan::platform {

bool LogindSleepInhibitor::hold(const std::string& who, const std::string& why) {
  if (fd_ >= 0) return true;
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    reason_ = "no system bus, so logind cannot hold off sleep";
    return false;
  }
  auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                             "org.freedesktop.login1.Manager", "Inhibit");
  call << QString("sleep:idle") << QString::fromStdString(who) << QString::fromStdString(why)
       << QString("block");
  QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 2000);
  if (!reply.isValid() || !reply.value().isValid()) {
    reason_ = "logind refused an idle-sleep inhibitor: " + reply.error().message().toStdString();
    return false;
  }
  // The reply closes its own descriptor when it goes out of scope, which would drop the lock, so a
  // duplicate is kept. It is close-on-exec, so a program started later cannot keep the lock alive.
  fd_ = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) {
    reason_ = "cannot keep logind's inhibitor";
    return false;
  }
  reason_.clear();
  return true;
}

void LogindSleepInhibitor::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vorlan::platform
