// The task runtime: C++20 coroutine tasks that run on the main thread of a
// QCoreApplication, with a cancellation flag per task.
//
//   Task<T>        a coroutine returning T; lazy, started when awaited (it then
//                  shares the awaiting task's cancellation) or by spawn().
//   spawn(task)    starts a top-level task at the next turn of the event loop
//                  and returns a TaskHandle to cancel it or learn its end;
//                  startNow(task) the same, at once.
//   co_await sleep(clock, d)        Result<void>: cancelled at once.
//   co_await nextTurn()             Result<void>: resumes at the next turn.
//   co_await runInBackground(q, w)  runs w(Cancellation) on queue q (w a
//                  named variable unless it owns nothing, see below), resumes
//                  on the main thread with its Result; the Cancellation handed
//                  to w is set as soon as the task is cancelled, and a task
//                  cancelled meanwhile gets the cancellation error, never w's
//                  result.
//   co_await currentCancellation()  the running task's flag.
//
// Every suspension point returns the cancellation error once the task has
// been cancelled, so a cancelled task winds down at its next co_await.
// Exceptions (internal faults) travel to the awaiting task; one that leaves a
// top-level task ends the process.
//
// g++ 12 destroys a lambda written inside a co_await expression twice when its
// captures own something: name such a lambda first, then pass the variable
// (runInBackground refuses the temporary).
//
// A coroutine lambda reaches its captures through the lambda object, which a
// temporary lambda does not keep alive: keep the lambda until the task ends,
// or write the task as a function that takes what it needs as parameters.
#pragma once

#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/clock.h"

namespace pw::platform {

// Runs `job` on the main thread at a later turn of its event loop. Any thread.
// Once the QCoreApplication is gone the job is dropped.
void postToMain(std::function<void()> job);
bool onMainThread();

namespace detail {

[[noreturn]] void uncaughtInTask(std::exception_ptr exception);

struct PromiseBase {
  Cancellation cancellation;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
  bool detached = false;
  std::function<void()> onDone;  // detached tasks: told when the body ended

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      if (p.detached) {
        auto exception = p.exception;
        auto done = std::move(p.onDone);
        h.destroy();
        if (exception) uncaughtInTask(exception);
        if (done) done();
      }
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { exception = std::current_exception(); }
};

template <typename T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct ValuePromise<void> : PromiseBase {
  void return_void() {}
  void take() {}
};

// Every awaitable of the runtime needs the awaiting task's promise.
template <typename P>
concept TaskPromise = std::is_base_of_v<PromiseBase, P>;

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::ValuePromise<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaiting runs the task to its end and gives its value (or rethrows).
  auto operator co_await() && noexcept { return Awaiter{handle_}; }

  // Hands the coroutine over (for spawn()).
  Handle release() { return std::exchange(handle_, {}); }

 private:
  struct Awaiter {
    Handle child;
    bool await_ready() noexcept { return false; }
    template <detail::TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().cancellation = parent.promise().cancellation;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() {
      if (child.promise().exception) std::rethrow_exception(child.promise().exception);
      return child.promise().take();
    }
  };

  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

class TaskHandle;
namespace detail {
// spawn() and startNow(): at the next turn, or `now`.
TaskHandle startTask(Task<void> task, Cancellation cancellation, bool now);
}  // namespace detail

// A started top-level task. Copies refer to the same task; dropping every
// handle neither cancels nor stops it.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Sets the task's cancellation flag; any thread.
  void cancel() const;
  bool isCancelled() const;
  // The body has returned (main thread).
  bool isDone() const;
  // Calls `callback` on the main thread when the body has returned (at once
  // when it already has). Main thread only.
  void onDone(std::function<void()> callback) const;
  const Cancellation* cancellation() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle detail::startTask(Task<void> task, Cancellation cancellation, bool now);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `task` at the next turn of the main thread's event loop, with
// `cancellation` as its flag.
TaskHandle spawn(Task<void> task, Cancellation cancellation = Cancellation());
// The same, started at once: the body runs up to its first suspension (or
// its end) before this returns. Main thread only.
TaskHandle startNow(Task<void> task, Cancellation cancellation = Cancellation());

namespace detail {

struct CancellationAwaiter {
  Cancellation cancellation;
  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    cancellation = h.promise().cancellation;
    return false;
  }
  Cancellation await_resume() noexcept { return cancellation; }
};

}  // namespace detail

// The flag of the running task; never suspends.
inline detail::CancellationAwaiter currentCancellation() { return {}; }

namespace detail {

// One suspension that ends by whichever comes first: its own event (resume())
// or the cancellation of the awaiting task. Lives in a shared_ptr so that a
// late callback finds it after the task moved on.
struct Wakeup : std::enable_shared_from_this<Wakeup> {
  std::coroutine_handle<> handle;
  std::mutex mutex;  // guards woken; a leaf lock
  bool woken = false;
  bool cancelled = false;
  Cancellation::Registration registration;
  std::function<void()> onCancelled;  // main thread: undoes the event's setup

  // Claims the wakeup; true for the first caller only.
  bool claim(bool byCancellation) {
    std::lock_guard lock(mutex);
    if (woken) return false;
    woken = true;
    cancelled = byCancellation;
    return true;
  }
  // Watches `cancellation`: when it is set, the task resumes on the main
  // thread with `cancelled` true unless its event came first.
  void watch(const Cancellation& cancellation) {
    registration = cancellation.onCancel([self = shared_from_this()] {
      postToMain([self] {
        if (!self->claim(true)) return;
        if (self->onCancelled) self->onCancelled();
        self->handle.resume();
      });
    });
  }
};

}  // namespace detail

namespace detail {

struct SleepAwaiter {
  Clock& clock;
  Clock::Duration duration;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const Cancellation& cancellation = h.promise().cancellation;
    if (cancellation.isCancelled()) {
      wakeup->cancelled = true;
      return false;
    }
    wakeup->handle = h;
    task = cancellation;
    uint64_t timer = clock.schedule(clock.now() + duration, [w = wakeup] {
      if (w->claim(false)) w->handle.resume();
    });
    wakeup->onCancelled = [&clock = clock, timer] { clock.unschedule(timer); };
    wakeup->watch(cancellation);
    return true;
  }
  Result<void> await_resume() {
    wakeup->registration.reset();
    // The timer may win the race against a cancellation whose callback is
    // still queued: the task's own flag decides.
    if (wakeup->cancelled || (task && task->isCancelled())) {
      return std::unexpected(cancelledError());
    }
    return {};
  }
  std::optional<Cancellation> task;  // the awaiting task's flag, once suspended
};

struct NextTurnAwaiter {
  std::optional<Cancellation> task;  // the awaiting task's flag
  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    task = h.promise().cancellation;
    postToMain([h] { h.resume(); });
  }
  // A task cancelled while it waited for the turn resumes cancelled.
  Result<void> await_resume() {
    if (task && task->isCancelled()) return std::unexpected(cancelledError());
    return {};
  }
};

}  // namespace detail

// Sleeps `duration` of `clock`. Main thread only; the clock must outlive it.
inline detail::SleepAwaiter sleep(Clock& clock, Clock::Duration duration) {
  return {clock, duration, std::make_shared<detail::Wakeup>(), std::nullopt};
}

// Resumes at the next turn of the main thread's event loop.
inline detail::NextTurnAwaiter nextTurn() { return {}; }

// Where background work runs: something that runs a job off the main thread.
class JobQueue {
 public:
  virtual ~JobQueue() = default;
  // Runs `job` on one of the queue's threads, some time later. Any thread.
  virtual void submit(std::function<void()> job) = 0;
};

// The shared pool of plain background work (as many threads as cores).
JobQueue& backgroundQueue();

template <typename F>
concept BackgroundWork = requires(F f, const Cancellation& c) {
  {
    f(c)
    } -> std::same_as<Result<typename std::invoke_result_t<F, const Cancellation&>::value_type>>;
};

namespace detail {

template <typename F>
struct BackgroundAwaiter {
  using R = std::invoke_result_t<F, const Cancellation&>;
  struct State {
    Cancellation workCancellation;
    Cancellation taskCancellation;
    Cancellation::Registration registration;
    std::optional<R> result;
    std::exception_ptr exception;
  };
  JobQueue& queue;
  F work;
  std::shared_ptr<State> state = std::make_shared<State>();

  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    state->taskCancellation = h.promise().cancellation;
    state->registration =
        state->taskCancellation.onCancel([c = state->workCancellation] { c.cancel(); });
    // Held by pointer, so that work that cannot be copied fits in a job.
    auto job = std::make_shared<F>(std::move(work));
    queue.submit([state = state, job, h] {
      try {
        state->result.emplace((*job)(state->workCancellation));
      } catch (...) {
        state->exception = std::current_exception();
      }
      postToMain([h] { h.resume(); });
    });
  }
  R await_resume() {
    state->registration.reset();
    if (state->exception) std::rethrow_exception(state->exception);
    if (state->taskCancellation.isCancelled()) return std::unexpected(cancelledError());
    return std::move(*state->result);
  }
};

}  // namespace detail

// Runs `work` with a new Cancellation on `queue` and resumes the awaiting task
// on the main thread with work's result. The task waits for `work` to return
// even when it is cancelled meanwhile; then it gets the cancellation error.
// g++ 12 destroys a lambda that is written inside a co_await expression twice
// when its captures own something (a string, a shared_ptr...). Work passed to
// the runtime must therefore be a named variable (taken over: it is moved
// from) unless it owns nothing, like a lambda capturing only by reference.
template <typename F>
concept NamedOrTrivialWork =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>;

template <typename F>
requires BackgroundWork<std::remove_cvref_t<F>> && NamedOrTrivialWork<F>
    detail::BackgroundAwaiter<std::remove_cvref_t<F>> runInBackground(JobQueue& queue, F&& work) {
  return {queue, std::remove_cvref_t<F>(std::move(work))};
}

// runInBackground on the shared background pool.
template <typename F>
requires BackgroundWork<std::remove_cvref_t<F>> && NamedOrTrivialWork<F>
    detail::BackgroundAwaiter<std::remove_cvref_t<F>> runInBackground(F&& work) {
  return {backgroundQueue(), std::remove_cvref_t<F>(std::move(work))};
}

}  // namespace pw::platform
