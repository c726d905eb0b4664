// A stand-in for logind's inhibitor locks on a private bus, for machines without logind:
// it owns org.freedesktop.login1 on the bus that DBUS_SYSTEM_BUS_ADDRESS names and serves
// Manager.Inhibit and Manager.ListInhibitors as logind does (a lock lasts until every copy
// of the descriptor handed out is closed). Prints "ready", then one line per lock taken
// ("inhibit <what>|<who>|<why>|<mode>") and released ("release <what>|<who>|<why>|<mode>").
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>
#include <QSocketNotifier>
#include <cstdio>
#include <list>

struct InhibitorRecord {
  QString what, who, why, mode;
  uint uid = 0, pid = 0;
};
Q_DECLARE_METATYPE(InhibitorRecord)
using InhibitorList = QList<InhibitorRecord>;
Q_DECLARE_METATYPE(InhibitorList)

QDBusArgument& operator<<(QDBusArgument& a, const InhibitorRecord& r) {
  a.beginStructure();
  a << r.what << r.who << r.why << r.mode << r.uid << r.pid;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, InhibitorRecord& r) {
  a.beginStructure();
  a >> r.what >> r.who >> r.why >> r.mode >> r.uid >> r.pid;
  a.endStructure();
  return a;
}

class Manager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                  const QString& mode) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    InhibitorRecord r{what, who, why, mode, 0, 0};
    auto* iface = connection().interface();
    r.uid = iface->serviceUid(message().service()).value();
    r.pid = iface->servicePid(message().service()).value();
    auto line = QString("%1|%2|%3|%4").arg(what, who, why, mode).toStdString();
    std::printf("inhibit %s\n", line.c_str());
    std::fflush(stdout);
    auto it = locks_.insert(locks_.end(), r);
    auto* watch = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(watch, &QSocketNotifier::activated, this, [this, watch, it, line, fd = fds[0]] {
      char b;
      if (::read(fd, &b, 1) > 0) return;
      watch->setEnabled(false);
      ::close(fd);
      locks_.erase(it);
      watch->deleteLater();
      std::printf("release %s\n", line.c_str());
      std::fflush(stdout);
    });
    QDBusUnixFileDescriptor out(fds[1]);  // holds its own copy
    ::close(fds[1]);
    return out;
  }

  InhibitorList ListInhibitors() { return InhibitorList(locks_.begin(), locks_.end()); }

 private:
  std::list<InhibitorRecord> locks_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<InhibitorRecord>();
  qDBusRegisterMetaType<InhibitorList>();
  auto bus = QDBusConnection::systemBus();
  Manager manager;
  if (!bus.isConnected() ||
      !bus.registerObject("/org/freedesktop/login1", &manager, QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.login1")) {
    std::fprintf(stderr, "fake logind: cannot serve on the bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "FakeLogind.moc"
