// A shared cancellation flag: set once from any thread, read without locking,
// with callbacks that run when it is set. Copies share one flag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace pw::platform {

class Cancellation {
 public:
  // A new, clear flag.
  Cancellation();

  bool isCancelled() const;
  // Sets the flag and runs every registered callback once, on this thread.
  // May be called more than once and from any thread.
  void cancel() const;

  // Keeps a callback registered for as long as it lives. Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Removes the callback unless it has already run or is running.
    void reset();

   private:
    friend class Cancellation;
    Registration(std::shared_ptr<struct CancellationState> state, uint64_t id);
    std::shared_ptr<struct CancellationState> state_;
    uint64_t id_ = 0;
  };

  // Runs `callback` when the flag is set: at once, on this thread, when it
  // already is. The callback must not call back into this registration.
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

  friend bool operator==(const Cancellation& a, const Cancellation& b) {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<struct CancellationState> state_;
};

}  // namespace pw::platform
