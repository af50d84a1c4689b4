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

void PacedQueue::submit(std::function<void()> job) {
  inner_.submit([job = std::move(job), budget = budget_] {
    std::optional<IndexUsage> before;
    if (budget.paced()) before = IndexUsage::current();
    auto start = std::chrono::steady_clock::now();
    job();  // hands the result to the waiting task
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!before) return;
    auto after = IndexUsage::current();
    if (!after) return;
    double wait = budget.delay(*before, *after, elapsed.count());
    // The wait holds the queue's slot: the next step starts after it.
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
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
