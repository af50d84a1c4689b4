/*
 * Keeps a list of weak references to callbacks and runs the live ones on a detached thread at each
 * broadcast. The strong reference sits in the WatchHandle returned by subscribe, so a callback
 * drops out once its handle and other owners are gone. The future from broadcast completes after
 * the last callback returns, or fails if one throws.
 */
#include "tessivo/directory/watch_callback.h"

#include "common/thread_name.h"
#include "tessivo/common/log.h"

#include <fmt/format.h>

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tessivo {
namespace {

constexpr const char* kCallbackPanicked = "One of the callback panicked.";

}  // namespace

WatchHandle WatchHandle::empty() {
  return WatchHandle(std::make_shared<const std::function<void()>>([] {}));
}

WatchHandle WatchCallbackList::subscribe(const WatchCallback& callback) {
  auto cell = callback.f_;
  auto entries = entries_.write_or_fault("watch callback list lock poisoned");
  entries->push_back(cell);
  return WatchHandle(std::move(cell));
}

// Counts expired entries too, since they are removed only by the next broadcast.
size_t WatchCallbackList::num_entries() {
  auto entries = entries_.read_or_fault("watch callback list lock poisoned");
  return entries->size();
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const std::function<void()>>> live;
  {
    auto entries = entries_.write_or_fault("watch callback list lock poisoned");
    size_t i = 0;
    // Expired entries are overwritten by the last one, and i stays put so that the moved entry is
    // checked next: [dead, B, C] becomes [C, B], so callback order is not kept. The strong
    // references in live keep callbacks valid after the lock is released.
    while (i < entries->size()) {
      if (auto strong = (*entries)[i].lock()) {
        live.push_back(std::move(strong));
        ++i;
      } else {
        (*entries)[i] = std::move(entries->back());
        entries->pop_back();
      }
    }
  }
  auto [future, sender] = FutureResult<void>::create(kCallbackPanicked);
  if (live.empty()) {
    sender.set_value({});
    return std::move(future);
  }
  try {
    std::thread([callbacks = std::move(live), sender = std::move(sender)]() mutable {
      set_current_thread_name("watch-callbacks");
      try {
        for (const auto& cb : callbacks) (*cb)();
      } catch (...) {
        return;  // the sender is dropped unsent: the waiter learns of the failure
      }
      sender.set_value({});
    }).detach();
  } catch (const std::system_error& e) {
    // The thread did not start; the dropped sender fails the future.
    TESSIVO_LOG(Error, "tessivo::directory::watch_event_router",
                "Failed to spawn thread to call watch callbacks. Cause: {}", e.what());
  }
  return std::move(future);
}

}  // namespace tessivo
