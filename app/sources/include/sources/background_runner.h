// The one way blocking work of the front end leaves the main thread. Plain
// work runs on the shared background pool; indexing work (opening catalogues,
// refresh, rebuild and text steps) runs on the index queue, one or two steps
// at a time as the indexing budget allows, each followed by the budget's
// pacing wait on the queue's thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "bridge/bindings.h"
#include "platform/power.h"
#include "platform/runtime/task.h"
#include "platform/runtime/worker_queue.h"
#include "platform/settings_store.h"
#include "sources/index_budget.h"

namespace pw::sources {

// What background work gets: the flag the task's cancellation sets, and the
// core's own Cancellation (made on first use) that is cancelled with it.
class WorkCancellation {
 public:
  explicit WorkCancellation(platform::Cancellation flag);
  WorkCancellation(const WorkCancellation&) = delete;
  WorkCancellation& operator=(const WorkCancellation&) = delete;

  bool isCancelled() const { return flag_.isCancelled(); }
  const platform::Cancellation& flag() const { return flag_; }
  // The flag for calls into the core.
  bindings::Cancellation& core();

 private:
  platform::Cancellation flag_;
  std::shared_ptr<bindings::Cancellation> core_;
  platform::Cancellation::Registration link_;
};

// What the paced steps have spent since the budget was last met: the usage
// sample and the time where the current span began. A step that starts soon
// after the previous step's wait is measured from there, so that what the
// process spent between two steps (publishing a step's result, writing its
// checkpoint) is paced too, and so is what a wait cut at its five-second cap
// left unpaid: the targets hold for the build as a whole.
class PaceLedger {
 public:
  using Clock = std::chrono::steady_clock;
  // A wait that ended longer ago than this starts a new span: the process
  // was idle, or busy with something other than indexing.
  static constexpr std::chrono::milliseconds kCarry{1000};

  struct Span {
    IndexUsage from;
    Clock::time_point start;
  };
  // Where a step that starts at `now` with usage `sample` is measured from.
  Span begin(const IndexUsage& sample, Clock::time_point now) const;
  // A build begins at `now` with usage `sample`: unless a span is running,
  // one starts here, so that what the build spends before its first step is
  // paced with that step.
  void start(const IndexUsage& sample, Clock::time_point now);
  // Records the end of a step's wait at `now`. A wait that paid for its whole
  // span starts the next span at `sample`; one cut short keeps `span` going.
  void end(const Span& span, bool paid, const IndexUsage& sample, Clock::time_point now);

 private:
  // A span goes on at `now` (mutex_ held).
  bool running(Clock::time_point now) const;

  mutable std::mutex mutex_;  // a leaf lock
  std::optional<Span> span_;
  Clock::time_point ended_;
};

// The budget's pacing of one indexing step, on the step's own thread: begun
// before the work, ended after it, before the step hands its result over, so
// that a build has waited for all it spent by the time its last step
// returns. The wait holds the queue's slot and ends early when `flag` is set.
class StepPace {
 public:
  StepPace(const IndexBudget& budget, std::shared_ptr<PaceLedger> ledger);
  void wait(const platform::Cancellation& flag);

 private:
  IndexBudget budget_;
  std::shared_ptr<PaceLedger> ledger_;
  std::optional<PaceLedger::Span> span_;
};

class BackgroundRunner {
 public:
  BackgroundRunner(platform::SettingsStore& settings, platform::PowerState& power,
                   platform::Clock& clock, platform::WorkerQueue& indexQueue,
                   platform::JobQueue& plainQueue)
      : settings_(settings),
        power_(power),
        clock_(clock),
        indexQueue_(indexQueue),
        plainQueue_(plainQueue) {}

  // The application's runner: standard settings, the system's power state
  // and clock, the index queue (threads at nice 10 and idle-ish I/O
  // priority) and the shared background pool. Made on the main thread.
  static BackgroundRunner& shared();

  platform::WorkerQueue& indexQueue() { return indexQueue_; }

  // Runs `work(WorkCancellation&)` off the main thread and gives its value.
  // An IndexError thrown by the work arrives as "Parrowind"/1 with the core's
  // message; other exceptions are rethrown to the awaiting task. When the task
  // is cancelled the work's flag is set at once, and the task gets the
  // cancellation error once the work has returned. Indexing work waits
  // 0.18 s first when the budget is reduced (cancellable: then it never
  // runs), and queues with 1 slot when reduced or paced, else 2.
  // `work` must be a named variable (it is moved from) unless it owns
  // nothing (see NamedOrTrivialWork).
  template <typename F>
  requires platform::NamedOrTrivialWork<F>
  auto run(bool indexing, F&& work) {
    return runTaken(indexing, std::remove_cvref_t<F>(std::move(work)));
  }

  // Runs the open of a catalogue: indexing work as far as the budget goes
  // (the reduced budget's wait first, cancellable), but on the plain pool at
  // the priority of the windows' work, not on the index queue: the open is
  // what a window's first search waits for, and the threads it starts to
  // read the catalogue take the priority of the thread that starts them.
  // It reads only: nothing of it is paced.
  template <typename F>
  requires platform::NamedOrTrivialWork<F>
  auto runOpen(F&& work) { return runOpenTaken(std::remove_cvref_t<F>(std::move(work))); }

  // A build begins: when the budget paces, what it spends from here until
  // its first step is paced with that step.
  void beginBuild();
  // After the last step of a build: when the budget paces, waits on the
  // index queue for what the process has spent since the previous step's
  // wait (publishing its result, writing the checkpoint), so that a build
  // has paid for all its work when its task ends. After a longer gap there
  // is nothing to pay; unpaced budgets return at once.
  platform::Task<platform::Result<void>> settle();

  // What the paced steps have spent and paid for so far.
  const PaceLedger& ledger() const { return *ledger_; }

 private:
  template <typename F, typename T = std::invoke_result_t<F&, WorkCancellation&>>
  platform::Task<platform::Result<T>> runTaken(bool indexing, F work);
  template <typename F, typename T = std::invoke_result_t<F&, WorkCancellation&>>
  platform::Task<platform::Result<T>> runOpenTaken(F work);

  platform::SettingsStore& settings_;
  platform::PowerState& power_;
  platform::Clock& clock_;
  platform::WorkerQueue& indexQueue_;
  platform::JobQueue& plainQueue_;
  std::shared_ptr<PaceLedger> ledger_ = std::make_shared<PaceLedger>();
};

// BackgroundRunner::shared().run(indexing, work).
template <typename F>
requires platform::NamedOrTrivialWork<F>
auto runInBackground(bool indexing, F&& work) {
  return BackgroundRunner::shared().run(indexing, std::forward<F>(work));
}

template <typename F, typename T>
platform::Task<platform::Result<T>> BackgroundRunner::runTaken(bool indexing, F work) {
  auto wrapped =
      [work = std::move(work)](const platform::Cancellation& flag) mutable -> platform::Result<T> {
    WorkCancellation cancel(flag);
    try {
      if constexpr (std::is_void_v<T>) {
        work(cancel);
        return {};
      } else {
        return work(cancel);
      }
    } catch (const bindings::IndexError& e) {
      return std::unexpected(platform::coreError(e.message()));
    }
  };
  if (!indexing) co_return co_await platform::runInBackground(plainQueue_, wrapped);

  IndexBudget budget = IndexBudget::current(settings_, power_);
  if (budget.reduced) {
    indexQueue_.setMaxConcurrent(1);
    auto slept = co_await platform::sleep(clock_, std::chrono::milliseconds(180));
    if (!slept) co_return std::unexpected(slept.error());
  } else {
    indexQueue_.setMaxConcurrent(budget.workers());
  }
  // The ledger is shared with the step, whose wait may outlast the runner.
  auto paced = [wrapped = std::move(wrapped), budget, ledger = ledger_](
                   const platform::Cancellation& flag) mutable -> platform::Result<T> {
    StepPace pace(budget, ledger);
    auto result = wrapped(flag);
    pace.wait(flag);
    return result;
  };
  co_return co_await platform::runInBackground(indexQueue_, paced);
}

template <typename F, typename T>
platform::Task<platform::Result<T>> BackgroundRunner::runOpenTaken(F work) {
  if (IndexBudget::current(settings_, power_).reduced) {
    auto slept = co_await platform::sleep(clock_, std::chrono::milliseconds(180));
    if (!slept) co_return std::unexpected(slept.error());
  }
  co_return co_await runTaken(false, std::move(work));
}

}  // namespace pw::sources
