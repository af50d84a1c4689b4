// A task that follows a value: a new key cancels the task of the old key and
// starts one for the new key; an equal key leaves the running (or finished)
// task alone; no key stops it. Main thread only. Controllers keep one per
// background job whose inputs are a key, and call update() from their one
// coalesced reconcile after each operation.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "platform/runtime/task.h"

namespace pw::platform {

template <typename K>
class KeyedTask {
 public:
  // `start` makes the task of a key. It is kept in this object, so it must
  // not be a coroutine lambda with captures itself (the cancelled task may
  // outlive this object): let it call a coroutine function instead.
  using Start = std::function<Task<void>(const K&)>;

  // `atOnce`: a new key's task starts inside update() (its body runs up to
  // its first suspension), not at the next turn of the event loop.
  explicit KeyedTask(Start start, bool atOnce = false)
      : start_(std::move(start)), atOnce_(atOnce) {}
  ~KeyedTask() { handle_.cancel(); }
  KeyedTask(const KeyedTask&) = delete;
  KeyedTask& operator=(const KeyedTask&) = delete;

  // Follows `key`; true when a new task was started.
  bool update(const std::optional<K>& key) {
    if (key == key_) return false;
    handle_.cancel();
    handle_ = TaskHandle();
    key_ = key;
    if (!key_) return false;
    handle_ = atOnce_ ? startNow(start_(*key_)) : spawn(start_(*key_));
    return true;
  }

  // Cancels the running task and forgets the key.
  void reset() { update(std::nullopt); }

  const std::optional<K>& key() const { return key_; }
  // The task of the current key, if one was started.
  const TaskHandle& handle() const { return handle_; }

 private:
  Start start_;
  bool atOnce_ = false;
  std::optional<K> key_;
  TaskHandle handle_;
};

}  // namespace pw::platform
