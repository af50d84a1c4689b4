#include "scan/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <oneapi/tbb/task_arena.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/internal_fault.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace pw::core {
namespace {

// Bytes of getdents64 records read per system call.
constexpr size_t kListingBuffer = 32 * 1024;
// The most bytes one getdents64 record takes: its header, a name of 255
// bytes and its NUL, aligned to 8.
constexpr size_t kLongestRecord = (offsetof(struct dirent64, d_name) + 256 + 7) / 8 * 8;
// Entries that tree reads may hold read but not yet consumed before they stop
// handing sub-folders to the pool (about 20 MB); they hand them on again
// once half of them are consumed. Handed on again as soon as the consumer
// took a few, the pool's threads read a few folders, ran out of reads, spun
// for more and went to sleep, again and again: on a quiet machine that
// idling cost the reconcile after start about a sixth of its processor time.
constexpr int64_t kBufferedEntries = 256 * 1024;
// Below half of a bound of crawl reads, the reading threads that wait for it
// go on: woken once per half of the bound, not per folder consumed.
constexpr int64_t kCrawlResumed = kCrawlBuffered / 2;
constexpr int64_t kMadeResumed = kMadeBuffered / 2;
// Reads the consumer is done with that it hands over for freeing at once.
constexpr size_t kDiscardedAtOnce = 64;
// Emptied crawl reads and results kept for reuse: at most this many among
// the spares, and in each reading thread's stock (refilled from the spares
// once it holds fewer than the low marks). The spares take in what the
// crawl hands back while the reading threads wait for a bound, for their
// next burst of reads once it is half free.
constexpr size_t kSpareReads = 1024;
constexpr size_t kSpareResults = 1024;
constexpr size_t kStockReads = 32;
constexpr size_t kStockReadsLow = 8;
constexpr size_t kStockResults = 4;
// The spare results hold room for at most this many entries (a quarter of
// a bound, about 3 MB on paths of 90 bytes and 16 MB on paths of 550), one
// result at most the heap bytes of the second and one read's paths those
// of the third: what is larger is freed, not kept. A buffer holding more
// than one and a half times what its read used is freed as well (see
// `kept_buffer`), unless it has only a few kilobytes to spare: folders of a
// tree differ by a few entries, and a rule of one and a half times alone
// freed almost half of the buffers handed back (on the deep tree about
// 180,000 of 400,000 a build; with the slack, 28,000), each then allocated
// afresh. Freed on another thread than the one that allocated it, a buffer
// waits for that thread's heap lock, and on a loaded machine such waits
// were where the reading threads slept most.
constexpr size_t kSpareEntries = kCrawlBuffered / 4;
constexpr size_t kSpareResultBytes = 256 * 1024;
constexpr size_t kSpareReadBytes = 4 * 1024;
constexpr size_t kLooseBytes = 4 * 1024;

enum ReadState : uint8_t { kWaiting = 0, kReading = 1, kDone = 2 };

// Empties `buffer` (a string or vector) for reuse when it holds at most one
// and a half times what it held or has at most kLooseBytes to spare, and
// frees it otherwise: reads reusing it then hold about what fresh ones
// grown to their entries would. Answers the heap bytes it keeps.
template <typename Buffer>
size_t kept_buffer(Buffer& buffer) {
  if (2 * buffer.capacity() > 3 * buffer.size() &&
      (buffer.capacity() - buffer.size()) * sizeof(buffer[0]) > kLooseBytes) {
    Buffer().swap(buffer);
    return 0;
  }
  buffer.clear();
  return buffer.capacity() * sizeof(buffer[0]);
}

// Moves the last elements of `from` to `to` until `to` holds `most`.
template <typename T>
void move_some(std::vector<T>& from, std::vector<T>& to, size_t most) {
  const size_t moved = std::min(from.size(), most - std::min(most, to.size()));
  const auto first = from.end() - static_cast<std::ptrdiff_t>(moved);
  to.insert(to.end(), std::make_move_iterator(first), std::make_move_iterator(from.end()));
  from.erase(first, from.end());
}

// Makes room in `buffer` (a vector) for `more` elements besides those it
// holds, at least doubling it when it grows.
template <typename Buffer>
void make_room(Buffer& buffer, size_t more) {
  const size_t needed = buffer.size() + more;
  if (needed > buffer.capacity()) buffer.reserve(std::max(needed, 2 * buffer.capacity()));
}

// Makes room in `read` for what the entries of one more batch of its
// folder's listing add to it, at once: grown entry by entry, its buffers
// would be copied to a fresh allocation again and again (a folder's
// strings, on paths of hundreds of bytes, some five times). Each entry of a
// crawl read adds its path and, unless the parent's normalised path is its
// path, its normalised path; its name's four strings take at most about
// four times the name. Hidden and skipped entries make it a little more
// than the read holds in the end.
void make_room(FolderRead& read, const DirListing::Batch& batch, const PreparedParent& parent,
               bool crawl) {
  make_room(read.items, batch.entries);
  make_room(read.children, batch.folders);
  read.names.reserve(read.names.size() + batch.name_bytes);
  if (!crawl) return;
  make_room(read.prepared, batch.entries);
  size_t per_entry = parent.relative().size() + 1;
  if (!parent.normalized_same()) per_entry += parent.normalized().size() + 1;
  read.strings.reserve(read.strings.size() + batch.entries * per_entry + 4 * batch.name_bytes);
}

// Whether every folder of the mount that `fd` lies on reports the mount's
// device, so that a folder reached from it without crossing a mount point
// lies on the same device. File systems with volumes of their own inside
// one mount (btrfs subvolumes, for one) report a device per volume, and
// those not known here are taken to be such.
bool one_device_per_mount(int fd) {
  struct statfs fs {};
  if (fd < 0 || ::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 as well
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

FileType listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FileType::File;
    case DT_DIR:
      return FileType::Folder;
    default:
      return FileType::Other;
  }
}

// The bound on entries tree reads hold ahead that tests set (0: none).
std::atomic<int64_t>& tree_read_ahead() {
  static std::atomic<int64_t> entries{0};
  return entries;
}

// Called after every folder read when set (tests only).
std::function<void(std::string_view)>& listed_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Called before every status read of a listed entry when set (tests only).
std::function<int(std::string_view)>& status_hook() {
  static std::function<int(std::string_view)> hook;
  return hook;
}

// The status of the listed entry `name` of the open folder `dir_fd`, whose
// absolute path is `path`.
std::expected<FileStatus, int> entry_status(int dir_fd, const char* name, std::string_view path) {
  if (status_hook()) {
    if (const int injected = status_hook()(path); injected != 0) return std::unexpected(injected);
  }
  return read_status(dir_fd, name);
}

CatalogError system_error(int err) { return CatalogError::other(os_error_text(err)); }

// The listing buffer of the calling thread's tree reads (see
// `DirListing::take_buffer`): a folder read after another takes the buffer
// of the one before instead of allocating its own.
std::unique_ptr<char[]>& tree_listing_buffer() {
  thread_local std::unique_ptr<char[]> buffer;
  return buffer;
}

// The path of the entry in hand of the calling thread's tree reads, kept
// from one read to the next for its room.
std::string& tree_entry_path() {
  thread_local std::string path;
  return path;
}

// Opens the folder `from` names below the open folder `at`, one component at
// a time, each relative to the one before and never through a link.
std::expected<DirListing, int> open_below(int at, std::string_view from) {
  Descriptor held;
  std::string component;
  for (size_t start = 0;;) {
    const size_t end = std::min(from.find('/', start), from.size());
    component.assign(from, start, end - start);
    if (end == from.size()) return DirListing::open(at, component.c_str());
    start = end + 1;
    const int fd = ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    held = Descriptor(fd);
    at = fd;
  }
}

// A component of `relative` that begins with "." ("." and ".." included) or
// is empty.
bool odd_component(std::string_view relative) {
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (end == start || relative[start] == '.') return true;
    if (end == relative.size()) return false;
    start = end + 1;
  }
}

// Opens the folder `relative` names below the open folder `at` in one call:
// no symbolic link followed on the way or at the end, no mount point
// crossed, nothing outside `at` reached. Answers the descriptor or the
// errno value (ELOOP for a link, EXDEV for a mount point).
std::expected<int, int> open_beneath(int at, const std::string& relative) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(errno);
  return static_cast<int>(fd);
}

// Opens the folder at absolute `path` without following a final link. A path
// too long for one system call is opened a component at a time from "/",
// following no link on the way.
std::expected<DirListing, int> open_folder(const std::string& path) {
  if (path.size() < PATH_MAX) return DirListing::open(AT_FDCWD, path.c_str());
  auto folder = DirListing::open(AT_FDCWD, "/");
  std::string component;
  for (size_t start = 0; folder && start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    component.assign(path, start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    auto next = DirListing::open(folder->fd(), component.c_str());
    if (!next) return std::unexpected(next.error());
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void set_listed_hook(std::function<void(std::string_view path)> hook) {
  listed_hook() = std::move(hook);
}

void set_tree_read_ahead(int64_t entries) { tree_read_ahead() = entries; }

void set_status_hook(std::function<int(std::string_view path)> hook) {
  status_hook() = std::move(hook);
}

std::expected<std::optional<Descent>, CatalogError> descend(const Root& root, int root_fd,
                                                            std::string_view relative) {
  if (relative.starts_with('/'))
    return std::unexpected(CatalogError::other(std::string(kInvalidRelativeMessage)));
  Descent descent;
  descent.parent = root_fd;
  std::string path(root.folder());
  size_t pos = 0;
  bool first = true;
  for (;;) {
    while (pos < relative.size() && relative[pos] == '/') ++pos;
    const size_t end = std::min(relative.find('/', pos), relative.size());
    const std::string_view component = relative.substr(pos, end - pos);
    pos = end;
    if (component.empty()) {
      // Only reached for a path without any component.
      PW_ASSERT(first);
      return std::unexpected(CatalogError::other(std::string(kInvalidRelativeMessage)));
    }
    first = false;
    if (component == "." || component == "..")
      return std::unexpected(CatalogError::other(std::string(kInvalidRelativeMessage)));
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    if (component.starts_with('.') || root.excluded(path))
      return std::unexpected(CatalogError::other(std::string(kPathExcludedMessage)));
    descent.name.assign(component);
    while (pos < relative.size() && relative[pos] == '/') ++pos;
    if (pos >= relative.size()) return descent;
    // A folder on the way: a real folder on the root's file system.
    const int fd = ::openat(descent.parent, descent.name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (vanished(errno) || errno == ELOOP) return std::nullopt;
      return std::unexpected(system_error(errno));
    }
    descent.held = Descriptor(fd);
    descent.parent = fd;
    auto status = read_status(fd, "");
    if (!status) return std::unexpected(system_error(status.error()));
    if (status->device != root.device())
      return std::unexpected(CatalogError::other(std::string(kCrossesMountMessage)));
  }
}

std::expected<DirListing, int> DirListing::open(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return DirListing(fd);
}

DirListing::DirListing(int fd) : fd_(fd) {}

void DirListing::use_buffer(std::unique_ptr<char[]> buffer) {
  PW_ASSERT(filled_ == 0);
  if (buffer) buffer_ = std::move(buffer);
}

DirListing::DirListing(DirListing&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      filled_(std::exchange(other.filled_, 0)),
      offset_(std::exchange(other.offset_, 0)),
      finished_(std::exchange(other.finished_, true)),
      end_on_short_(std::exchange(other.end_on_short_, false)),
      batches_(std::exchange(other.batches_, 0)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    filled_ = std::exchange(other.filled_, 0);
    offset_ = std::exchange(other.offset_, 0);
    finished_ = std::exchange(other.finished_, true);
    end_on_short_ = std::exchange(other.end_on_short_, false);
    batches_ = std::exchange(other.batches_, 0);
  }
  return *this;
}

DirListing::~DirListing() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<DirEntry>, int> DirListing::next() {
  for (;;) {
    if (offset_ >= filled_) {
      if (finished_) return std::nullopt;
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kListingBuffer);
      const ssize_t got = ::getdents64(fd_, buffer_.get(), kListingBuffer);
      if (got < 0) {
        finished_ = true;
        return std::unexpected(errno);
      }
      if (got == 0) {
        finished_ = true;
        return std::nullopt;
      }
      filled_ = static_cast<size_t>(got);
      offset_ = 0;
      ++batches_;
      // The system stops short of a full buffer only at the end (or at a
      // failure, which it reports by itself in the first read, where the
      // folder is read in one go).
      if (end_on_short_ && filled_ + kLongestRecord <= kListingBuffer) finished_ = true;
    }
    // The kernel hands back whole, aligned records.
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset_);
    offset_ += record->d_reclen;
    const char* name = record->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    DirEntry entry{std::string_view(name), listed_type(record->d_type)};
    if (record->d_type == DT_UNKNOWN) {
      auto status = read_status(fd_, name);
      entry.type = status ? status->type : FileType::File;
    }
    return entry;
  }
}

DirListing::Batch DirListing::batch() const {
  Batch batch;
  if (!buffer_) return batch;
  for (size_t at = 0; at < filled_;) {
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + at);
    at += record->d_reclen;
    ++batch.entries;
    batch.name_bytes += ::strlen(record->d_name);
    batch.folders += record->d_type == DT_DIR;
  }
  return batch;
}

Walker::Walker(std::string_view folder) : path_(folder) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

std::optional<std::expected<WalkEntry, WalkError>> Walker::next() {
  if (!started_) {
    started_ = true;
    auto listing = DirListing::open(AT_FDCWD, path_.c_str());
    if (!listing) return std::unexpected(WalkError{0, path_, listing.error()});
    auto status = read_status(listing->fd(), "");
    if (!status) return std::unexpected(WalkError{0, path_, status.error()});
    device_ = status->device;
    const size_t length = path_ == "/" ? 0 : path_.size();
    frames_.push_back(Frame{std::move(*listing), length});
  } else if (enter_) {
    enter_ = false;
    const size_t depth = frames_.size();
    auto listing = DirListing::open(frames_.back().listing.fd(), path_.c_str() + name_offset_);
    if (!listing) return std::unexpected(WalkError{depth, path_, listing.error()});
    auto status = read_status(listing->fd(), "");
    if (!status) return std::unexpected(WalkError{depth, path_, status.error()});
    if (status->device == device_) frames_.push_back(Frame{std::move(*listing), path_.size()});
  }
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    auto entry = frame.listing.next();
    if (!entry) {
      const size_t depth = frames_.size() - 1;
      std::string folder = path_.substr(0, frame.path_length);
      if (folder.empty()) folder.push_back('/');
      frames_.pop_back();
      return std::unexpected(WalkError{depth, std::move(folder), entry.error()});
    }
    if (!*entry) {
      frames_.pop_back();
      continue;
    }
    path_.resize(frame.path_length);
    path_.push_back('/');
    name_offset_ = path_.size();
    path_ += (*entry)->name;
    enter_ = (*entry)->type == FileType::Folder;
    return WalkEntry{frames_.size(), (*entry)->type, path_,
                     std::string_view(path_).substr(name_offset_)};
  }
  return std::nullopt;
}

std::expected<FileStatus, int> Walker::status() const {
  PW_ASSERT(!frames_.empty() && name_offset_ > 0);
  return read_status(frames_.back().listing.fd(), path_.c_str() + name_offset_);
}

#if defined(PW_TSAN_BUILD)
TaskGroup::~TaskGroup() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void TaskGroup::run(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    ++unfinished_;
    if (threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return unfinished_ == 0; });
}

void TaskGroup::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    if (--unfinished_ == 0) idle_.notify_all();
  }
}
#endif

size_t scan_threads() {
  return static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
}

FolderReads::FolderReads(const Root& root, const std::atomic<bool>& cancel, bool tree, bool ahead)
    : root_(root),
      cancel_(cancel),
      tree_(tree),
      parallel_(scan_threads() > 1),
      group_(tree ? scan_threads() : 1),
      ahead_(!tree && ahead && parallel_) {
  const int64_t bound = tree_read_ahead().load();
  tree_bound_ = bound > 0 ? bound : kBufferedEntries;
  tree_resumed_ = tree_bound_ / 2;
  const std::string folder(root.folder());
  root_fd_ = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  one_device_ = one_device_per_mount(root_fd_.get());
  // An ext4 folder of one block (or held in its inode) is read from that
  // block in one go: a failure comes before any entry, and a read that
  // stops short of a full buffer has given them all. A folder of more
  // blocks may fail on a later one after a first read that stopped short.
  struct statfs fs {};
  if (root_fd_.valid() && ::fstatfs(root_fd_.get(), &fs) == 0 &&
      static_cast<unsigned long>(fs.f_type) == EXT4_SUPER_MAGIC && fs.f_bsize > 0)
    whole_block_ = static_cast<uint64_t>(fs.f_bsize);
  if (tree_ || !parallel_) return;
  const size_t threads = scan_threads();
  try {
    readers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) readers_.emplace_back([this] { read_queued(); });
  } catch (...) {
    // A thread that would not start: the reads go on with those that did,
    // and with none, every folder is read by `take`.
    if (readers_.empty()) {
      parallel_ = false;
      ahead_ = false;
    }
  }
}

FolderReads::~FolderReads() {
  stop_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    asked_.clear();
    levels_.clear();
    made_queued_ = 0;
    handed_.clear();
  }
  wake_readers(readers_.size());
  for (std::thread& reader : readers_) reader.join();
  try {
    group_.wait();
  } catch (...) {
    // A read that failed has nobody left to report to: its folder is dropped
    // with the scan.
  }
}

std::shared_ptr<FolderRead> FolderReads::request(std::string path, std::string relative,
                                                 size_t depth, bool inspect,
                                                 std::string normalized) {
  auto read = std::make_shared<FolderRead>();
  read->path = std::move(path);
  read->relative = std::move(relative);
  read->normalized = std::move(normalized);
  read->depth = depth;
  read->inspect = inspect;
  if (tree_) {
    if (parallel_) start(read);
  } else {
    read->round = round_;
  }
  return read;
}

FolderRead& FolderReads::take(const std::shared_ptr<FolderRead>& read) {
  uint8_t state = kWaiting;
  if (read->state.compare_exchange_strong(state, kReading, std::memory_order_acquire)) {
    run(read);
    return *read;
  }
  while ((state = read->state.load(std::memory_order_acquire)) != kDone)
    read->state.wait(state, std::memory_order_acquire);
  return *read;
}

FolderRead& FolderReads::take(const std::shared_ptr<FolderRead>& read,
                              const std::function<bool()>& help) {
  if (try_read(read)) return *read;
  while (!done(*read) && help()) {
  }
  return take(read);
}

bool FolderReads::try_read(const std::shared_ptr<FolderRead>& read) {
  uint8_t state = kWaiting;
  if (!read->state.compare_exchange_strong(state, kReading, std::memory_order_acquire))
    return false;
  run(read);
  return true;
}

void FolderReads::release(const FolderRead& read) {
  const int64_t entries = read.counted;
  if (entries == 0) return;
  if (tree_) {
    const int64_t left = buffered_.fetch_sub(entries, std::memory_order_relaxed) - entries;
    if (left <= tree_resumed_ && !spreading_.load(std::memory_order_relaxed)) resume();
    return;
  }
  std::atomic<int64_t>& count = read.counted_made ? made_buffered_ : buffered_;
  const int64_t resumed = read.counted_made ? kMadeResumed : kCrawlResumed;
  const int64_t before = count.fetch_sub(entries, std::memory_order_relaxed);
  // Reading threads that wait for the bound are woken once half of it is
  // left; the lock orders the wake after a waiting thread's look at the
  // count.
  if (!readers_.empty() && before >= resumed && before - entries < resumed) {
    { const std::lock_guard lock(queue_mutex_); }
    wake_readers(readers_.size());
  }
}

void FolderReads::taken(FolderRead& read) {
  if (read.made_ahead) {
    read.made_ahead->fetch_sub(read.made_bytes, std::memory_order_relaxed);
    read.made_ahead.reset();
  }
  release(read);
}

void FolderReads::forget(const std::shared_ptr<FolderRead>& read) {
  uint8_t state = kWaiting;
  if (read->state.compare_exchange_strong(state, kReading, std::memory_order_acquire)) {
    // Never read: the threads that find it queued pass over it.
    read->usable = false;
    read->state.store(kDone, std::memory_order_release);
    read->state.notify_all();
  }
  taken(take(read));
}

int64_t made_ahead_bytes(size_t path, size_t relative, size_t normalized) {
  // The read shares its block with the count of its references.
  constexpr size_t kRead = sizeof(FolderRead) + 2 * sizeof(void*);
  return static_cast<int64_t>(kRead + path + relative + normalized);
}

bool FolderReads::make_ahead(int64_t bytes) {
  const int64_t before = made_ahead_->fetch_add(bytes, std::memory_order_relaxed);
  if (before >= kMadeAheadBytes) {
    made_ahead_->fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  int64_t peak = made_ahead_peak_.load(std::memory_order_relaxed);
  while (peak < before + bytes &&
         !made_ahead_peak_.compare_exchange_weak(peak, before + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

int64_t FolderReads::weight(const FolderRead& read) const {
  const auto entries = static_cast<int64_t>(read.items.size());
  return tree_ ? entries : entries + kFolderWeight;
}

void FolderReads::discard(std::shared_ptr<FolderRead> read) {
  if (readers_.empty()) return;
  discarded_.push_back(std::move(read));
  if (discarded_.size() < kDiscardedAtOnce) return;
  {
    const std::lock_guard lock(queue_mutex_);
    if (trash_.empty()) {
      trash_.swap(discarded_);
    } else {
      for (auto& spent : discarded_) trash_.push_back(std::move(spent));
      discarded_.clear();
    }
  }
  // Idle readers do not wait for a read to free what was handed over.
  wake_readers(1);
}

bool FolderReads::hand_over(std::function<void()> work) {
  if (readers_.empty()) return false;
  size_t wake = 0;
  {
    const std::lock_guard lock(queue_mutex_);
    if (stopping_) return false;
    handed_.push_back(std::move(work));
    wake = std::min<size_t>(1, idle_);
  }
  wake_readers(wake);
  return true;
}

void FolderReads::drop_queued() {
  const std::lock_guard lock(queue_mutex_);
  asked_.clear();
  levels_.clear();
  made_queued_ = 0;
  // Reads still running belong to the round that ends here: they are
  // neither counted nor followed.
  ++round_;
  buffered_.store(0, std::memory_order_relaxed);
  made_buffered_.store(0, std::memory_order_relaxed);
}

void FolderReads::ask(std::span<const std::shared_ptr<FolderRead>> reads) {
  if (readers_.empty() || reads.empty()) return;
  size_t wake = 0;
  {
    const std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    for (const auto& read : reads) {
      read->asked = true;
      // A read made ahead that a thread started already is not queued again.
      if (read->state.load(std::memory_order_relaxed) == kWaiting) {
        asked_.push_back(read);
        ++wake;
      }
    }
    wake = std::min(wake, idle_);
  }
  wake_readers(wake);
}

void FolderReads::resume() {
  std::vector<std::weak_ptr<FolderRead>> held;
  {
    const std::lock_guard lock(deferred_mutex_);
    spreading_.store(true, std::memory_order_relaxed);
    held.swap(deferred_);
  }
  for (const std::weak_ptr<FolderRead>& weak : held) {
    if (stop_.load(std::memory_order_relaxed)) return;
    std::shared_ptr<FolderRead> read = weak.lock();
    // Taken by the consumer already, or read by it.
    if (!read || read->state.load(std::memory_order_relaxed) != kWaiting) continue;
    start(std::move(read));
  }
}

void FolderReads::start(std::shared_ptr<FolderRead> read) {
  group_.run([this, read = std::move(read)] {
    if (stop_.load(std::memory_order_relaxed)) return;
    uint8_t state = kWaiting;
    if (read->state.compare_exchange_strong(state, kReading, std::memory_order_acquire)) run(read);
  });
}

size_t FolderReads::push_queued(std::span<const std::shared_ptr<FolderRead>> reads) {
  if (stopping_ || reads.empty()) return 0;
  for (const auto& read : reads) {
    if (levels_.size() <= read->depth) levels_.resize(read->depth + 1);
    levels_[read->depth].push_back(read);
    lowest_ = std::min(lowest_, read->depth);
  }
  made_queued_ += reads.size();
  // Threads woken now would find nothing to read within the bounds.
  if (made_buffered_.load(std::memory_order_relaxed) >= kMadeBuffered) return 0;
  return std::min(idle_, reads.size());
}

std::shared_ptr<FolderRead> FolderReads::pop_queued() {
  // Entries passed over were started by another thread since they were
  // queued (the crawl's own take, or a read made ahead and then asked for).
  // Those in front go whatever the bounds, so that they do not keep the
  // memory of reads the consumer is done with.
  const auto started = [](const std::shared_ptr<FolderRead>& read) {
    return read->state.load(std::memory_order_relaxed) != kWaiting;
  };
  while (!asked_.empty() && started(asked_.front())) asked_.pop_front();
  // A read made ahead and then asked for waits in `asked_` as well, under
  // the bound of asked reads: it is passed over here like a started one.
  while (made_queued_ > 0) {
    while (levels_[lowest_].empty()) ++lowest_;
    const std::shared_ptr<FolderRead>& front = levels_[lowest_].front();
    if (!started(front) && !front->asked) break;
    levels_[lowest_].pop_front();
    --made_queued_;
  }
  while (!asked_.empty() && buffered_.load(std::memory_order_relaxed) < kCrawlBuffered) {
    std::shared_ptr<FolderRead> read = std::move(asked_.front());
    asked_.pop_front();
    if (!started(read)) return read;
  }
  while (made_queued_ > 0 && made_buffered_.load(std::memory_order_relaxed) < kMadeBuffered) {
    while (levels_[lowest_].empty()) ++lowest_;
    std::shared_ptr<FolderRead> read = std::move(levels_[lowest_].front());
    levels_[lowest_].pop_front();
    --made_queued_;
    if (!started(read) && !read->asked) return read;
  }
  return nullptr;
}

void FolderReads::wake_readers(size_t wake) {
  if (wake == 0) return;
  queue_wake_.fetch_add(1, std::memory_order_release);
  if (wake > 1 && wake == readers_.size()) {
    queue_wake_.notify_all();
  } else {
    for (size_t i = 0; i < wake; ++i) queue_wake_.notify_one();
  }
}

void FolderReads::read_queued() {
  ::pthread_setname_np(::pthread_self(), "pw-crawl-read");
  Stock stock;
  std::vector<std::shared_ptr<FolderRead>> spent;
  Stock returned;  // what `recycle` leaves for the spares
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    std::shared_ptr<FolderRead> read;
    while (!stopping_ && trash_.empty() && handed_.empty() && !(read = pop_queued())) {
      ++idle_;
      // What was changed under the lock after this look moves it on.
      const uint32_t seen = queue_wake_.load(std::memory_order_relaxed);
      lock.unlock();
      queue_wake_.wait(seen, std::memory_order_acquire);
      lock.lock();
      --idle_;
    }
    if (stopping_) return;
    if (!read && !handed_.empty()) {
      // The consumer waits for what it hands over: before any read.
      std::function<void()> work = std::move(handed_.front());
      handed_.pop_front();
      lock.unlock();
      work();
      lock.lock();
      // What the work held (reads among it) is let go of under the lock, as
      // the reuse of reads requires.
      work = nullptr;
      continue;
    }
    if (!read) {
      spent.swap(trash_);
      // A read the consumer handed over twice (once itself, once with the
      // records written from it) is held once here, so that it can be reused.
      std::ranges::sort(spent);
      spent.erase(std::ranges::unique(spent).begin(), spent.end());
      // Held once under the lock: the consumer handed it over and nothing
      // else holds it (see `queue_mutex_`), so it is this thread's to reuse.
      // Those first in `spent`.
      const auto held = std::ranges::partition(
          spent, [](const std::shared_ptr<FolderRead>& done) { return done.use_count() == 1; });
      const auto reusable = static_cast<size_t>(held.begin() - spent.begin());
      lock.unlock();
      const size_t freed = recycle(spent, reusable, stock, returned);
      freed_.fetch_add(freed, std::memory_order_relaxed);
      lock.lock();
      move_some(returned.reads, spares_.reads, kSpareReads);
      while (!returned.results.empty() && spares_.results.size() < kSpareResults &&
             spare_entries_ + returned.results.back().items.capacity() <= kSpareEntries) {
        spare_entries_ += returned.results.back().items.capacity();
        spares_.results.push_back(std::move(returned.results.back()));
        returned.results.pop_back();
      }
      if (returned.reads.empty() && returned.results.empty()) continue;
      // Those the spares had no room for are freed, without the lock.
      lock.unlock();
      returned.reads.clear();
      returned.results.clear();
      lock.lock();
      continue;
    }
    restock(stock);
    lock.unlock();
    uint8_t state = kWaiting;
    if (read->state.compare_exchange_strong(state, kReading, std::memory_order_acquire)) {
      try {
        run(read, &stock);
      } catch (...) {
        // Out of memory on the way: the crawl meets an unreadable folder
        // rather than waiting for this one for ever.
        read->open_error = ENOMEM;
        read->state.store(kDone, std::memory_order_release);
        read->state.notify_all();
      }
    }
    lock.lock();
    // Let go of under the lock, as the recycling requires.
    read.reset();
  }
}

void FolderReads::restock(Stock& stock) {
  if (stock.reads.size() < kStockReadsLow) move_some(spares_.reads, stock.reads, kStockReads);
  if (!stock.results.empty()) return;
  move_some(spares_.results, stock.results, kStockResults);
  for (const SpareResult& result : stock.results) spare_entries_ -= result.items.capacity();
}

size_t FolderReads::recycle(std::vector<std::shared_ptr<FolderRead>>& spent, size_t reusable,
                            Stock& stock, Stock& spares) {
  // Read after read, what is freed here leaves free holes in this thread's
  // heap: counted, for whoever hands freed memory back.
  size_t freed = 0;
  spares.reads.clear();
  spares.results.clear();
  for (size_t i = 0; i < spent.size(); ++i) {
    std::shared_ptr<FolderRead>& done = spent[i];
    // Held elsewhere as well: freed by its last holder.
    if (i >= reusable) continue;
    FolderRead& read = *done;
    // Counted as freed either way: an emptied read is a read's worth of
    // memory let go of, as freeing it was, for whoever hands freed memory
    // back at a pace that follows the reads done.
    freed += read.heap_bytes();
    // Each buffer is kept only while it is about as large as its read
    // needed, so that the reads done and not yet taken hold about what their
    // entries need, as fresh ones do (a buffer of a large folder reused for
    // small ones would not); the others start afresh.
    SpareResult result;
    result.names.swap(read.names);
    result.items.swap(read.items);
    result.children.swap(read.children);
    result.prepared.swap(read.prepared);
    result.strings.swap(read.strings);
    // The reads of folders the consumer never took go here, as they would
    // with this one.
    const size_t kept = kept_buffer(result.names) + kept_buffer(result.items) +
                        kept_buffer(result.children) + kept_buffer(result.prepared) +
                        kept_buffer(result.strings);
    if (kept <= kSpareResultBytes)
      (stock.results.size() < kStockResults ? stock.results : spares.results)
          .push_back(std::move(result));
    // What `~FolderRead` does: it no longer counts among the reads made ahead.
    if (read.made_ahead) {
      read.made_ahead->fetch_sub(read.made_bytes, std::memory_order_relaxed);
      read.made_ahead.reset();
    }
    const size_t read_bytes =
        read.path.capacity() + read.relative.capacity() + read.normalized.capacity();
    if (read_bytes > kSpareReadBytes || read.anchor) {
      continue;
    }
    read.path.clear();
    read.relative.clear();
    read.normalized.clear();
    read.from_anchor.clear();
    read.depth = 0;
    read.inspect = false;
    read.utf8 = true;
    read.usable = true;
    read.open_error = 0;
    read.read_error = 0;
    read.cancelled = false;
    read.walk_device = 0;
    read.listed_size = 0;
    read.asked = false;
    read.round = 0;
    read.made_bytes = 0;
    read.counted = 0;
    read.counted_made = false;
    read.state.store(kWaiting, std::memory_order_relaxed);
    recycled_.fetch_add(1, std::memory_order_relaxed);
    (stock.reads.size() < kStockReads ? stock.reads : spares.reads).push_back(std::move(done));
  }
  spent.clear();
  return freed;
}

void FolderReads::run(const std::shared_ptr<FolderRead>& read, Stock* stock) {
  fill(*read, stock);
  const int64_t entries = weight(*read);
  // Sub-folders are handed on before the read is handed over, so that the
  // consumer never looks at `children` while this thread still does.
  if (!tree_) {
    size_t wake = 0;
    {
      const std::lock_guard lock(queue_mutex_);
      if (read->round == round_) {
        read->counted = entries;
        read->counted_made = !read->asked;
        (read->counted_made ? made_buffered_ : buffered_)
            .fetch_add(entries, std::memory_order_relaxed);
        if (parallel_ && !read->cancelled) wake = push_queued(read->children);
      }
    }
    wake_readers(wake);
  } else {
    const int64_t now = buffered_.fetch_add(entries, std::memory_order_relaxed) + entries;
    read->counted = entries;
    if (parallel_ && !read->cancelled && !read->children.empty()) {
      if (now > tree_bound_) spreading_.store(false, std::memory_order_relaxed);
      size_t started = 0;
      for (; started < read->children.size(); ++started) {
        if (stop_.load(std::memory_order_relaxed) || !spreading_.load(std::memory_order_relaxed))
          break;
        start(read->children[started]);
      }
      if (started < read->children.size() && !stop_.load(std::memory_order_relaxed)) {
        {
          const std::lock_guard lock(deferred_mutex_);
          for (size_t i = started; i < read->children.size(); ++i)
            deferred_.push_back(read->children[i]);
        }
        // The consumer may have taken enough to resume since this look.
        if (buffered_.load(std::memory_order_relaxed) <= tree_resumed_) resume();
      }
    }
  }
  read->state.store(kDone, std::memory_order_release);
  read->state.notify_all();
}

std::optional<DirListing> FolderReads::open(FolderRead& read) {
  std::expected<DirListing, int> listing = std::unexpected(0);
  if (read.inspect && read.relative.size() < PATH_MAX && !odd_component(read.relative) &&
      !root_.excluded(read.path)) {
    // A crawl position in one call from the root. A link or a missing folder
    // on the way, or a file at the end, is what `Root::inspect` finds no
    // folder for; other failures (a permission, a mount of the same file
    // system) take the path below, which tells them apart as it does.
    auto fd = open_beneath(root_fd_.get(), read.relative);
    if (fd) {
      listing = DirListing::adopt(*fd);
      // Opened without crossing a mount point: on a file system that is one
      // device per mount, the folder lies on the root's.
      if (one_device_) return std::move(*listing);
      auto status = read_status(*fd, "");
      if (!status || status->device != root_.device()) {
        read.usable = false;
        return std::nullopt;
      }
      return std::move(*listing);
    }
    if (vanished(fd.error()) || fd.error() == ELOOP) {
      read.usable = false;
      return std::nullopt;
    }
  }
  if (read.inspect) {
    // A crawl position: read only when `Root::inspect` would find a folder
    // there, and opened from the folder above it, not by its path.
    auto descent = descend(root_, root_fd_.get(), read.relative);
    if (!descent || !*descent) {
      read.usable = false;
      return std::nullopt;
    }
    const Descent& at = **descent;
    auto status = read_status(at.parent, at.name.c_str());
    if (!status || !status->is_folder() || status->device != root_.device()) {
      read.usable = false;
      return std::nullopt;
    }
    listing = DirListing::open(at.parent, at.name.c_str());
  } else if (read.anchor) {
    // The walked folder lies on the root's file system, which reports one
    // device per mount, and every folder this walk entered below it was
    // opened without crossing a mount point or was looked at: a folder
    // opened from one of them in one call that crosses no mount point lies
    // on the walked folder's device, and needs no look at its status. Any
    // failure (a mount point, a link, a folder gone) takes the way below,
    // which answers it as it always has.
    if (one_device_ && read.walk_device == root_.device() && read.from_anchor.size() < PATH_MAX) {
      if (auto fd = open_beneath(read.anchor->listing.fd(), read.from_anchor))
        return DirListing::adopt(*fd);
    }
    listing = open_below(read.anchor->listing.fd(), read.from_anchor);
  } else if (tree_ && !read.relative.empty()) {
    // A walked folder below the root (a changed folder): from the root down.
    std::expected<int, int> fd = std::unexpected(EXDEV);
    if (read.relative.size() < PATH_MAX) fd = open_beneath(root_fd_.get(), read.relative);
    if (fd)
      listing = DirListing::adopt(*fd);
    else if (fd.error() == EXDEV)
      listing = open_below(root_fd_.get(), read.relative);
    else
      listing = std::unexpected(fd.error());
  } else {
    listing = open_folder(read.path);
  }
  if (!listing) {
    read.open_error = listing.error();
    return std::nullopt;
  }
  if (tree_) {
    // A folder on another file system than the walked one is not entered.
    auto status = read_status(listing->fd(), "");
    if (!status) {
      read.open_error = status.error();
      return std::nullopt;
    }
    if (read.depth == 0) {
      read.walk_device = status->device;
    } else if (status->device != read.walk_device) {
      read.usable = false;
      return std::nullopt;
    }
  }
  return std::move(*listing);
}

void FolderReads::fill(FolderRead& read, Stock* stock) {
  // A walk that is over opens no more folders.
  if (cancel_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed)) {
    read.cancelled = true;
    read.anchor.reset();
    return;
  }
  auto opened = open(read);
  if (!opened) {
    read.anchor.reset();
    return;
  }
  // Tree reads keep the folder open for the folders below it while the
  // bound allows; the walked folder always. Made once the listing gives a
  // folder to enter, and handed the folder once the listing is read: most
  // folders hold none.
  std::shared_ptr<OpenFolder> folder;
  DirListing& listing = *opened;
  std::string own_child;
  std::string& child = stock ? stock->child : tree_ ? tree_entry_path() : own_child;
  if (tree_) {
    // The listings of one thread's tree reads share one buffer.
    listing.use_buffer(std::move(tree_listing_buffer()));
    // A folder of one block on the root's own file system (the walk enters
    // no other device), as the status read of its entry found it: the
    // listing ends with the first read that stops short. One that grew since
    // is still read to the end, unless a later block of it fails.
    if (whole_block_ > 0 && read.listed_size > 0 && read.listed_size <= whole_block_ &&
        read.walk_device == root_.device())
      listing.end_on_short_read();
  } else if (stock) {
    // A reading thread's listings share one buffer, and its reads take the
    // emptied buffers of reads the consumer is done with.
    listing.use_buffer(std::move(stock->listing));
    if (!stock->results.empty()) {
      SpareResult& spare = stock->results.back();
      read.names.swap(spare.names);
      read.items.swap(spare.items);
      read.children.swap(spare.children);
      read.prepared.swap(spare.prepared);
      read.strings.swap(spare.strings);
      stock->results.pop_back();
    }
  }
  bool keep_decided = false;
  bool keep = false;
  child = read.path;
  if (child.back() != '/') child += '/';
  const size_t child_base = child.size();
  // Crawl reads: what the records' paths share, checked once for the folder.
  const PreparedParent parent(read.relative, read.normalized);
  bool entry_vanished = false;
  size_t batches_seen = 0;
  for (;;) {
    if (cancel_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed)) {
      read.cancelled = true;
      break;
    }
    auto entry = listing.next();
    if (!entry) {
      read.read_error = entry.error();
      break;
    }
    if (!*entry) break;
    if (listing.batches() != batches_seen) {
      batches_seen = listing.batches();
      make_room(read, listing.batch(), parent, !tree_);
    }
    const std::string_view name = (*entry)->name;
    const FileType listed = (*entry)->type;
    // A walk leaves what is listed as neither file nor folder unread.
    if (tree_ && listed == FileType::Other) continue;
    if (name.starts_with('.')) continue;
    child.resize(child_base);
    child += name;
    if (root_.excluded(child)) continue;
    // A walk records a delegated sub-root but does not enter it.
    const bool enterable = tree_ && listed == FileType::Folder && !root_.boundary(child);
    // Made where it stays, not copied there: the copy of a struct just
    // written field by field stalls on its bytes.
    ReadItem& item = read.items.emplace_back();
    if (!read.utf8 || !is_utf8(name)) {
      // Still entered by a walk: every entry below counts once more.
      item.kind = ReadItem::Kind::NotUtf8;
      item.enter = enterable;
    } else {
      auto status = entry_status(listing.fd(), name.data(), child);
      if (!status) {
        // Removed since the listing gave it: there is nothing to keep.
        if (vanished(status.error())) {
          entry_vanished = true;
          read.items.pop_back();
          continue;
        }
        item.kind = ReadItem::Kind::StatusFailed;
        item.error = status.error();
      } else {
        if (status->type == FileType::Other || status->device != root_.device()) {
          read.items.pop_back();
          continue;
        }
        item.status = *status;
        item.enter = enterable;
        if (!tree_ && status->modified) {
          const size_t offset = read.strings.size();
          const uint64_t size = status->is_folder() ? kFolderSize : status->size;
          if (auto prepared = Block::prepare_name(read.strings, parent, name, size,
                                                  *status->modified)) [[likely]] {
            item.prepared = static_cast<uint32_t>(read.prepared.size());
            read.prepared.push_back(*prepared);
            // The crawl reads the folder of this record later, if it is not a
            // delegated sub-root: its read is made (and queued) now.
            if (ahead_ && status->is_folder() && !root_.boundary(child)) {
              const std::string_view strings = std::string_view(read.strings).substr(offset);
              const std::string_view relative = strings.substr(0, prepared->path_end);
              const std::string_view normalized =
                  prepared->normalized_end > prepared->path_end
                      ? strings.substr(prepared->path_end,
                                       prepared->normalized_end - prepared->path_end)
                      : relative;
              // An emptied read holds what its paths held before, if more.
              const FolderRead* spare =
                  stock && !stock->reads.empty() ? stock->reads.back().get() : nullptr;
              const auto held = [&](std::string FolderRead::*held_path, size_t size) {
                return spare ? std::max((spare->*held_path).capacity(), size) : size;
              };
              const int64_t bytes =
                  made_ahead_bytes(held(&FolderRead::path, child.size()),
                                   held(&FolderRead::relative, relative.size()),
                                   held(&FolderRead::normalized, normalized.size()));
              if (make_ahead(bytes)) {
                std::shared_ptr<FolderRead> sub;
                if (spare) {
                  sub = std::move(stock->reads.back());
                  stock->reads.pop_back();
                } else {
                  sub = std::make_shared<FolderRead>();
                }
                sub->made_ahead = made_ahead_;
                sub->made_bytes = bytes;
                sub->path = child;
                sub->relative = relative;
                sub->normalized = normalized;
                sub->inspect = true;
                sub->round = read.round;
                sub->depth = read.depth + 1;
                item.enter = true;
                item.child = static_cast<uint32_t>(read.children.size());
                read.children.push_back(std::move(sub));
              }
            }
          }
        }
      }
    }
    item.name_offset = static_cast<uint32_t>(read.names.size());
    item.name_length = static_cast<uint32_t>(name.size());
    read.names += name;
    if (tree_ && item.enter) {
      if (!keep_decided) {
        keep_decided = true;
        keep = read.depth == 0 || !read.anchor;
        bool counted = false;
        if (!keep) {
          keep = kept_->fetch_add(1, std::memory_order_relaxed) < kKeptFolders;
          counted = keep;
          if (!keep) kept_->fetch_sub(1, std::memory_order_relaxed);
        }
        if (keep) {
          // The listing goes in below, before any read of a folder below
          // opens from it (they start once this read is done).
          folder = std::make_shared<OpenFolder>(DirListing::adopt(-1));
          if (counted) folder->kept = kept_;
        }
      }
      auto sub = std::make_shared<FolderRead>();
      sub->path = child;
      sub->depth = read.depth + 1;
      sub->utf8 = read.utf8 && item.kind != ReadItem::Kind::NotUtf8;
      sub->walk_device = read.walk_device;
      if (item.kind == ReadItem::Kind::Found) sub->listed_size = item.status.size;
      if (keep) {
        sub->anchor = folder;
        sub->from_anchor = name;
      } else {
        sub->anchor = read.anchor;
        sub->from_anchor.reserve(read.from_anchor.size() + 1 + name.size());
        sub->from_anchor += read.from_anchor;
        sub->from_anchor += '/';
        sub->from_anchor += name;
      }
      item.child = static_cast<uint32_t>(read.children.size());
      read.children.push_back(std::move(sub));
    }
  }
  read.anchor.reset();
  if (tree_)
    tree_listing_buffer() = listing.take_buffer();
  else if (stock)
    stock->listing = listing.take_buffer();
  // Entries that went while they were read may have gone with the folder
  // itself, which its descriptor tells: a removed folder has no link left.
  struct stat folder_status {};
  if (entry_vanished && read.read_error == 0 && ::fstat(listing.fd(), &folder_status) == 0 &&
      folder_status.st_nlink == 0)
    read.read_error = ENOENT;
  if (folder) folder->listing = std::move(listing);
  if (!read.cancelled && listed_hook()) listed_hook()(read.path);
}

}  // namespace pw::core
