#include "sources/background_runner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  if (running(now)) return *span_;
  return {sample, now};
}

bool PaceLedger::running(Clock::time_point now) const {
  return span_ && now >= ended_ && now - ended_ <= kCarry;
}

void PaceLedger::start(const IndexUsage& sample, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (running(now)) return;
  span_ = Span{sample, now};
  ended_ = now;
}

void PaceLedger::end(const Span& span, bool paid, const IndexUsage& sample, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  span_ = paid ? Span{sample, now} : span;
  ended_ = now;
}

StepPace::StepPace(const IndexBudget& budget, std::shared_ptr<PaceLedger> ledger)
    : budget_(budget), ledger_(std::move(ledger)) {
  if (!budget_.paced()) return;
  if (auto before = IndexUsage::current()) {
    span_ = ledger_->begin(*before, PaceLedger::Clock::now());
  }
}

void StepPace::wait(const platform::Cancellation& flag) {
  if (!span_) return;
  auto after = IndexUsage::current();
  if (!after) return;
  std::chrono::duration<double> elapsed = PaceLedger::Clock::now() - span_->start;
  double wait = budget_.delay(span_->from, *after, elapsed.count());
  bool paid = wait < IndexBudget::kMaxDelay;
  if (wait > 0) {
    // Shared with the callback, which may still run after the registration
    // is dropped.
    struct Wake {
      std::mutex mutex;  // a leaf lock
      std::condition_variable cv;
      bool cancelled = false;
    };
    auto wake = std::make_shared<Wake>();
    auto registration = flag.onCancel([wake] {
      std::lock_guard lock(wake->mutex);
      wake->cancelled = true;
      wake->cv.notify_all();
    });
    std::unique_lock lock(wake->mutex);
    if (wake->cv.wait_for(lock, std::chrono::duration<double>(wait),
                          [&] { return wake->cancelled; })) {
      paid = false;  // what is left of the wait is carried to the next step
    }
  }
  // The next span starts where this one was measured, at the time the wait
  // ended: what other threads spend during the wait (the main thread, the
  // catalogue's own workers) is paced with the next step, not lost.
  ledger_->end(*span_, paid, *after, PaceLedger::Clock::now());
}

void BackgroundRunner::beginBuild() {
  if (!IndexBudget::current(settings_, power_).paced()) return;
  if (auto sample = IndexUsage::current()) ledger_->start(*sample, PaceLedger::Clock::now());
}

platform::Task<platform::Result<void>> BackgroundRunner::settle() {
  const IndexBudget budget = IndexBudget::current(settings_, power_);
  if (!budget.paced()) co_return platform::Result<void>{};
  auto pay = [budget, ledger = ledger_](const platform::Cancellation& flag) {
    StepPace pace(budget, ledger);
    pace.wait(flag);
    return platform::Result<void>{};
  };
  co_return co_await platform::runInBackground(indexQueue_, pay);
}

BackgroundRunner& BackgroundRunner::shared() {
  static platform::WorkerQueue indexQueue(2, platform::lowerThreadPriority);
  static BackgroundRunner runner(platform::SettingsStore::standard(),
                                 platform::PowerState::system(), platform::systemClock(),
                                 indexQueue, platform::backgroundQueue());
  return runner;
}

}  // namespace pw::sources
