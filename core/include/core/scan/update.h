// What one scan of a location works against: the scan root (`Root`), which
// says which part of the file system belongs to the catalogue, and the change
// set (`Changes`), the catalogue under change during one scan. Scans feed what
// they find into `Changes::observe` and finally drop what they did not find
// with `Changes::remove_missing`; the catalogue database commits the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/catalogue/catalog_error.h"
#include "core/catalogue/record.h"
#include "core/catalogue/snapshot.h"

namespace pw::core {

// Exact texts of the scan-root failures.
inline constexpr std::string_view kRootUnavailableMessage = "目录不可用";
inline constexpr std::string_view kRootNotFolderMessage = "需要真实文件夹";
inline constexpr std::string_view kRootIdentityMessage = "目录身份已改变";
inline constexpr std::string_view kInvalidRelativeMessage = "无效相对路径";
inline constexpr std::string_view kPathExcludedMessage = "目录已排除";
inline constexpr std::string_view kCrossesMountMessage = "跨越挂载点";
// A record the block refused to hold (a path no listing produces).
inline constexpr std::string_view kRecordRefusedMessage = "无法记录此项";

// The type of a file as its status (or a listing) reports it.
enum class FileType : uint8_t { File, Folder, Other };

// The status of one item, read without following a final symbolic link.
struct FileStatus {
  FileType type = FileType::Other;
  uint64_t device = 0;  // makedev(major, minor) of the file system
  uint64_t inode = 0;
  uint64_t size = 0;
  // Absent when the system could not report it.
  std::optional<FileTime> modified;

  bool is_folder() const { return type == FileType::Folder; }
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// Reads the status of `name` relative to the open folder `dir_fd` (AT_FDCWD
// for a path relative to the working folder or an absolute one), without
// following a final link; an empty name reads `dir_fd` itself. Fails with the
// errno value.
std::expected<FileStatus, int> read_status(int dir_fd, const char* name);

// Whether `path` lies under `base`, comparing "/"-separated components (so
// /a/bc is not under /a/b, /a/b/ equals /a/b, and every path lies under itself).
bool lies_under(std::string_view path, std::string_view base);
// Whether two paths have the same components.
bool same_path(std::string_view a, std::string_view b);
// The components of `path` after those of `base`, joined with "/" (empty for
// `base` itself); nothing when `path` does not lie under `base`.
std::optional<std::string> relative_to(std::string_view path, std::string_view base);

// The scan root of one call. Borrows the folder path and both path lists: the
// caller keeps them alive for as long as the root is used. Read-only, so it may
// be shared between threads.
class Root {
 public:
  // `folder`, `exclude` and `delegated` are absolute paths; `device` and
  // `inode` are the identity the folder must still have.
  Root(std::string_view folder, std::span<const std::string> exclude,
       std::span<const std::string> delegated, uint64_t device, uint64_t inode)
      : folder_(folder), exclude_(exclude), delegated_(delegated), device_(device), inode_(inode) {}

  // True when `path` lies under an excluded path (that path included) or lies
  // strictly under a delegated sub-root.
  bool excluded(std::string_view path) const;
  // True when `path` is exactly a delegated sub-root: recorded, never entered.
  bool boundary(std::string_view path) const;
  // Succeeds when the root folder can be scanned: not excluded, a real folder
  // with the expected device and inode.
  std::expected<void, CatalogError> validate() const;
  // The status of the regular file or folder at `relative` (components joined
  // with "/"; empty for the root folder) when it belongs to the catalogue;
  // nothing when no such item does; an error for an invalid, hidden or
  // excluded path, a mount point on the way, or an unreadable status.
  std::expected<std::optional<FileStatus>, CatalogError> inspect(std::string_view relative) const;

  std::string_view folder() const { return folder_; }
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }

 private:
  std::string_view folder_;
  std::span<const std::string> exclude_;
  std::span<const std::string> delegated_;
  uint64_t device_;
  uint64_t inode_;
};

// The folder reads of one first build, kept from one crawl step to the next
// (`Index::seed` with it): folders are read on threads of its own, many at
// once, each read queuing those of the folders it found, so that reading
// runs on ahead of the steps (up to a bound on entries read but not yet
// taken, and one on reads made for folders found but not yet taken) instead
// of starting afresh with each one. The steps keep the records,
// order and counts of reading one folder after the other. Made and destroyed
// by the thread that runs the steps; not copyable.
class CrawlAhead {
 public:
  // `root` and `cancel` must outlive this object; the steps that use it must
  // pass the same two. The reading threads start here, with the calling
  // thread's permissions.
  // With `leave_writes`, a step that leaves the crawl unfinished returns
  // before the reading threads have written the last of its new records:
  // its `Changes` holds them (`Changes::unwritten`), and whoever reads the
  // step's records or copies its blocks elsewhere first waits for them
  // (`Changes::await_written`). The next step with this object needs no
  // such wait. The crawl's last step, and any step that fails, returns with
  // every record written.
  CrawlAhead(const Root& root, const std::atomic<bool>& cancel, bool leave_writes = false);
  ~CrawlAhead();
  CrawlAhead(const CrawlAhead&) = delete;
  CrawlAhead& operator=(const CrawlAhead&) = delete;

  // What the steps keep between them (core/src/scan/scan.cpp).
  struct State;

  // For tests: the entries (and folders) read ahead and not yet taken by a
  // step, as they count against the bound; and the most bytes of reads made
  // ahead for folders found, not yet taken, that lived at once.
  int64_t read_ahead() const;
  int64_t made_ahead_peak() const;
  // For tests: the positions past the crawl's that it keeps queued, each
  // with the read it asked for.
  size_t asked_ahead() const;

  // Heap bytes of reads the reading threads freed since the last call: free
  // holes left in their heaps, worth handing back now and then.
  size_t take_freed();

 private:
  friend class Index;
  const Root& root_;
  const std::atomic<bool>& cancel_;
  std::unique_ptr<State> state_;
};

// Relative path → record id, looked up by string_view without copying.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathIds = std::unordered_map<std::string, uint64_t, PathHash, std::equal_to<>>;

// A full `Index::reconcile` compares what it lists with the kept records
// folder by folder, or by the path of every kept record when those lie in
// no usable order; with `by_path`, always by path (tests and the bench set
// it to compare the two).
void set_reconcile_by_path(bool by_path);

// Record id: block number × 8192 + index in the block.
inline uint64_t record_id(uint64_t block, uint64_t index) { return (block << 13) | index; }

// Records of a crawl step that other threads may still be writing when the
// step returns (see `CrawlAhead`).
class UnwrittenRecords {
 public:
  virtual ~UnwrittenRecords() = default;
  // Returns once every one of them is written; writes on the calling thread
  // those no other thread began. Callable from any thread, once.
  virtual void wait() = 0;
};

// The catalogue under change during one scan. Starts as a clone of the
// published snapshot (sharing every block) and copies a block the first time
// the scan modifies it, so readers of the snapshot never see a change. Owned
// by the scan that made it, then handed to the catalogue database.
class Changes {
 public:
  // An empty change set: an empty catalogue without crawl cursor, an empty
  // changed-path map and fill cursor 0.
  Changes();
  // A change set over a clone of `snapshot`, new records going to the first
  // block at or after block `fill_cursor` that has room.
  Changes(const Index& snapshot, size_t fill_cursor);

  // Records one file or folder found on disk at `relative` (UTF-8, components
  // joined with "/"). With `existing` (the id of its record), the record's size
  // and time are updated, copying its block only when they changed (`relative`
  // is then not read and may be empty); without, a new record is added.
  // Fails when the status has no modification time or the block refuses the
  // record.
  std::expected<void, CatalogError> observe(std::string_view relative,
                                            std::optional<uint64_t> existing,
                                            const FileStatus& status);

  // Adds new records whose strings were built ahead (`Block::prepare`), in
  // order, their strings back to back in `strings`: the catalogue ends up
  // exactly as `observe` of the same paths and statuses, one after the
  // other without an existing record, leaves it. Fails when a block refuses
  // one (the records before it are added).
  std::expected<void, CatalogError> add_run(std::span<const PreparedRecord> records,
                                            std::string_view strings);
  // The places a run's first records were claimed at, those records and
  // their strings.
  using ClaimedRun =
      std::function<void(const Block::RunPlaces& places, std::span<const PreparedRecord> records,
                         std::string_view strings)>;
  // As `add_run` of the run's first records, as many as go where the blocks
  // grow in place: claims their places there block by block
  // (`Block::claim_run`, opening a block at the end when none has room),
  // handing each block's share to `claimed`, and leaves them to
  // `Block::fill_run`. Answers how many records it claimed; the rest, from
  // the first a block would not take so, it leaves, changing nothing the
  // catalogue shows: `add_run` adds them, once every run claimed before is
  // filled.
  size_t claim_run(std::span<const PreparedRecord> records, std::string_view strings,
                   const ClaimedRun& claimed);

  // Removes the records of `missing` (relative path → record id): every block
  // holding one is rebuilt once without them, and empty blocks at the end are
  // dropped. Records behind a removed one get new ids. Fails with the
  // interrupted error when `cancel` is set before a block.
  std::expected<void, CatalogError> remove_missing(PathIds missing,
                                                   const std::atomic<bool>& cancel);
  // The same for the records of the ids `missing` (in any order, each at
  // most once or more).
  std::expected<void, CatalogError> remove_records(std::vector<uint64_t> missing,
                                                   const std::atomic<bool>& cancel);

  // The catalogue under change.
  Index index;
  // Incremental reconciliation only: each reported changed path that exists
  // and already had a record, with its record after the update.
  std::map<std::string, Record> changed;
  // The first block that may still have room for a new record.
  size_t fill_cursor = 0;
  // New records go to blocks that grow in place (`Block::grow_in_place`):
  // the first build, whose every step appends to the last block.
  bool grow_in_place = false;
  // The new records a crawl step left to other threads to write (none but
  // with `CrawlAhead`'s `leave_writes`).
  std::shared_ptr<UnwrittenRecords> unwritten;

  // Returns once `unwritten` is written, and forgets it.
  void await_written() {
    if (unwritten) std::exchange(unwritten, nullptr)->wait();
  }

 private:
  // Pushes a new record into the first block from the fill cursor on that
  // has room, opening a block at the end when none has.
  template <typename Push>
  std::expected<void, CatalogError> push_new(Push push);
  // Rebuilds each block of `blocks` (numbers, in any order, sorted here)
  // once without the records `removed(k, block, slot)` names, in block
  // order, and drops empty blocks at the end.
  template <typename Removed>
  std::expected<void, CatalogError> rebuild_without(std::vector<uint64_t>& blocks,
                                                    const std::atomic<bool>& cancel,
                                                    Removed removed);
};

}  // namespace pw::core
