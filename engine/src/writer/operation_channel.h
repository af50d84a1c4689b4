// The bounded channel between the index writer and its indexing workers:
// many senders' batches, shared out among many receivers. It closes when its
// sender goes; receivers then drain what is left. A send fails once no
// receiver is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tessivo/indexing/segment_writer.h"

namespace tessivo {

using OperationBatch = std::vector<indexing::AddOperation>;

class OperationChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<OperationBatch> queue;
    size_t capacity = 0;
    size_t receivers = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Receiver(const Receiver& other) : state_(other.state_) { attach(); }
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
      }
      state_->not_full.notify_all();
    }
    // The next batch; none once the channel is closed and drained.
    std::optional<OperationBatch> recv() {
      std::unique_lock lock(state_->mutex);
      state_->not_empty.wait(lock, [&] { return state_->closed || !state_->queue.empty(); });
      if (state_->queue.empty()) return std::nullopt;
      OperationBatch batch = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      state_->not_full.notify_one();
      return batch;
    }

   private:
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
    std::shared_ptr<State> state_;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }
    // Blocks while the channel is full; false (the batch dropped) when no
    // receiver is left.
    bool send(OperationBatch batch) const {
      std::unique_lock lock(state_->mutex);
      state_->not_full.wait(
          lock, [&] { return state_->receivers == 0 || state_->queue.size() < state_->capacity; });
      if (state_->receivers == 0) return false;
      state_->queue.push_back(std::move(batch));
      lock.unlock();
      state_->not_empty.notify_one();
      return true;
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
      }
      state_->not_empty.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tessivo
