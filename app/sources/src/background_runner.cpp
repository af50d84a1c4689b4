#include "sources/background_runner.h"

#include <chrono>
#include <thread>

namespace pw::sources {

WorkCancellation::WorkCancellation(platform::Cancellation flag) : flag_(std::move(flag)) {}

bindings::Cancellation& WorkCancellation::core() {
  if (!core_) {
    core_ = std::make_shared<bindings::Cancellation>();
    link_ = flag_.onCancel([core = core_] { core->cancel(); });
  }
  return *core_;
}

PaceLedger::Span PaceLedger::begin(const IndexUsage& sample, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (span_ && now >= ended_ && now - ended_ <= kCarry) return *span_;
  return {sample, now};
}

void PaceLedger::end(const Span& span, bool paid, const IndexUsage& sample, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  span_ = paid ? Span{sample, now} : span;
  ended_ = now;
}

void PacedQueue::submit(std::function<void()> job) {
  inner_.submit([job = std::move(job), budget = budget_, ledger = ledger_] {
    std::optional<PaceLedger::Span> span;
    if (budget.paced()) {
      if (auto before = IndexUsage::current()) {
        span = ledger->begin(*before, PaceLedger::Clock::now());
      }
    }
    job();  // hands the result to the waiting task
    if (!span) return;
    auto after = IndexUsage::current();
    if (!after) return;
    std::chrono::duration<double> elapsed = PaceLedger::Clock::now() - span->start;
    double wait = budget.delay(span->from, *after, elapsed.count());
    // The wait holds the queue's slot: the next step starts after it.
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    const bool paid = wait < IndexBudget::kMaxDelay;
    if (auto done = IndexUsage::current())
      ledger->end(*span, paid, *done, PaceLedger::Clock::now());
  });
}

BackgroundRunner& BackgroundRunner::shared() {
  static platform::WorkerQueue indexQueue(2, platform::lowerThreadPriority);
  static BackgroundRunner runner(platform::SettingsStore::standard(),
                                 platform::PowerState::system(), platform::systemClock(),
                                 indexQueue, platform::backgroundQueue());
  return runner;
}

}  // namespace pw::sources
