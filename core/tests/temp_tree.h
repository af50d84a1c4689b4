// A scratch folder tree for the scan tests, with an independent reference
// listing (std::filesystem and lstat, not the scanner's own getdents/statx
// code) and a way to run a call without the superuser's permission override,
// so that permission bits make folders really unreadable even for root.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "core/catalogue/record.h"

namespace pw::core::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pw-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempTree() {
    std::error_code ignored;
    // Give back permissions the test took away so that the tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink() && it->is_directory())
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string abs(const std::string& relative) const {
    return relative.empty() ? path_ : path_ + "/" + relative;
  }
  void mkdir(const std::string& relative) const {
    std::filesystem::create_directories(abs(relative));
  }
  void write(const std::string& relative, const std::string& bytes) const {
    std::ofstream(abs(relative), std::ios::binary | std::ios::trunc) << bytes;
  }
  void link(const std::string& target, const std::string& relative) const {
    std::filesystem::create_symlink(target, abs(relative));
  }
  void remove(const std::string& relative) const { std::filesystem::remove_all(abs(relative)); }
  void chmod(const std::string& relative, mode_t mode) const {
    ::chmod(abs(relative).c_str(), mode);
  }
  // Sets the modification time of an item (seconds and nanoseconds since 1970).
  void touch(const std::string& relative, int64_t secs, long nanos) const {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {secs, nanos}};
    ::utimensat(AT_FDCWD, abs(relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  struct stat lstat(const std::string& relative) const {
    struct stat st {};
    ::lstat(abs(relative).c_str(), &st);
    return st;
  }
  uint64_t device() const { return lstat("").st_dev; }
  uint64_t inode() const { return lstat("").st_ino; }

  // What a complete catalogue of the tree holds: relative path → (size or the
  // folder marker, modification time). Hidden items and everything below them,
  // names that are not UTF-8, links and special files are left out, and so are paths under `skip`.
  struct Expected {
    uint64_t size;
    FileTime modified;
    friend bool operator==(const Expected&, const Expected&) = default;
  };
  std::map<std::string, Expected> reference(
      const std::function<bool(const std::string&)>& skip = {}) const {
    std::map<std::string, Expected> out;
    auto it = std::filesystem::recursive_directory_iterator(path_);
    for (; it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string relative = it->path().lexically_relative(path_).string();
      const bool hidden = it->path().filename().string().starts_with('.');
      if (hidden || !is_utf8(relative) || (skip && skip(relative))) {
        it.disable_recursion_pending();
        continue;
      }
      const struct stat st = lstat(relative);
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      const uint64_t size = S_ISDIR(st.st_mode) ? kFolderSize : uint64_t(st.st_size);
      out[relative] = {size, FileTime{st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)}};
    }
    return out;
  }

 private:
  std::string path_;
};

// Clears (or with `saved`, gives back) the permission overrides of the
// calling thread's effective capabilities; answers the effective set before.
inline uint32_t drop_permission_override(std::optional<uint32_t> saved = std::nullopt) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return 0;
  const uint32_t before = data[0].effective;
  data[0].effective =
      saved ? *saved : before & ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ::syscall(SYS_capset, &header, data);
  return before;
}

// Drops the permission overrides of every thread while it works in one task
// arena, so that folder reads the scans hand to the pool see the same
// permissions as the calling thread.
class ArenaWithoutOverride : public oneapi::tbb::task_scheduler_observer {
 public:
  explicit ArenaWithoutOverride(oneapi::tbb::task_arena& arena)
      : oneapi::tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  ~ArenaWithoutOverride() override { observe(false); }
  void on_scheduler_entry(bool) override { saved() = drop_permission_override(); }
  void on_scheduler_exit(bool) override { drop_permission_override(saved()); }

 private:
  static uint32_t& saved() {
    static thread_local uint32_t effective = 0;
    return effective;
  }
};

// Runs `call` on a thread of its own whose effective capabilities lack the
// permission overrides, so that mode 000 makes a folder unreadable even when
// the tests run as root (capabilities belong to a thread, not the process).
// The call runs in a task arena of `threads` threads that all lack them too.
template <typename Call>
auto without_permission_override(Call call, int threads = 4) {
  std::optional<decltype(call())> result;
  std::thread thread([&] {
    drop_permission_override();
    oneapi::tbb::task_arena arena(threads);
    arena.initialize();
    ArenaWithoutOverride observer(arena);
    arena.execute([&] { result.emplace(call()); });
  });
  thread.join();
  return std::move(*result);
}

}  // namespace pw::core::testing
