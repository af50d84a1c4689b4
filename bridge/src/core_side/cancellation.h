// The core object behind a `Cancellation` handle: one atomic flag, clear when
// made, set by `cancel` and never cleared again. Long loops poll it with
// relaxed loads; nothing else is published through it.
#pragma once

#include <atomic>
#include <string_view>

#include "services/services.h"

namespace pw::bridge {

class Cancellation {
 public:
  static constexpr std::string_view kHandleName = "Cancellation";

  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Sets the flag; running loops stop at their next check. Idempotent.
  void cancel() { flag_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_.load(std::memory_order_relaxed); }
  // The flag handed down to the layers behind the interface.
  const services::CancelFlag& flag() const { return flag_; }

 private:
  services::CancelFlag flag_{false};
};

}  // namespace pw::bridge
