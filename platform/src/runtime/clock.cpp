/*
 * Runs callbacks at their deadlines, on one timer that is armed for the earliest. schedule and
 * unschedule keep timers_, sorted by deadline, and byId_ in step and call rearm when the front
 * changes; fireDue runs what is due and arms for the rest. BootClock drives this from a timerfd,
 * ManualClock from calls to advance.
 */
#include "platform/runtime/clock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pw::platform {

uint64_t Clock::schedule(Duration deadline, std::function<void()> fire) {
  uint64_t id = nextId_++;
  auto it = timers_.emplace(deadline, Timer{id, std::move(fire)});
  byId_.emplace(id, it);
  if (it == timers_.begin()) rearm(deadline);
  return id;
}

void Clock::unschedule(uint64_t id) {
  auto found = byId_.find(id);
  if (found == byId_.end()) return;
  // Must be known before the erase, which makes the iterator invalid.
  bool first = found->second == timers_.begin();
  timers_.erase(found->second);
  byId_.erase(found);
  if (first) rearm(timers_.empty() ? std::nullopt : std::optional(timers_.begin()->first));
}

void Clock::fireDue() {
  while (!timers_.empty() && timers_.begin()->first <= now()) {
    auto it = timers_.begin();
    // Taken out of both maps before the call, so the callback may schedule or unschedule timers
    // itself.
    auto fire = std::move(it->second.fire);
    byId_.erase(it->second.id);
    timers_.erase(it);
    fire();
  }
  rearm(timers_.empty() ? std::nullopt : std::optional(timers_.begin()->first));
}

void ManualClock::advance(Duration step) {
  now_ += step;
  fireDue();
}

struct BootClock::Watch {
  QSocketNotifier notifier;
  Watch(int fd) : notifier(fd, QSocketNotifier::Read) {}
};

BootClock::BootClock() {
  fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("timerfd_create(CLOCK_BOOTTIME)");
    std::abort();
  }
  watch_ = std::make_unique<Watch>(fd_);
  QObject::connect(&watch_->notifier, &QSocketNotifier::activated, [this] {
    uint64_t expirations = 0;
    // Reading resets the expiry count; otherwise the descriptor stays readable and the notifier
    // fires again and again.
    while (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    fireDue();
  });
}

BootClock::~BootClock() {
  // The notifier goes first, so that it never watches a closed descriptor.
  watch_.reset();
  ::close(fd_);
}

Clock::Duration BootClock::now() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BootClock::rearm(std::optional<Duration> earliest) {
  itimerspec spec{};
  if (earliest) {
    // An absolute time of 0 would disarm the timer: fire at 1 ns at least.
    auto at = std::max(*earliest, Duration(1));
    // 2.5 s becomes 2 s and 500000000 ns. With no deadline spec stays zero, which disarms the
    // timer.
    spec.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(at).count();
    spec.it_value.tv_nsec = (at % std::chrono::seconds(1)).count();
  }
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

Clock& systemClock() {
  static BootClock clock;
  return clock;
}

}  // namespace pw::platform
