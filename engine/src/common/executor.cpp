/*
 * Runs jobs on a fixed set of named threads that share one State: a mutex, a queue and a stop
 * flag. run_scoped queues n tasks and blocks its caller until they have finished, so tasks may
 * refer to the caller's locals. Destroying the pool sets the flag and waits for the workers, which
 * first empty the queue.
 */
#include "tessivo/common/executor.h"

#include "common/thread_name.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

namespace tessivo {

struct ThreadPool::State {
  // Guards queue and stopping; leaf lock.
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};

namespace {

void worker(ThreadPool::State* state, std::string name) {
  set_current_thread_name(name);
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mutex);
      // The predicate is checked under the lock, so a job queued before the wait starts is not
      // missed and a spurious wake-up goes back to waiting.
      state->work.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      // An empty queue after the wait means stopping is set. Testing the queue rather than the
      // flag lets jobs already queued still run during shutdown.
      if (state->queue.empty()) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // Runs without the lock, so other workers can take jobs meanwhile.
    job();
  }
}

void stop_and_join(ThreadPool::State& state) {
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.work.notify_all();
  for (std::thread& t : state.threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last handle went away on a pool thread
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace

Result<std::shared_ptr<ThreadPool>> ThreadPool::create(size_t num_threads,
                                                       const std::string& prefix) {
  if (num_threads == 0)
    return std::unexpected(TessivoError::system_error("A thread pool needs at least one thread"));
  auto state = std::make_shared<State>();
  try {
    for (size_t i = 0; i < num_threads; ++i)
      state->threads.emplace_back(worker, state.get(), prefix + std::to_string(i));
  } catch (const std::system_error& e) {
    // Threads that did start must be joined before state goes away, because destroying a joinable
    // std::thread terminates the process.
    stop_and_join(*state);
    return std::unexpected(TessivoError::system_error(e.what()));
  }
  return std::shared_ptr<ThreadPool>(new ThreadPool(std::move(state)));
}

ThreadPool::~ThreadPool() { stop_and_join(*state_); }

size_t ThreadPool::num_threads() const { return state_->threads.size(); }

void ThreadPool::run_scoped(size_t n, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  std::mutex done_mutex;  // guards remaining and failure; leaf lock
  std::condition_variable done;
  size_t remaining = n;
  std::exception_ptr failure;
  {
    std::lock_guard lock(state_->mutex);
    for (size_t i = 0; i < n; ++i) {
      // Captures run_scoped's locals by reference, which holds only because that call waits for
      // remaining to reach 0.
      state_->queue.emplace_back([&, i] {
        std::exception_ptr error;
        try {
          task(i);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard done_lock(done_mutex);
        // The first failure to be recorded is kept, and the other tasks still run.
        if (error && !failure) failure = error;
        // Notifying under done_mutex keeps the waiting caller from returning and destroying done
        // while it is in use.
        if (--remaining == 0) done.notify_all();
      });
    }
  }
  state_->work.notify_all();
  std::unique_lock lock(done_mutex);
  done.wait(lock, [&] { return remaining == 0; });
  if (failure) std::rethrow_exception(failure);
}

Result<Executor> Executor::multi_thread(size_t num_threads, const std::string& prefix) {
  auto pool = ThreadPool::create(num_threads, prefix);
  if (!pool) return std::unexpected(std::move(pool.error()));
  return Executor(std::move(*pool));
}

}  // namespace tessivo
