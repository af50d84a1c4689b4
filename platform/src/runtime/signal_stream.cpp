/*
 * Wakes a waiting reader on the main thread. signal and finish set their flag before wake, so the
 * resumed reader finds it; signals sent before it runs merge into one flag.
 */
#include "platform/runtime/signal_stream.h"

namespace pw::platform {

SignalStream::SignalStream() : state_(std::make_shared<State>()) {}

void SignalStream::wake(const std::shared_ptr<State>& state) {
  std::shared_ptr<detail::Wakeup> reader;
  {
    std::lock_guard lock(state->mutex);
    // Moving the reader out means that one wait is woken by one call.
    reader = std::move(state->reader);
  }
  if (!reader) return;
  postToMain([reader] {
    if (reader->claim(false)) reader->handle.resume();
  });
}

void SignalStream::signal() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = true;
  }
  wake(state_);
}

void SignalStream::finish() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  wake(state_);
}

}  // namespace pw::platform
