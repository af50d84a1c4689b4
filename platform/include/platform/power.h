// Whether the system asks to save power: power-profiles-daemon's active
// profile is "power-saver"; without that service, UPower says the machine runs
// on battery; without either, never. Which service answers is found once and
// kept; the value itself is asked for on every call.
#pragma once

#include <QDBusConnection>
#include <mutex>

namespace pw::platform {

class PowerState {
 public:
  // Asks the services on `bus` (the system bus in the application).
  explicit PowerState(QDBusConnection bus);
  // The application's one instance, on the system bus.
  static PowerState& system();

  // Blocking D-Bus calls with a short timeout; any thread.
  bool lowPower();

 private:
  enum class Source { unknown, profiles, upower, none };
  Source probe();

  QDBusConnection bus_;
  std::mutex mutex_;  // guards source_; a leaf lock
  Source source_ = Source::unknown;
};

}  // namespace pw::platform
