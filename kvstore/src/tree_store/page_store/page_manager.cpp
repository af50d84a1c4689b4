/*
 * Opens a database file, takes its process locks, and then hands out pages and commits
 * transactions by swapping the two slots of the header. `create` takes the open locks before it
 * reads anything, and the region geometry then comes from the file, not from the options. The
 * in-memory header, the allocators and the placement run share one state lock; the bookkeeping of
 * pages from non-durable commits has its own. Where both are held, the header lock is taken before
 * the state lock. Page allocation works only once the allocators are loaded or reset, and
 * `PageAllocator` records what it hands out so that a rollback can free it.
 */
#include "tree_store/page_store/page_manager.h"

#include <algorithm>
#include <bit>

#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/page_store/directory_sync.h"

namespace velk {
namespace {

constexpr LockRange byte_at(uint64_t offset) { return LockRange::half_open(offset, offset + 1); }
// Offsets count from LOCK_AREA_BASE and `to` is left out: lock_area(6, 0x45) covers bytes 6 to
// 0x44, so byte 0x45 stays free for kProtocolCheckSkipByte.
constexpr LockRange lock_area(uint64_t from, uint64_t to) {
  return LockRange::half_open(LOCK_AREA_BASE + from, LOCK_AREA_BASE + to);
}
// These are the header's real bytes. The single-byte locks below lie in the lock area instead,
// where each byte stands for a role and not for data.
constexpr LockRange kHeaderRange = LockRange::half_open(0, DB_HEADER_SIZE);
// Whoever holds this byte is the one writer. SingleWriter keeps it from open on; MultiWriter takes
// it anew for each WriterLock.
constexpr LockRange kWriterByte = byte_at(LOCK_AREA_BASE + 0);
// SingleWriter locks this byte exclusively and MultiWriter locks it shared, so several
// multi-writer processes can coexist but none of them beside a single writer.
constexpr LockRange kWriterProcessByte = byte_at(LOCK_AREA_BASE + 1);
// Read-only openers in the shared modes hold this byte shared. An exclusive writable opener covers
// it exclusively, so the two refuse each other.
constexpr LockRange kSharedReaderByte = byte_at(LOCK_AREA_BASE + 2);
// Held shared by a read-only opener in exclusive mode, as part of lock_area(2, 4). Writable
// openers in the shared modes query it and give way.
constexpr LockRange kExclusiveReaderByte = byte_at(LOCK_AREA_BASE + 3);
// `mark_consistent` holds this byte. While it is held, `read_header` lets a shared reader in
// although the header says recovery is required.
constexpr LockRange kConsistencyByte = byte_at(LOCK_AREA_BASE + 4);
constexpr LockRange kProtocolByte = byte_at(LOCK_AREA_BASE + 5);
// A lock held in these bytes marks an opener that follows another lock protocol; the open then
// fails with a protocol mismatch.
constexpr LockRange kForeignProtocolBytes = lock_area(6, 0x45);
// While some process holds this byte, the exclusive read-only open leaves out its check of the
// foreign protocol bytes.
constexpr LockRange kProtocolCheckSkipByte = byte_at(LOCK_AREA_BASE + 0x45);
// One byte per transaction id from this base on, without an upper end, so that an exclusive opener
// collides with a transaction lock of whatever id.
constexpr LockRange kTransactionTail = {LockBound::included(kTransactionLockBase),
                                        LockBound::unbounded()};
// The fallback where the system does not support the ranges above.
constexpr LockRange kWholeFile = {LockBound::unbounded(), LockBound::unbounded()};

// Callers compare `id` with kFirstUnlockableTransactionId first, since an id from there on has no
// byte to lock.
LockRange transaction_byte(uint64_t id) { return byte_at(kTransactionLockBase + id); }

bool is_unsupported(const StorageError& e) { return e.kind() == StorageError::Kind::Unsupported; }

// For callers that answer a StorageError: a storage error passes unchanged, and a database error
// is turned into a storage error or reported as corruption.
StorageError header_error_to_storage(const HeaderError& e) {
  if (const auto* s = std::get_if<StorageError>(&e)) return *s;
  return std::get<DatabaseError>(e).into_storage_error_or_corrupted();
}
DatabaseError header_error_to_database(const HeaderError& e) {
  if (const auto* s = std::get_if<StorageError>(&e)) return DatabaseError::storage(*s);
  return std::get<DatabaseError>(e);
}

StorageError id_out_of_range(uint64_t id) {
  return StorageError::corrupted(fmt::format(msg::kTxnIdOutsideLockRange, id));
}

}  // namespace

// ---- locks held by objects

WriterLock::~WriterLock() {
  // An exclusive open makes a WriterLock without a range, because its open locks already cover the
  // writer byte; there is nothing to give back then.
  if (!range_ || storage_->file().closed()) return;
  // A destructor cannot return the error, so a failed unlock is recorded on the storage instead.
  if (!storage_->file().unlock_range(*range_)) storage_->latch_failure();
}

// The owner is null outside the shared modes, where only the mutex was taken. The body runs before
// the members are destroyed, so the file range is released while the header mutex is still held
// and no other thread of this process can step in between.
HeaderGuard::~HeaderGuard() {
  if (range_owner_ && !range_owner_->file().closed()) {
    if (!range_owner_->file().unlock_range(kHeaderRange)) range_owner_->latch_failure();
  }
}

// ---- UnpersistedState

bool UnpersistedState::claim(PageNumber page) {
  // `pages` decides whether the page is unpersisted; the other containers only add detail about
  // it. Since the erase is the test, of two claims of one page just the first gets true.
  if (pages.erase(page) == 0) return false;
  post_commit_allocations.erase(page);
  // `allocation_txn` (page to id) and `allocations_by_txn` (id to pages) mirror each other and
  // must change together. If page p was allocated by transaction 8, both p's entry and p in the
  // set of 8 go.
  if (auto it = allocation_txn.find(page); it != allocation_txn.end()) {
    auto set = allocations_by_txn.find(it->second);
    PW_ASSERT_MSG(set != allocations_by_txn.end(), msg::kAllocationTxnMissing);
    set->second.erase(page);
    // Sets left empty are dropped, as in `record_unpersisted_allocations`, so an id in the map has
    // at least one page.
    if (set->second.empty()) allocations_by_txn.erase(set);
    allocation_txn.erase(it);
  }
  return true;
}

// Called once a durable commit has persisted these pages, or once a reload has thrown them away.
// It empties `data_freed` too, so whoever still needs those lists must take them out before.
void UnpersistedState::clear() {
  pages.clear();
  allocation_txn.clear();
  allocations_by_txn.clear();
  post_commit_allocations.clear();
  data_freed.clear();
}

// The allocators are in one of three states. Using them before they are loaded and using them
// after they were invalidated are both internal faults, with separate texts to tell the two apart.
Allocators& InMemoryState::loaded() {
  if (std::holds_alternative<AllocatorsNotLoaded>(allocators))
    pw::internal_fault(msg::kAllocatorNotLoaded);
  if (std::holds_alternative<AllocatorsInvalidated>(allocators))
    pw::internal_fault(msg::kAllocatorInvalidated);
  return std::get<Allocators>(allocators);
}

// ---- construction

TransactionalMemory::TransactionalMemory(std::shared_ptr<PagedCachedFile> storage,
                                         const Options& options, uint64_t region_size)
    : storage_(std::move(storage)),
      region_size_(region_size),
      page_size_(options.page_size),
      sharing_(options.sharing),
      read_only_(options.read_only),
      allow_initialize_(options.allow_initialize) {}

TransactionalMemory::~TransactionalMemory() = default;

// The order matters: open locks, then the header lock for the check for an empty file and the
// magic number, then the full header once that lock is released.
std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> TransactionalMemory::create(
    std::unique_ptr<StorageBackend> backend, const Options& options) {
  uint32_t page_size = options.page_size;
  // The header is written as part of the first page, so a page must be able to hold it. The power
  // of two also lets page orders work as shifts.
  PW_ASSERT(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE);
  // A region spans at most 2^20 pages: with pages of 4096 bytes that is 4 GiB, unless the option
  // or the default cap is smaller.
  uint64_t region_size = std::min<uint64_t>(uint64_t(page_size) << 20,
                                            options.region_size.value_or(kDefaultRegionSizeCap));
  PW_ASSERT(std::has_single_bit(region_size));

  auto storage =
      std::make_shared<PagedCachedFile>(std::move(backend), page_size, options.cache_size);
  // The object must be owned by a shared_ptr, because `lend_uncommitted_pages` calls
  // weak_from_this.
  std::shared_ptr<TransactionalMemory> mem(new TransactionalMemory(storage, options, region_size));
  if (auto locked = mem->take_open_locks(); !locked) return std::unexpected(locked.error());

  {
    // The lock is exclusive when the file may have to be created. Of two processes that open an
    // empty file at once, the second then finds the length no longer zero and reads what the first
    // one wrote.
    auto guard = mem->lock_header(options.allow_initialize);
    if (!guard) return std::unexpected(DatabaseError::storage(guard.error()));
    auto len = storage->raw_file_len();
    if (!len) return std::unexpected(DatabaseError::storage(len.error()));
    if (*len == 0) {
      if (!options.allow_initialize)
        return std::unexpected(
            DatabaseError::storage(StorageError::not_a_database(msg::kEmptyFileNoCreate)));
      if (auto made = mem->initialize_new_file(); !made)
        return std::unexpected(DatabaseError::storage(made.error()));
      // Syncing the file does not cover its directory entry, so the directory is synced as well;
      // otherwise a crash could lose the new file's name.
      if (options.directory) {
        if (auto synced = sync_directory(*options.directory); !synced)
          return std::unexpected(DatabaseError::storage(StorageError::io(synced.error())));
      }
    } else if (*len < kMagicNumber.size()) {
      // Too short to hold the magic number, so it is refused before a read that would run past its
      // end.
      return std::unexpected(
          DatabaseError::storage(StorageError::not_a_database(msg::kNotVelkDatabase)));
    } else {
      // The magic number is checked apart from the header parse so that a foreign file, or one
      // whose creation was cut short, is answered as "not a database" and not as corrupted.
      auto magic = storage->read_direct(0, kMagicNumber.size());
      if (!magic) return std::unexpected(DatabaseError::storage(magic.error()));
      if (!std::equal(magic->begin(), magic->end(), kMagicNumber.begin()))
        return std::unexpected(
            DatabaseError::storage(StorageError::not_a_database(msg::kNotVelkDatabase)));
    }
  }

  // `read_header` takes the header lock itself, so the guard above had to go out of scope first.
  auto header = mem->read_header();
  if (!header) return std::unexpected(header.error());
  // The geometry stored in the file replaces the one computed from the options. With 4096-byte
  // pages, one header page and 1023 data pages, region_size_ becomes 4 MiB. Zero data pages would
  // make a region useless, hence the assertion.
  PW_ASSERT(header->region_max_data_pages > 0);
  mem->region_header_size_ = uint64_t(page_size) * header->region_header_pages;
  mem->region_size_ =
      uint64_t(page_size) * (uint64_t(header->region_header_pages) + header->region_max_data_pages);
  mem->state_.lock_or_fault("state")->header = *header;
  return mem;
}

// `sharing_` is looked at first: the shared modes handle read-only opens themselves, while an
// exclusive open has a separate lock set for reading and for writing.
std::expected<void, DatabaseError> TransactionalMemory::take_open_locks() {
  if (sharing_ != ProcessSharing::Exclusive) return take_shared_locks();
  if (read_only_) return take_exclusive_read_only_locks();
  return take_exclusive_writable_locks();
}

std::expected<void, DatabaseError> TransactionalMemory::take_exclusive_writable_locks() {
  CheckedBackend& file = storage_->file();
  // Together these cover the transaction bytes, the lock area from byte 2 on, and the file from 0
  // through the writer-process byte. Every opener that took one of the role bytes above therefore
  // collides with at least one of them.
  const LockRange ranges[] = {kTransactionTail,
                              lock_area(2, 0x380),
                              {LockBound::included(0), LockBound::included(LOCK_AREA_BASE + 1)}};
  size_t taken = 0;
  bool unsupported = false;
  for (const auto& range : ranges) {
    auto got = file.try_lock_range(range);
    // An error that range locks are unsupported leads to the whole-file lock below; other errors
    // end the open. A range held by someone else is not an error but false, answered as already
    // open.
    if (!got) {
      if (!is_unsupported(got.error())) return std::unexpected(DatabaseError::storage(got.error()));
      unsupported = true;
      break;
    }
    if (!*got) return std::unexpected(DatabaseError::database_already_open());
    ++taken;
  }
  if (unsupported) {
    // The first `taken` ranges are given back so that afterwards the whole-file lock is the only
    // one. If even that fails, what is still locked is unclear, so the failure is latched and the
    // open ends.
    for (size_t i = 0; i < taken; ++i) {
      if (auto undone = file.unlock_range(ranges[i]); !undone) {
        storage_->latch_failure();
        return std::unexpected(DatabaseError::storage(undone.error()));
      }
    }
    auto whole = file.try_lock_range(kWholeFile);
    // If the whole-file lock is unsupported as well, the open goes on without a file lock.
    if (!whole && !is_unsupported(whole.error()))
      return std::unexpected(DatabaseError::storage(whole.error()));
    if (whole && !*whole) return std::unexpected(DatabaseError::database_already_open());
  }
  // No range, as the open locks already contain the writer byte. `lock_writer` hands out this same
  // object each time instead of locking the byte again.
  writer_lock_ = std::make_shared<WriterLock>(std::nullopt, storage_);
  open_writer_lock_ = writer_lock_;
  return {};
}

std::expected<void, DatabaseError> TransactionalMemory::take_exclusive_read_only_locks() {
  CheckedBackend& file = storage_->file();
  // Shared, so several read-only openers can hold it together, while a writer's exclusive
  // whole-file lock excludes them. Where this too is unsupported, the open goes on without a lock.
  auto whole_file_fallback = [&]() -> std::expected<void, DatabaseError> {
    auto whole = file.try_lock_shared_range(kWholeFile);
    if (!whole) {
      if (is_unsupported(whole.error())) return {};
      return std::unexpected(DatabaseError::storage(whole.error()));
    }
    if (!*whole) return std::unexpected(DatabaseError::database_already_open());
    return {};
  };
  // An exclusive writable opener holds this byte exclusively, so the attempt fails against it at
  // once. Its success also shows that range locks are supported here.
  auto protocol = file.try_lock_shared_range(kProtocolByte);
  if (!protocol) {
    if (is_unsupported(protocol.error())) return whole_file_fallback();
    return std::unexpected(DatabaseError::storage(protocol.error()));
  }
  if (!*protocol) return std::unexpected(DatabaseError::database_already_open());
  auto query = [&](const LockRange& r) -> std::expected<bool, DatabaseError> {
    auto held = file.query_lock_range(r);
    if (!held) return std::unexpected(DatabaseError::storage(held.error()));
    return *held;
  };
  // A held skip byte stands in for the foreign-protocol check, which is then passed over.
  auto skip = query(kProtocolCheckSkipByte);
  if (!skip) return std::unexpected(skip.error());
  if (!*skip) {
    auto foreign = query(kForeignProtocolBytes);
    if (!foreign) return std::unexpected(foreign.error());
    if (*foreign) return std::unexpected(DatabaseError::lock_protocol_mismatch());
  }
  // A first look, to refuse early. It does not settle the matter, since a writer may still arrive
  // before the ranges below are locked.
  auto writer = query(kWriterProcessByte);
  if (!writer) return std::unexpected(writer.error());
  if (*writer) return std::unexpected(DatabaseError::database_already_open());
  // The ranges leave out the writer-process byte, which is queried, and bytes 4 to 0x45 except for
  // the protocol byte taken above. Locking bytes 6 to 0x44 would make this process look like a
  // foreign protocol to others. The last range ends after the writer byte, which is thus held
  // shared and keeps a writer from taking it.
  const LockRange ranges[] = {kTransactionTail, lock_area(0x46, 0x380), lock_area(2, 4),
                              LockRange::half_open(0, LOCK_AREA_BASE + 1)};
  // Lists what must be given back before the whole-file fallback; the protocol byte is already
  // held.
  std::vector<LockRange> taken = {kProtocolByte};
  for (const auto& range : ranges) {
    auto got = file.try_lock_shared_range(range);
    if (!got) {
      if (!is_unsupported(got.error())) return std::unexpected(DatabaseError::storage(got.error()));
      for (const auto& r : taken) {
        if (auto undone = file.unlock_range(r); !undone) {
          storage_->latch_failure();
          return std::unexpected(DatabaseError::storage(undone.error()));
        }
      }
      return whole_file_fallback();
    }
    if (!*got) return std::unexpected(DatabaseError::database_already_open());
    taken.push_back(range);
  }
  // The second look closes the gap left by the first. A multi-writer process locks this byte and
  // then queries the exclusive-reader byte; this side holds the reader byte and then queries this
  // one. Whichever order the steps fall in, at least one of the two sees the other.
  writer = query(kWriterProcessByte);
  if (!writer) return std::unexpected(writer.error());
  if (*writer) return std::unexpected(DatabaseError::database_already_open());
  return {};
}

std::expected<void, DatabaseError> TransactionalMemory::take_shared_locks() {
  CheckedBackend& file = storage_->file();
  auto try_lock = [&](const LockRange& r, bool shared) -> std::expected<void, DatabaseError> {
    auto got = shared ? file.try_lock_shared_range(r) : file.try_lock_range(r);
    if (!got) return std::unexpected(DatabaseError::storage(got.error()));
    if (!*got) return std::unexpected(DatabaseError::database_already_open());
    return {};
  };
  auto query = [&](const LockRange& r) -> std::expected<bool, DatabaseError> {
    auto held = file.query_lock_range(r);
    if (!held) return std::unexpected(DatabaseError::storage(held.error()));
    return *held;
  };
  // The protocol byte is taken before the foreign bytes are queried, so this process is already
  // visible to others while it looks for them.
  if (auto r = try_lock(kProtocolByte, true); !r) return r;
  auto foreign = query(kForeignProtocolBytes);
  if (!foreign) return std::unexpected(foreign.error());
  if (*foreign) return std::unexpected(DatabaseError::lock_protocol_mismatch());
  // A shared reader does not look at the writer bytes: it is meant to run beside a writer in
  // another process.
  if (read_only_) return try_lock(kSharedReaderByte, true);
  // An exclusive read-only opener expects the file not to change, so a writable open is refused
  // while one is there.
  auto reader = query(kExclusiveReaderByte);
  if (!reader) return std::unexpected(reader.error());
  if (*reader) return std::unexpected(DatabaseError::database_already_open());
  // Both bytes are taken without waiting. No second query for an exclusive reader is needed: such
  // a reader holds the writer byte shared, so the attempt on that byte would fail.
  if (sharing_ == ProcessSharing::SingleWriter) {
    if (auto r = try_lock(kWriterProcessByte, false); !r) return r;
    if (auto r = try_lock(kWriterByte, false); !r) return r;
    writer_lock_ = std::make_shared<WriterLock>(kWriterByte, storage_);
    open_writer_lock_ = writer_lock_;
    return {};
  }
  // Shared, so that other multi-writer processes may hold it too, while a single writer's
  // exclusive lock is refused.
  if (auto r = try_lock(kWriterProcessByte, true); !r) return r;
  // Asked again now that the writer-process byte is held, for a reader that came in between. It
  // must come before the lock below, which waits: that reader holds the writer byte shared, and
  // this open would wait for it instead of answering that the database is open.
  reader = query(kExclusiveReaderByte);
  if (!reader) return std::unexpected(reader.error());
  if (*reader) return std::unexpected(DatabaseError::database_already_open());
  if (auto r = file.lock_range(kWriterByte); !r)
    return std::unexpected(DatabaseError::storage(r.error()));
  // Kept in open_writer_lock_ but not in writer_lock_, which stays null in this mode; that is how
  // `lock_writer` knows to take the byte anew each time.
  open_writer_lock_ = std::make_shared<WriterLock>(kWriterByte, storage_);
  return {};
}

std::expected<void, StorageError> TransactionalMemory::initialize_new_file() {
  // Used for its size alone: the serialized tracker of 1000 regions tells how much room the first
  // layout sets aside for it.
  size_t tracker_size = RegionTracker(1000, kMaxTrackedOrders).to_vec().size();
  // At least 64 KiB and at least ten pages, plus the tracker rounded up to whole pages. With
  // 4096-byte pages ten pages are 40960 bytes, so 65536 counts; with 16384-byte pages it is
  // 163840.
  uint64_t desired = std::max<uint64_t>(10 * uint64_t(page_size_), 65536) +
                     uint64_t(page_size_) * ((tracker_size + page_size_ - 1) / page_size_);
  uint64_t region_pages = region_size_ / page_size_;
  // Keeps the narrowing cast below from cutting off bits.
  PW_ASSERT(region_pages <= UINT32_MAX);
  DatabaseLayout layout =
      DatabaseLayout::calculate(desired, static_cast<uint32_t>(region_pages), 0, page_size_);
  auto len = storage_->raw_file_len();
  if (!len) return std::unexpected(len.error());
  if (*len < layout.len()) {
    if (auto r = storage_->resize(layout.len()); !r) return r;
  }
  DatabaseHeader header = DatabaseHeader::for_layout(layout);
  header.two_phase_commit = true;
  // The page is moved into an inner scope that ends before the flush, so its buffer has been
  // handed back by then. Left in `page`, it would stay lent out until the lambda returned.
  auto write_and_flush = [&](bool magic) -> std::expected<void, StorageError> {
    auto page = storage_->write(0, DB_HEADER_SIZE, true);
    if (!page) return std::unexpected(page.error());
    auto bytes = header.to_bytes(magic);
    std::copy(bytes.begin(), bytes.end(), page->mem_mut().begin());
    { WritablePage done = std::move(*page); }
    return storage_->flush();
  };
  // Without the magic first: a file cut short before the second flush is
  // refused as not a database instead of being read half-made.
  if (auto r = write_and_flush(false); !r) return r;
  return write_and_flush(true);
}

std::expected<DatabaseHeader, DatabaseError> TransactionalMemory::read_header() {
  // Takes no lock itself; both callers hold the header lock around it, so the bytes are not read
  // in the middle of another process's header write.
  auto parse_locked = [&]() -> std::expected<UnrepairedDatabaseHeader, DatabaseError> {
    auto bytes = storage_->read_direct(0, DB_HEADER_SIZE);
    if (!bytes) return std::unexpected(DatabaseError::storage(bytes.error()));
    auto parsed = UnrepairedDatabaseHeader::from_bytes(
        std::span<const uint8_t, DB_HEADER_SIZE>(bytes->data(), DB_HEADER_SIZE), page_size_);
    if (!parsed) return std::unexpected(header_error_to_database(parsed.error()));
    return *parsed;
  };
  // A shared reader cannot repair and may run beside a writer that is changing the file, so this
  // path neither compares the file length with the layout nor writes anything back.
  if (shared_mode() && read_only_) {
    auto guard = lock_header(false);
    if (!guard) return std::unexpected(DatabaseError::storage(guard.error()));
    auto parsed = parse_locked();
    if (!parsed) return std::unexpected(parsed.error());
    // A writer keeps recovery_required set on disk for as long as it has the file open
    // (`begin_writable`), so the flag alone does not prove a crash. A process holding the
    // consistency byte vouches for the file; if nobody does, the flag is taken at its word.
    auto vouched = storage_->file().query_lock_range(kConsistencyByte);
    if (!vouched) return std::unexpected(DatabaseError::storage(vouched.error()));
    if (parsed->header.recovery_required && !*vouched)
      return std::unexpected(DatabaseError::repair_aborted());
    // Choosing the other slot would be a repair, which a reader cannot write, so the open fails.
    if (parsed->primary_corrupted)
      return std::unexpected(
          DatabaseError::storage(StorageError::corrupted(msg::kPrimarySlotCorrupted)));
    return parsed->header;
  }
  std::expected<UnrepairedDatabaseHeader, DatabaseError> parsed;
  {
    // Shared and only for the read. If a repair is needed, the lock is taken again below as
    // exclusive, after this guard has gone.
    auto guard = lock_header(false);
    if (!guard) return std::unexpected(DatabaseError::storage(guard.error()));
    parsed = parse_locked();
  }
  if (!parsed) return std::unexpected(parsed.error());
  auto file_len = storage_->raw_file_len();
  if (!file_len) return std::unexpected(DatabaseError::storage(file_len.error()));
  // A shared_commit flag left in the file means that a commit was interrupted before its last
  // header write, so it needs repair even when the rest of the header looks sound.
  bool repair = parsed->recovery_required(*file_len) || parsed->header.shared_commit;
  if (read_only_ && repair) return std::unexpected(DatabaseError::repair_aborted());
  // Settles the header against the real file length; from here on the finalized header counts, not
  // the parsed one.
  auto finalized = parsed->finalize(*file_len);
  if (!finalized) return std::unexpected(DatabaseError::storage(finalized.error()));
  DatabaseHeader header = finalized->header;
  if (repair) {
    auto guard = lock_header(true);
    if (!guard) return std::unexpected(DatabaseError::storage(guard.error()));
    // The flag says the pages of the primary slot may not have reached the disk. They are flushed
    // first; clearing the flag before that could leave a durable header that names pages which are
    // not.
    if (header.shared_commit) {
      if (auto r = storage_->flush(); !r) return std::unexpected(DatabaseError::storage(r.error()));
      header.shared_commit = false;
    }
    if (auto r = write_header(header); !r)
      return std::unexpected(DatabaseError::storage(r.error()));
    if (auto r = storage_->flush(); !r) return std::unexpected(DatabaseError::storage(r.error()));
  }
  // Page offsets are worked out from the layout, so a layout that disagrees with the file length
  // must not get past this point.
  PW_ASSERT(header.layout().len() == *file_len);
  return header;
}

// ---- locks

std::expected<HeaderGuard, StorageError> TransactionalMemory::lock_header(bool exclusive) {
  // The mutex keeps this process's threads apart and the range lock keeps processes apart. The
  // mutex comes first, so one thread at a time deals with the range, and it must not be held
  // already by the caller.
  auto mutex = header_mutex_.lock_or_fault("header mutex");
  // Outside the shared modes the open locks keep other processes away, so the mutex is enough and
  // the guard has no range to release.
  if (!shared_mode()) return HeaderGuard(std::move(mutex), nullptr);
  auto locked = exclusive ? storage_->file().lock_range(kHeaderRange)
                          : storage_->file().lock_shared_range(kHeaderRange);
  if (!locked) return std::unexpected(locked.error());
  return HeaderGuard(std::move(mutex), storage_);
}

std::expected<std::shared_ptr<WriterLock>, StorageError> TransactionalMemory::lock_writer() {
  // Set for the whole life of an exclusive or single-writer open, whose callers share one object.
  // In multi-writer mode it is null, and the byte is released when the last owner of the returned
  // pointer lets go.
  if (writer_lock_) return writer_lock_;
  if (auto r = storage_->file().lock_range(kWriterByte); !r) return std::unexpected(r.error());
  return std::make_shared<WriterLock>(kWriterByte, storage_);
}

std::expected<std::shared_ptr<WriterLock>, StorageError> TransactionalMemory::try_lock_writer() {
  if (writer_lock_) return writer_lock_;
  auto got = storage_->file().try_lock_range(kWriterByte);
  if (!got) return std::unexpected(got.error());
  // A null pointer without an error means that someone else is writing; callers must test for it.
  if (!*got) return std::shared_ptr<WriterLock>();
  return std::make_shared<WriterLock>(kWriterByte, storage_);
}

std::expected<void, StorageError> TransactionalMemory::lock_mp_transaction(uint64_t id) {
  if (!shared_mode()) return {};
  // An id this large has no lock byte. It is answered as corruption, since locking some other
  // offset would protect nothing.
  if (id >= kFirstUnlockableTransactionId) return std::unexpected(id_out_of_range(id));
  // Shared, because several readers may hold the same id. The attempt without waiting comes first,
  // and the waiting form is used only when it is refused.
  auto got = storage_->file().try_lock_shared_range(transaction_byte(id));
  if (!got) return std::unexpected(got.error());
  if (*got) return {};
  return storage_->file().lock_shared_range(transaction_byte(id));
}

std::expected<void, StorageError> TransactionalMemory::unlock_mp_transaction(uint64_t id) {
  if (!shared_mode()) return {};
  if (id >= kFirstUnlockableTransactionId) return std::unexpected(id_out_of_range(id));
  // A closed file is answered as such, without an unlock attempt and without latching a failure.
  if (storage_->file().closed()) return std::unexpected(StorageError::database_closed());
  auto r = storage_->file().unlock_range(transaction_byte(id));
  // A byte that stays locked would keep its transaction looking active to other processes, so the
  // failure is recorded as well as returned.
  if (!r) storage_->latch_failure();
  return r;
}

// Finds the lowest id in lo..=hi whose byte is locked, using questions about whole ranges. With lo
// 5, hi 12 and 9 held: 5 is free, 6 to 12 has a lock, 6 to 9 has one, 6 to 7 has none, 8 has none,
// so the answer is 9.
std::expected<std::optional<uint64_t>, StorageError> TransactionalMemory::lowest_held(uint64_t lo,
                                                                                      uint64_t hi) {
  CheckedBackend& file = storage_->file();
  auto any_held = [&](uint64_t a, uint64_t b) {  // ids a..=b
    return file.query_lock_range(
        LockRange::half_open(kTransactionLockBase + a, kTransactionLockBase + b + 1));
  };
  if (hi < lo) return std::nullopt;
  // `lo` is asked about alone first, as the caller passes the lowest id found last time, which is
  // often still held; one query then settles it.
  auto first = any_held(lo, lo);
  if (!first) return std::unexpected(first.error());
  if (*first) return lo;
  if (lo == hi) return std::nullopt;
  auto rest = any_held(lo + 1, hi);
  if (!rest) return std::unexpected(rest.error());
  if (!*rest) return std::nullopt;
  // From here on the range l..=hi is known to contain a held id. Each step keeps the half that has
  // the lowest one, so the loop ends with both ends on it and needs no last query.
  uint64_t l = lo + 1;
  while (l < hi) {
    // Written as a difference so that the sum of two large ids cannot overflow.
    uint64_t mid = l + (hi - l) / 2;
    auto held = any_held(l, mid);
    if (!held) return std::unexpected(held.error());
    if (*held)
      hi = mid;
    else
      l = mid + 1;
  }
  return l;
}

std::expected<std::optional<uint64_t>, StorageError> TransactionalMemory::oldest_active_transaction(
    std::optional<uint64_t> bound) {
  // Other processes cannot hold transactions outside the shared modes, so the caller's own bound
  // is the answer.
  if (!shared_mode()) return bound;
  auto latest = get_last_committed_transaction_id();
  if (!latest) return std::unexpected(latest.error());
  if (*latest >= kFirstUnlockableTransactionId) return std::unexpected(id_out_of_range(*latest));
  auto hint = lowest_held_hint_.lock_or_fault("lowest held hint");
  // No id lies below 0, and `*bound - 1` would wrap around.
  if (bound && *bound == 0) {
    *hint = 0;
    return uint64_t{0};
  }
  // Only an id below the bound could change the answer, so the search stops one short of it.
  // Without a bound it runs through the latest committed id.
  uint64_t hi = bound ? *bound - 1 : *latest;
  // Starts at the hint, which relies on no reader locking an id below it later. With hint 7 and
  // bound 20 the ids 7 to 19 are searched; if 9 is held, 9 is returned and becomes the hint, and
  // if none is, both become 20.
  auto found = lowest_held(*hint, hi);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    *hint = **found;
    return *found;
  }
  *hint = bound ? *bound : *latest;
  return bound;
}

std::expected<void, StorageError> TransactionalMemory::mark_consistent() {
  if (!shared_mode()) return {};
  // Shared, so that several writing processes can vouch for the file at the same time.
  return storage_->file().lock_shared_range(kConsistencyByte);
}

// ---- open and repair

void TransactionalMemory::mark_recovery_required() {
  // Changes memory only. The flag reaches the file with the next header write, for example in
  // `commit`, which starts from this header.
  state_.lock_or_fault("state")->header.recovery_required = true;
}

std::expected<void, StorageError> TransactionalMemory::clear_recovery_required() {
  // The header lock comes before the state lock, here as in `begin_writable` and `close`; taking
  // them the other way round could deadlock with those.
  auto guard = lock_header(true);
  if (!guard) return std::unexpected(guard.error());
  auto state = state_.lock_or_fault("state");
  state->header.recovery_required = false;
  if (auto r = write_header(state->header); !r) return r;
  return storage_->flush();
}

std::expected<void, StorageError> TransactionalMemory::begin_writable() {
  // Makes the flag durable before the first change to the file, so a crash at whatever later point
  // leaves a header that asks for recovery. `close` takes it back.
  auto guard = lock_header(true);
  if (!guard) return std::unexpected(guard.error());
  auto state = state_.lock_or_fault("state");
  // A flag still set here means that a needed repair was not finished; going on would hide that,
  // since `close` clears the flag.
  PW_ASSERT(!state->header.recovery_required);
  state->header.recovery_required = true;
  if (auto r = write_header(state->header); !r) return r;
  return storage_->flush();
}

bool TransactionalMemory::used_two_phase_commit() {
  return state_.lock_or_fault("state")->header.two_phase_commit;
}

std::expected<UnrepairedDatabaseHeader, HeaderError> TransactionalMemory::read_file_header(
    PagedCachedFile& storage, uint32_t page_size) {
  auto bytes = storage.read_direct(0, DB_HEADER_SIZE);
  if (!bytes) return std::unexpected(HeaderError(bytes.error()));
  return UnrepairedDatabaseHeader::from_bytes(
      std::span<const uint8_t, DB_HEADER_SIZE>(bytes->data(), DB_HEADER_SIZE), page_size);
}

std::expected<bool, StorageError> TransactionalMemory::durable_primary_slot_corrupt() {
  // Asks the file and not the in-memory header, which may already have been repaired or have had
  // its slots swapped.
  auto guard = lock_header(false);
  if (!guard) return std::unexpected(guard.error());
  auto parsed = read_file_header(*storage_, page_size_);
  if (!parsed) return std::unexpected(header_error_to_storage(parsed.error()));
  return parsed->primary_corrupted;
}

bool TransactionalMemory::repair_primary_corrupted() {
  auto state = state_.lock_or_fault("state");
  // A slot marked as preserved must not become the primary, so the caller gets false and nothing
  // changes. Otherwise the swap is made in memory and not yet written.
  if (state->header.secondary().preserved) return false;
  state->header.swap_primary_slot();
  return true;
}

bool TransactionalMemory::never_committed() {
  return state_.lock_or_fault("state")->header.never_committed();
}

std::expected<bool, StorageError> TransactionalMemory::file_len_matches_layout() {
  auto len = storage_->raw_file_len();
  if (!len) return std::unexpected(len.error());
  return *len == get_layout().len();
}

std::expected<bool, StorageError> TransactionalMemory::reload_for_write() {
  // Reads the header as other processes may have left it; the writer of this process uses this to
  // catch up with their commits.
  auto parsed = read_file_header(*storage_, page_size_);
  if (!parsed) return std::unexpected(header_error_to_storage(parsed.error()));
  bool shared_commit = parsed->header.shared_commit;
  auto len = storage_->raw_file_len();
  if (!len) return std::unexpected(len.error());
  auto finalized = parsed->finalize(*len);
  if (!finalized) return std::unexpected(finalized.error());
  DatabaseHeader header = finalized->header;
  auto durable = get_last_durable_transaction_id();
  if (!durable) return std::unexpected(durable.error());
  auto matches = file_len_matches_layout();
  if (!matches) return std::unexpected(matches.error());
  // Four things must hold to keep the cached state: the primary slot in the file is the one this
  // process knows as durable, no repair is pending, no commit was left half finished, and the file
  // still has the length of the known layout. Then nothing is thrown away.
  if (header.primary().transaction_id == *durable && !needs_repair() && !shared_commit && *matches)
    return false;
  // Discarding the write buffer would lose committed pages that have not been written, so there
  // must be none.
  PW_ASSERT(!storage_->has_committed_pages_buffered());
  storage_->discard_write_buffer();
  // Another process may have reused page numbers for new contents, so cached pages can no longer
  // be trusted to match the file.
  storage_->invalidate_cache_all();
  if (shared_commit) {
    // The pages of the interrupted commit must be durable before the header stops flagging it, as
    // in `read_header`.
    if (auto r = storage_->flush(); !r) return std::unexpected(r.error());
    header.shared_commit = false;
    if (auto r = write_header(header); !r) return std::unexpected(r.error());
  }
  storage_->record_transaction_id(header.primary().transaction_id);
  auto state = state_.lock_or_fault("state");
  state->header = header;
  state->secondary_is_latest = false;
  // The old allocators do not know the pages other processes took. `loaded` faults until they are
  // loaded or reset again.
  state->allocators = AllocatorsNotLoaded{};
  return true;
}

std::expected<TransactionalMemory::ReloadResult, StorageError>
TransactionalMemory::clear_cache_and_reload() {
  // Taken before anything is dropped, as the result is compared with it at the end. It includes
  // non-durable commits.
  auto before = get_last_committed_transaction_id();
  if (!before) return std::unexpected(before.error());
  storage_->discard_write_buffer();
  storage_->invalidate_cache_all();
  // What had already been handed to the system is made durable before the header is read and
  // adopted, so a shared commit found below needs no further flush ahead of clearing its flag.
  if (auto r = storage_->sync_file(); !r) return std::unexpected(r.error());
  std::expected<UnrepairedDatabaseHeader, HeaderError> parsed;
  {
    auto guard = lock_header(false);
    if (!guard) return std::unexpected(guard.error());
    parsed = read_file_header(*storage_, page_size_);
  }
  if (!parsed) return std::unexpected(header_error_to_storage(parsed.error()));
  bool shared_commit = parsed->header.shared_commit;
  auto len = storage_->raw_file_len();
  if (!len) return std::unexpected(len.error());
  auto finalized = parsed->finalize(*len);
  if (!finalized) return std::unexpected(finalized.error());
  DatabaseHeader header = finalized->header;
  if (!finalized->clean || shared_commit) {
    header.shared_commit = false;
    auto guard = lock_header(true);
    if (!guard) return std::unexpected(guard.error());
    if (auto r = write_header(header); !r) return std::unexpected(r.error());
    if (auto r = storage_->flush(); !r) return std::unexpected(r.error());
  }
  uint64_t after = header.primary().transaction_id;
  {
    auto state = state_.lock_or_fault("state");
    state->header = header;
    state->secondary_is_latest = false;
    state->allocators = AllocatorsNotLoaded{};
  }
  // Non-durable commits are lost with the write buffer, so records about their pages would refer
  // to pages that the reloaded header does not know.
  unpersisted_.lock_or_fault("unpersisted")->clear();
  // The second value tells whether the latest transaction changed. With 7 durable and 9 committed
  // without durability, the reload falls back to 7, which differs from 9, so it is true.
  return ReloadResult{finalized->clean, after != *before};
}

std::expected<void, StorageError> TransactionalMemory::close(
    const std::shared_ptr<WriterLock>* writer) {
  std::expected<void, StorageError> first;
  // The clean mark is written only by a caller that holds the writer lock, while the storage works
  // and no panic is unwinding. In the other cases recovery_required stays set in the file, so the
  // next open repairs it.
  if (writer != nullptr && *writer && !storage_failure() && !pw::panicking()) {
    auto guard = lock_header(true);
    if (!guard) {
      first = std::unexpected(guard.error());
    } else {
      // The plain `lock` reports a poisoned state as an error where the faulting form would end
      // the close before the file is closed below.
      auto state = state_.lock();
      if (!state) {
        first = std::unexpected(StorageError::lock_poisoned());
      } else if (std::holds_alternative<Allocators>((*state)->allocators) && !needs_repair()) {
        // Pages first, then the cleared flag, then a second flush. With one flush for both, a
        // crash could leave a header that claims a clean file over pages that were never written.
        first = storage_->flush();
        if (first) {
          (*state)->header.recovery_required = false;
          first = write_header((*state)->header);
        }
        if (first) first = storage_->flush();
      }
    }
  }
  // Runs whatever happened above, and after the header guard has gone, so its range is unlocked
  // while the file is still open. The earlier error wins over one from closing.
  auto closed = storage_->close();
  if (!first) return first;
  return closed;
}

// ---- allocator state

void TransactionalMemory::install_allocators(Allocators allocators) {
  state_.lock_or_fault("state")->allocators = std::move(allocators);
}

std::shared_ptr<UncommittedPages> TransactionalMemory::lend_uncommitted_pages() {
  std::unique_ptr<UncommittedPages> pages;
  // Moving the spare out leaves null behind, so a second borrower at the same time gets a new set
  // and not the same one.
  if (auto spare = spare_uncommitted_.lock()) pages = std::move(**spare);
  if (!pages) pages = std::make_unique<UncommittedPages>();
  return std::shared_ptr<UncommittedPages>(
      pages.release(), [owner = weak_from_this()](UncommittedPages* given_back) {
        // Owns the set from the first line of the deleter, so each early return destroys it. The
        // owner is held weakly: a lent set does not keep the memory object alive, and once that is
        // gone the set is just destroyed.
        std::unique_ptr<UncommittedPages> back(given_back);
        auto mem = owner.lock();
        if (!mem) return;
        // Pages left in it were neither committed nor rolled back; the set
        // forgets them, as it would when destroyed. A poisoned shard keeps
        // it from being used again.
        try {
          back->clear();
        } catch (const pw::InternalFault&) {
          return;
        }
        // One spare is kept. If another set came back first, this one is destroyed with `back`.
        if (auto spare = mem->spare_uncommitted_.lock(); spare && !**spare)
          **spare = std::move(back);
      });
}

bool TransactionalMemory::allocators_loaded() {
  return std::holds_alternative<Allocators>(state_.lock_or_fault("state")->allocators);
}

std::expected<uint32_t, StorageError> TransactionalMemory::reserve_allocator_state(
    AllocatorStateTableMut& table, uint64_t transaction_id) {
  // First half of saving the allocators. Inserting entries can itself allocate pages and so change
  // what is being saved; hence entries of the right size are put in as zeros now, and
  // `try_save_allocator_state` fills them in place later.
  size_t tracker_len = 0;
  std::vector<size_t> region_lens;
  {
    // The sizes are collected in a scope of their own, because the inserts below may allocate
    // pages and then need this same lock.
    auto state = state_.lock_or_fault("state");
    Allocators& allocators = state->loaded();
    tracker_len = allocators.region_tracker().to_vec().size();
    for (uint32_t r = 0; r < allocators.num_regions(); ++r)
      region_lens.push_back(allocators.region(r).to_vec().size());
  }
  std::vector<uint8_t> zeros;
  for (uint32_t r = 0; r < region_lens.size(); ++r) {
    zeros.assign(region_lens[r], 0);
    auto key = allocator_state_key(AllocatorStateKey::for_region(r));
    if (auto done = table.insert(key, zeros); !done) return std::unexpected(done.error());
  }
  zeros.assign(tracker_len, 0);
  if (auto done = table.insert(allocator_state_key(AllocatorStateKey::region_tracker()), zeros);
      !done)
    return std::unexpected(done.error());
  // The id is already final, so it is stored for good here. `is_valid_allocator_state` later
  // compares it with the latest commit.
  uint8_t id[8];
  pw::store_le<uint64_t>(id, transaction_id);
  if (auto done = table.insert(allocator_state_key(AllocatorStateKey::transaction_id()), id); !done)
    return std::unexpected(done.error());
  // The caller passes this count on to `try_save_allocator_state`, which uses it to notice that
  // regions came or went since the reservation.
  return static_cast<uint32_t>(region_lens.size());
}

namespace {

// Overwrites the reserved value of `key` with `bytes`; false when the
// reservation is too short.
std::expected<bool, StorageError> overwrite_reserved(AllocatorStateTableMut& table,
                                                     const AllocatorStateKey& key,
                                                     const std::vector<uint8_t>& bytes) {
  auto encoded = allocator_state_key(key);
  auto reserved = table.get(encoded);
  if (!reserved) return std::unexpected(reserved.error());
  // Reservation comes first by contract, so a missing entry is an internal fault and not a damaged
  // file.
  PW_ASSERT_MSG(reserved->has_value(), msg::kAllocatorStateEntryMissing,
                allocator_state_key_name(key));
  // The allocator's serialized form may have grown since the reservation. Making the entry longer
  // could allocate pages again, so the answer is false.
  if ((*reserved)->size() < bytes.size()) return false;
  if (auto done = table.insert_inplace(encoded, bytes); !done) return std::unexpected(done.error());
  return true;
}

// The layout the saved regions describe: every region but the last full,
// the last full or trailing. None when the lengths cannot form a layout.
std::optional<DatabaseLayout> layout_of_regions(const std::vector<BuddyAllocator>& regions,
                                                uint32_t max_pages, uint32_t header_pages,
                                                uint32_t page_size) {
  if (regions.empty() || max_pages == 0) return std::nullopt;
  // Written as `r + 1 < size` to leave out the last region, which alone may be shorter.
  for (size_t r = 0; r + 1 < regions.size(); ++r)
    if (regions[r].len() != max_pages) return std::nullopt;
  uint32_t last = regions.back().len();
  if (last == 0 || last > max_pages) return std::nullopt;
  RegionLayout full(max_pages, header_pages, page_size);
  auto count = static_cast<uint32_t>(regions.size());
  // With 100 pages per region, lengths 100, 100, 40 give two full regions and a trailing one of
  // 40, and lengths 100, 100 give two full regions and no trailing one.
  if (last == max_pages) return DatabaseLayout(full, count, std::nullopt);
  return DatabaseLayout(full, count - 1, RegionLayout(last, header_pages, page_size));
}

// Whether `allocators` can be cut down to `layout`: every page cut off free.
bool shrinks_over_free_pages(const Allocators& allocators, const DatabaseLayout& layout) {
  uint32_t keep = layout.num_regions();
  // Regions past the new end go away as a whole, so a single allocated page in one of them rules
  // the layout out.
  for (uint32_t r = keep; r < allocators.num_regions(); ++r)
    if (allocators.region(r).count_allocated_pages() != 0) return false;
  // The new layout has more regions than were saved, so nothing is cut, and the index used below
  // would lie past the saved ones.
  if (keep > allocators.num_regions()) return true;
  const BuddyAllocator& last = allocators.region(keep - 1);
  uint32_t new_last = layout.region_layout(keep - 1).num_pages();
  // The last region kept may become shorter, but only by pages free at its end: from 100 to 60
  // pages, the last 40 must be free. Growing it is fine.
  return new_last >= last.len() || last.trailing_free_pages() >= last.len() - new_last;
}

// Whether the tracker offers every region at its largest free order: a
// region marked full at an order where it has a free block contradicts the
// allocators (the tracker only ever marks full after a failed allocation).
bool tracker_agrees(const Allocators& allocators) {
  for (uint32_t r = 0; r < allocators.num_regions(); ++r) {
    const BuddyAllocator& a = allocators.region(r);
    // Goes from the largest order down and checks only the first order that has a free block, then
    // moves on to the next region.
    for (int k = a.get_max_order(); k >= 0; --k) {
      auto order = static_cast<uint8_t>(k);
      if (!a.has_free_block(order)) continue;
      if (allocators.region_tracker().is_full(order, r)) return false;
      break;
    }
  }
  return true;
}

}  // namespace

std::expected<bool, StorageError> TransactionalMemory::try_save_allocator_state(
    AllocatorStateTableMut& table, uint32_t reserved_regions) {
  // The lock is held throughout, so all regions and the tracker are saved from the same moment.
  // This is why the entries must be overwritten in place: an insert that allocated would need this
  // lock.
  auto state = state_.lock_or_fault("state");
  Allocators& allocators = state->loaded();
  // The reserved entries no longer match the regions one to one. False tells the caller that
  // nothing usable was saved and a new reservation is needed.
  if (allocators.num_regions() != reserved_regions) return false;
  for (uint32_t r = 0; r < reserved_regions; ++r) {
    auto saved =
        overwrite_reserved(table, AllocatorStateKey::for_region(r), allocators.region(r).to_vec());
    // Passes on both an error and the false of a reservation that was too short; regions written
    // before that stay overwritten.
    if (!saved || !*saved) return saved;
  }
  return overwrite_reserved(table, AllocatorStateKey::region_tracker(),
                            allocators.region_tracker().to_vec());
}

std::expected<bool, StorageError> TransactionalMemory::is_valid_allocator_state(
    AllocatorStateTable& table) {
  // The saved allocators describe the file as of one transaction. A commit after the save makes
  // them stale, which shows as a different id; an entry that is missing counts as not valid.
  auto stored = table.get(allocator_state_key(AllocatorStateKey::transaction_id()));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  PW_ASSERT_MSG((*stored)->size() == 8, msg::kAllocatorStateIdWidth, (*stored)->size());
  auto latest = get_last_committed_transaction_id();
  if (!latest) return std::unexpected(latest.error());
  return pw::load_le<uint64_t>((*stored)->data()) == *latest;
}

std::expected<void, StorageError> TransactionalMemory::load_allocator_state(
    AllocatorStateTable& table) {
  // The caller is expected to have checked validity already, so stale state here is an internal
  // fault and not a reason to rebuild.
  auto valid = is_valid_allocator_state(table);
  if (!valid) return std::unexpected(valid.error());
  PW_ASSERT_MSG(*valid, msg::kAllocatorStateNotValid);
  auto malformed = [] {
    return std::unexpected(StorageError::corrupted(msg::kMalformedAllocatorState));
  };

  std::vector<BuddyAllocator> regions;
  // Each region's number is its position in this scan; the key itself is not looked at, so the
  // table has to deliver the regions in ascending order.
  auto scanned = table.for_each_in(allocator_state_key(AllocatorStateKey::for_region(0)),
                                   allocator_state_key(AllocatorStateKey::for_region(UINT32_MAX)),
                                   [&](Bytes, Bytes value) -> std::expected<void, StorageError> {
                                     auto region = BuddyAllocator::from_bytes(value);
                                     if (!region) return malformed();
                                     regions.push_back(std::move(*region));
                                     return {};
                                   });
  if (!scanned) return std::unexpected(scanned.error());
  auto tracker_bytes = table.get(allocator_state_key(AllocatorStateKey::region_tracker()));
  if (!tracker_bytes) return std::unexpected(tracker_bytes.error());
  if (!*tracker_bytes) return malformed();
  auto tracker = RegionTracker::from_bytes(**tracker_bytes);
  if (!tracker || regions.empty()) return malformed();

  // Taken only now, as the validity check above takes the same lock through
  // `get_last_committed_transaction_id`.
  auto state = state_.lock_or_fault("state");
  DatabaseLayout layout = state->header.layout();
  // The saved regions as they were; a layout that changed since the save
  // (a commit that shrank the file afterwards) is fitted below.
  auto saved_layout = layout_of_regions(regions, state->header.region_max_data_pages,
                                        state->header.region_header_pages, page_size_);
  if (!saved_layout) return malformed();
  auto allocators = Allocators::from_saved(std::move(*tracker), std::move(regions), *saved_layout);
  // Bytes that parse can still contradict each other: a tracker that hides free blocks, or
  // allocated pages past the end of the file. Both count as corruption, since allocating from them
  // could lose space or hit pages in use.
  if (!allocators || !tracker_agrees(*allocators) || !shrinks_over_free_pages(*allocators, layout))
    return malformed();
  allocators->resize_to(layout);
  state->allocators = std::move(*allocators);
  // In memory only; the file's flag changes with the next header write.
  state->header.recovery_required = false;
  return {};
}

void TransactionalMemory::reset_allocator_state() {
  // Builds new allocators for the current layout, without a record of pages in use. A repair then
  // reports each page it finds through `mark_page_allocated`.
  auto state = state_.lock_or_fault("state");
  PW_ASSERT_MSG(state->header.region_max_data_pages > 0, msg::kZeroRegionPages);
  state->allocators = Allocators(state->header.layout());
}

void TransactionalMemory::load_empty_allocator_state() {
  // `reset_allocator_state` takes and releases the state lock itself, so the lock is taken a
  // second time afterwards for the flag.
  reset_allocator_state();
  state_.lock_or_fault("state")->header.recovery_required = false;
}

void TransactionalMemory::invalidate_allocator_state() {
  // Must work even after a thread panicked while holding the lock, as that is when the allocators
  // may be half changed; afterwards `loaded` refuses them.
  state_.lock_ignoring_poison()->allocators = AllocatorsInvalidated{};
}

bool TransactionalMemory::allocator_state_invalidated() {
  return std::holds_alternative<AllocatorsInvalidated>(state_.lock_or_fault("state")->allocators);
}

u128 TransactionalMemory::allocator_hash() {
  return state_.lock_or_fault("state")->loaded().xxh3_hash();
}

// ---- accessors

std::expected<PageImpl, StorageError> TransactionalMemory::get_page(PageNumber page,
                                                                    ReadHint hint) {
  // Page numbers come out of file contents. The order is checked before it is used to work out
  // sizes and offsets, so a damaged one ends as a corruption error.
  if (page.page_order > PageNumber::kMaxOrder)
    return std::unexpected(StorageError::corrupted(
        fmt::format(msg::kPageOrderTooLarge, page.debug_string(), PageNumber::kMaxOrder)));
  auto bytes =
      storage_->read(page_offset(page), page.page_size_bytes(page_size_), hint == ReadHint::Clean);
  if (!bytes) return std::unexpected(bytes.error());
  return PageImpl(page, std::move(*bytes));
}

std::expected<PageMut, StorageError> TransactionalMemory::get_page_mut(PageNumber page) {
  if (page.page_order > PageNumber::kMaxOrder)
    return std::unexpected(StorageError::corrupted(
        fmt::format(msg::kPageOrderTooLarge, page.debug_string(), PageNumber::kMaxOrder)));
  // The page already has contents that the caller edits, so the last argument is false here and
  // true for a page just allocated.
  auto buffer = storage_->write(page_offset(page), page.page_size_bytes(page_size_), false);
  if (!buffer) return std::unexpected(buffer.error());
  return std::move(*buffer).into_page_mut(page);
}

std::vector<PageImpl> PageAllocator::read_run_current(PageNumber first, size_t count) {
  std::vector<PageImpl> pages;
  auto nth = [&](size_t i) {
    return PageNumber(first.region, first.page_index + static_cast<uint32_t>(i), 0);
  };
  // The pages of a run share one region with rising indexes, so if the last one lies in the layout
  // the others do too. A run of zero pages, a first page larger than one page, or a run past the
  // end gives an empty result.
  if (count == 0 || first.page_order != 0 || !mem_->page_in_layout(nth(count - 1))) return pages;
  auto bytes =
      mem_->storage().read_run_current(mem_->page_offset(first), mem_->get_page_size(), count);
  // The cache may deliver fewer pages than asked for, so the result is sized by what came back and
  // callers must look at its length.
  pages.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) pages.emplace_back(nth(i), std::move(bytes[i]));
  return pages;
}

DatabaseLayout TransactionalMemory::get_layout() {
  return state_.lock_or_fault("state")->header.layout();
}

bool TransactionalMemory::page_in_layout(PageNumber page) {
  if (page.page_order > PageNumber::kMaxOrder) return false;
  const DatabaseLayout layout = get_layout();
  if (page.region >= layout.num_regions()) return false;
  // A page of order k at index i covers the base pages i * 2^k up to (i + 1) * 2^k, the end left
  // out. Index 3 at order 2 covers 12 to 15 and so needs 16 pages. The 64-bit shift keeps a large
  // index from overflowing.
  return (uint64_t(page.page_index) + 1) << page.page_order <=
         layout.region_layout(page.region).num_pages();
}

uint8_t TransactionalMemory::get_version() {
  return state_.lock_or_fault("state")->latest().version;
}

// ---- allocation

uint8_t TransactionalMemory::order_for(size_t size) const {
  // Rounds up to whole pages and then to a power of two. With 4096-byte pages, 10000 bytes need 3
  // pages, and bit_width(2) is 2, so order 2 or 4 pages. Size 0 counts as one byte and gives order
  // 0.
  uint64_t pages = (std::max<uint64_t>(size, 1) + page_size_ - 1) / page_size_;
  return static_cast<uint8_t>(std::bit_width(pages - 1));
}

std::optional<PageNumber> TransactionalMemory::allocate_helper_retry(InMemoryState& state,
                                                                     uint8_t order, bool lowest) {
  Allocators& allocators = state.loaded();
  PW_ASSERT(order < allocators.region_tracker().orders());
  // The tracker may still offer a region that has no block of this order left. The failed attempt
  // corrects it, and the next pass tries another region; since each failure takes one region off
  // the list, the loop ends.
  while (true) {
    auto region = allocators.region_tracker().find_free(order);
    if (!region) return std::nullopt;
    BuddyAllocator& buddy = allocators.region(*region);
    auto index = lowest ? buddy.alloc_lowest(order) : buddy.alloc(order);
    if (index) return PageNumber(*region, *index, order);
    allocators.region_tracker().mark_full(order, *region);
  }
}

std::optional<PageNumber> TransactionalMemory::allocate_from_run(InMemoryState& state) {
  // Places single pages one after another behind a cursor, so that pages written together lie
  // together in the file. The run reserves nothing: its free pages can be taken by other
  // allocations, which is why each step asks the allocator again.
  Allocators& allocators = state.loaded();
  PlacementRun& run = state.run;
  if (run.active && run.region < allocators.num_regions() && run.batch_fresh) {
    // A batch that would run into an allocated page within its first few
    // pages starts a new run instead.
    const BuddyAllocator& buddy = allocators.region(run.region);
    // Looks ahead without allocating. The check is made once and not again until `batch_fresh` is
    // set anew.
    for (uint32_t p = run.next; p < run.next + PlacementRun::kBatchRoom && run.active; ++p)
      if (!buddy.page_is_free(p)) run.active = false;
  }
  run.batch_fresh = false;
  // The region is compared again because a shrink may have removed it since the run began.
  if (run.active && run.region < allocators.num_regions()) {
    BuddyAllocator& buddy = allocators.region(run.region);
    // record_alloc refuses a page that is taken or past the region's end.
    while (auto gap = run.take_lowest_gap())
      if (buddy.record_alloc(*gap, 0)) return PageNumber(run.region, *gap, 0);
    // The cursor moves on only when the page was really taken. A refusal ends the run, and a new
    // one is looked for below.
    if (buddy.record_alloc(run.next, 0)) return PageNumber(run.region, run.next++, 0);
  }
  run.active = false;
  // A block of the run's order or larger; failing that the largest smaller
  // one, where the freed pages of earlier commits merged back, so that the
  // cursor keeps finding room in one piece in a file with little free space.
  for (int order = PlacementRun::kOrder; order >= 1; --order) {
    const auto k = static_cast<uint8_t>(order);
    while (auto region = allocators.region_tracker().find_free(k)) {
      BuddyAllocator& buddy = allocators.region(*region);
      auto first = buddy.peek_free_block(k);
      // The tracker was too hopeful about this region; it is corrected as in
      // `allocate_helper_retry`, and the search goes on at the same order.
      if (!first) {
        allocators.region_tracker().mark_full(k, *region);
        continue;
      }
      // The block is free as a whole, so its first page is.
      const bool taken = buddy.record_alloc(*first, 0);
      PW_ASSERT(taken);
      // The page just taken starts the run, and the cursor points to the next one. The rest of the
      // block stays free in the allocator.
      run.region = *region;
      run.next = *first + 1;
      run.batch_start = *first;
      run.gaps.clear();
      run.active = true;
      return PageNumber(*region, *first, 0);
    }
  }
  // Single free pages are not worth a run, so order 0 is not tried here; the caller falls back to
  // the ordinary allocation, which finds them.
  return std::nullopt;
}

std::expected<TransactionalMemory::Allocated, StorageError> TransactionalMemory::allocate_helper(
    size_t size, bool lowest) {
  uint8_t order = order_for(size);
  auto state = state_.lock_or_fault("state");
  // Single pages of ordinary writers come from the placement run; other
  // orders, lowest-address requests (compaction) and a file without a free
  // run block take the allocators' own choice.
  std::optional<PageNumber> page;
  if (order == 0 && !lowest) page = allocate_from_run(*state);
  if (!page) page = allocate_helper_retry(*state, order, lowest);
  if (!page) {
    // No region has room, so the file grows while the state lock is held. D is the data pages of a
    // full region, F the number of full regions, T the pages of the trailing one.
    DatabaseLayout layout = state->header.layout();
    uint64_t P = page_size_;
    uint64_t D = state->header.region_max_data_pages;
    uint64_t F = layout.num_full_regions();
    uint64_t T = layout.trailing_pages();
    // Twice the size of the block: a block must start at a multiple of its own length, and 2n
    // consecutive pages contain such a place for n pages wherever they begin.
    uint64_t R = 2 * P * (uint64_t(1) << order);
    uint64_t desired;
    // Growth is by whole regions once a full one exists. With D 1000, F 2 and T 900, an order 5
    // request (R is 64 pages) fits the 100 pages left, so the target is 3 regions; order 6 (R is
    // 128) does not, so it is 4. Before the first full region the file doubles, or grows by R if
    // that is more: from 10 pages, a single page leads to 20.
    if (F > 0 && T > 0 && R >= P * (D - T))
      desired = D * P * (F + 2);
    else if (F > 0)
      desired = D * P * (F + 1);
    else
      desired = std::max(2 * P * T, P * T + R);
    DatabaseLayout grown = DatabaseLayout::calculate(desired, static_cast<uint32_t>(D),
                                                     state->header.region_header_pages, page_size_);
    PW_ASSERT(grown.len() >= layout.len());
    // The file is made longer and synced before the allocators and the header learn of it. If
    // either call fails, memory still describes the old, shorter layout.
    if (auto r = storage_->resize(grown.len()); !r) return std::unexpected(r.error());
    if (auto r = storage_->sync_file(); !r) return std::unexpected(r.error());
    state->loaded().resize_to(grown);
    state->header.set_layout(grown);
    page = allocate_helper_retry(*state, order, lowest);
    // The growth was chosen to fit this order, so a second failure is an internal fault and there
    // is no further round.
    PW_ASSERT_MSG(page.has_value(), msg::kNoRoomAfterGrowth, order);
  }
  // True, because the page is new and its old bytes do not matter.
  auto buffer = storage_->write(page_offset(*page), page->page_size_bytes(page_size_), true);
  if (!buffer) {
    // The page stays unallocated when its buffer cannot be had.
    uint8_t merged = state->loaded().region(page->region).free(page->page_index, order);
    state->loaded().region_tracker().mark_free(merged, page->region);
    return std::unexpected(buffer.error());
  }
  return Allocated{std::move(*buffer), *page};
}

void TransactionalMemory::free_helper(PageNumber page, PageTracker& tracker) {
  tracker.remove(page);
  {
    auto state = state_.lock_or_fault("state");
    Allocators& allocators = state->loaded();
    // Freeing joins the block with its free neighbours, and `merged` is the order of the result.
    // The tracker must learn that order and not the page's own, or larger requests would pass the
    // region by.
    uint8_t merged = allocators.region(page.region).free(page.page_index, page.page_order);
    allocators.region_tracker().mark_free(merged, page.region);
    state->run.note_free(page);
  }
  uint64_t offset = page_offset(page);
  // A freed page's bytes have no more use. Left in the cache they could be served after the page
  // number is given out again, and a pending write would cost I/O for nothing.
  storage_->invalidate_cache(offset, page.page_size_bytes(page_size_));
  storage_->cancel_pending_write(offset);
}

bool TransactionalMemory::free_if_unpersisted(PageNumber page, PageTracker& tracker) {
  // The claim removes the record before the page is freed, so a page cannot be freed twice this
  // way. False means a durable commit may refer to the page.
  if (!claim_unpersisted(page)) return false;
  free_helper(page, tracker);
  return true;
}

std::expected<void, StorageError> TransactionalMemory::mark_page_allocated(PageNumber page) {
  // Used with page numbers read from the file, so what does not fit is reported as corruption and
  // not as a fault. The checks build on each other: the order before the shift, the region before
  // its length is looked up.
  auto state = state_.lock();
  if (!state) return std::unexpected(StorageError::lock_poisoned());
  std::string name = page.debug_string();
  if (page.page_order > PageNumber::kMaxOrder)
    return std::unexpected(
        StorageError::corrupted(fmt::format(msg::kPageOrderTooLarge, name, PageNumber::kMaxOrder)));
  Allocators& allocators = (*state)->loaded();
  if (page.region >= allocators.num_regions())
    return std::unexpected(StorageError::corrupted(
        fmt::format(msg::kRegionOutOfRange, name, page.region, allocators.num_regions())));
  uint32_t region_pages = allocators.region(page.region).len();
  if ((uint64_t(page.page_index) + 1) << page.page_order > region_pages)
    return std::unexpected(
        StorageError::corrupted(fmt::format(msg::kPageExtendsPastRegion, name, region_pages)));
  // The allocator refuses a block that overlaps one already recorded, which catches two references
  // to the same page. The region tracker is left alone; `allocate_helper_retry` corrects it when
  // an allocation fails.
  if (!allocators.region(page.region).record_alloc(page.page_index, page.page_order))
    return std::unexpected(StorageError::corrupted(fmt::format(msg::kPageAlreadyAllocated, name)));
  return {};
}

// Holds the state lock over all regions, so the sum belongs to one moment. `count` runs under that
// lock and must not take it again.
template <typename Count>
uint64_t TransactionalMemory::sum_over_regions(Count count) {
  auto state = state_.lock_or_fault("state");
  Allocators& allocators = state->loaded();
  uint64_t total = 0;
  for (uint32_t r = 0; r < allocators.num_regions(); ++r) total += count(allocators.region(r));
  return total;
}

std::expected<uint64_t, StorageError> TransactionalMemory::count_free_pages() {
  return sum_over_regions([](const BuddyAllocator& b) { return b.count_free_pages(); });
}

std::expected<uint64_t, StorageError> TransactionalMemory::count_allocated_pages() {
  return sum_over_regions([](const BuddyAllocator& b) { return b.count_allocated_pages(); });
}

std::expected<void, StorageError> TransactionalMemory::rollback_growth(
    const DatabaseLayout& layout) {
  auto state = state_.lock_or_fault("state");
  // Undoes growth since `layout` was current. If the file has not become longer since, there is
  // nothing to undo.
  if (layout.len() >= state->header.layout().len()) return {};
  // The file goes first: if it cannot be cut, the allocators and the header still match it.
  if (auto r = storage_->resize(layout.len()); !r) return r;
  state->loaded().resize_to(layout);
  state->header.set_layout(layout);
  return {};
}

// ---- commit

bool TransactionalMemory::shrink(InMemoryState& state, ShrinkPolicy policy) {
  // Changes the allocators and the in-memory layout only; `commit` cuts the file itself once the
  // shorter layout is durable.
  bool changed = false;
  bool first_round = true;
  while (true) {
    DatabaseLayout layout = state.header.layout();
    Allocators& allocators = state.loaded();
    uint32_t last = layout.num_regions() - 1;
    uint32_t w = layout.region_layout(last).num_pages();
    uint32_t v = allocators.region(last).trailing_free_pages();
    if (v == 0) break;
    // By default the file shrinks only when at least half of its last region is free at the end,
    // so that small commits do not shrink and regrow it in turn.
    if (policy == ShrinkPolicy::Default && v < w / 2) break;
    uint32_t amount;
    // A last region that is wholly free goes away, unless it is the only one. Otherwise the
    // default gives back half of the free end and the other policies all of it, but leave one
    // page. With w 100 and v 60 that is 30 or 60; with a sole region wholly free, 50 or 99.
    if (layout.num_regions() >= 2 && v == w)
      amount = v;
    else if (policy == ShrinkPolicy::Default)
      amount = v / 2;
    else
      amount = std::min(v, w - 1);
    // Half of a single free page is zero, and a sole region of one page has nothing to give.
    if (amount == 0) break;
    DatabaseLayout shorter = layout;
    // A trailing region is just shortened. Without one, the last full region is turned into a
    // trailing one with the pages that are left, or dropped when all of it goes: of 100 pages,
    // cutting 30 leaves a trailing region of 70.
    if (layout.trailing_region()) {
      shorter.reduce_last_region(amount);
    } else {
      uint32_t D = layout.full_region_layout().num_pages();
      std::optional<RegionLayout> trailing;
      if (amount < D)
        trailing = RegionLayout(D - amount, layout.full_region_layout().header_pages(), page_size_);
      shorter =
          DatabaseLayout(layout.full_region_layout(), layout.num_full_regions() - 1, trailing);
    }
    PW_ASSERT(shorter.len() < layout.len());
    allocators.resize_to(shorter);
    state.header.set_layout(shorter);
    changed = true;
    first_round = false;
    // Only the maximum policy goes round again, to work on the region that has become the last.
    if (policy != ShrinkPolicy::Maximum) break;
  }
  (void)first_round;
  return changed;
}

std::expected<void, StorageError> TransactionalMemory::write_header(const DatabaseHeader& header) {
  auto bytes = header.to_bytes(true);
  // In the shared modes the header bypasses the write buffer, so that other processes see it at
  // once; callers hold the header lock for that. Otherwise it waits in the buffer for the next
  // flush.
  if (shared_mode()) return storage_->write_direct(0, bytes);
  auto page = storage_->write(0, DB_HEADER_SIZE, true);
  if (!page) return std::unexpected(page.error());
  std::copy(bytes.begin(), bytes.end(), page->mem_mut().begin());
  return {};
}

// With 7 in the primary slot and 6 in the secondary, committing 8 overwrites 6, and the swap then
// makes 8 the primary and keeps 7 as the fallback.
std::expected<void, StorageError> TransactionalMemory::commit(
    std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
    uint64_t transaction_id, bool two_phase, ShrinkPolicy shrink_policy, const HeaderGuard* held) {
  // A commit after a failed write could make a header durable whose pages are missing, so earlier
  // errors end it here.
  if (auto r = storage_->check_io_errors(); !r) return r;
  DatabaseHeader copy;
  uint64_t previous_secondary_id;
  bool shrunk = false;
  {
    // The state lock is released before the header lock is taken, because elsewhere the header
    // lock comes first. The slots are changed in a copy, so a failure further down leaves the
    // in-memory ones as they were.
    auto state = state_.lock_or_fault("state");
    if (shrink_policy != ShrinkPolicy::Never) shrunk = shrink(*state, shrink_policy);
    copy = state->header;
    PW_ASSERT_MSG(transaction_id > copy.primary().transaction_id, msg::kCommitIdNotNewer);
    TransactionHeader& slot = copy.secondary();
    // Remembered to check at the end that nobody else committed while the state lock was free. The
    // slot may hold a non-durable commit, which this one replaces.
    previous_secondary_id = slot.transaction_id;
    slot = TransactionHeader{};
    slot.transaction_id = transaction_id;
    slot.data_root = data_root;
    slot.system_root = system_root;
  }
  auto write_under_header_lock = [&]() -> std::expected<void, StorageError> {
    std::optional<HeaderGuard> guard;
    // A caller that already holds the header lock passes it in; taking it again would block on its
    // own mutex. Otherwise the lock is held for each write alone and not across the flushes.
    if (held == nullptr) {
      auto taken = lock_header(true);
      if (!taken) return std::unexpected(taken.error());
      guard.emplace(std::move(*taken));
    }
    return write_header(copy);
  };
  if (auto r = write_under_header_lock(); !r) return r;
  // Makes the new slot and its pages durable while the old slot is still the primary. A crash
  // during this flush leaves the old transaction in charge. Without this step, slot and swap
  // become durable together.
  if (two_phase) {
    if (auto r = storage_->flush(); !r) return r;
  }
  copy.swap_primary_slot();
  copy.two_phase_commit = two_phase;
  // In the shared modes the swapped header is visible to others before the flush. The flag tells
  // them that the new primary is not yet durable: `latest_committed_snapshot` reads the other
  // slot, and `reload_for_write` flushes first.
  copy.shared_commit = shared_mode();
  if (auto r = write_under_header_lock(); !r) return r;
  if (auto r = storage_->flush(); !r) return r;
  if (shared_mode()) {
    // The flush has succeeded, so others may now read the new primary. This write is not flushed
    // itself; if a crash loses it, `read_header` finds the flag still set and finishes the work.
    copy.shared_commit = false;
    if (auto r = write_under_header_lock(); !r) return r;
    if (sharing_ == ProcessSharing::MultiWriter) storage_->record_transaction_id(transaction_id);
  }
  // Cutting the file earlier could, after a crash, leave an old header whose layout reaches past
  // the end. The cut comes after the flush that made the shorter layout durable.
  if (shrunk) {
    if (auto r = storage_->resize(copy.layout().len()); !r) return r;
  }
  // The flush also persisted the pages of earlier non-durable commits, so they no longer count as
  // unpersisted and must not be freed as such.
  unpersisted_.lock_or_fault("unpersisted")->clear();
  auto state = state_.lock_or_fault("state");
  PW_ASSERT(state->header.secondary().transaction_id == previous_secondary_id);
  // Memory takes over the new header only now that each step on the file has succeeded.
  state->header = copy;
  state->secondary_is_latest = false;
  state->run.begin_batch();
  return {};
}

std::expected<void, StorageError> TransactionalMemory::non_durable_commit(
    std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
    uint64_t transaction_id, const PageNumberSet& pages) {
  if (auto r = storage_->check_io_errors(); !r) return r;
  {
    // The pages are recorded before the transaction becomes the latest one, so whoever sees it
    // also finds its pages marked as unpersisted.
    auto unpersisted = unpersisted_.lock_or_fault("unpersisted");
    unpersisted->pages.insert(pages.begin(), pages.end());
  }
  // No flush and no header write: after a crash the file is still at its primary slot, and this
  // transaction is gone.
  storage_->write_barrier();
  auto state = state_.lock_or_fault("state");
  // The secondary slot in memory carries the commit, while the primary keeps the last durable one.
  // A further non-durable commit overwrites the slot again.
  TransactionHeader& slot = state->header.secondary();
  slot = TransactionHeader{};
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  state->secondary_is_latest = true;
  return {};
}

bool TransactionalMemory::pending_non_durable_commit() {
  return state_.lock_or_fault("state")->secondary_is_latest;
}

std::optional<BtreeHeader> TransactionalMemory::get_data_root() {
  return state_.lock_or_fault("state")->latest().data_root;
}
std::optional<BtreeHeader> TransactionalMemory::get_system_root() {
  return state_.lock_or_fault("state")->latest().system_root;
}
std::optional<BtreeHeader> TransactionalMemory::get_durable_data_root() {
  // Reads the primary slot, where `latest` follows secondary_is_latest. The two differ between a
  // non-durable commit and the next durable one.
  return state_.lock_or_fault("state")->header.primary().data_root;
}
std::optional<BtreeHeader> TransactionalMemory::get_durable_system_root() {
  return state_.lock_or_fault("state")->header.primary().system_root;
}

std::expected<uint64_t, StorageError> TransactionalMemory::get_last_committed_transaction_id() {
  // This getter and the next return a poisoned lock as an error where the root getters above
  // fault, so callers can pass it on.
  auto state = state_.lock();
  if (!state) return std::unexpected(StorageError::lock_poisoned());
  return (*state)->latest().transaction_id;
}

std::expected<uint64_t, StorageError> TransactionalMemory::get_last_durable_transaction_id() {
  auto state = state_.lock();
  if (!state) return std::unexpected(StorageError::lock_poisoned());
  return (*state)->header.primary().transaction_id;
}

std::expected<ReaderSnapshot, StorageError> TransactionalMemory::latest_committed_snapshot() {
  // In these modes another process may have committed, so the snapshot comes from the file each
  // time. In the others this process makes the commits, and its memory is up to date.
  if (sharing_ == ProcessSharing::MultiWriter ||
      (sharing_ == ProcessSharing::SingleWriter && read_only_)) {
    auto parsed = read_file_header(*storage_, page_size_);
    if (!parsed) return std::unexpected(header_error_to_storage(parsed.error()));
    if (parsed->primary_corrupted)
      return std::unexpected(StorageError::corrupted(msg::kPrimarySlotCorrupted));
    const DatabaseHeader& h = parsed->header;
    // While the flag is set, the primary slot is a commit not yet flushed; the secondary is the
    // one before it, which a crash cannot take back.
    const TransactionHeader& slot = h.shared_commit ? h.secondary() : h.primary();
    // Tells the page cache which transaction is now being read.
    storage_->update_transaction_id(slot.transaction_id);
    return ReaderSnapshot{slot.transaction_id, slot.data_root, slot.system_root};
  }
  auto state = state_.lock();
  if (!state) return std::unexpected(StorageError::lock_poisoned());
  // Includes non-durable commits, which exist in memory only.
  const TransactionHeader& slot = (*state)->latest();
  return ReaderSnapshot{slot.transaction_id, slot.data_root, slot.system_root};
}

std::expected<void, StorageError> TransactionalMemory::check_active_transaction_id(uint64_t id) {
  // Ids are limited only in the shared modes, where each active one needs a lock byte.
  if (shared_mode() && id >= kFirstUnlockableTransactionId)
    return std::unexpected(id_out_of_range(id));
  return {};
}

// ---- unpersisted bookkeeping

bool TransactionalMemory::unpersisted(PageNumber page) {
  return unpersisted_.lock_or_fault("unpersisted")->pages.contains(page);
}

bool TransactionalMemory::claim_unpersisted(PageNumber page) {
  return unpersisted_.lock_or_fault("unpersisted")->claim(page);
}

void TransactionalMemory::record_unpersisted_allocations(uint64_t id, const PageNumberSet& pages) {
  auto u = unpersisted_.lock_or_fault("unpersisted");
  // Keeps both directions in step, as `claim` expects. The subscript creates the set even when
  // `pages` is empty, which is why an empty one is erased again at the end.
  auto& set = u->allocations_by_txn[id];
  for (PageNumber p : pages)
    if (set.insert(p).second) u->allocation_txn[p] = id;
  if (set.empty()) u->allocations_by_txn.erase(id);
}

void TransactionalMemory::record_post_commit_allocations(const PageNumberSet& pages) {
  auto u = unpersisted_.lock_or_fault("unpersisted");
  u->post_commit_allocations.insert(pages.begin(), pages.end());
}

void TransactionalMemory::record_unpersisted_data_freed(uint64_t id,
                                                        const std::vector<PageNumber>& pages) {
  auto u = unpersisted_.lock_or_fault("unpersisted");
  // Appends, so a transaction may report its freed pages in several calls.
  auto& list = u->data_freed[id];
  list.insert(list.end(), pages.begin(), pages.end());
}

std::vector<uint64_t> TransactionalMemory::process_unpersisted_data_freed(
    uint64_t lo, uint64_t hi, const std::function<bool(PageNumber)>& keep) {
  // The entries for ids from lo up to but not including hi are copied, so that `keep` runs without
  // the lock and may call back into this object. With lo 3 and hi 6, the ids 3, 4 and 5 are
  // visited.
  std::vector<std::pair<uint64_t, std::vector<PageNumber>>> entries;
  if (lo < hi) {
    auto u = unpersisted_.lock_or_fault("unpersisted");
    for (auto it = u->data_freed.lower_bound(lo); it != u->data_freed.end() && it->first < hi; ++it)
      entries.emplace_back(it->first, it->second);
  }
  std::vector<uint64_t> ids;
  for (auto& [id, pages] : entries) {
    std::vector<PageNumber> left;
    for (PageNumber p : pages)
      if (keep(p)) left.push_back(p);
    // The stored list is replaced by what `keep` held back, or erased when nothing is left. Pages
    // must not be added under these ids while `keep` runs, as the replacement would drop them.
    auto u = unpersisted_.lock_or_fault("unpersisted");
    if (left.empty())
      u->data_freed.erase(id);
    else
      u->data_freed[id] = std::move(left);
    // Each id visited is returned, also one whose pages were all held back.
    ids.push_back(id);
  }
  return ids;
}

std::map<uint64_t, std::vector<PageNumber>> TransactionalMemory::take_unpersisted_data_freed() {
  return std::exchange(unpersisted_.lock_or_fault("unpersisted")->data_freed, {});
}
PageNumberSet TransactionalMemory::take_post_commit_allocations() {
  return std::exchange(unpersisted_.lock_or_fault("unpersisted")->post_commit_allocations, {});
}
std::map<uint64_t, PageNumberSet> TransactionalMemory::take_unpersisted_allocations() {
  auto u = unpersisted_.lock_or_fault("unpersisted");
  // The reverse map has to go with the sets. A leftover entry would make a later `claim` look for
  // a set that is gone and fault.
  u->allocation_txn.clear();
  return std::exchange(u->allocations_by_txn, {});
}
std::vector<PageNumber> TransactionalMemory::unpersisted_data_freed_pages() {
  auto u = unpersisted_.lock_or_fault("unpersisted");
  std::vector<PageNumber> out;
  for (auto& [id, pages] : u->data_freed) out.insert(out.end(), pages.begin(), pages.end());
  return out;
}
void TransactionalMemory::drop_unpersisted_data_freed_after(uint64_t id) {
  auto u = unpersisted_.lock_or_fault("unpersisted");
  // Keeps `id` itself: with 5, the lists of 6 and later go.
  u->data_freed.erase(u->data_freed.upper_bound(id), u->data_freed.end());
}
std::vector<PageNumber> TransactionalMemory::unpersisted_allocations_after(uint64_t id) {
  auto u = unpersisted_.lock_or_fault("unpersisted");
  std::vector<PageNumber> out;
  // Only reads: the pages stay recorded until they are claimed or a durable commit clears them.
  for (auto it = u->allocations_by_txn.upper_bound(id); it != u->allocations_by_txn.end(); ++it)
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// ---- UncommittedPages, PageAllocator, PageResolver

void UncommittedPages::insert(PageNumber page) {
  // Pages are spread over shards with a lock each. Beside its set, a shard has a few slots with
  // keys of pages it holds, which let `contains` answer without the lock, and `used_` has one bit
  // for each shard that may hold pages.
  size_t s = shard_index(page);
  auto shard = shards_[s].pages.lock_or_fault("uncommitted shard");
  PW_ASSERT_MSG(shard->insert(page).second, msg::kAlreadyUncommitted, page.debug_string());
  used_.fetch_or(uint64_t{1} << s, std::memory_order_relaxed);
  const uint64_t key = page.to_le_bytes();
  // Stored last, when the page is in the set. It may push out another page's key, which costs that
  // page only its short cut: `contains` then looks in the set.
  shards_[s].hits[hit_slot(key)].store(key, std::memory_order_release);
}
bool UncommittedPages::remove(PageNumber page) {
  size_t s = shard_index(page);
  // A clear bit means the shard is empty, so the lock is spared.
  if ((used_.load(std::memory_order_relaxed) >> s & 1) == 0) return false;
  auto shard = shards_[s].pages.lock_or_fault("uncommitted shard");
  const uint64_t key = page.to_le_bytes();
  std::atomic<uint64_t>& hit = shards_[s].hits[hit_slot(key)];
  // The key goes before the page does, both under the shard lock, so a slot does not outlive its
  // page. A slot that meanwhile belongs to another page is left alone.
  if (hit.load(std::memory_order_relaxed) == key) hit.store(kNoPage, std::memory_order_release);
  return shard->erase(page) > 0;
}
bool UncommittedPages::contains(PageNumber page) {
  size_t s = shard_index(page);
  if ((used_.load(std::memory_order_relaxed) >> s & 1) == 0) return false;
  const uint64_t key = page.to_le_bytes();
  // A matching key is proof enough; a different one proves nothing, so the set is asked under the
  // lock.
  if (shards_[s].hits[hit_slot(key)].load(std::memory_order_acquire) == key) return true;
  return shards_[s].pages.lock_or_fault("uncommitted shard")->contains(page);
}
// `visit` must leave the set empty: the shard's bit is cleared afterwards, and from then on
// `remove` and `contains` take the shard for empty.
template <typename Visit>
void UncommittedPages::drain(Visit visit) {
  // `bits &= bits - 1` drops the lowest bit that is set, so the used shards alone are visited:
  // 0b1010 leads to shards 1 and 3.
  for (uint64_t bits = used_.load(std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
    size_t s = static_cast<size_t>(std::countr_zero(bits));
    auto shard = shards_[s].pages.lock_or_fault("uncommitted shard");
    // Cleared before the set is emptied, or `contains` could still say yes to a page that has been
    // taken out.
    for (auto& hit : shards_[s].hits) hit.store(kNoPage, std::memory_order_release);
    visit(*shard);
    used_.fetch_and(~(uint64_t{1} << s), std::memory_order_relaxed);
  }
}
PageNumberSet UncommittedPages::take_all() {
  PageNumberSet out;
  drain([&](PageNumberSet& pages) {
    // The first set is swapped in whole, which saves moving its pages one by one. Merging leaves
    // duplicates behind in the source, but a page belongs to one shard, so there are none.
    if (out.empty()) {
      out.swap(pages);
    } else {
      out.merge(pages);
    }
  });
  return out;
}
void UncommittedPages::clear() {
  drain([](PageNumberSet& pages) { pages.clear(); });
}

std::expected<PageMut, StorageError> PageAllocator::allocate_with(size_t size, bool lowest,
                                                                  PageTracker& tracker) {
  auto got = mem_->allocate_helper(size, lowest);
  if (!got) return std::unexpected(got.error());
  // The page is noted with the tracker and in the uncommitted set before the caller sees it, so
  // `rollback_all` can find it even if the caller fails right away.
  tracker.insert(got->page);
  uncommitted_->insert(got->page);
  return std::move(got->buffer).into_page_mut(got->page);
}

std::expected<PageMut, StorageError> PageAllocator::allocate(size_t size, PageTracker& tracker) {
  return allocate_with(size, allocate_lowest_, tracker);
}
std::expected<PageMut, StorageError> PageAllocator::allocate_lowest(size_t size,
                                                                    PageTracker& tracker) {
  return allocate_with(size, true, tracker);
}
void PageAllocator::free(PageNumber page, PageTracker& tracker) {
  // Taken out before the page is freed. Once free, its number may be given out again, and
  // inserting a number that is still in the set is a fault.
  uncommitted_->remove(page);
  mem_->free_helper(page, tracker);
}
bool PageAllocator::free_if_uncommitted(PageNumber page, PageTracker& tracker) {
  // The removal is itself the test, so a page can be freed this way once. False means it belongs
  // to an earlier commit and is left untouched.
  if (!uncommitted_->remove(page)) return false;
  mem_->free_helper(page, tracker);
  return true;
}
void PageAllocator::conditional_free(PageNumber page, PageTracker& tracker,
                                     std::vector<PageNumber>& pending) {
  // A page from an earlier commit may still be in use by readers or by the durable state, so it is
  // not freed now but handed back to the caller in `pending`.
  if (!free_if_uncommitted(page, tracker)) pending.push_back(page);
}
void PageAllocator::rollback_all() {
  // `free_helper` needs a tracker, but a rollback has none of its own, so it gets a disabled one.
  // `take_all` empties the set before the first page is freed, for the reason given in `free`.
  auto tracker = PageTracker::new_disabled();
  for (PageNumber page : uncommitted_->take_all()) mem_->free_helper(page, *tracker);
}
void PageAllocator::adopt_unpersisted(const std::vector<PageNumber>& pages) {
  for (PageNumber page : pages) {
    // Moves the page from the unpersisted records to this allocator's uncommitted set, so it has
    // one owner and a rollback would free it. A page that is not unpersisted is an internal fault.
    PW_ASSERT(mem_->claim_unpersisted(page));
    uncommitted_->insert(page);
  }
}

uint64_t PageResolver::page_capacity() {
  DatabaseLayout layout = mem_->get_layout();
  // Counts data pages and leaves out the regions' header pages: two full regions of 1000 and a
  // trailing one of 300 give 2300. The casts keep the product from overflowing 32 bits.
  return uint64_t(layout.trailing_pages()) +
         uint64_t(layout.num_full_regions()) * layout.full_region_layout().num_pages();
}

}  // namespace velk
