#include "status_seam.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

namespace pw::sources::testing {
namespace {

using Statx = int (*)(int, const char*, int, unsigned int, struct statx*);

struct Seam {
  std::atomic<bool> set{false};
  std::atomic<int> calls{0};  // reads in a hook now
  std::mutex mutex;           // guards hook; taken alone
  std::shared_ptr<const StatusHook> hook;
};

Seam& seam() {
  static Seam* instance = new Seam;
  return *instance;
}

// The reads of a hook on its own thread go straight through.
thread_local bool inHook = false;

Statx library() {
  static const Statx next = reinterpret_cast<Statx>(::dlsym(RTLD_NEXT, "statx"));
  return next;
}

int hooked(const char* name) {
  Seam& s = seam();
  if (!s.set.load(std::memory_order_acquire) || inHook) return 0;
  s.calls.fetch_add(1);
  std::shared_ptr<const StatusHook> hook;
  {
    std::lock_guard lock(s.mutex);
    hook = s.hook;
  }
  int error = 0;
  if (hook) {
    inHook = true;
    error = (*hook)(name);
    inHook = false;
  }
  s.calls.fetch_sub(1);
  return error;
}

}  // namespace

void setStatusHook(StatusHook hook) {
  Seam& s = seam();
  {
    std::lock_guard lock(s.mutex);
    s.hook = hook ? std::make_shared<const StatusHook>(std::move(hook)) : nullptr;
    s.set.store(s.hook != nullptr, std::memory_order_release);
  }
  // The hook it replaced may refer to what its caller is about to free.
  while (s.calls.load() != 0) std::this_thread::yield();
}

}  // namespace pw::sources::testing

extern "C" int statx(int dirfd, const char* __restrict path, int flags, unsigned int mask,
                     struct statx* __restrict buffer) noexcept {
  if (const int error = pw::sources::testing::hooked(path); error != 0) {
    errno = error;
    return -1;
  }
  return pw::sources::testing::library()(dirfd, path, flags, mask, buffer);
}
