// A D-Bus daemon of the test's own, started on first use and stopped with the
// object, for fake system services.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

namespace pw::platform::testing {

class PrivateBus {
 public:
  PrivateBus() {
#ifdef PW_TSAN_BUILD
    // ThreadSanitizer cannot follow a fork from a process with threads.
    return;
#endif
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (daemon_.waitForStarted(30000) && daemon_.waitForReadyRead(30000)) {
      address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
  }
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished(30000);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }
  // Whether this build can start a daemon at all.
  static bool supported() {
#ifdef PW_TSAN_BUILD
    return false;
#else
    return true;
#endif
  }
  // A new connection to the bus. Connection names are global to the process,
  // so `name` gets a number that no earlier connection used.
  QDBusConnection connect(const QString& name) const {
    static int serial = 0;
    return QDBusConnection::connectToBus(address_, name + "#" + QString::number(++serial));
  }

 private:
  QProcess daemon_;
  QString address_;
};

}  // namespace pw::platform::testing
