// A seam in the status reads of the catalogue's reader, for the tests that
// run the registry over the real core library. The core reads the status of
// an item with the C library's statx(); this test program defines its own,
// which the dynamic linker gives the core instead, and which hands every call
// on to the C library's unless a test set a hook. The hook is asked first,
// with the name the reader passes (an entry's name in its open folder, or a
// path), and answers 0 to let the read go on or an errno value that the read
// then fails with; it may change the tree before it answers. It runs on
// whichever thread reads, never for the reads it makes itself.
#pragma once

#include <functional>
#include <string_view>

namespace pw::sources::testing {

using StatusHook = std::function<int(std::string_view name)>;

// Sets the hook; none lets every read through. Returns once no read is in
// the hook it replaced. Any thread but one in a hook.
void setStatusHook(StatusHook hook);

// The last component of a name the reader passes.
inline std::string_view lastComponent(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Sets a hook for the life of a scope.
class ScopedStatusHook {
 public:
  explicit ScopedStatusHook(StatusHook hook) { setStatusHook(std::move(hook)); }
  ~ScopedStatusHook() { setStatusHook(nullptr); }
  ScopedStatusHook(const ScopedStatusHook&) = delete;
  ScopedStatusHook& operator=(const ScopedStatusHook&) = delete;
};

}  // namespace pw::sources::testing
