// The open database: opening (creating a new file, loading the saved
// allocator state, or repairing after a crash by walking every tree),
// beginning write and read transactions, and the clean close that saves the
// allocator state so that the next open needs no repair.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transaction_tracker.h"
#include "transactions.h"
#include "tree_store/page_store/page_manager.h"
#include "velk/error.h"

namespace velk {

// Handed to the repair callback: the repair's progress in [0, 1), and a
// flag the callback sets to abort the repair.
struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};

class Database;

// The two roots a rebuild of the allocator state walked, each with its
// length replaced by the number of tables counted in its directory.
struct RebuiltRoots {
  std::optional<BtreeHeader> data;
  std::optional<BtreeHeader> system;
  friend bool operator==(const RebuiltRoots&, const RebuiltRoots&) = default;
};

// Whether the directories under the two roots, every table they describe
// and the user directory of every stored savepoint match their checksums.
// Only read failures are errors.
std::expected<bool, StorageError> verify_checksums(const std::shared_ptr<TransactionalMemory>& mem,
                                                   std::optional<BtreeHeader> data_root,
                                                   std::optional<BtreeHeader> system_root);
// verify_checksums of the latest commit, with damage read as false.
std::expected<bool, StorageError> primary_verifies(const std::shared_ptr<TransactionalMemory>& mem);
// Makes the in-memory allocator state that of the trees: every page
// reachable from the latest commit, listed in a freed-page table or freed by
// a non-durable commit is allocated, every other page free.
std::expected<RebuiltRoots, DatabaseError> rebuild_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::function<void(RepairSession&)>& callback);
// Falls back to the secondary commit slot when the primary is damaged (and
// was not written two-phase), then rebuilds the allocator state.
std::expected<RebuiltRoots, DatabaseError> do_repair(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::function<void(RepairSession&)>& callback);
// Loads the allocator state the last two-phase commit saved, when it
// belongs to the latest commit. False: nothing usable was saved.
std::expected<bool, DatabaseError> load_saved_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem);
// Registers with `tracker` the savepoints stored under the latest commit
// and raises its savepoint counter to the stored next id.
std::expected<void, StorageError> sync_persistent_savepoints(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::shared_ptr<TransactionTracker>& tracker);

// Open settings. A plain value; `create` only reads it.
class Builder {
 public:
  Builder& set_cache_size(size_t bytes) {
    options_.cache_size = bytes;
    return *this;
  }
  Builder& set_page_size(uint32_t bytes) {
    options_.page_size = bytes;
    return *this;
  }
  Builder& set_repair_callback(std::function<void(RepairSession&)> callback) {
    repair_callback_ = std::move(callback);
    return *this;
  }
  // Who else may open the file: only this process (the default), other
  // readers, or other writers too.
  Builder& set_process_sharing(ProcessSharing sharing) {
    options_.sharing = sharing;
    return *this;
  }
  // Never use the saved allocator state: every open of a committed file
  // repairs.
  Builder& set_force_repair(bool on) {
    force_repair_ = on;
    return *this;
  }

  // Opens the file at `path`, creating it (mode 0666 before the umask) when
  // absent; never truncates.
  std::expected<std::unique_ptr<Database>, DatabaseError> create(const std::string& path) const;
  // Opens a database over `backend`, creating one when it is empty.
  std::expected<std::unique_ptr<Database>, DatabaseError> create_with_backend(
      std::unique_ptr<StorageBackend> backend) const;

 private:
  static TransactionalMemory::Options default_options() {
    TransactionalMemory::Options options;
    options.cache_size = size_t(1) << 30;
    return options;
  }

  TransactionalMemory::Options options_ = default_options();
  std::function<void(RepairSession&)> repair_callback_ = [](RepairSession&) {};
  bool force_repair_ = false;
};

// In the multi-writer mode, before a write: when another process committed
// since this one last saw the file, loads the allocator state it saved (or
// rebuilds it from the trees) and reads the stored savepoints again. A
// failure leaves the allocator state discarded.
std::expected<void, StorageError> reload_shared_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::shared_ptr<TransactionTracker>& tracker);

// One commit with the allocator state saved (when `save`), lowest-first
// allocation and the file cut down as far as its free end allows.
std::expected<void, StorageError> commit_and_trim(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::shared_ptr<TransactionTracker>& tracker, const std::shared_ptr<WriterLock>& writer,
    bool save);

// The close of a database: when the file needs no repair, one last commit
// saves the allocator state and trims the file; then the page store is
// closed. Runs from Database::close, or when the write transaction that a
// close waited for ends.
std::expected<void, DatabaseError> close_database(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::shared_ptr<TransactionTracker>& tracker);

class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes cleanly (see close); errors are discarded.
  ~Database();

  // Begins the write transaction, waiting while another one of this
  // process is live. Fails when a failed commit discarded the allocator
  // state (reopen to repair) or the file cannot be locked.
  std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write();
  // Begins a read transaction on the latest committed snapshot.
  std::expected<std::unique_ptr<ReadTransaction>, TransactionError> begin_read();

  // Moves pages toward the start of the file and cuts the freed end off,
  // commit by commit, until nothing moves; answers whether a page moved.
  // Requires the database to itself: a savepoint answers
  // PersistentSavepointPresent or EphemeralSavepointPresent, a live
  // transaction (or, when the file is shared, another process's)
  // TransactionActive. A failure leaves the last committed state.
  std::expected<bool, CompactionError> compact();

  // Re-reads the file, verifies every checksum and compares the allocator
  // state with one rebuilt from the trees; what differs is mended by a
  // commit. Answers true when nothing had to be mended. Requires that no
  // transaction, savepoint handle or table handle is alive
  // (TransactionInProgress). A failure discards the allocator state until
  // the database is reopened.
  std::expected<bool, DatabaseError> check_integrity();

  // Commits once more, saving the allocator state and shrinking the file,
  // then closes it. While a write transaction is live this answers
  // TransactionInProgress and the close runs when that transaction ends.
  std::expected<void, DatabaseError> close();

  // Whether the open had to repair the file.
  bool repaired() const { return repaired_; }
  const std::shared_ptr<TransactionalMemory>& memory() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  friend class Builder;
  Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker,
           bool repaired)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), repaired_(repaired) {}

  static std::expected<std::unique_ptr<Database>, DatabaseError> open(
      std::unique_ptr<StorageBackend> backend, const TransactionalMemory::Options& options,
      const std::function<void(RepairSession&)>& repair_callback, bool force_repair);

  // begin_write with a writer lock already held (none: take one) and the
  // allocation policy.
  std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write_holding(
      std::shared_ptr<WriterLock> writer, bool allocate_lowest = false);
  // Empty commits, two-phase and shrinking the file as far as it goes, until
  // no freed page waits for release.
  std::expected<void, StorageError> drain_pending_free_pages(
      const std::shared_ptr<WriterLock>& writer);
  std::expected<bool, CompactionError> compact_inner(const std::shared_ptr<WriterLock>& writer);
  std::expected<bool, StorageError> check_integrity_inner(
      const std::shared_ptr<WriterLock>& writer);

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool repaired_;
  bool closed_ = false;
  // Look-ups in the system directory, shared by the write transactions of
  // begin_write one after the other (there is one at a time).
  std::shared_ptr<SystemTableMemo> system_memo_ = std::make_shared<SystemTableMemo>();
};

// A database file opened for reading only: it is never written, never
// repaired, and serves read transactions. Beside a writer of another process
// (SingleWriter or MultiWriter sharing) each new read transaction sees that
// writer's latest commit.
class ReadOnlyDatabase {
 public:
  struct Options {
    size_t cache_size = size_t(1) << 30;
    uint32_t page_size = 4096;
    // Must match the sharing of the file's other openers.
    ProcessSharing sharing = ProcessSharing::Exclusive;
  };

  // Opens the existing file at `path`. An empty file is refused (nothing is
  // created); a file that was not closed cleanly answers RepairAborted when
  // it is not shared.
  static std::expected<std::unique_ptr<ReadOnlyDatabase>, DatabaseError> open(
      const std::string& path, const Options& options);
  static std::expected<std::unique_ptr<ReadOnlyDatabase>, DatabaseError> open_with_backend(
      std::unique_ptr<StorageBackend> backend, const Options& options);
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
  ~ReadOnlyDatabase();

  std::expected<std::unique_ptr<ReadTransaction>, TransactionError> begin_read();
  // Closes the file; nothing is committed. Later calls do nothing.
  std::expected<void, StorageError> close();

 private:
  ReadOnlyDatabase(std::shared_ptr<TransactionalMemory> mem,
                   std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)) {}

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool closed_ = false;
};

}  // namespace velk
