/*
 * Reports on and starts one systemd unit through blocking calls on the system bus. status() asks
 * systemd afresh each time; the only thing remembered between calls is refused_, which a denied
 * start sets and which an active unit or unregisterService() clears. status() makes up to three
 * calls in a row, each with its own time-out, so a slow bus can hold up the caller for several
 * seconds.
 */
#include "Platform/Linux/SystemdServiceManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QTimer>

namespace vorlan::platform {
namespace {

constexpr int kTimeoutMs = 2000;

QDBusMessage systemdCall(const QString& path, const QString& interface, const QString& method) {
  return QDBusMessage::createMethodCall("org.freedesktop.systemd1", path, interface, method);
}

}  // namespace

ServiceStatus SystemdServiceManager::status() {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return ServiceStatus::notFound;
  auto load = systemdCall("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "LoadUnit");
  load << QString::fromStdString(unit_);
  QDBusReply<QDBusObjectPath> path = bus.call(load, QDBus::Block, kTimeoutMs);
  if (!path.isValid()) return ServiceStatus::notFound;
  // A failed query gives an empty string, which matches no state: for LoadState that ends as
  // notFound, for ActiveState as not active.
  auto property = [&](const char* name) {
    auto get = systemdCall(path.value().path(), "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.freedesktop.systemd1.Unit") << QString(name);
    QDBusReply<QDBusVariant> value = bus.call(get, QDBus::Block, kTimeoutMs);
    return value.isValid() ? value.value().variant().toString() : QString();
  };
  // LoadUnit hands out a path even when no unit file exists, so this check is what tells a missing
  // unit apart.
  if (property("LoadState") != "loaded") return ServiceStatus::notFound;
  if (property("ActiveState") == "active") {
    refused_ = false;
    return ServiceStatus::enabled;
  }
  return refused_ ? ServiceStatus::requiresApproval : ServiceStatus::notRegistered;
}

std::optional<std::string> SystemdServiceManager::registerService() {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return std::string("no system bus");
  auto start = systemdCall("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "StartUnit");
  start << QString::fromStdString(unit_) << QString("replace");
  QDBusReply<QDBusObjectPath> job = bus.call(start, QDBus::Block, kTimeoutMs);
  // A valid reply means the start job was queued, not that the unit is active yet; status() shows
  // that.
  if (job.isValid()) return std::nullopt;
  auto name = job.error().name();
  // Only a denial marks the start as refused. Other errors, such as a time-out, just return their
  // message.
  if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
      name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")
    refused_ = true;
  return job.error().message().toStdString();
}

void SystemdServiceManager::unregisterService(std::function<void(std::optional<std::string>)> done) {
  refused_ = false;
  // Deferred to the event loop, so done runs after this call has returned and needs that loop
  // running.
  QTimer::singleShot(0, [done = std::move(done)] { done(std::nullopt); });
}

}  // namespace vorlan::platform
