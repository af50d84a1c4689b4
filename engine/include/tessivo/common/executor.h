// How work split per segment runs: one after another in the calling thread
// (`SingleThread`, the default and what the application uses) or on a pool
// of named threads. `map` applies a fallible function to every argument and
// returns the results in argument order.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/common/error.h"

namespace tessivo {

// A fixed pool of threads named prefix + index (cut to the 15 bytes Linux
// keeps). Threads end when the pool is destroyed.
class ThreadPool {
 public:
  static Result<std::shared_ptr<ThreadPool>> create(size_t num_threads, const std::string& prefix);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs task(0) .. task(n - 1) on the pool and waits for all of them. The
  // first exception a task throws is rethrown here once all have finished.
  void run_scoped(size_t n, const std::function<void(size_t)>& task);
  size_t num_threads() const;

  struct State;

 private:
  explicit ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of `num_threads` threads; SystemError when it cannot be built.
  static Result<Executor> multi_thread(size_t num_threads, const std::string& prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  // Applies f to every argument. Single-threaded, the first error (in
  // argument order) stops the walk; on the pool, the first error received is
  // returned.
  template <typename R, typename A, typename F>
  Result<std::vector<R>> map(F f, std::vector<A> args) const {
    std::vector<R> out;
    out.reserve(args.size());
    if (pool_ == nullptr) {
      for (A& a : args) {
        Result<R> r = f(a);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
      }
      return out;
    }
    std::vector<std::optional<R>> slots(args.size());
    std::mutex first_error_mutex;  // guards first_error; leaf lock
    std::optional<TessivoError> first_error;
    pool_->run_scoped(args.size(), [&](size_t i) {
      Result<R> r = f(args[i]);
      if (r) {
        slots[i] = std::move(*r);
      } else {
        std::lock_guard lock(first_error_mutex);
        if (!first_error) first_error = std::move(r.error());
      }
    });
    if (first_error) return std::unexpected(std::move(*first_error));
    for (auto& slot : slots) {
      if (!slot)
        return std::unexpected(TessivoError::internal_error("One of the mapped execution failed."));
      out.push_back(std::move(*slot));
    }
    return out;
  }

 private:
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<ThreadPool> pool_;
};

}  // namespace tessivo
