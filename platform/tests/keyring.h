// A session bus and a keyring daemon of the test's own, with an unlocked
// default collection, for tests of the secret service. Make it before the
// first call into the secret service of the process.
#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include "private_bus.h"
#include "test_support.h"

namespace pw::platform::testing {

class Keyring {
 public:
  Keyring() {
    if (!bus_.running()) return;
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address().toStdString());
    keyring_.setProcessEnvironment([&] {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("DBUS_SESSION_BUS_ADDRESS", address());
      env.insert("XDG_DATA_HOME", QString::fromStdString(dir_ / "data"));
      env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_.path()));
      env.insert("HOME", QString::fromStdString(dir_.path()));
      return env;
    }());
    keyring_.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    if (!keyring_.waitForStarted(30000)) return;
    keyring_.write("test password");
    keyring_.closeWriteChannel();
    QDBusConnection connection = bus_.connect("keyring-probe");
    ready_ = runUntil([&] {
      return connection.interface()->isServiceRegistered("org.freedesktop.secrets").value();
    });
  }
  ~Keyring() {
    keyring_.kill();
    keyring_.waitForFinished(30000);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ready() const { return ready_; }
  QString address() const { return bus_.address(); }

 private:
  TempDir dir_;
  PrivateBus bus_;
  QProcess keyring_;
  bool ready_ = false;
  std::optional<ScopedEnv> env_;
};

}  // namespace pw::platform::testing
