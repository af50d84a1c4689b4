/*
 * Lets one party ask others to stop, through a flag and callbacks in a shared state. cancel sets
 * the flag and runs the callbacks once; onCancel adds one and returns a Registration that removes
 * it when destroyed.
 */
#include "platform/runtime/cancellation.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pw::platform {

struct CancellationState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards callbacks and nextId; a leaf lock
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
};

Cancellation::Cancellation() : state_(std::make_shared<CancellationState>()) {}

bool Cancellation::isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void Cancellation::cancel() const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock: onCancel either adds its callback before the swap or sees the flag and
    // runs it itself, so none is lost.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  // Run without the lock, since a callback may call onCancel or reset a registration, which lock
  // the same mutex. The map's order makes it the order of registration.
  for (auto& [id, callback] : callbacks) callback();
}

Cancellation::Registration Cancellation::onCancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

Cancellation::Registration::Registration(std::shared_ptr<CancellationState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

Cancellation::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Cancellation::Registration& Cancellation::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Cancellation::Registration::~Registration() { reset(); }

void Cancellation::Registration::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Does nothing if cancel has already taken the callbacks; reset does not wait for one that is
    // running.
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace pw::platform
