/*
 * Tells whether the machine should save power, asking services on the bus. probe picks the first
 * service that answers, the power profiles before UPower, and keeps that choice in source_ under
 * the mutex. lowPower then reads the chosen property anew each time, so changes of its value are
 * seen.
 */
#include "platform/power.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <optional>

namespace pw::platform {

namespace {

// Limit for one call. The first lowPower can make three in a row, two in probe and one for the
// value, and so block for about 3 seconds.
constexpr int kTimeoutMs = 1000;

struct Property {
  const char* service;
  const char* path;
  const char* interface;
  const char* name;
};

constexpr Property kProfile = {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                               "net.hadess.PowerProfiles", "ActiveProfile"};
constexpr Property kOnBattery = {"org.freedesktop.UPower", "/org/freedesktop/UPower",
                                 "org.freedesktop.UPower", "OnBattery"};

std::optional<QVariant> read(QDBusConnection& bus, const Property& p) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(p.service, p.path, "org.freedesktop.DBus.Properties", "Get");
  call << QString::fromLatin1(p.interface) << QString::fromLatin1(p.name);
  QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  // Get wraps the value in a D-Bus variant, which has to be unwrapped before toString or toBool
  // can work on it.
  return reply.arguments().first().value<QDBusVariant>().variant();
}

}  // namespace

PowerState::PowerState(QDBusConnection bus) : bus_(std::move(bus)) {}

PowerState& PowerState::system() {
  static PowerState state(QDBusConnection::systemBus());
  return state;
}

PowerState::Source PowerState::probe() {
  std::lock_guard lock(mutex_);
  // The choice is final, none included: a service that starts later is not looked for again.
  if (source_ != Source::unknown) return source_;
  if (!bus_.isConnected()) {
    source_ = Source::none;
  } else if (read(bus_, kProfile)) {
    source_ = Source::profiles;
  } else if (read(bus_, kOnBattery)) {
    source_ = Source::upower;
  } else {
    source_ = Source::none;
  }
  return source_;
}

bool PowerState::lowPower() {
  switch (probe()) {
    case Source::profiles: {
      auto value = read(bus_, kProfile);
      return value && value->toString() == QStringLiteral("power-saver");
    }
    case Source::upower: {
      auto value = read(bus_, kOnBattery);
      return value && value->toBool();
    }
    default:
      return false;
  }
}

}  // namespace pw::platform
