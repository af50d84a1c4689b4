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

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool repaired_;
  bool closed_ = false;
  // Look-ups in the system directory, shared by the write transactions of
  // begin_write one after the other (there is one at a time).
  std::shared_ptr<SystemTableMemo> system_memo_ = std::make_shared<SystemTableMemo>();
};

}  // namespace velk
