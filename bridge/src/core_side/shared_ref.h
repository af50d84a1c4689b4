// Reference-counted core objects and the handles that name them. A handle
// value is the address of the object's control block; a handle in flight
// always stands for exactly one strong reference. `Ref<T>` is the owning
// smart pointer the core uses internally and at the seam (adopt a handle,
// release into a handle).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/internal_fault.h"

namespace pw::bridge {

template <typename T>
class Ref {
 public:
  // The control block: the strong count and the object.
  struct Block {
    template <typename... A>
    explicit Block(A&&... args) : value(std::forward<A>(args)...) {}
    std::atomic<int64_t> strong{1};
    T value;
  };

  // Name of the handle type in the interface declaration.
  static constexpr auto kHandleName = T::kHandleName;

  Ref() = default;
  Ref(const Ref& other) : block_(other.block_) {
    if (block_) acquire(block_);
  }
  Ref(Ref&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Ref() {
    if (block_) release(block_);
  }

  // A new object with one reference.
  template <typename... A>
  static Ref make(A&&... args) {
    return Ref(new Block(std::forward<A>(args)...));
  }
  // Takes over the one reference a handle value stands for. A null handle
  // gives an empty Ref.
  static Ref adopt(void* handle) { return Ref(static_cast<Block*>(handle)); }
  // Hands this reference over as a handle value; the Ref becomes empty.
  void* into_handle() { return std::exchange(block_, nullptr); }

  // Adds one reference to the object behind `handle`. A count that would
  // leave the signed 64-bit range stops the process.
  static void clone_handle(void* handle) { acquire(static_cast<Block*>(handle)); }
  // Releases one reference of `handle`; the last one destroys the object.
  static void free_handle(void* handle) { release(static_cast<Block*>(handle)); }

  explicit operator bool() const { return block_ != nullptr; }
  T& operator*() const { return block_->value; }
  T* operator->() const { return &block_->value; }
  T* get() const { return block_ ? &block_->value : nullptr; }
  // The current strong count (for tests and assertions only).
  int64_t strong_count() const { return block_->strong.load(std::memory_order_relaxed); }
  static int64_t strong_count(void* handle) {
    return static_cast<Block*>(handle)->strong.load(std::memory_order_relaxed);
  }

 private:
  explicit Ref(Block* block) : block_(block) {}

  static void acquire(Block* block) {
    int64_t before = block->strong.fetch_add(1, std::memory_order_relaxed);
    if (before <= 0 || before == std::numeric_limits<int64_t>::max())
      abort_with_fault("reference count of a core object overflowed");
  }
  static void release(Block* block) {
#ifdef PW_TSAN_BUILD
    // The thread sanitizer does not model fences; the same order, spelled out.
    if (block->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#else
    if (block->strong.fetch_sub(1, std::memory_order_release) != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    delete block;
  }

  Block* block_ = nullptr;
};

}  // namespace pw::bridge
