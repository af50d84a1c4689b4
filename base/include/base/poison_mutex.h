// Mutexes that can be poisoned. A guard released while its thread unwinds from
// an exception marks its mutex poisoned: the data it guards may be half
// changed, so later lockers learn of it instead of reading it silently.
// `Mutex<T>` guards a T; `Mutex<>` guards nothing but the critical section.
// `RwLock<T>` is the reader-writer form; only a writer that unwinds poisons it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "base/internal_fault.h"

namespace pw {

// Why a lock was not handed out.
enum class LockFailure {
  Poisoned,    // a holder unwound from an exception while holding it
  WouldBlock,  // try_lock only: another thread holds it
};

template <typename T = std::monostate>
class Mutex {
 public:
  // Holds the mutex and gives access to the data. Moves; never copies.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_lock_)
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }

    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

    // Waits on a condition variable, releasing the mutex meanwhile.
    template <typename Predicate>
    void wait(std::condition_variable& cv, Predicate ready) {
      cv.wait(lock_, std::move(ready));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout,
                  Predicate ready) {
      return cv.wait_for(lock_, timeout, std::move(ready));
    }

   private:
    friend class Mutex;
    Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_at_lock_(std::uncaught_exceptions()) {}

    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_lock_;
  };

  Mutex() = default;
  explicit Mutex(T value) : data_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the mutex is free. A poisoned mutex is released again and
  // answers LockFailure::Poisoned.
  std::expected<Guard, LockFailure> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (is_poisoned()) return std::unexpected(LockFailure::Poisoned);
    return Guard(this, std::move(lock));
  }

  // Like lock(), but a poisoned mutex is the internal fault "<what> poisoned".
  Guard lock_or_fault(std::string_view what = "mutex") {
    auto guard = lock();
    if (!guard) internal_fault(fmt::format("{} poisoned", what));
    return std::move(*guard);
  }

  // Takes the mutex whether or not it is poisoned. For the few paths that
  // must run regardless (closing, invalidating).
  Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  // Takes the mutex only if it is free at once.
  std::expected<Guard, LockFailure> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(LockFailure::WouldBlock);
    if (is_poisoned()) return std::unexpected(LockFailure::Poisoned);
    return Guard(this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

template <typename T = std::monostate>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    const T& operator*() const { return owner_->data_; }
    const T* operator->() const { return &owner_->data_; }

   private:
    friend class RwLock;
    ReadGuard(RwLock* owner, std::shared_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)) {}
    RwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) noexcept = default;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_lock_)
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

   private:
    friend class RwLock;
    WriteGuard(RwLock* owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_at_lock_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int uncaught_at_lock_;
  };

  RwLock() = default;
  explicit RwLock(T value) : data_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  std::expected<ReadGuard, LockFailure> read() {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (is_poisoned()) return std::unexpected(LockFailure::Poisoned);
    return ReadGuard(this, std::move(lock));
  }
  std::expected<WriteGuard, LockFailure> write() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (is_poisoned()) return std::unexpected(LockFailure::Poisoned);
    return WriteGuard(this, std::move(lock));
  }
  // The internal fault `message` when poisoned.
  ReadGuard read_or_fault(std::string_view message) {
    auto guard = read();
    if (!guard) internal_fault(std::string(message));
    return std::move(*guard);
  }
  WriteGuard write_or_fault(std::string_view message) {
    auto guard = write();
    if (!guard) internal_fault(std::string(message));
    return std::move(*guard);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

}  // namespace pw
