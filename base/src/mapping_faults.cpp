#include "base/mapping_faults.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <mutex>

namespace pw {
namespace {

// One watched mapping. `taken` says whose slot it is (claimed by a
// compare-and-swap, so only its claimer writes the other fields); `version`
// is odd while the claimer writes them, so that the handler never takes
// the start of one mapping with the length of another.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<uint32_t> version{0};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> len{0};  // 0: nothing watched here
  std::atomic<std::atomic<bool>*> mark{nullptr};
};
Slot g_slots[kMaxWatchedMappings];

// The SIGBUS action before ours, for faults that are not ours.
struct sigaction g_previous;
std::once_flag g_installed;
bool g_handler_ok = false;

// Writes a slot's fields between two steps of its version.
void write_slot(Slot& slot, uintptr_t start, uintptr_t len, std::atomic<bool>* mark) {
  const uint32_t v = slot.version.load(std::memory_order_relaxed);
  slot.version.store(v + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.start.store(start, std::memory_order_relaxed);
  slot.len.store(len, std::memory_order_relaxed);
  slot.mark.store(mark, std::memory_order_relaxed);
  slot.version.store(v + 2, std::memory_order_release);
}

// The slot's fields as they stood between two writes: false when the slot
// is being written now (it then holds no mapping anyone may read).
bool read_slot(const Slot& slot, uintptr_t& start, uintptr_t& len, std::atomic<bool>*& mark) {
  for (;;) {
    const uint32_t before = slot.version.load(std::memory_order_acquire);
    if (before & 1) return false;
    start = slot.start.load(std::memory_order_relaxed);
    len = slot.len.load(std::memory_order_relaxed);
    mark = slot.mark.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.version.load(std::memory_order_relaxed) == before) return true;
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
// mmap, so that no interposed mmap runs inside the handler). The mapping
// that faulted cannot go meanwhile: the read that faulted holds it.
void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  if (info != nullptr && info->si_code > 0) {
    for (const Slot& slot : g_slots) {
      if (slot.len.load(std::memory_order_relaxed) == 0) continue;
      uintptr_t start = 0, len = 0;
      std::atomic<bool>* mark = nullptr;
      if (!read_slot(slot, start, len, mark) || len == 0) continue;
      if (at < start || at - start >= len) continue;
      if (mark != nullptr) mark->store(true, std::memory_order_seq_cst);
      // Zero pages in place of the file's: the read that faulted runs again
      // over them, and so does every later read of this mapping.
      const long replaced =
          ::syscall(SYS_mmap, start, len, PROT_READ,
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

}  // namespace

bool watch_mapping(const void* base, size_t len, std::atomic<bool>* failed) {
  std::call_once(g_installed, install_handler);
  if (!g_handler_ok || len == 0) return false;
  for (Slot& slot : g_slots) {
    bool free = false;
    if (!slot.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    write_slot(slot, reinterpret_cast<uintptr_t>(base), len, failed);
    return true;
  }
  return false;
}

void unwatch_mapping(const void* base) {
  const auto start = reinterpret_cast<uintptr_t>(base);
  for (Slot& slot : g_slots) {
    // Only the slot's owner clears it, and it does not clear it while it
    // fills another: its start is stable to read here.
    if (!slot.taken.load(std::memory_order_acquire) ||
        slot.len.load(std::memory_order_relaxed) == 0 ||
        slot.start.load(std::memory_order_relaxed) != start)
      continue;
    write_slot(slot, 0, 0, nullptr);
    slot.taken.store(false, std::memory_order_release);
    return;
  }
}

}  // namespace pw
