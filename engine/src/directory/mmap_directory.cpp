/*
 * Stores a directory's files in a real folder: reads go through shared memory maps, whole-file
 * replacement through a temporary file and a rename, locks through flock. An Inner shared by the
 * clones holds the root, the map cache and the watcher state. The cache keeps weak references, so
 * the views handed out decide how long a mapping lives. The first watch call starts a detached
 * thread that polls the checksum of meta.json and runs the callbacks when it changes. Destroying
 * the last clone stops the thread and removes the temporary folder, if there is one.
 */
#include "tessivo/directory/mmap_directory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/json_text.h"
#include "base/mapping_faults.h"
#include "base/private_folder.h"
#include "base/utf8.h"
#include "common/thread_name.h"
#include "tessivo/common/log.h"
#include "tessivo/directory/footer.h"

namespace tessivo {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(500);
constexpr const char* kTarget = "tessivo::directory::mmap_directory";
constexpr const char* kWatcherTarget = "tessivo::directory::mmap_directory::file_watcher";

// One read-only mapping of a whole file, watched by the process's fault
// handling of mappings; unmapped with the last view.
struct MmapRegion {
  void* addr = nullptr;
  size_t len = 0;
  // Set when a read of the mapping faulted: it reads zeros from then on.
  std::atomic<bool> failed{false};
  MmapRegion(void* a, size_t n) : addr(a), len(n) {}
  MmapRegion(const MmapRegion&) = delete;
  MmapRegion& operator=(const MmapRegion&) = delete;
  ~MmapRegion() {
    // Unwatched first: once unmapped, the address range can be reused by another mapping, which
    // must not be taken for this one.
    pw::unwatch_mapping(addr);
    ::munmap(addr, len);
  }
};

// A view of the whole mapping, which reports the mapping's faults.
std::shared_ptr<const FileHandle> view_of(std::shared_ptr<const MmapRegion> region) {
  // The span and the mark are read from region before it is moved into OwnedBytes, which then
  // keeps the mapping and its flag alive for the view.
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(region->addr), region->len);
  const std::atomic<bool>* mark = &region->failed;
  return std::make_shared<const OwnedBytesHandle>(OwnedBytes(std::move(region), bytes), mark);
}

struct MmapCache {
  CacheCounters counters;
  // Weak references: strong ones would keep files mapped as long as the directory lives.
  std::map<std::string, std::weak_ptr<const MmapRegion>> maps;  // by absolute path
};

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor does not close it a second
  // time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

IoResult<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return io_fail_errno(errno);
  }
  return {};
}

// Syncing a folder makes its entries durable, that is created, renamed and deleted names, which an
// fsync of the file itself does not promise.
IoResult<void> sync_folder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return io_fail_errno(errno);
  return full_sync(fd.get());
}

// The TerminatingWrite of files opened for writing; owns the file.
class SafeFileWriter final : public TerminatingWrite {
 public:
  explicit SafeFileWriter(int fd) : fd_(fd) {}
  ~SafeFileWriter() override { ::close(fd_); }
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;

  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return io_fail_errno(errno);
    return static_cast<size_t>(n);
  }
  // Nothing is buffered in this class; the sync to disk happens in terminate_ref.
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(AntiCallToken) override { return full_sync(fd_); }

 private:
  int fd_;
};

// Holds an advisory lock through its own open file description; closing it
// releases the lock. The lock file stays in the folder.
class ReleaseLockFile final : public DirectoryLock::Guard {
 public:
  ReleaseLockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~ReleaseLockFile() override {
    TESSIVO_LOG(Debug, kTarget, "Releasing lock {}", pw::json::debug_quote(path_));
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_;
};

// Names need not be unique, as atomic_write creates its file with O_EXCL and draws again on a
// collision. sizeof kChars - 1 leaves out the terminating NUL, so the index runs from 0 to 61.
std::string random_suffix(size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[rng() % (sizeof kChars - 1)];
  return out;
}

// State shared between a watcher and its thread.
struct WatcherShared {
  std::string meta_path;
  WatchCallbackList callbacks;
  // 0 not started, 1 running, 2 stopped.
  std::atomic<int> state{0};
  // Wakes the thread early when the watcher stops. Leaf lock.
  std::mutex mutex;
  std::condition_variable stop;
};

// Holds its own reference to the shared state, which therefore outlives the directory; nothing
// joins the thread. Since last starts empty, the first checksum that can be read triggers a
// broadcast even if the file has not changed since watch was called.
void watch_loop(std::shared_ptr<WatcherShared> shared) {
  set_current_thread_name("thread-tessivo-meta-file-watcher");
  std::optional<uint32_t> last;
  while (shared->state.load() == 1) {
    auto crc = compute_meta_checksum(shared->meta_path);
    if (!crc)
      TESSIVO_LOG(Warning, kWatcherTarget, "Failed to open meta file {}: {}",
                  pw::json::debug_quote(shared->meta_path), crc.error().debug_string());
    if (crc && crc != last) {
      TESSIVO_LOG(Info, kWatcherTarget, "Meta file {} was modified",
                  pw::json::debug_quote(shared->meta_path));
      // Waits for the callbacks; their outcome does not matter here.
      auto done = shared->callbacks.broadcast();
      (void)std::move(done).wait();
      last = *crc;
    }
    std::unique_lock lock(shared->mutex);
    shared->stop.wait_for(lock, kWatchInterval, [&] { return shared->state.load() != 1; });
  }
}

}  // namespace

// Computes one CRC over the text of the lines, without their \n or \r\n endings. "ab\r\ncd\n"
// feeds "ab" and then "cd" and gives the CRC of "abcd", so a change of line endings alone goes
// unnoticed.
IoResult<uint32_t> compute_meta_checksum(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return io_fail_errno(errno);
  uint32_t crc = 0;
  // Kept across reads, because a line, or a UTF-8 sequence in it, can straddle two 8192-byte
  // blocks.
  std::string line;
  char buf[8192];
  auto feed_line = [&]() -> IoResult<void> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (pw::validate_utf8(line))
      return io_fail(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    crc = crc32_update(crc, pw::as_bytes(line));
    line.clear();
    return {};
  };
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (auto r = feed_line(); !r) return std::unexpected(std::move(r.error()));
      } else {
        line += buf[i];
      }
    }
  }
  // The last line may lack a newline and would otherwise be left out of the checksum.
  if (!line.empty())
    if (auto r = feed_line(); !r) return std::unexpected(std::move(r.error()));
  return crc;
}

struct MmapDirectory::Inner {
  std::string root;
  // The map cache; held for a whole lookup, open and map. Leaf lock.
  pw::RwLock<MmapCache> cache;
  std::optional<std::string> temp_dir;  // removed with its content at the end
  std::shared_ptr<WatcherShared> watcher = std::make_shared<WatcherShared>();

  ~Inner() {
    {
      // The state changes under the mutex: otherwise the thread could test it, miss the
      // notification and sleep out the whole interval.
      std::lock_guard lock(watcher->mutex);
      watcher->state.store(2);
    }
    watcher->stop.notify_all();
    if (temp_dir) {
      // File system errors go to ec and are ignored, since an exception leaving a destructor would
      // end the process.
      std::error_code ec;
      std::filesystem::remove_all(*temp_dir, ec);
    }
  }
};

}  // namespace tessivo

namespace tessivo {
namespace {

std::string join(const std::string& root, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return root + "/" + path;
}

}  // namespace

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(
    const std::string& directory_path) {
  struct stat st;
  if (::stat(directory_path.c_str(), &st) != 0)
    return std::unexpected(OpenDirectoryError::does_not_exist(directory_path));
  // An absolute path free of symbolic links keeps file access and the watcher on the same folder
  // if the process later changes its working directory. realpath allocates the string here, hence
  // the free below.
  char* resolved = ::realpath(directory_path.c_str(), nullptr);
  if (resolved == nullptr)
    return std::unexpected(
        OpenDirectoryError::wrap_io_error(IoError::from_errno(errno), directory_path));
  std::string root(resolved);
  std::free(resolved);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(OpenDirectoryError::not_a_directory(directory_path));
  auto inner = std::make_shared<Inner>();
  inner->root = root;
  inner->watcher->meta_path = root + "/meta.json";
  return MmapDirectory(std::move(inner));
}

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::create_and_open(
    const std::string& directory_path) {
  if (auto made = pw::make_private_folders(directory_path); !made)
    return std::unexpected(
        OpenDirectoryError::wrap_io_error(IoError::from_errno(made.error()), directory_path));
  return open(directory_path);
}

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::create_from_tempdir() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec) base = "/tmp";
  std::string templ = base + "/tessivo-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr)  // mode 0700
    return std::unexpected(
        OpenDirectoryError::failed_to_create_temp_dir(IoError::from_errno(errno)));
  auto dir = open(templ);
  if (!dir) {
    std::filesystem::remove_all(templ, ec);
    return dir;
  }
  dir->inner_->temp_dir = templ;
  return dir;
}

const std::string& MmapDirectory::root() const { return inner_->root; }

CacheInfo MmapDirectory::get_cache_info() const {
  {
    auto cache = inner_->cache.write_or_fault("mmap cache lock is poisoned");
    std::erase_if(cache->maps, [](const auto& entry) { return entry.second.expired(); });
  }
  auto cache = inner_->cache.read_or_fault("Mmap cache lock is poisoned.");
  CacheInfo info;
  info.counters = cache->counters;
  for (const auto& [path, _] : cache->maps) info.mapped_paths.push_back(path);
  return info;
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug_string() const {
  return fmt::format("MmapDirectory({})", pw::json::debug_quote(inner_->root));
}

// Returns a view of a cached mapping when one is alive and has not faulted, otherwise opens and
// maps the file and caches that. Empty files, and files whose mapping cannot be watched, are
// served without entering the cache, so opening them counts as a miss again the next time.
std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const std::string& path) const {
  TESSIVO_LOG(Debug, kTarget, "Open Read {}", pw::json::debug_quote(path));
  std::string full = join(inner_->root, path);
  // Exclusive even for a hit, which changes the counters. Holding it through open and mmap keeps
  // two threads from mapping the same new file twice.
  auto cache = inner_->cache.write();
  if (!cache)
    return std::unexpected(OpenReadError::wrap_io_error(
        IoError::custom(IoErrorKind::Other,
                        fmt::format("Failed to acquired write lock on mmap cache while reading {}",
                                    pw::json::debug_quote(path))),
        path));
  auto& maps = (*cache)->maps;
  if (auto it = maps.find(full); it != maps.end()) {
    // A mapping that faulted reads zeros for good: the file, whole again
    // perhaps, is mapped anew.
    if (auto region = it->second.lock(); region && !pw::mapping_failed(region->failed)) {
      ++(*cache)->counters.hits;
      return view_of(std::move(region));
    }
    maps.erase(it);
  }
  ++(*cache)->counters.misses;
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(OpenReadError::file_does_not_exist(full));
    return std::unexpected(OpenReadError::wrap_io_error(IoError::from_errno(errno), full));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(OpenReadError::wrap_io_error(IoError::from_errno(errno), full));
  // mmap rejects a length of zero, so an empty file needs its own path.
  if (st.st_size == 0) return std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty());
  size_t len = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED)
    return std::unexpected(OpenReadError::wrap_io_error(IoError::from_errno(errno), full));
  auto region = std::make_shared<MmapRegion>(addr, len);
  if (!pw::watch_mapping(addr, len, &region->failed)) {
    // A mapping no fault handling watches must not be read (a fault would
    // end the process): the file is read through its descriptor instead.
    region.reset();
    auto file = WrapFile::wrap(fd.release());
    if (!file) return std::unexpected(OpenReadError::wrap_io_error(std::move(file.error()), full));
    return std::shared_ptr<const FileHandle>(std::move(*file));
  }
  maps[full] = region;
  return view_of(std::move(region));
}

std::expected<void, DeleteError> MmapDirectory::delete_file(const std::string& path) const {
  // Removes the name only; views already mapped keep their content until they are dropped.
  if (::unlink(join(inner_->root, path).c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(DeleteError::file_does_not_exist(path));
    return std::unexpected(DeleteError::wrap_io_error(IoError::from_errno(errno), path));
  }
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const std::string& path) const {
  struct stat st;
  if (::stat(join(inner_->root, path).c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(OpenReadError::wrap_io_error(IoError::from_errno(errno), path));
}

std::expected<WritePtr, OpenWriteError> MmapDirectory::open_write(const std::string& path) const {
  TESSIVO_LOG(Debug, kTarget, "Open Write {}", pw::json::debug_quote(path));
  // O_EXCL lets the kernel check and create in one step, so when two writers race for a name, one
  // gets FileAlreadyExists.
  int fd = ::open(join(inner_->root, path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(OpenWriteError::file_already_exists(path));
    return std::unexpected(OpenWriteError::wrap_io_error(IoError::from_errno(errno), path));
  }
  return std::make_unique<BufWriter>(std::make_unique<SafeFileWriter>(fd));
}

// The descriptor stays on the file it opened, so a concurrent atomic_write, which renames a new
// file into place, cannot mix old and new content in the result.
std::expected<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const std::string& path) const {
  Fd fd(::open(join(inner_->root, path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(OpenReadError::file_does_not_exist(path));
    return std::unexpected(OpenReadError::wrap_io_error(IoError::from_errno(errno), path));
  }
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpenReadError::wrap_io_error(IoError::from_errno(errno), path));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Writes a temporary file, syncs it, renames it over the target and syncs the folder. Readers find
// the old or the new content under the name, not a mixture, and an error before the rename leaves
// the old file untouched.
IoResult<void> MmapDirectory::atomic_write(const std::string& path,
                                           std::span<const uint8_t> data) const {
  TESSIVO_LOG(Debug, kTarget, "Atomic Write {}", pw::json::debug_quote(path));
  std::string full = join(inner_->root, path);
  size_t slash = full.rfind('/');
  if (slash == std::string::npos)
    return io_fail(IoErrorKind::InvalidInput, fmt::format("Path {} does not have parent directory.",
                                                          pw::json::debug_quote(path)));
  std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    // Placed in the target's own folder, because rename works only within one file system. The
    // leading dot keeps a leftover out of the managed files.
    temp = parent + "/.tmp" + random_suffix(6);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return io_fail_errno(errno);
  }
  if (raw < 0) return io_fail_errno(EEXIST);
  Fd fd(raw);
  auto fail = [&](IoError e) -> IoResult<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    // write may take only part of the data: if 4096 of 10000 bytes are accepted, the next round
    // offers the 5904 from offset 4096.
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (auto r = full_sync(fd.get()); !r) return fail(std::move(r.error()));
  // Released first, so the destructor does not close the same number again; by then it could
  // belong to another file.
  if (::close(fd.release()) != 0) return fail(IoError::from_errno(errno));
  if (::rename(temp.c_str(), full.c_str()) != 0) return fail(IoError::from_errno(errno));
  // Make the rename itself durable.
  return sync_folder(parent);
}

IoResult<void> MmapDirectory::sync_directory() const { return sync_folder(inner_->root); }

std::expected<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  // No O_EXCL, unlike the base class scheme: a lock file left behind is normal, since flock and
  // not the file's existence is the lock. The kernel drops it once the descriptor is closed, as
  // happens when a process ends.
  int fd = ::open(join(inner_->root, lock.filepath).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(LockError::wrap_io_error(IoError::from_errno(errno)));
  // flock locks belong to the open file description: a second open of the
  // same file in this process conflicts like another process would.
  if (lock.is_blocking) {
    // Sleeps in the kernel until the holder lets go, with no limit on the wait.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved because close can overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(LockError::wrap_io_error(IoError::from_errno(err)));
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(LockError::lock_busy());
  }
  return DirectoryLock(std::make_unique<ReleaseLockFile>(lock.filepath, fd));
}

Result<WatchHandle> MmapDirectory::watch(WatchCallback callback) const {
  auto& shared = inner_->watcher;
  // Subscribed before the thread starts, so the first broadcast already reaches this callback.
  WatchHandle handle = shared->callbacks.subscribe(callback);
  int expected = 0;
  // Only the call that changes 0 to 1 starts the thread; later calls just add a callback.
  if (shared->state.compare_exchange_strong(expected, 1)) {
    try {
      std::thread(watch_loop, shared).detach();
    } catch (const std::system_error&) {
      pw::internal_fault(std::string("Failed to spawn meta file watcher thread"));
    }
  }
  return handle;
}

}  // namespace tessivo
