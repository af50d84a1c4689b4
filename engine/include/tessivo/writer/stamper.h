// Operation stamps. Every add, delete, commit and merge consideration of an
// index writer draws one number from the same counter, so that the stamps
// order all operations of all threads: a delete removes exactly the
// documents stamped before it, and a commit covers every operation stamped
// before its own stamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessivo {

using Opstamp = uint64_t;

// A shared counter; copies hand out stamps from the same sequence.
class Stamper {
 public:
  explicit Stamper(Opstamp first) : counter_(std::make_shared<std::atomic<uint64_t>>(first)) {}

  // The current value; the counter moves on by one.
  Opstamp stamp() const { return counter_->fetch_add(1, std::memory_order_seq_cst); }
  // The next stamp will be `opstamp` again; returns it.
  Opstamp revert(Opstamp opstamp) const {
    counter_->store(opstamp, std::memory_order_seq_cst);
    return opstamp;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

}  // namespace tessivo
