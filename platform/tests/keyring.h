// A session bus and keyring daemons of the test's own, with an unlocked
// default collection, for tests of the secret service.
//
// The secret service's calls go through the process's one session connection,
// which GLib makes once and keeps: a process has one KeyringBus, made before
// the first call into the secret service (KeyringBus::shared()), and each
// test a Keyring of its own on it, so that what one test leaves (items, a locked collection) never
// reaches the next.
#pragma once

// The GLib headers come before Qt's, whose "signals" keyword they use as a name.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <optional>

#include "private_bus.h"
#include "test_support.h"

namespace pw::platform::testing {

class KeyringBus {
 public:
  KeyringBus() {
    if (bus_.running()) env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address().toStdString());
  }
  ~KeyringBus() {
    // The session connection ends the process when its bus goes (GDBus
    // raises SIGTERM); it is told not to first.
    secret_service_disconnect();
    if (!bus_.running()) return;
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      g_object_unref(session);
    }
  }
  KeyringBus(const KeyringBus&) = delete;
  KeyringBus& operator=(const KeyringBus&) = delete;

  // The process's bus, made on first use and stopped at its exit.
  static KeyringBus& shared() {
    coreApplication();
    static KeyringBus bus;
    return bus;
  }

  bool running() const { return bus_.running(); }
  const PrivateBus& bus() const { return bus_; }

 private:
  PrivateBus bus_;
  std::optional<ScopedEnv> env_;
};

class Keyring {
 public:
  explicit Keyring(const KeyringBus& bus) {
    if (!bus.running()) return;
    keyring_.setProcessEnvironment([&] {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("DBUS_SESSION_BUS_ADDRESS", bus.bus().address());
      env.insert("XDG_DATA_HOME", QString::fromStdString(dir_ / "data"));
      env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_.path()));
      env.insert("HOME", QString::fromStdString(dir_.path()));
      return env;
    }());
    keyring_.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    if (!keyring_.waitForStarted(30000)) return;
    keyring_.write("test password");
    keyring_.closeWriteChannel();
    QDBusConnection connection = bus.bus().connect("keyring-probe");
    ready_ = runUntil([&] {
      return connection.interface()->isServiceRegistered("org.freedesktop.secrets").value();
    });
  }
  ~Keyring() {
    // The secret service's proxy knows this daemon; the next one is new.
    secret_service_disconnect();
    keyring_.kill();
    keyring_.waitForFinished(30000);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  QProcess keyring_;
  bool ready_ = false;
};

}  // namespace pw::platform::testing
