// Clocks for the task runtime: a reading of continuous time and timers that
// fire on the main thread. The application uses the boot clock (it keeps
// counting through suspend); tests use the manual clock and move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace pw::platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Time since an arbitrary fixed start; never goes back.
  virtual Duration now() const = 0;

  // Calls `fire` once, on the main thread, as soon as now() reaches
  // `deadline`. Returns an id for unschedule(). Main thread only.
  uint64_t schedule(Duration deadline, std::function<void()> fire);
  // Drops a timer that has not fired; an unknown id is ignored.
  void unschedule(uint64_t id);
  size_t pendingTimers() const { return timers_.size(); }

 protected:
  // Fires every timer whose deadline has come, earliest first, including
  // timers that those callbacks schedule for a time already reached.
  void fireDue();
  // Tells the subclass the earliest deadline left (none when no timer is).
  virtual void rearm(std::optional<Duration> earliest) { (void)earliest; }

 private:
  struct Timer {
    uint64_t id;
    std::function<void()> fire;
  };
  std::multimap<Duration, Timer> timers_;
  std::map<uint64_t, std::multimap<Duration, Timer>::iterator> byId_;
  uint64_t nextId_ = 1;
};

// CLOCK_BOOTTIME, with timers on one timerfd of the same clock watched by the
// main thread's event loop. Make it on the main thread.
class BootClock final : public Clock {
 public:
  BootClock();
  ~BootClock() override;
  Duration now() const override;

 private:
  void rearm(std::optional<Duration> earliest) override;
  struct Watch;
  int fd_ = -1;
  std::unique_ptr<Watch> watch_;
};

// A clock that stands still until advance() moves it.
class ManualClock final : public Clock {
 public:
  Duration now() const override { return now_; }
  // Moves time forward by `step` and fires, in deadline order, every timer
  // that has come due, before returning.
  void advance(Duration step);

 private:
  Duration now_{0};
};

// The application's clock: a BootClock made on first use (on the main thread).
Clock& systemClock();

}  // namespace pw::platform
