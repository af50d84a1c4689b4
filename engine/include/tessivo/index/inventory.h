// A registry of live values: `track` hands out a shared handle on a value and
// remembers it weakly, `list` gives handles on every value some holder still
// keeps. The engine uses it to know which segment metas and searcher
// generations are in use anywhere in the process. Copies of an inventory are
// the same inventory; it may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace tessivo {

template <typename T>
class Inventory {
 public:
  Inventory() : state_(std::make_shared<State>()) {}

  // Registers the value; it stays listed while a copy of the handle lives.
  std::shared_ptr<const T> track(T value) const {
    auto handle = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(state_->mutex);
    // Prune now and then so that a long-lived inventory does not grow with
    // every value it ever held.
    if (state_->items.size() >= 2 * state_->live_after_prune + 16) prune_locked();
    state_->items.push_back(handle);
    return handle;
  }

  // Handles on every value still held, in registration order.
  std::vector<std::shared_ptr<const T>> list() const {
    std::vector<std::shared_ptr<const T>> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->items)
      if (auto strong = weak.lock()) out.push_back(std::move(strong));
    return out;
  }

 private:
  struct State {
    std::mutex mutex;  // guards `items` and `live_after_prune`; a leaf lock
    std::vector<std::weak_ptr<const T>> items;
    size_t live_after_prune = 0;
  };
  void prune_locked() const {
    std::erase_if(state_->items, [](const auto& w) { return w.expired(); });
    state_->live_after_prune = state_->items.size();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessivo
