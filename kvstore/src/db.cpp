#include "db.h"

#include <fcntl.h>

#include <cerrno>

#include "freed_page_lists.h"
#include "messages.h"
#include "system_types.h"
#include "tree_store/multimap_btree.h"
#include "tree_store/page_adapters.h"
#include "tree_store/page_store/file_backend.h"
#include "tree_store/saved_allocator_state.h"
#include "tree_store/table_tree_base.h"

namespace velk {

namespace {

inline constexpr char kAllocatorStateTable[] = "allocator_state";

std::shared_ptr<PageReader> committed_reader(const std::shared_ptr<TransactionalMemory>& mem) {
  return std::make_shared<MemoryPageReader>(mem, ReadHint::Clean);
}

std::expected<bool, StorageError> primary_verifies(
    const std::shared_ptr<TransactionalMemory>& mem) {
  auto pages = committed_reader(mem);
  for (const auto& root : {mem->get_data_root(), mem->get_system_root()}) {
    auto ok = TableTree(root, pages).verify_checksums();
    if (!ok && ok.error().kind() == StorageError::Kind::Corrupted) return false;
    if (!ok || !*ok) return ok;
  }
  return true;
}

// The root with its length replaced by the number of tables counted.
std::expected<std::optional<BtreeHeader>, StorageError> counted_root(
    const std::shared_ptr<PageReader>& pages, std::optional<BtreeHeader> root) {
  auto count = TableTree(root, pages).count_tables();
  if (!count) return std::unexpected(count.error());
  if (root) root->length = *count;
  return root;
}

struct RebuiltRoots {
  std::optional<BtreeHeader> data;
  std::optional<BtreeHeader> system;
};

// Marks allocated every page reachable from the committed roots and every
// page the freed-page tables still list.
std::expected<RebuiltRoots, DatabaseError> rebuild_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::function<void(RepairSession&)>& callback) {
  auto pages = committed_reader(mem);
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
  auto data = counted_root(pages, data_root);
  auto sys = counted_root(pages, system_root);
  if (!data) return std::unexpected(DatabaseError::storage(data.error()));
  if (!sys) return std::unexpected(DatabaseError::storage(sys.error()));
  return RebuiltRoots{*data, *sys};
}

std::expected<RebuiltRoots, DatabaseError> do_repair(
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::function<void(RepairSession&)>& callback) {
  auto verified = primary_verifies(mem);
  if (!verified) return std::unexpected(DatabaseError::storage(verified.error()));
  if (!*verified) {
    if (mem->used_two_phase_commit())
      return std::unexpected(
          DatabaseError::storage(StorageError::corrupted(msg::kPrimaryCorruptedTwoPhase)));
    RepairSession session{0.3, false};
    callback(session);
    if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
    bool switched = mem->repair_primary_corrupted();
    mem->clear_read_cache();
    if (switched) {
      verified = primary_verifies(mem);
      if (!verified) return std::unexpected(DatabaseError::storage(verified.error()));
    }
    if (!switched || !*verified)
      return std::unexpected(
          DatabaseError::storage(StorageError::corrupted(msg::kAllRootsCorrupted)));
  }
  RepairSession session{0.6, false};
  callback(session);
  if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
  auto roots = rebuild_allocator_state(mem, callback);
  if (!roots) return roots;
  if (auto r = mem->clear_recovery_required(); !r)
    return std::unexpected(DatabaseError::storage(r.error()));
  mem->clear_read_cache();
  return roots;
}

// Loads the allocator state the last clean close saved, when it can be
// trusted. False: the caller repairs.
std::expected<bool, DatabaseError> load_saved_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem) {
  if (!mem->used_two_phase_commit()) return false;
  auto pages = committed_reader(mem);
  auto found = TableTree(mem->get_system_root(), pages)
                   .get_table<AllocatorStateKey, Bytes>(kAllocatorStateTable, TableType::Normal);
  if (!found)
    return std::unexpected(DatabaseError::storage(
        found.error().into_storage_error_or_corrupted("Unexpected TableError")));
  if (!*found) return false;
  auto loaded = load_trusted_allocator_state(*mem, (*found)->table_root(), pages);
  if (!loaded) return std::unexpected(DatabaseError::storage(loaded.error()));
  return *loaded;
}

}  // namespace

std::expected<std::unique_ptr<Database>, DatabaseError> Builder::create(
    const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(DatabaseError::storage(StorageError::io(IoError::from_os(errno))));
  TransactionalMemory::Options options = options_;
  // A new file's name must survive a power cut too: its folder is synced
  // once the file has been initialised.
  const size_t slash = path.find_last_of('/');
  options.directory = slash == std::string::npos ? std::string(".")
                      : slash == 0               ? std::string("/")
                                                 : path.substr(0, slash);
  return Database::open(FileBackend::from_file(fd), options, repair_callback_, force_repair_);
}

std::expected<std::unique_ptr<Database>, DatabaseError> Builder::create_with_backend(
    std::unique_ptr<StorageBackend> backend) const {
  return Database::open(std::move(backend), options_, repair_callback_, force_repair_);
}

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
  if (!loaded && mem->never_committed()) {
    mem->load_empty_allocator_state();
  } else if (!loaded) {
    RepairSession session{0.0, false};
    repair_callback(session);
    if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
    auto roots = do_repair(mem, repair_callback);
    if (!roots) return std::unexpected(roots.error());
    auto last = mem->get_last_committed_transaction_id();
    if (!last) return std::unexpected(DatabaseError::storage(last.error()));
    if (auto c = mem->commit(roots->data, roots->system, *last + 1, true, ShrinkPolicy::Never); !c)
      return std::unexpected(DatabaseError::storage(c.error()));
    repaired = true;
  }
  if (auto w = mem->begin_writable(); !w) return std::unexpected(DatabaseError::storage(w.error()));
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return std::unexpected(DatabaseError::storage(last.error()));
  auto tracker = std::make_shared<TransactionTracker>(*last + 1);
  return std::unique_ptr<Database>(new Database(std::move(mem), std::move(tracker), repaired));
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  if (auto io = mem_->check_io_errors(); !io)
    return std::unexpected(TransactionError::storage(io.error()));
  tracker_->take_write_slot();
  auto fail = [&](StorageError e) {
    tracker_->end_write_transaction();
    return std::unexpected(TransactionError::storage(std::move(e)));
  };
  auto writer = mem_->lock_writer();
  if (!writer) return fail(writer.error());
  if (mem_->allocator_state_invalidated())
    return fail(StorageError::corrupted(msg::kAllocatorStateDiscarded));
  auto floor = mem_->get_last_committed_transaction_id();
  if (!floor) return fail(floor.error());
  uint64_t id = tracker_->issue_write_transaction_id(*floor);
  return std::make_unique<WriteTransaction>(mem_, tracker_, std::move(*writer), id,
                                            /*allocate_lowest=*/false, system_memo_);
}

std::expected<std::unique_ptr<ReadTransaction>, TransactionError> Database::begin_read() {
  auto txn = ReadTransaction::begin(mem_, tracker_);
  if (!txn) return std::unexpected(TransactionError::storage(txn.error()));
  return std::move(*txn);
}

std::expected<void, DatabaseError> Database::close() {
  closed_ = true;
  if (tracker_->defer_close_if_write_transaction_live(mem_))
    return std::unexpected(DatabaseError::transaction_in_progress());
  return close_database(mem_, tracker_);
}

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
  if (!pending && !pw::panicking() && !mem->allocator_state_invalidated() &&
      (!needs_repair || mem->pending_non_durable_commit())) {
    auto lock = mem->try_lock_writer();
    if (!lock) {
      pending = lock.error();
    } else if (*lock) {
      // The final commit takes pages lowest first and trims the file.
      tracker->take_write_slot();
      auto floor = mem->get_last_committed_transaction_id();
      if (!floor) {
        tracker->end_write_transaction();
        pending = floor.error();
      } else {
        uint64_t id = tracker->issue_write_transaction_id(*floor);
        WriteTransaction txn(mem, tracker, *lock, id, /*allocate_lowest=*/true);
        txn.set_save_allocator_state(!needs_repair);
        txn.set_skip_post_commit_release(true);
        txn.set_shrink_policy(ShrinkPolicy::Maximum);
        if (auto c = txn.commit(); !c) {
          pending = c.error().storage_error();
        } else {
          writer = *lock;
        }
      }
    }
  }
  auto closed = mem->close(writer ? &writer : nullptr);
  if (pending) return std::unexpected(DatabaseError::storage(*pending));
  if (!closed) return std::unexpected(DatabaseError::storage(closed.error()));
  return {};
}

Database::~Database() {
  if (!closed_) (void)close();
}

}  // namespace velk
