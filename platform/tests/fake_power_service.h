// A fake system service on a private bus that answers Properties.Get for one
// property. It answers from a thread of its own, so that the test's thread may
// call it with blocking calls.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <memory>

#include "private_bus.h"

namespace pw::platform::testing {

// Serves one fixed property value over D-Bus. The constructor starts a thread, moves the answering
// object to it and only then registers path and service name, so that calls are handled there
// while the test's thread blocks. Callers check ok() before relying on the service. The destructor
// takes the service off the bus before it stops the thread.
class FakePropertyService {
 public:
  // Serves `interface`.`property` = `value` at `path` under `service`.
  FakePropertyService(const PrivateBus& bus, const QString& service, const QString& path,
                      const QString& interface, const QString& property, QVariant value)
      : connection_(bus.connect("service-" + service)),
        object_(std::make_unique<Object>(interface, property, std::move(value))) {
    thread_.start();
    object_->moveToThread(&thread_);
    // The object goes first, so whoever sees the service name can already read the property. If
    // that fails, the name isn't requested and ok_ stays false.
    ok_ = connection_.registerVirtualObject(path, object_.get()) &&
          connection_.registerService(service);
  }
  ~FakePropertyService() {
    connection_.unregisterObject("/", QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(connection_.name());
    thread_.quit();
    // Destroying a QThread that still runs aborts the program, so the end of its event loop is
    // awaited before the members go.
    thread_.wait();
  }
  bool ok() const { return ok_; }

 private:
  class Object final : public QDBusVirtualObject {
   public:
    Object(QString interface, QString property, QVariant value)
        : interface_(std::move(interface)),
          property_(std::move(property)),
          value_(std::move(value)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
      const auto args = message.arguments();
      // Get carries an interface name and a property name, and both must match. Anything else,
      // such as GetAll with its single argument, is left unhandled.
      if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "Get" ||
          args.size() != 2 || args[0].toString() != interface_ || args[1].toString() != property_) {
        return false;
      }
      // Get's reply is declared as a variant, so the value is wrapped; sent bare, a string would
      // arrive with signature "s" instead of "v".
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value_))));
      return true;
    }

   private:
    QString interface_, property_;
    QVariant value_;
  };

  // Declared before object_, so it is destroyed after the object that lived in it.
  QThread thread_;
  QDBusConnection connection_;
  std::unique_ptr<Object> object_;
  bool ok_ = false;
};

// power-profiles-daemon with `profile` active.
inline std::unique_ptr<FakePropertyService> fakeProfiles(const PrivateBus& bus,
                                                         const QString& profile) {
  return std::make_unique<FakePropertyService>(
      bus, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
      "ActiveProfile", profile);
}

// UPower saying whether the machine runs on battery.
inline std::unique_ptr<FakePropertyService> fakeUPower(const PrivateBus& bus, bool onBattery) {
  return std::make_unique<FakePropertyService>(bus, "org.freedesktop.UPower",
                                               "/org/freedesktop/UPower", "org.freedesktop.UPower",
                                               "OnBattery", onBattery);
}

}  // namespace pw::platform::testing
