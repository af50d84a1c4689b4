/*
 * Opens, repairs, serves and closes a paged database file whose latest commit holds two roots, one
 * for data tables and one for system tables. An open first tries the allocator state stored in the
 * system tree; without a usable one it walks both trees to rebuild that state, commits the result
 * and then sets up the transaction tracker. A write takes the tracker's write slot, then the
 * writer lock, then reloads shared state if several processes write, and only then gets its id.
 * The closing commit follows the same path, so that the next open can skip the walk. Page store
 * and tracker are shared pointers, which lets a close run after the Database object is gone.
 */
#include "db.h"

#include <fcntl.h>

#include <cerrno>

#include "freed_page_lists.h"
#include "messages.h"
#include "system_types.h"
#include "tree_store/multimap_btree.h"
#include "tree_store/page_adapters.h"
#include "tree_store/page_store/backends.h"
#include "tree_store/page_store/file_backend.h"
#include "tree_store/saved_allocator_state.h"
#include "tree_store/table_tree_base.h"

namespace velk {

namespace {

// Looked up in the system directory of existing files. Under another name the look-up would find
// nothing, and the open would fall back to a full rebuild.
inline constexpr char kAllocatorStateTable[] = "allocator_state";

std::shared_ptr<PageReader> committed_reader(const std::shared_ptr<TransactionalMemory>& mem) {
  return std::make_shared<MemoryPageReader>(mem, ReadHint::Clean);
}

// The root with its length replaced by the number of tables counted.
std::expected<std::optional<BtreeHeader>, StorageError> counted_root(
    const std::shared_ptr<PageReader>& pages, std::optional<BtreeHeader> root) {
  // Counted from the tree, not taken from the stored length: a root that says 5 over a directory
  // of 3 tables comes back with length 3 and is otherwise unchanged. An absent root stays absent.
  auto count = TableTree(root, pages).count_tables();
  if (!count) return std::unexpected(count.error());
  if (root) root->length = *count;
  return root;
}

}  // namespace

// Both trees are checked before the savepoint table is opened, because that table lives in the
// system tree. Damage can surface as false or as a Corrupted error, so callers have to handle
// both.
std::expected<bool, StorageError> verify_checksums(const std::shared_ptr<TransactionalMemory>& mem,
                                                   std::optional<BtreeHeader> data_root,
                                                   std::optional<BtreeHeader> system_root) {
  auto pages = committed_reader(mem);
  for (const auto& root : {data_root, system_root}) {
    auto ok = TableTree(root, pages).verify_checksums();
    // The first mismatch or error ends the check; later roots are not looked at.
    if (!ok || !*ok) return ok;
  }
  // The user directories of the stored savepoints.
  TableTree system(system_root, pages);
  auto found =
      system.get_table<SavepointId, SerializedSavepoint>(kPersistentSavepoints, TableType::Normal);
  if (!found) {
    // A storage error keeps its own kind. primary_verifies turns only Corrupted into false, so a
    // failed read must not be relabelled as damage here.
    if (found.error().kind() == TableError::Kind::Storage)
      return std::unexpected(found.error().storage_error());
    if (found.error().kind() == TableError::Kind::TableIsMultimap)
      return std::unexpected(
          StorageError::corrupted(fmt::format("{} is not a normal table", kPersistentSavepoints)));
    return std::unexpected(
        StorageError::corrupted(fmt::format("Unable to open {}", kPersistentSavepoints)));
  }
  // No savepoint table, or one without entries, leaves nothing more to check.
  if (!*found || !(*found)->table_root()) return true;
  BtreeCursorRange<Codec<SavepointId>> range((*found)->table_root()->root, pages, std::nullopt);
  for (;;) {
    auto next = range.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return true;
    auto root = SerializedSavepoint((*next)->value()).get_user_root();
    if (!root) return std::unexpected(root.error());
    // The root's page number comes out of a stored value, so it is tested against the file's
    // layout before anything reads that page. A page outside the layout counts as damage, not as a
    // read error.
    if (*root && !mem->page_in_layout((*root)->root)) return false;
    // Covers the savepoint's directory, not the tables that the directory describes.
    auto ok = TableTree(*root, pages).verify_directory_checksum();
    if (!ok || !*ok) return ok;
  }
}

// Folds the Corrupted kind into false so that do_repair can try the other commit slot. Any other
// error is passed on: a read that failed says nothing about whether the slot is damaged.
std::expected<bool, StorageError> primary_verifies(
    const std::shared_ptr<TransactionalMemory>& mem) {
  auto ok = verify_checksums(mem, mem->get_data_root(), mem->get_system_root());
  if (!ok && ok.error().kind() == StorageError::Kind::Corrupted) return false;
  return ok;
}

// Allocated pages come from four sources: the data tree, the system tree, the two freed-page
// tables and the non-durable frees held by `mem`. An error or abort part way leaves the state half
// marked, so a caller must give up or discard it. The returned roots are not committed here; the
// caller commits them or compares them.
std::expected<RebuiltRoots, DatabaseError> rebuild_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::function<void(RepairSession&)>& callback) {
  auto pages = committed_reader(mem);
  // Comes before any marking: the steps below only add allocated pages, so a page that no longer
  // belongs to anything would otherwise stay allocated.
  mem->reset_allocator_state();
  PageVisitor mark = mark_allocated_visitor(*mem);
  auto data_root = mem->get_data_root();
  auto system_root = mem->get_system_root();
  if (auto r = TableTree(data_root, pages).visit_all_pages(mark); !r)
    return std::unexpected(DatabaseError::storage(r.error()));
  RepairSession session{0.9, false};
  callback(session);
  if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
  TableTree system(system_root, pages);
  if (auto r = system.visit_all_pages(mark); !r)
    return std::unexpected(DatabaseError::storage(r.error()));
  // The walks above mark the pages of these tables themselves, but not the pages whose numbers are
  // listed in them. Those wait for release and must not be handed out yet.
  for (const char* name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    auto found = system.get_table<TransactionIdWithPagination, PageList>(name, TableType::Normal);
    if (!found) {
      return std::unexpected(
          DatabaseError::storage(found.error().into_storage_error_or_corrupted(name)));
    }
    if (!*found) continue;
    auto listed = for_each_listed_page((*found)->table_root(), pages,
                                       [&](PageNumber p) { return mem->mark_page_allocated(p); });
    if (!listed) return std::unexpected(DatabaseError::storage(listed.error()));
  }
  // This list comes from `mem`, not from a table in the file, so neither the walks nor the loop
  // above has covered it.
  for (PageNumber page : mem->unpersisted_data_freed_pages()) {
    if (auto marked = mem->mark_page_allocated(page); !marked)
      return std::unexpected(DatabaseError::storage(marked.error()));
  }
  auto data = counted_root(pages, data_root);
  auto sys = counted_root(pages, system_root);
  if (!data) return std::unexpected(DatabaseError::storage(data.error()));
  if (!sys) return std::unexpected(DatabaseError::storage(sys.error()));
  return RebuiltRoots{*data, *sys};
}

// Works in a fixed order: find a slot that verifies, rebuild the allocator state from it, then
// clear the recovery mark. The rebuild follows page links, so it must not start on trees that
// failed their checksums.
std::expected<RebuiltRoots, DatabaseError> do_repair(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::function<void(RepairSession&)>& callback) {
  auto verified = primary_verifies(mem);
  if (!verified) return std::unexpected(DatabaseError::storage(verified.error()));
  if (!*verified) {
    // The fallback is for commits that were not two-phase. A damaged two-phase commit is reported
    // instead of being replaced by the secondary slot.
    if (mem->used_two_phase_commit())
      return std::unexpected(
          DatabaseError::storage(StorageError::corrupted(msg::kPrimaryCorruptedTwoPhase)));
    // Asked before the slots are switched, so an abort leaves the primary as it was.
    RepairSession session{0.3, false};
    callback(session);
    if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
    bool switched = mem->repair_primary_corrupted();
    // The failed check may have left pages in the cache; the second check has to judge what the
    // file holds.
    mem->clear_read_cache();
    if (switched) {
      verified = primary_verifies(mem);
      if (!verified) return std::unexpected(DatabaseError::storage(verified.error()));
    }
    // Without a switch, `verified` still holds the first check's false. There is one switch at
    // most: if the second slot fails too, the repair ends here.
    if (!switched || !*verified)
      return std::unexpected(
          DatabaseError::storage(StorageError::corrupted(msg::kAllRootsCorrupted)));
  }
  // During an open the callback sees 0.0, then 0.6 and 0.9; 0.3 comes between the first two only
  // when the primary failed its check.
  RepairSession session{0.6, false};
  callback(session);
  if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
  auto roots = rebuild_allocator_state(mem, callback);
  if (!roots) return roots;
  // Cleared only after the whole rebuild succeeded. An error or abort before this returns with
  // recovery still required.
  if (auto r = mem->clear_recovery_required(); !r)
    return std::unexpected(DatabaseError::storage(r.error()));
  mem->clear_read_cache();
  return roots;
}

// False and an error lead to different ends: after false the caller may rebuild the state or, in a
// read-only open, refuse the file, while an error ends the open.
std::expected<bool, DatabaseError> load_saved_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem) {
  // After a commit that was not two-phase the table is not even looked up, so such a file takes
  // the full walk.
  if (!mem->used_two_phase_commit()) return false;
  auto pages = committed_reader(mem);
  auto found = TableTree(mem->get_system_root(), pages)
                   .get_table<AllocatorStateKey, Bytes>(kAllocatorStateTable, TableType::Normal);
  if (!found)
    return std::unexpected(DatabaseError::storage(
        found.error().into_storage_error_or_corrupted("Unexpected TableError")));
  if (!*found) return false;
  // Can still answer false although the table exists, when the saved state does not belong to the
  // latest commit.
  auto loaded = load_trusted_allocator_state(*mem, (*found)->table_root(), pages);
  if (!loaded) return std::unexpected(DatabaseError::storage(loaded.error()));
  return *loaded;
}

// Runs at open and again after each reload that found another writer's commit. An absent table and
// an empty one are treated alike.
std::expected<void, StorageError> sync_persistent_savepoints(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::shared_ptr<TransactionTracker>& tracker) {
  auto pages = committed_reader(mem);
  TableTree system(mem->get_system_root(), pages);
  auto next = system.get_table<Unit, SavepointId>(kNextSavepointId, TableType::Normal);
  if (!next)
    return std::unexpected(
        next.error().into_storage_error_or_corrupted(msg::kSystemTableCorrupted));
  if (*next && (*next)->table_root()) {
    // The key type is Unit, so the table has at most one entry, the next savepoint id. Without it
    // the tracker's counter is left alone.
    Btree<Codec<Unit>> tree((*next)->table_root(), pages, Codec<SavepointId>::fixed_width);
    auto found = tree.get({});
    if (!found) return std::unexpected(found.error());
    if (*found) {
      auto id = Codec<SavepointId>::from_bytes((*found)->bytes());
      if (!id) return std::unexpected(id.error());
      tracker->restore_savepoint_counter_state(id->value);
    }
  }
  auto stored =
      system.get_table<SavepointId, SerializedSavepoint>(kPersistentSavepoints, TableType::Normal);
  if (!stored)
    return std::unexpected(
        stored.error().into_storage_error_or_corrupted(msg::kSystemTableCorrupted));
  auto savepoints = read_stored_savepoints(*stored ? (*stored)->table_root() : std::nullopt, pages);
  if (!savepoints) return std::unexpected(savepoints.error());
  for (const auto& entry : *savepoints) {
    // In the shared modes a savepoint's transaction id has to lie below
    // kFirstUnlockableTransactionId; that value itself is already refused. The whole list is
    // checked before the tracker gets it, so one bad id keeps all the savepoints from being
    // registered, though the counter may have been restored by then.
    if (mem->sharing() != ProcessSharing::Exclusive &&
        entry.second >= kFirstUnlockableTransactionId)
      return std::unexpected(
          StorageError::corrupted(fmt::format(msg::kTxnIdOutsideLockRange, entry.second)));
  }
  // Called for an empty list too, which is how the tracker learns that another writer deleted the
  // last savepoint.
  tracker->sync_persistent_savepoints(*savepoints);
  return {};
}

std::expected<std::unique_ptr<Database>, DatabaseError> Builder::create(
    const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(DatabaseError::storage(StorageError::io(IoError::from_os(errno))));
  TransactionalMemory::Options options = options_;
  // A new file's name must survive a power cut too: its folder is synced
  // once the file has been initialised.
  const size_t slash = path.find_last_of('/');
  // "data.kv" gives ".", "/data.kv" gives "/" and "/srv/kv/data.kv" gives "/srv/kv". The root
  // folder needs its own case because substr(0, 0) would yield an empty name.
  options.directory = slash == std::string::npos ? std::string(".")
                      : slash == 0               ? std::string("/")
                                                 : path.substr(0, slash);
  return Database::open(FileBackend::from_file(fd), options, repair_callback_, force_repair_);
}

std::expected<std::unique_ptr<Database>, DatabaseError> Builder::create_with_backend(
    std::unique_ptr<StorageBackend> backend) const {
  // No path is known here, so the folder option keeps its default.
  return Database::open(std::move(backend), options_, repair_callback_, force_repair_);
}

// The allocator state comes from one of three places: the saved copy, an empty one for a file
// without commits, or a repair. Only after that is the store made writable and the tracker
// created, since both depend on the final last commit.
std::expected<std::unique_ptr<Database>, DatabaseError> Database::open(
    std::unique_ptr<StorageBackend> backend, const TransactionalMemory::Options& options,
    const std::function<void(RepairSession&)>& repair_callback, bool force_repair) {
  auto created = TransactionalMemory::create(std::move(backend), options);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<TransactionalMemory> mem = *created;
  // Held until the open is done.
  std::shared_ptr<WriterLock> open_writer = mem->take_open_writer_lock();
  bool repaired = false;
  bool loaded = false;
  if (!force_repair) {
    auto saved = load_saved_allocator_state(mem);
    if (!saved) return std::unexpected(saved.error());
    loaded = *saved;
  }
  // Tested before the repair branch, so a forced repair of a file that was never committed still
  // starts from the empty state.
  if (!loaded && mem->never_committed()) {
    mem->load_empty_allocator_state();
  } else if (!loaded) {
    RepairSession session{0.0, false};
    repair_callback(session);
    if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
    auto roots = do_repair(mem, repair_callback);
    if (!roots) return std::unexpected(roots.error());
    // Read after do_repair, because a switch to the secondary slot can change which commit is the
    // latest. If that one is 41, the repair commits as 42.
    auto last = mem->get_last_committed_transaction_id();
    if (!last) return std::unexpected(DatabaseError::storage(last.error()));
    if (auto c = mem->commit(roots->data, roots->system, *last + 1, true, ShrinkPolicy::Never); !c)
      return std::unexpected(DatabaseError::storage(c.error()));
    repaired = true;
  }
  if (mem->sharing() != ProcessSharing::Exclusive) {
    // Vouches to read-only openers that the file is consistent.
    if (auto io = mem->check_io_errors(); !io)
      return std::unexpected(DatabaseError::storage(io.error()));
    // Reached only when no I/O error has been recorded, so a file with a failed write is not
    // vouched for.
    if (auto held = mem->mark_consistent(); !held)
      return std::unexpected(DatabaseError::storage(held.error()));
  }
  if (auto w = mem->begin_writable(); !w) return std::unexpected(DatabaseError::storage(w.error()));
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return std::unexpected(DatabaseError::storage(last.error()));
  // The id was read again above because a repair adds a commit: after a repair commit 42 the
  // tracker starts at 43.
  auto tracker = std::make_shared<TransactionTracker>(*last + 1);
  if (auto synced = sync_persistent_savepoints(mem, tracker); !synced)
    return std::unexpected(DatabaseError::storage(synced.error()));
  // Uses the writer lock that this open already holds. In the other sharing modes saving the state
  // can wait until the close.
  if (repaired && mem->sharing() == ProcessSharing::MultiWriter) {
    // The other writers load the allocator state from the file.
    if (auto saved = commit_and_trim(mem, tracker, open_writer, true); !saved)
      return std::unexpected(DatabaseError::storage(saved.error()));
  }
  return std::unique_ptr<Database>(new Database(std::move(mem), std::move(tracker), repaired));
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  return begin_write_holding(nullptr);
}

// Both callers hold the write slot and the writer lock, so no other writer can commit between the
// reload and the write that follows.
std::expected<void, StorageError> reload_shared_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem_,
    const std::shared_ptr<TransactionTracker>& tracker) {
  bool changed;
  {
    // The header lock covers just the header read and is dropped at the end of this block, before
    // any tree is walked.
    auto header = mem_->lock_header_exclusive();
    if (!header) return std::unexpected(header.error());
    auto reloaded = mem_->reload_for_write();
    if (!reloaded) return std::unexpected(reloaded.error());
    changed = *reloaded;
  }
  if (!changed) return {};
  // Until the state is whole again, a failure leaves it discarded.
  mem_->invalidate_allocator_state();
  auto loaded = load_saved_allocator_state(mem_);
  if (!loaded) return std::unexpected(loaded.error().into_storage_error_or_corrupted());
  // Unlike do_repair this neither falls back to the other slot nor commits anything; it rebuilds
  // only from trees that verify. False and a Corrupted error give the same answer, while other
  // read errors keep their own.
  if (!*loaded) {
    auto verified = verify_checksums(mem_, mem_->get_data_root(), mem_->get_system_root());
    if (!verified && verified.error().kind() != StorageError::Kind::Corrupted)
      return std::unexpected(verified.error());
    if (!verified || !*verified)
      return std::unexpected(StorageError::corrupted(msg::kCannotRebuildAllocatorState));
    auto roots = rebuild_allocator_state(mem_, [](RepairSession&) {});
    if (!roots) return std::unexpected(roots.error().into_storage_error_or_corrupted());
    // Nothing commits the recounted roots here, so they must equal the stored ones. A stored
    // length of 4 over 3 counted tables differs and is reported as corruption.
    if (roots->data != mem_->get_data_root() || roots->system != mem_->get_system_root()) {
      mem_->invalidate_allocator_state();
      return std::unexpected(StorageError::corrupted(msg::kTableCountsMismatch));
    }
  }
  // Another writer may have stored or deleted savepoints.
  if (auto synced = sync_persistent_savepoints(mem_, tracker); !synced) {
    // The allocator state itself is whole by now, but it is discarded so that no write starts with
    // an outdated set of savepoints.
    mem_->invalidate_allocator_state();
    return synced;
  }
  // Done last, when state and savepoints are both current. close_database reads the needs-repair
  // flag to decide whether the allocator state may be saved.
  mem_->clear_needs_repair();
  mem_->mark_recovery_required();
  return {};
}

// The slot orders writers within this process and the writer lock orders them between processes;
// the slot is taken first. Each failure between taking the slot and building the transaction has
// to go through `fail`, or the next writer would wait for a slot that nobody gives back.
std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write_holding(
    std::shared_ptr<WriterLock> writer, bool allocate_lowest) {
  // Checked before waiting, so a broken store answers at once and there is no slot to return.
  if (auto io = mem_->check_io_errors(); !io)
    return std::unexpected(TransactionError::storage(io.error()));
  tracker_->take_write_slot();
  auto fail = [&](StorageError e) {
    tracker_->end_write_transaction();
    return std::unexpected(TransactionError::storage(std::move(e)));
  };
  if (!writer) {
    auto locked = mem_->lock_writer();
    if (!locked) return fail(locked.error());
    writer = std::move(*locked);
  }
  if (mem_->sharing() == ProcessSharing::MultiWriter) {
    if (auto done = reload_shared_allocator_state(mem_, tracker_); !done) return fail(done.error());
  }
  // Checked again because the waits above can be long, and an earlier transaction may have hit an
  // I/O error meanwhile.
  if (auto io = mem_->check_io_errors(); !io) return fail(io.error());
  // Also needed after a reload that succeeded: when the header shows no change, the reload returns
  // early without noticing that an earlier failure discarded the state.
  if (mem_->allocator_state_invalidated())
    return fail(StorageError::corrupted(msg::kAllocatorStateDiscarded));
  // Read under the writer lock and after the reload, so commits of other processes count towards
  // the floor of the new id.
  auto floor = mem_->get_last_committed_transaction_id();
  if (!floor) return fail(floor.error());
  uint64_t id = tracker_->issue_write_transaction_id(*floor);
  return std::make_unique<WriteTransaction>(mem_, tracker_, std::move(writer), id, allocate_lowest,
                                            system_memo_);
}

// Takes neither the write slot nor the writer lock, so beginning a read does not queue behind a
// live writer.
std::expected<std::unique_ptr<ReadTransaction>, TransactionError> Database::begin_read() {
  auto txn = ReadTransaction::begin(mem_, tracker_);
  if (!txn) return std::unexpected(TransactionError::storage(txn.error()));
  return std::move(*txn);
}

std::expected<void, DatabaseError> Database::close() {
  // Set before the outcome is known: the destructor must not start a second close when this one
  // fails or is deferred to the live write transaction.
  closed_ = true;
  if (tracker_->defer_close_if_write_transaction_live(mem_))
    return std::unexpected(DatabaseError::transaction_in_progress());
  return close_database(mem_, tracker_);
}

// Takes the write slot itself but borrows the writer lock, so the caller must hold the lock and
// must not hold the slot.
std::expected<void, StorageError> commit_and_trim(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::shared_ptr<TransactionTracker>& tracker, const std::shared_ptr<WriterLock>& writer,
    bool save) {
  tracker->take_write_slot();
  auto fail = [&](StorageError e) {
    tracker->end_write_transaction();
    return std::unexpected(std::move(e));
  };
  if (mem->sharing() == ProcessSharing::MultiWriter) {
    if (auto done = reload_shared_allocator_state(mem, tracker); !done) return fail(done.error());
    if (mem->allocator_state_invalidated())
      return fail(StorageError::corrupted(msg::kAllocatorStateDiscarded));
  }
  auto floor = mem->get_last_committed_transaction_id();
  if (!floor) return fail(floor.error());
  uint64_t id = tracker->issue_write_transaction_id(*floor);
  WriteTransaction txn(mem, tracker, writer, id, /*allocate_lowest=*/true);
  // With several writers the state is saved even if `save` is false, since the other processes
  // load it from the file before they write.
  txn.set_save_allocator_state(save || mem->sharing() == ProcessSharing::MultiWriter);
  txn.set_skip_post_commit_release(true);
  txn.set_shrink_policy(ShrinkPolicy::Maximum);
  // Returns without `fail`: once `txn` exists, ending the write slot is its job, and `fail` would
  // end it a second time.
  if (auto c = txn.commit(); !c) return std::unexpected(c.error().storage_error());
  return {};
}

// The first error is kept in `pending` while the steps go on, so the page store is closed even
// when the final commit failed. That first error is then reported in preference to one from the
// close itself.
std::expected<void, DatabaseError> close_database(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::shared_ptr<TransactionTracker>& tracker) {
  std::optional<StorageError> pending;
  if (auto io = mem->check_io_errors(); !io) pending = io.error();
  std::shared_ptr<WriterLock> writer;
  // A file that needs repair gets no saved allocator state; a final commit
  // then only makes a pending non-durable state durable. Allocators a failed
  // commit discarded can commit nothing: the next open repairs.
  const bool needs_repair = mem->needs_repair();
  // Without needed repair the commit runs and saves the state. With repair needed it runs only for
  // a pending non-durable commit, and with `save` false. An earlier I/O error or a panic in
  // progress skips it altogether.
  if (!pending && !pw::panicking() && !mem->allocator_state_invalidated() &&
      (!needs_repair || mem->pending_non_durable_commit())) {
    // Only tries the lock, so a close does not wait for another process's writer. When that writer
    // holds it, the final commit is skipped and this is not an error.
    auto lock = mem->try_lock_writer();
    if (!lock) {
      pending = lock.error();
    } else if (*lock) {
      // The final commit takes pages lowest first and trims the file.
      if (auto c = commit_and_trim(mem, tracker, *lock, !needs_repair); !c) {
        pending = c.error();
      } else {
        writer = *lock;
      }
    }
  }
  // The lock is handed over only if the final commit succeeded under it; in every other case the
  // store gets null.
  auto closed = mem->close(writer ? &writer : nullptr);
  if (pending) return std::unexpected(DatabaseError::storage(*pending));
  if (!closed) return std::unexpected(DatabaseError::storage(closed.error()));
  return {};
}

Database::~Database() {
  if (!closed_) (void)close();
}

std::expected<std::unique_ptr<ReadOnlyDatabase>, DatabaseError> ReadOnlyDatabase::open(
    const std::string& path, const Options& options) {
  // Without O_CREAT an absent file fails here with the system's error and no file appears.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(DatabaseError::storage(StorageError::io(IoError::from_os(errno))));
  return open_with_backend(FileBackend::from_file(fd), options);
}

std::expected<std::unique_ptr<ReadOnlyDatabase>, DatabaseError> ReadOnlyDatabase::open_with_backend(
    std::unique_ptr<StorageBackend> backend, const Options& options) {
  TransactionalMemory::Options mem_options;
  mem_options.allow_initialize = false;
  mem_options.read_only = true;
  mem_options.page_size = options.page_size;
  mem_options.cache_size = options.cache_size;
  mem_options.sharing = options.sharing;
  // The options forbid initialising and writing, and the wrapper puts a read-only layer over the
  // backend as well.
  auto created = TransactionalMemory::create(std::make_unique<ReadOnlyBackend>(std::move(backend)),
                                             mem_options);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<TransactionalMemory> mem = *created;
  // Released when the open is done.
  std::shared_ptr<WriterLock> open_writer = mem->take_open_writer_lock();
  // A successful load serves as proof that the file needs no repair, which a read-only open could
  // not carry out. With sharing the test is skipped, as the writing process vouches for the file
  // through mark_consistent.
  if (options.sharing == ProcessSharing::Exclusive) {
    // A file that would need repair cannot be read as it is.
    auto loaded = load_saved_allocator_state(mem);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(DatabaseError::repair_aborted());
  }
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return std::unexpected(DatabaseError::storage(last.error()));
  auto tracker = std::make_shared<TransactionTracker>(*last + 1);
  return std::unique_ptr<ReadOnlyDatabase>(
      new ReadOnlyDatabase(std::move(mem), std::move(tracker)));
}

std::expected<std::unique_ptr<ReadTransaction>, TransactionError> ReadOnlyDatabase::begin_read() {
  auto txn = ReadTransaction::begin(mem_, tracker_);
  if (!txn) return std::unexpected(TransactionError::storage(txn.error()));
  return std::move(*txn);
}

std::expected<void, StorageError> ReadOnlyDatabase::close() {
  if (closed_) return {};
  // Set before the store is closed, so a failed close is reported once and not tried again by the
  // destructor.
  closed_ = true;
  return mem_->close(nullptr);
}

// Needs no test of closed_, unlike Database's destructor, because this close returns early by
// itself.
ReadOnlyDatabase::~ReadOnlyDatabase() { (void)close(); }

}  // namespace velk
