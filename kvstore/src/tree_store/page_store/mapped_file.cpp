#include "tree_store/page_store/mapped_file.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>

namespace velk {

namespace {

// The mappings the SIGBUS handler knows, in slots it reads without a lock:
// a slot is in use while `end` is non-zero, and `end` is stored last when a
// slot is filled and first when it is cleared.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> mark{nullptr};
};
// More mappings than slots are not made: the file is then read through its
// descriptor beyond what is mapped already.
constexpr size_t kSlots = 1024;
Slot g_slots[kSlots];

// The SIGBUS action before ours, for faults that are not ours.
struct sigaction g_previous;
std::once_flag g_installed;
bool g_handler_ok = false;

bool add_slot(const uint8_t* base, uint64_t size, std::atomic<bool>* mark) {
  for (Slot& slot : g_slots) {
    bool free = false;
    if (!slot.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    slot.start.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
    slot.mark.store(mark, std::memory_order_relaxed);
    slot.end.store(reinterpret_cast<uintptr_t>(base) + size, std::memory_order_release);
    return true;
  }
  return false;
}

void remove_slot(const uint8_t* base) {
  for (Slot& slot : g_slots) {
    if (!slot.taken.load(std::memory_order_acquire) ||
        slot.start.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(base))
      continue;
    slot.end.store(0, std::memory_order_release);
    slot.mark.store(nullptr, std::memory_order_relaxed);
    slot.start.store(0, std::memory_order_relaxed);
    slot.taken.store(false, std::memory_order_release);
    return;
  }
}

// Hands a fault that is not ours to the action installed before ours; with
// none, puts back the default action, which ends the process once the
// faulting instruction runs again (a signal sent by a process is raised
// again).
void pass_on(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler != SIG_DFL &&
      g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

// Async-signal-safe: lock-free atomics and raw system calls only (a raw
// mmap, so that no interposed mmap runs inside the handler).
void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  if (info != nullptr && info->si_code > 0) {
    for (Slot& slot : g_slots) {
      const uintptr_t end = slot.end.load(std::memory_order_acquire);
      if (end == 0) continue;
      const uintptr_t start = slot.start.load(std::memory_order_relaxed);
      if (at < start || at >= end) continue;
      std::atomic<bool>* mark = slot.mark.load(std::memory_order_relaxed);
      if (mark != nullptr) mark->store(true, std::memory_order_seq_cst);
      // Zero pages in place of the file's: the read that faulted runs again
      // over them, and so does every later read of this mapping.
      const long replaced =
          ::syscall(SYS_mmap, start, end - start, PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
      if (replaced != -1) return;
      break;
    }
  }
  pass_on(sig, info, context);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  g_handler_ok = ::sigaction(SIGBUS, &action, &g_previous) == 0;
}

constexpr uint64_t kLeastMapping = uint64_t(16) << 20;

// Room for a file of `len` bytes to double before it is mapped again.
uint64_t mapping_size_for(uint64_t len) {
  return std::max(kLeastMapping, std::bit_ceil(std::max<uint64_t>(len, 1)) * 2);
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::map(int fd, uint64_t len) {
  std::call_once(g_installed, install_handler);
  if (!g_handler_ok) return nullptr;
  std::unique_ptr<MappedFile> file(new MappedFile(fd));
  std::lock_guard lock(file->grow_mutex_);
  if (!file->map_more(mapping_size_for(len))) return nullptr;
  return file;
}

MappedFile::~MappedFile() {
  current_.store(nullptr, std::memory_order_release);
  for (const auto& m : mappings_) {
    remove_slot(m->base);
    ::munmap(const_cast<uint8_t*>(m->base), m->size);
  }
}

bool MappedFile::map_more(uint64_t size) {
  // After a fault every read answers an error: nothing more to map.
  if (faulted() || size > SIZE_MAX) return false;
  void* at = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return false;
  auto mapping = std::make_unique<Mapping>(Mapping{static_cast<const uint8_t*>(at), size});
  if (!add_slot(mapping->base, size, &faulted_)) {
    ::munmap(at, static_cast<size_t>(size));
    return false;
  }
  current_.store(mapping.get(), std::memory_order_release);
  mappings_.push_back(std::move(mapping));
  return true;
}

void MappedFile::grow(uint64_t len) {
  std::lock_guard lock(grow_mutex_);
  const Mapping* m = current_.load(std::memory_order_relaxed);
  if (m != nullptr && len <= m->size) return;
  map_more(mapping_size_for(len));
}

}  // namespace velk
