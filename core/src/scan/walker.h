// The directory walker of the scans: one-level folder listings over
// getdents64 (`DirListing`), a depth-first walk of a folder tree (`Walker`)
// that follows no symbolic link and stays on the walked folder's file system,
// and whole-folder reads on the thread pool ahead of the scan that consumes
// them in its own order (`FolderReads`). Folders below the root are opened
// relative to an open folder above them, one component at a time and never
// through a symbolic link, so that a folder swapped for a link while a scan
// runs is not followed and paths longer than the system's limit still work.
#pragma once

#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/catalogue/block.h"
#include "core/scan/update.h"

namespace pw::core {

// An open file descriptor; closed with the object. Move-only.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Where `descend` arrived: the open folder that holds the last component of
// a relative path (the root folder's descriptor itself for a single
// component, then `held` is empty), and that component's name.
struct Descent {
  Descriptor held;
  int parent = -1;
  std::string name;
};

// Follows `relative` (components joined with "/", not empty) down from the
// root folder open at `root_fd`, with the checks of `Root::inspect` on the
// way: each component a plain name, not hidden, not excluded, and every
// folder before the last one a real folder (opened relative to the one
// above it, never through a link) on the root's file system. Answers where
// it arrived; nothing when a folder on the way is missing or not a real
// folder; the failure `Root::inspect` gives otherwise.
std::expected<std::optional<Descent>, CatalogError> descend(const Root& root, int root_fd,
                                                            std::string_view relative);

// Crawl reads done but not yet taken hold at most this many entries
// (about 8 MB), a folder counting `kFolderWeight` entries besides its own:
// past it their reading threads wait. So at most kCrawlBuffered /
// kFolderWeight folders are read ahead, however few entries they have.
// The reads the crawl asked for count against kCrawlBuffered, those made
// ahead (which it may take much later) against kMadeBuffered of their own,
// so that they never hold back the reads the crawl takes next.
inline constexpr int64_t kCrawlBuffered = 32 * 1024;
inline constexpr int64_t kMadeBuffered = kCrawlBuffered / 2;
inline constexpr int64_t kFolderWeight = 8;
// Crawl reads made ahead for the folders that reads found, not yet taken by
// the crawl nor dropped, hold at most this many bytes (`made_ahead_bytes`):
// a tree of long paths gets fewer of them. A folder found beyond it is
// asked for when the crawl comes near it.
inline constexpr int64_t kMadeAheadBytes = int64_t{20} << 20;

// Folders that tree reads keep open at most for the reads below them (the
// walked folder's own descriptor aside).
inline constexpr int kKeptFolders = 128;

// Test hook: when set, called with a folder's absolute path after its
// entries were read and before any folder below it is opened, so tests can
// change the tree at that moment. Set it only while no scan runs.
void set_listed_hook(std::function<void(std::string_view path)> hook);

// Test hook: when set, called with an entry's absolute path after the
// listing gave it and before its status is read, so tests can remove it (or
// the folder) at that moment; an answer other than 0 fails that status read
// with this errno value. Called on the reading threads. Set it only while no
// scan runs.
void set_status_hook(std::function<int(std::string_view path)> hook);

// Test hook: with `entries` above 0, the tree reads made after the call hold
// at most about this many entries read ahead of the consumer before they
// stop handing folders below to the pool (0: the usual bound). Set it only
// while no scan runs.
void set_tree_read_ahead(int64_t entries);

// Test hook: when set, called before the crawl writes a batch of the runs
// whose places it claimed, on the thread that writes them (a reading
// thread, or the crawl's own), so tests can delay the writing or watch who
// does it. Set it only while no scan runs.
void set_run_writing_hook(std::function<void()> hook);

// For tests: the full reconciliations so far that compared folder by folder
// to the end (see `set_reconcile_by_path`).
uint64_t reconciled_by_folder();

// Whether a failed read says the item is gone rather than unreadable: it no
// longer exists, a folder on the way is gone or no folder any more, or its
// file handle went stale. The scans drop what they held of a gone item.
inline bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ESTALE; }

// One entry of a listing. `name` is NUL-terminated and valid until the next
// call on the listing.
struct DirEntry {
  std::string_view name;
  // The listed type; resolved with a status read where the file system does
  // not report one (File when even that fails, so callers read the status
  // and meet the error themselves).
  FileType type = FileType::Other;
};

// An open folder and its entries in the order the system lists them, without
// "." and "..". Owns the folder's descriptor; move-only.
class DirListing {
 public:
  // Opens `name` relative to `dir_fd` (AT_FDCWD for an absolute path) as a
  // folder, not following a final link. Fails with the errno value.
  static std::expected<DirListing, int> open(int dir_fd, const char* name);
  // Takes over `fd`, an open folder.
  static DirListing adopt(int fd) { return DirListing(fd); }

  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The next entry, nothing after the last, or the errno value of a failed
  // read (after which the listing is finished).
  std::expected<std::optional<DirEntry>, int> next();
  // The folder's descriptor, for status reads of its entries.
  int fd() const { return fd_; }

  // What one system call's worth of the listing holds ("." and ".."
  // included), so that whoever keeps the entries can make room for them at
  // once: the records, the bytes of their names and the records listed as
  // folders. `batches` counts the calls that gave records; `batch` counts,
  // when asked, what the last of them gave.
  struct Batch {
    size_t entries = 0;
    size_t name_bytes = 0;
    size_t folders = 0;
  };
  size_t batches() const { return batches_; }
  // The folder's entries all come in the first read that leaves room for
  // another entry: the listing then ends without a read that finds nothing
  // more. Only for a folder whose file system says so (see `FolderReads`).
  // Before the first `next`.
  void end_on_short_read() { end_on_short_ = true; }
  Batch batch() const;

  // The buffer of the system's records, made by the first `next` unless one
  // is handed over before it, so that listings one after the other share
  // one buffer: `take_buffer` answers it (empty when there is none) and
  // `use_buffer` of a buffer it answered hands it to another listing, before
  // that one's first `next`.
  std::unique_ptr<char[]> take_buffer() { return std::move(buffer_); }
  void use_buffer(std::unique_ptr<char[]> buffer);

 private:
  explicit DirListing(int fd);

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;  // raw getdents64 records
  size_t filled_ = 0;               // bytes of buffer_ holding records
  size_t offset_ = 0;               // next record in buffer_
  bool finished_ = false;
  bool end_on_short_ = false;
  size_t batches_ = 0;
};

// What the walker reports of an entry below the walked folder.
struct WalkEntry {
  size_t depth = 0;                 // 1 for entries of the walked folder itself
  FileType type = FileType::Other;  // the listed type
  std::string_view path;            // absolute; valid until the next call
  std::string_view name;            // last component of path
};

// A folder that could not be opened or read. Depth 0 is the walked folder.
struct WalkError {
  size_t depth = 0;
  std::string path;
  int error = 0;  // errno value
};

// Depth-first walk of every entry below one folder, entries of a folder in
// listing order. A folder entry is entered on the next call to `next` unless
// `skip_current` was called; symbolic links are never followed and folders on
// another file system than the walked folder are not entered. Holds one open
// descriptor per level; move-only by construction of its members.
class Walker {
 public:
  // `folder` is an absolute path; trailing "/" are ignored.
  explicit Walker(std::string_view folder);

  // The next entry or error; nothing when the walk is over. The first call
  // opens the walked folder, reporting a depth-0 error when it cannot.
  std::optional<std::expected<WalkEntry, WalkError>> next();
  // Do not enter the folder last reported.
  void skip_current() { enter_ = false; }
  // The status of the entry last reported. Fails with the errno value.
  std::expected<FileStatus, int> status() const;

 private:
  struct Frame {
    DirListing listing;
    size_t path_length;  // length of the folder's path in path_
  };

  std::string path_;  // path of the last entry (or of the walked folder)
  size_t name_offset_ = 0;
  std::vector<Frame> frames_;
  uint64_t device_ = 0;  // file system of the walked folder
  bool started_ = false;
  bool enter_ = false;  // the last entry is a folder to enter
};

// Tasks of one scan on the process's thread pool: `run` hands one over, `wait`
// returns when all have finished. The pool's library is not built for
// ThreadSanitizer, which then cannot see how tasks hand data between threads;
// those builds run the tasks on up to `threads` threads of the group's own,
// started by the threads that hand tasks over (so they share their
// permissions), and the hand-offs of the scans are checked.
#if defined(PW_TSAN_BUILD)
class TaskGroup {
 public:
  explicit TaskGroup(size_t threads) : max_threads_(threads) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void run(std::function<void()> task);
  void wait();

 private:
  void work();

  const size_t max_threads_;
  // Guards every member below; taken alone, never with another lock.
  std::mutex mutex_;
  std::condition_variable wake_;  // a task was queued, or the group stops
  std::condition_variable idle_;  // the last task finished
  std::deque<std::function<void()>> queue_;
  size_t unfinished_ = 0;  // queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
#else
class TaskGroup {
 public:
  explicit TaskGroup(size_t /*threads*/) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <typename Task>
  void run(Task&& task) {
    group_.run(std::forward<Task>(task));
  }
  void wait() { group_.wait(); }

 private:
  oneapi::tbb::task_group group_;
};
#endif

// Threads the scans may keep busy: those of the calling task arena.
size_t scan_threads();

// One entry a folder read kept, in listing order. Entries that a scan ignores
// without counting (hidden, excluded, links, special files, other file
// systems, and entries gone between the listing and their status read) are
// not kept.
struct ReadItem {
  enum class Kind : uint8_t {
    Found,         // a regular file or folder to catalogue, with its status
    NotUtf8,       // a name that is not valid UTF-8 (status not read)
    StatusFailed,  // the status could not be read (`error`)
  };
  Kind kind = Kind::Found;
  // Tree reads: the consumer descends into `FolderRead::children[child]` after
  // handling this entry. Crawl reads ahead: `children[child]` is the read of
  // the folder this entry's record stands for.
  bool enter = false;
  uint32_t child = 0;
  uint32_t name_offset = 0;  // in FolderRead::names
  uint32_t name_length = 0;
  int error = 0;
  // Crawl reads: the record built ahead for a found entry, in
  // `FolderRead::prepared`; kNotPrepared when there is none (the entry has
  // no modification time or its block refuses it, which the consumer's
  // `Changes::observe` then reports).
  static constexpr uint32_t kNotPrepared = UINT32_MAX;
  uint32_t prepared = kNotPrepared;
  FileStatus status;
};

// A folder kept open for the reads of the folders below it; counted against
// the bound on folders kept open while it lives.
struct OpenFolder {
  explicit OpenFolder(DirListing listing) : listing(std::move(listing)) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (kept) kept->fetch_sub(1, std::memory_order_relaxed);
  }
  DirListing listing;
  std::shared_ptr<std::atomic<int>> kept;  // the count it is held against, when kept
};

// What a crawl read made ahead counts against kMadeAheadBytes before it is
// read: the read and its paths of `path`, `relative` and `normalized` bytes.
int64_t made_ahead_bytes(size_t path, size_t relative, size_t normalized);

// One folder read in one go: what was asked for, and once done, the entries
// the scans care about. Made by `FolderReads::request` (crawl reads made
// ahead: by a reading thread, often out of an emptied read), filled by
// whichever thread claims it first, shared by reference count between them.
struct FolderRead {
  FolderRead() = default;
  FolderRead(const FolderRead&) = delete;
  FolderRead& operator=(const FolderRead&) = delete;
  ~FolderRead() {
    if (made_ahead) made_ahead->fetch_sub(made_bytes, std::memory_order_relaxed);
  }

  // The request.
  std::string path;        // absolute, without trailing "/" (except "/")
  std::string relative;    // relative to the root folder (tree reads: the walked folder's)
  std::string normalized;  // crawl reads: `normalize` of `relative`
  // Tree reads: 0 for the walked folder. Crawl reads: the folder's depth
  // below the root (0 for the root); the crawl takes every folder of one
  // depth before those of the next, and so are the reads made ahead read.
  size_t depth = 0;
  bool inspect = false;  // read only when `Root::inspect(relative)` finds a folder
  bool utf8 = true;      // tree reads: the folder's path below the root is valid UTF-8
  // Tree reads below the walked folder: the nearest folder above kept open,
  // and the components from it down to this folder. Released once opened.
  std::shared_ptr<const OpenFolder> anchor;
  std::string from_anchor;

  // The result.
  bool usable = true;        // false: not read (inspection failed, or another file system)
  int open_error = 0;        // the folder could not be opened or its status read
  int read_error = 0;        // a listing read failed after `items` (ENOENT: the folder went)
  bool cancelled = false;    // the cancel flag was seen; the result is partial
  uint64_t walk_device = 0;  // tree reads: file system of the walked folder
  // Tree reads below the walked folder: the folder's size as the status read
  // of its entry gave it (0: not read).
  uint64_t listed_size = 0;
  std::string names;  // the kept entries' names, back to back
  std::vector<ReadItem> items;
  // Tree reads: folders to enter; crawl reads ahead: the folders found.
  std::vector<std::shared_ptr<FolderRead>> children;
  // Crawl reads: the records of the found entries, built on the reading
  // thread in listing order, and their strings back to back in the same
  // order (each record's `initials_end` bytes), so that the crawl appends
  // a folder's records as one run.
  std::vector<PreparedRecord> prepared;
  std::string strings;

  std::string_view name(const ReadItem& item) const {
    return std::string_view(names).substr(item.name_offset, item.name_length);
  }

  // Heap bytes of the result (what freeing it gives back, roughly).
  size_t heap_bytes() const {
    return names.capacity() + items.capacity() * sizeof(ReadItem) +
           children.capacity() * sizeof(children[0]) +
           prepared.capacity() * sizeof(PreparedRecord) + strings.capacity();
  }

  // Crawl reads: the crawl asked for it (`FolderReads::ask`), made ahead or
  // not; such reads are read before any other, in the order asked. Guarded
  // by the queue lock of the reads.
  bool asked = false;
  // Crawl reads: the round of reads it belongs to (see `FolderReads::drop_queued`).
  uint32_t round = 0;
  // Crawl reads made ahead: the count of bytes of such reads it is held
  // against, until the crawl takes or drops it, and what it adds to it.
  std::shared_ptr<std::atomic<int64_t>> made_ahead;
  int64_t made_bytes = 0;
  // What the read added to the bound on entries read ahead (0: not counted),
  // and whether that is the bound of reads made ahead.
  int64_t counted = 0;
  bool counted_made = false;

  // 0 waiting, 1 being read, 2 done; the thread that moves it from 0 reads.
  std::atomic<uint8_t> state{0};
};

// Reads folders ahead of a scan that consumes them in its own order, so that
// the scan's result is the one a reading on the calling thread gives. Tree
// reads (`tree` true) go to the process's thread pool and also read, as soon
// as a folder is read, the folders that a depth-first walk enters below it,
// up to a bound on entries read but not yet consumed; past it they are read
// when taken. Crawl reads go to reading threads of this object's own, which
// take first the folders the crawl asked for (`ask`), in its order, then
// those made ahead, shallowest first (as the crawl takes them), each depth
// in the order it was queued, and sleep while there is none (or while the
// bounds are reached); with `ahead`, each crawl read also makes the reads of
// the folders among its entries (`FolderRead::children`) and queues them, so
// that reading runs on ahead of the crawl without waiting for it. With one
// thread (a task arena of one) nothing is read on another thread: every
// folder is read by `take`. Owns its tasks and threads: the destructor stops
// them and waits for the ones running. Not copyable.
class FolderReads {
 public:
  // `root` and `cancel` must outlive this object. The reading threads are
  // started here, by the calling thread, so they have its permissions.
  FolderReads(const Root& root, const std::atomic<bool>& cancel, bool tree, bool ahead = false);
  ~FolderReads();
  FolderReads(const FolderReads&) = delete;
  FolderReads& operator=(const FolderReads&) = delete;

  // Whether folders are read on other threads at all.
  bool parallel() const { return parallel_; }

  // Asks for a read of the folder at `path` (absolute; for a crawl also
  // `relative` and `inspect`, and as `depth` the folder's depth below the
  // root). A tree read is started on the pool when there is one; a crawl
  // read is left to `ask`.
  std::shared_ptr<FolderRead> request(std::string path, std::string relative, size_t depth,
                                      bool inspect, std::string normalized = {});
  // Crawl reads: the consumer takes `reads` (requested, or made ahead) next,
  // in this order, after those asked for before: the reading threads read
  // those no thread started before any read made ahead, within the bound on
  // entries of asked reads done and not yet taken.
  void ask(std::span<const std::shared_ptr<FolderRead>> reads);
  // The finished read: read on this thread when no one started it, waited
  // for otherwise.
  FolderRead& take(const std::shared_ptr<FolderRead>& read);
  // As `take`, but while another thread still reads `read`, calls `help`
  // until it answers false, so that the waiting thread reads folders the
  // consumer needs later (with `try_read`) instead of idling.
  FolderRead& take(const std::shared_ptr<FolderRead>& read, const std::function<bool()>& help);
  // Reads `read` on this thread unless some thread already started it;
  // answers whether it did.
  bool try_read(const std::shared_ptr<FolderRead>& read);
  // Whether `read` is finished.
  static bool done(const FolderRead& read) {
    return read.state.load(std::memory_order_acquire) == 2;
  }
  // The consumer is done with the entries of `read`. Once per read.
  void release(const FolderRead& read);
  // Crawl reads: the consumer took `read` (finished): it no longer counts
  // against the bound nor among the reads made ahead. Once per read.
  void taken(FolderRead& read);
  // Crawl reads: the consumer will not take `read` (made ahead, finished or
  // not): a read no thread started is never read, one being read is waited
  // for; then as `taken`. The consumer may discard it afterwards.
  void forget(const std::shared_ptr<FolderRead>& read);
  // Forgets the queued reads that no thread started yet (their folders are
  // read only when taken) and begins a new round of reads: those of earlier
  // rounds still running are neither counted against the bound nor
  // followed to their folders.
  void drop_queued();
  // The consumer is done with `read` altogether and holds no other reference
  // to it: with reading threads, one of them, a few reads at a time, empties
  // it for reads they make later (its buffers keeping their room) or gives
  // its memory back, so that the consumer does not spend its time on it.
  void discard(std::shared_ptr<FolderRead> read);

  // Crawl reads: hands `work` of the consumer's to the reading threads, one
  // of which does it before any read; answers false, keeping nothing, when
  // there are none (the consumer then does it itself). The work must not
  // throw, nor take the queue lock.
  bool hand_over(std::function<void()> work);

  // For tests: entries read ahead and not yet released, and the most bytes
  // of crawl reads made ahead that lived at once.
  int64_t buffered() const {
    return buffered_.load(std::memory_order_relaxed) +
           made_buffered_.load(std::memory_order_relaxed);
  }
  int64_t made_ahead_peak() const { return made_ahead_peak_.load(std::memory_order_relaxed); }

  // Heap bytes of the reads the reading threads freed since the last call.
  size_t take_freed() { return freed_.exchange(0, std::memory_order_relaxed); }
  // For tests: crawl reads the consumer was done with that the reading
  // threads kept for reads they make, since the object was made.
  size_t recycled() const { return recycled_.load(std::memory_order_relaxed); }

 private:
  // The result of a read the consumer is done with, emptied, its buffers
  // keeping their capacity for another read.
  struct SpareResult {
    std::string names;
    std::vector<ReadItem> items;
    std::vector<std::shared_ptr<FolderRead>> children;
    std::vector<PreparedRecord> prepared;
    std::string strings;
  };
  // What one reading thread holds for the reads it makes and reads: emptied
  // reads to make ahead, results for the reads it reads, the listing
  // buffer, and the path of the entry being read. Its own; filled from the
  // spares under `queue_mutex_`.
  struct Stock {
    std::vector<std::shared_ptr<FolderRead>> reads;
    std::vector<SpareResult> results;
    std::unique_ptr<char[]> listing;
    std::string child;
  };

  void start(std::shared_ptr<FolderRead> read);
  // Tree reads: hands sub-folders to the pool again and starts the reads
  // held back while it did not.
  void resume();
  // Reads `read`; `stock` is the reading thread's own, if it has one.
  void run(const std::shared_ptr<FolderRead>& read, Stock* stock = nullptr);
  // Empties the reads the consumer discarded that nothing else holds
  // (`reusable` of `spent`) into `stock` and `spares`, as far as they are
  // allowed to hold, and frees the rest; answers the heap bytes freed.
  size_t recycle(std::vector<std::shared_ptr<FolderRead>>& spent, size_t reusable, Stock& stock,
                 Stock& spares);
  // Moves spares to `stock` while it runs low. Requires `queue_mutex_` held.
  void restock(Stock& stock);
  // A reading thread of crawl reads: reads queued folders until stopped.
  void read_queued();
  // Queues crawl reads made ahead; answers how many idle threads to wake.
  // Requires `queue_mutex_` held.
  size_t push_queued(std::span<const std::shared_ptr<FolderRead>> reads);
  // The queued crawl read a reading thread takes next, within the bounds;
  // nothing when there is none. Requires `queue_mutex_` held.
  std::shared_ptr<FolderRead> pop_queued();
  // Wakes `wake` idle reading threads (all of them for as many as there
  // are): after a change under `queue_mutex_`, made before the call.
  void wake_readers(size_t wake);
  // What `read` counts against the bound on entries read ahead.
  int64_t weight(const FolderRead& read) const;
  // Whether one more crawl read of `bytes` may be made ahead; when so, it is
  // counted.
  bool make_ahead(int64_t bytes);
  void fill(FolderRead& read, Stock* stock);
  // Opens the folder of `read`, checking what the scan requires of it;
  // nothing when it is not read (`usable` or `open_error` set).
  std::optional<DirListing> open(FolderRead& read);

  const Root& root_;
  const std::atomic<bool>& cancel_;
  const bool tree_;
  bool parallel_ = false;
  // The root folder, where crawl positions and walked folders below the
  // root are opened from.
  Descriptor root_fd_;
  // The root's file system reports one device for a whole mount: a crawl
  // position opened from the root without crossing a mount point needs no
  // look at its device.
  bool one_device_ = false;
  // The root's file system lists a folder of one block in one read, all of
  // it or failing, and this is its block size (0: another file system).
  uint64_t whole_block_ = 0;
  // Tree reads: folders kept open for the folders below them; past a bound
  // the folders below open from a folder further up.
  std::shared_ptr<std::atomic<int>> kept_ = std::make_shared<std::atomic<int>>(0);
  // Set by the destructor: tasks not yet begun do nothing. Read for every
  // entry read, so kept apart from the counts every read changes: on their
  // cache line it cost the reading threads a cache miss an entry.
  alignas(64) std::atomic<bool> stop_{false};
  // Entries read and not yet released; above a bound, tree reads stop
  // spreading to the pool and the reading threads of crawl reads wait.
  // Crawl reads made ahead and not asked for when done count in
  // `made_buffered_` instead.
  alignas(64) std::atomic<int64_t> buffered_{0};
  std::atomic<int64_t> made_buffered_{0};
  // Tree reads: whether reads hand the folders below them to the pool;
  // cleared past the bound on entries read ahead and set again once the
  // consumer took half of them (`resume`). The reads held back meanwhile
  // wait in `deferred_`, without keeping them alive: one the consumer took
  // and let go of meanwhile is gone. Both guarded by `deferred_mutex_`
  // (taken alone, never with another lock); `spreading_` is also read, and
  // cleared, without it.
  std::atomic<bool> spreading_{true};
  int64_t tree_bound_;    // the bound on entries read ahead
  int64_t tree_resumed_;  // and where reads hand folders to the pool again
  std::mutex deferred_mutex_;
  std::vector<std::weak_ptr<FolderRead>> deferred_;
  TaskGroup group_;
  // Crawl reads: whether reads make and queue the reads of their folders.
  bool ahead_ = false;
  // Bytes of crawl reads made ahead and not yet taken or dropped, and the
  // most there were.
  std::shared_ptr<std::atomic<int64_t>> made_ahead_ = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<int64_t> made_ahead_peak_{0};
  // Heap bytes of discarded reads freed on the reading threads, and how many
  // such reads were kept for reuse instead.
  std::atomic<size_t> freed_{0};
  std::atomic<size_t> recycled_{0};
  // Guards `asked_`, `levels_`, `made_queued_`, `lowest_`, `trash_`, `handed_`, `spares_`,
  // `spare_entries_`, `idle_`, `stopping_`, the writes of `round_` and `FolderRead::asked`;
  // taken alone, never with another lock. Every holder of a crawl read but the consumer
  // lets go of it under this lock, so that a discarded read found held once under it is
  // nobody else's.
  std::mutex queue_mutex_;
  // Moves on when a read was queued, entries were released below the
  // bound, or the threads stop; idle reading threads sleep on it (after
  // looking at it under `queue_mutex_`). Not a condition variable: waking a
  // thread through one may block the waking thread until the threads woken
  // before have run, which on a busy machine holds up the crawl for as long
  // as they wait for a processor.
  std::atomic<uint32_t> queue_wake_{0};
  // Crawl reads the consumer asked for, in its order. A read made ahead may
  // also be in `levels_` (it is passed over there), and any may have been
  // started since it was queued (it is then passed over).
  std::deque<std::shared_ptr<FolderRead>> asked_;
  // Crawl reads made ahead, by depth, each depth oldest first.
  std::vector<std::deque<std::shared_ptr<FolderRead>>> levels_;
  size_t made_queued_ = 0;  // reads in levels_
  size_t lowest_ = 0;       // no read queued in levels_ below this depth
  uint32_t round_ = 0;      // changed by the consumer only, under queue_mutex_
  // Reads the consumer is done with, for a reading thread to recycle or free.
  std::vector<std::shared_ptr<FolderRead>> trash_;
  // Work the consumer handed over (`hand_over`), oldest first.
  std::deque<std::function<void()>> handed_;
  // Emptied reads and results for the reading threads' stocks (the listing
  // buffer and path unused), and the entries those results have room for.
  Stock spares_;
  size_t spare_entries_ = 0;
  // The consumer's reads to discard not yet handed over (the consumer's own).
  std::vector<std::shared_ptr<FolderRead>> discarded_;
  size_t idle_ = 0;  // reading threads asleep on queue_wake_, or about to be
  bool stopping_ = false;
  std::vector<std::thread> readers_;  // crawl reads' own threads
};

}  // namespace pw::core
