// Subscriptions to changes of "meta.json". Callbacks are held weakly by the
// list: a subscription lasts exactly as long as its `WatchHandle`. A broadcast
// runs the live callbacks one after another on a fresh "watch-callbacks"
// thread and returns a `FutureResult` that completes when all have returned.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/poison_mutex.h"
#include "tessivo/common/error.h"

namespace tessivo {

// A shared callable with no arguments, callable from any thread.
class WatchCallback {
 public:
  explicit WatchCallback(std::function<void()> f)
      : f_(std::make_shared<const std::function<void()>>(std::move(f))) {}
  void call() const { (*f_)(); }

 private:
  friend class WatchCallbackList;
  std::shared_ptr<const std::function<void()>> f_;
};

// Keeps one subscription alive; copies share it.
class WatchHandle {
 public:
  // A handle around a callback that does nothing, for directories that never
  // notify.
  static WatchHandle empty();
  explicit WatchHandle(std::shared_ptr<const std::function<void()>> callback)
      : callback_(std::move(callback)) {}

 private:
  std::shared_ptr<const std::function<void()>> callback_;
};

class WatchCallbackList {
 public:
  WatchCallbackList() = default;
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;

  WatchHandle subscribe(const WatchCallback& callback);
  // Runs the live callbacks on a new thread; the future fails with
  // SystemError "One of the callback panicked." when one of them throws or
  // the thread cannot start. With no live callback it completes at once.
  FutureResult<void> broadcast();
  // Live subscriptions (dead entries are dropped by the next broadcast).
  size_t num_entries();

 private:
  // Guards the weak entries; a leaf lock, never held while a callback runs.
  pw::RwLock<std::vector<std::weak_ptr<const std::function<void()>>>> entries_;
};

}  // namespace tessivo
