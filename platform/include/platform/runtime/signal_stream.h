// A stream of "something changed" signals with one slot: signals sent while
// nobody waits collapse into one. One task at a time reads it on the main
// thread; any thread may signal or finish it.
#pragma once

#include <coroutine>
#include <memory>
#include <mutex>

#include "platform/runtime/task.h"

namespace pw::platform {

class SignalStream {
 public:
  SignalStream();

  // Fills the slot and wakes the reader. Any thread.
  void signal() const;
  // Ends the stream: once the slot is empty, next() gives false. Any thread.
  void finish() const;

  // Waits for the slot to fill and empties it: true for a signal, false once
  // the stream has finished, the cancellation error when the reading task is
  // cancelled first. A signal already in the slot is taken without waiting.
  auto next() const;

 private:
  struct State;
  struct NextAwaiter;
  static void wake(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

struct SignalStream::State {
  std::mutex mutex;  // guards everything below; a leaf lock
  bool pending = false;
  bool finished = false;
  std::shared_ptr<detail::Wakeup> reader;  // the waiting read, if any
};

struct SignalStream::NextAwaiter {
  std::shared_ptr<State> state;
  std::shared_ptr<detail::Wakeup> wakeup = std::make_shared<detail::Wakeup>();
  bool await_ready() noexcept { return false; }
  template <detail::TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const Cancellation& cancellation = h.promise().cancellation;
    if (cancellation.isCancelled()) {
      wakeup->cancelled = true;
      return false;
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->pending || state->finished) return false;
      wakeup->handle = h;
      state->reader = wakeup;
    }
    wakeup->onCancelled = [state = state, w = wakeup.get()] {
      std::lock_guard lock(state->mutex);
      if (state->reader.get() == w) state->reader.reset();
    };
    wakeup->watch(cancellation);
    return true;
  }
  Result<bool> await_resume() {
    wakeup->registration.reset();
    if (wakeup->cancelled) return std::unexpected(cancelledError());
    std::lock_guard lock(state->mutex);
    if (state->pending) {
      state->pending = false;
      return true;
    }
    return false;
  }
};

inline auto SignalStream::next() const { return NextAwaiter{state_}; }

}  // namespace pw::platform
