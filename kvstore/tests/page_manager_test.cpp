/*
 * Exercises TransactionalMemory, the layer that turns page allocations and commits into writes and
 * syncs on a storage backend, together with the PageAllocator and UncommittedPages set that record
 * what a transaction has allocated. Most tests take the same path: wrap a backend, open it,
 * install allocators sized from the layout, allocate and fill pages, drop the page handles, then
 * commit or roll back and inspect state, file length or the raw image. A raw pointer or shared
 * counter taken before the backend is moved in lets a test watch or fail the disk while the memory
 * object owns it. The crash and fault tests rebuild a database from the saved image and accept the
 * old or the new transaction. The last tests compare the uncommitted set with a std::set model,
 * alone, across threads and across successive transactions.
 */
#include "tree_store/page_store/page_manager.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/internal_fault.h"
#include "support/test_backends.h"
#include "test_util.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

using testing::BackendOp;
using testing::CrashBackend;
using testing::CrashMode;
using testing::FaultInjectingBackend;

// The golden header, the expected file lengths and the number of pages needed to force growth all
// depend on this value. It has to equal the page size that default Options give a new file.
constexpr uint32_t kPage = 4096;

// Despite its name this does not stop the process: it records a test failure and returns null, so
// a caller that goes on to use the handle checks it first. Ownership of the backend moves into the
// memory object.
std::shared_ptr<TransactionalMemory> open_or_die(std::unique_ptr<StorageBackend> backend,
                                                 TransactionalMemory::Options options = {}) {
  auto mem = TransactionalMemory::create(std::move(backend), options);
  if (!mem) {
    ADD_FAILURE() << "open failed: " << mem.error().to_string();
    return nullptr;
  }
  return *mem;
}

// Opens a new database in memory with fresh allocators, ready for writing.
std::shared_ptr<TransactionalMemory> new_database(std::unique_ptr<StorageBackend> backend) {
  auto mem = open_or_die(std::move(backend));
  // The allocators are built from the layout that the open has just worked out, so this cannot
  // come before the open. The null check lets a failed open reach the caller as a null handle.
  if (mem) mem->install_allocators(Allocators(mem->get_layout()));
  return mem;
}

void fill(PageMut& page, uint8_t value) {
  auto bytes = page.memory_mut();
  std::fill(bytes.begin(), bytes.end(), value);
}

// The tag fills both fields after the page number, so one small integer makes a root recognisable
// in later comparisons. No tree is built; the tests here only store the header and read it back.
BtreeHeader root_at(PageNumber page, uint64_t tag) { return BtreeHeader{page, tag, tag}; }

// ---- opening

TEST(TransactionalMemory, NewFileHasTheComputedLengthAndHeader) {
  auto backend = std::make_unique<CrashBackend>();
  // Taken before the move because the unique_ptr is empty afterwards. It stays valid while mem
  // owns the backend.
  CrashBackend* disk = backend.get();
  auto mem = open_or_die(std::move(backend));
  ASSERT_TRUE(mem);
  // A region tracker of 1000 regions takes 4036 bytes (one page); usable
  // bytes 65536 + 4096 make a trailing region of 17 pages after the header
  // page. The header was computed with python3's struct module, the slot
  // checksum with `xxhsum -H2` over the 112 slot bytes (its big-endian
  // output split into low64 at 112 and high64 at 120).
  auto image = disk->image();
  // 65536 + 4096 = 69632 bytes make 17 pages, and the header page brings the file to 18 pages, or
  // 73728 bytes.
  EXPECT_EQ(image.size(), 18u * kPage);
  auto golden = testing::from_hex(
      "76656c6b1a0aa90d0a04000000100000000000000000100000000000110000000000000000000000"
      "00000000000000000000000000000000000000000000000003000000000000000000000000000000"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000001a6ab5ef61d1808d072c039386fbbc3f0300000000000000"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000001a6ab5ef61d1808d072c039386fbbc3f");
  // Eight rows of 40 bytes give 320. The two 128-byte slots start at offsets 64 and 192 and are
  // identical, so their checksums at 176 and 304 are the same too. Byte 9 is 0x04, which leaves
  // clear the 0x02 bit that the close test watches.
  ASSERT_EQ(golden.size(), DB_HEADER_SIZE);
  EXPECT_EQ(testing::to_hex({image.begin(), image.begin() + DB_HEADER_SIZE}),
            testing::to_hex(golden));
  EXPECT_TRUE(mem->never_committed());
  EXPECT_TRUE(mem->used_two_phase_commit());
  // The header was made durable twice: first without the magic, then with.
  auto trace = disk->trace();
  // Two rounds of at least one write and one sync give four events at the least. The last event
  // has to be a sync, or the finished header could still be lost.
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(trace.back().kind, testing::DiskEvent::Kind::Sync);
}

TEST(TransactionalMemory, FilesThatAreNotDatabasesAreRefused) {
  // Creation is allowed in every case but the last, which shows that leave to create covers an
  // empty file and not one that already holds bytes, be it a single zero byte.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool allow_initialize;
    const char* message;
  };
  std::vector<uint8_t> wrong_magic(4096, 0);
  // Nine bytes are copied, without the literal's terminating null. The image is a full 4096 bytes
  // long, so it is refused for its ninth byte, 0x0b where the golden header has 0x0a, and not for
  // being short.
  std::memcpy(wrong_magic.data(), "velk\x1a\x0a\xa9\x0d\x0b", 9);
  const Case cases[] = {
      {"five bytes",
       {'v', 'e', 'l', 'k', 0x1A},
       true,
       "Not a velk database: magic number mismatch"},
      {"one byte", {0}, true, "Not a velk database: magic number mismatch"},
      {"wrong ninth byte", wrong_magic, true, "Not a velk database: magic number mismatch"},
      {"empty, no create",
       {},
       false,
       "Database file is empty and creating a new database was not requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionalMemory::Options options;
    options.allow_initialize = c.allow_initialize;
    auto mem = TransactionalMemory::create(std::make_unique<CrashBackend>(c.bytes), options);
    ASSERT_FALSE(mem);
    // Each kind is asserted before the accessor that depends on it is called, so an unexpected
    // error fails the test here instead of reading the wrong alternative.
    ASSERT_EQ(mem.error().kind(), DatabaseError::Kind::Storage);
    const StorageError& e = mem.error().storage_error();
    ASSERT_EQ(e.kind(), StorageError::Kind::Io);
    EXPECT_EQ(e.io_error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.io_error().to_string(), c.message);
  }
}

// Owns a path, not a descriptor. Declared ahead of the database handles in a test, it is destroyed
// after them, and the file is unlinked once they are gone.
class TempFile {
 public:
  TempFile() {
    // mkstemp overwrites the X characters in place, so this must be a writable array, and the path
    // is copied from it only after the call. The file is left with zero bytes, so the first
    // writable open creates a database in it.
    char name[] = "/tmp/velk-tm-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  std::unique_ptr<StorageBackend> open() const {
    // Every call opens the path anew, which gives each backend a descriptor of its own. That is
    // what lets one test set two independent opens of the same file against each other. The
    // descriptor is handed to the backend and not closed here.
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return FileBackend::from_file(fd);
  }

 private:
  std::string path_;
};

TEST(TransactionalMemory, NewFileSyncsItsFolder) {
  TransactionalMemory::Options options;
  // The folder comes from the options and not from the backend, so an in-memory backend is enough
  // to test the folder sync.
  options.directory = "/tmp";
  EXPECT_TRUE(TransactionalMemory::create(std::make_unique<InMemoryBackend>(), options));
  // A folder that cannot be synced fails the creation instead of leaving a
  // file whose name may vanish.
  options.directory = "/nonexistent-velk-folder";
  auto failed = TransactionalMemory::create(std::make_unique<InMemoryBackend>(), options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().storage_error().kind(), StorageError::Kind::Io);
  // An existing file is not a creation: nothing is synced.
  auto existing = std::make_unique<CrashBackend>();
  CrashBackend* disk = existing.get();
  auto first = TransactionalMemory::create(std::move(existing), {});
  ASSERT_TRUE(first);
  // The options still name the missing folder, so this open can succeed only if the folder is left
  // alone. The image of the first database is not empty, which makes it an existing file.
  EXPECT_TRUE(TransactionalMemory::create(std::make_unique<CrashBackend>(disk->image()), options));
}

TEST(TransactionalMemory, SecondWritableOpenIsRefusedInProcessAndFromAChild) {
  TempFile file;
  auto first = open_or_die(file.open());
  ASSERT_TRUE(first);
  auto second = TransactionalMemory::create(file.open(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");

  TransactionalMemory::Options read_only;
  // With the default sharing mode the first handle shuts out readers as well as writers.
  // Initialisation is turned off because this open is meant to read and not to create.
  read_only.read_only = true;
  read_only.allow_initialize = false;
  auto reader = TransactionalMemory::create(file.open(), read_only);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);

  // The child repeats the open from another process, so the refusal cannot come from bookkeeping
  // held in the first process's memory alone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = TransactionalMemory::create(file.open(), {});
    bool refused =
        !other && other.error().to_string() == "Database already open. Cannot acquire lock.";
    // _exit skips destructors and exit handlers. A normal return would run the child's copies of
    // the parent's objects, unlinking the shared file and tearing down the handle that the parent
    // still uses. The exit status carries the verdict, since a test failure recorded in the child
    // would not reach the parent.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only for a child that exited by itself, so a child killed by a
  // signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Once closed, the file opens again.
  ASSERT_TRUE(first->close(nullptr));
  first.reset();
  EXPECT_TRUE(open_or_die(file.open()));
}

TEST(TransactionalMemory, ExclusiveOpenWithoutRangeLocksStillOpens) {
  auto backend = std::make_unique<FaultInjectingBackend>();
  // The same missing feature has two outcomes: the default exclusive mode opens without range
  // locks, while MultiWriter, which depends on them to coordinate handles, fails with an
  // unsupported-operation error.
  backend->locks_unsupported(true);
  EXPECT_TRUE(open_or_die(std::move(backend)));

  auto shared = std::make_unique<FaultInjectingBackend>();
  shared->locks_unsupported(true);
  TransactionalMemory::Options options;
  options.sharing = ProcessSharing::MultiWriter;
  auto mem = TransactionalMemory::create(std::move(shared), options);
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().to_string(), "The storage backend does not support this operation");
}

TEST(TransactionalMemory, PageOrderAboveTwentyIsCorrupted) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  // A page of order n spans 2^n base pages, and 20 is the largest order. The bad number comes back
  // as an error result, not as a fault, because page numbers can be read from a damaged file.
  auto page = mem->get_page(PageNumber(0, 0, 21), ReadHint::Clean);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(),
            "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
}

TEST(TransactionalMemory, TransactionLockIdRange) {
  TempFile file;
  TransactionalMemory::Options options;
  options.sharing = ProcessSharing::SingleWriter;
  auto mem = open_or_die(file.open(), options);
  ASSERT_TRUE(mem);
  // This is 2^62 - 1024, the first id that is refused. The id one below it can be locked and
  // unlocked, which pins the limit exactly.
  auto refused = mem->lock_mp_transaction(0x3ffffffffffffc00ull);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "DB corrupted: transaction id 4611686018427386880 is outside the multi-process lock "
            "range");
  EXPECT_TRUE(mem->lock_mp_transaction(0x3ffffffffffffbffull));
  EXPECT_TRUE(mem->unlock_mp_transaction(0x3ffffffffffffbffull));
  // No other transaction is active, so the caller's own candidate comes back unchanged. Id 0 is a
  // real answer and must stay distinct from nullopt, which means there is no transaction at all.
  auto zero = mem->oldest_active_transaction(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, std::optional<uint64_t>(0));
  auto none = mem->oldest_active_transaction(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// Two writer handles of one file in MultiWriter mode: what one commits, the
// other picks up when it reloads for its next write; a snapshot taken while
// a commit is half-published (shared_commit set) reads the previous slot.
TEST(TransactionalMemory, MultiWriterHandlesSeeEachOthersCommits) {
  TempFile file;
  TransactionalMemory::Options options;
  options.sharing = ProcessSharing::MultiWriter;
  auto a = open_or_die(file.open(), options);
  ASSERT_TRUE(a);
  a->install_allocators(Allocators(a->get_layout()));
  a->take_open_writer_lock().reset();  // its open is over
  auto b = open_or_die(file.open(), options);
  ASSERT_TRUE(b);
  b->take_open_writer_lock().reset();

  {
    auto writer = a->lock_writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(a->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never));
  }
  // b has not reloaded yet and still reports transaction 1, so in this mode a snapshot follows the
  // file and not the state b loaded when it opened.
  EXPECT_EQ(b->latest_committed_snapshot()->transaction_id, 1u);
  {
    auto writer = b->lock_writer();
    ASSERT_TRUE(writer);
    // The locks are taken in the order writer, then header, and both are held across the reload,
    // so no other handle can commit between reading the header and acting on it.
    auto header = b->lock_header_exclusive();
    ASSERT_TRUE(header);
    auto reloaded = b->reload_for_write();
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(*reloaded);
    EXPECT_EQ(*b->get_last_durable_transaction_id(), 1u);
    // The reload drops b's allocators, because a's commit may have changed which pages are in use.
    // They have to be loaded again before b allocates.
    EXPECT_FALSE(b->allocators_loaded());
    // Nothing changed since: a second reload is a no-op.
    EXPECT_FALSE(*b->reload_for_write());
  }

  // Publish a slot with the shared_commit flag still set, as a writer that
  // died between its durable flip and its final header write leaves it.
  auto parsed = TransactionalMemory::read_file_header(b->storage(), kPage);
  ASSERT_TRUE(parsed);
  DatabaseHeader header = parsed->header;
  // A blank slot with id 7 is built as the secondary and then swapped in, so the primary says 7
  // and the secondary keeps transaction 1. With shared_commit set a reader must take the
  // secondary, hence the expected 1 and not 7.
  header.secondary() = TransactionHeader{};
  header.secondary().transaction_id = 7;
  header.swap_primary_slot();
  header.shared_commit = true;
  ASSERT_TRUE(b->storage().write_direct(0, header.to_bytes(true)));
  auto snapshot = a->latest_committed_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->transaction_id, 1u);
}

TEST(TransactionalMemory, ReadOnlyOpenOfAFileNeedingRepairIsAborted) {
  auto backend = std::make_unique<CrashBackend>();
  CrashBackend* disk = backend.get();
  auto mem = new_database(std::move(backend));
  // Marks the file as being written. The handle stays open without a close, so the image copied
  // below still carries that mark, as it would after a crash.
  ASSERT_TRUE(mem->begin_writable());  // a writer that never closes
  TransactionalMemory::Options read_only;
  read_only.read_only = true;
  read_only.allow_initialize = false;
  auto reader =
      TransactionalMemory::create(std::make_unique<CrashBackend>(disk->image()), read_only);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().to_string(), "Database repair aborted.");
  // A writable open repairs: the header is rewritten and the file opens.
  auto writer = TransactionalMemory::create(std::make_unique<CrashBackend>(disk->image()), {});
  ASSERT_TRUE(writer);
  // The repair must not make up a transaction: the database had no commit before it and has none
  // after it.
  EXPECT_TRUE((*writer)->never_committed());
}

// ---- allocation

TEST(TransactionalMemory, RequestSizesMapToOrders) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  struct Case {
    size_t size;
    uint8_t order;
  };
  // The order is the smallest n for which the size fits in 4096 << n. Three pages are 12288 bytes,
  // more than the 8192 of order 1, so they take order 2. One byte above four pages, 16385, already
  // needs order 3.
  const Case cases[] = {{1, 0},         {kPage, 0},     {kPage + 1, 1},    {2 * kPage, 1},
                        {3 * kPage, 2}, {4 * kPage, 2}, {4 * kPage + 1, 3}};
  for (const Case& c : cases) EXPECT_EQ(mem->order_for(c.size), c.order) << c.size;
}

TEST(TransactionalMemory, AllocationGrowsTheFileAndRollbackGivesEverythingBack) {
  auto backend = std::make_unique<FaultInjectingBackend>();
  auto counters = backend->counters();
  auto mem = new_database(std::move(backend));
  // Layout, file length and allocator hash are saved before the first allocation, and the end of
  // the test compares all three with the state after the rollback.
  DatabaseLayout before_layout = mem->get_layout();
  uint64_t before_len = *mem->storage().raw_file_len();
  u128 before_hash = mem->allocator_hash();
  ASSERT_EQ(before_layout.trailing_pages(), 17u);

  PageAllocator allocator(mem, false);
  auto tracker = PageTracker::new_tracking();
  std::vector<PageNumber> pages;
  // Seventeen single pages use up the whole trailing region. The handle dies at the end of each
  // turn, but the page stays allocated, since dropping a handle is not a free.
  for (int i = 0; i < 17; ++i) {
    auto page = allocator.allocate(kPage, *tracker);
    ASSERT_TRUE(page);
    pages.push_back(page->get_page_number());
  }
  EXPECT_EQ(*mem->storage().raw_file_len(), before_len);
  uint64_t syncs = counters->syncs.load();
  // The 18th page does not fit: the single trailing region doubles.
  auto page = allocator.allocate(kPage, *tracker);
  ASSERT_TRUE(page);
  // The region goes from 17 to 34 pages, and with the header page the file is 35 pages, or 143360
  // bytes, long.
  EXPECT_EQ(*mem->storage().raw_file_len(), uint64_t(kPage) * (1 + 34));
  EXPECT_EQ(counters->syncs.load(), syncs + 1);  // growth is synced at once
  // Order 3 (eight pages) next: still room.
  auto big = allocator.allocate(5 * kPage, *tracker);
  ASSERT_TRUE(big);
  // Five pages do not fit in order 2, which holds four, so the request is rounded up to the eight
  // pages of order 3. The count below therefore rises by 8 and not by 5.
  EXPECT_EQ(big->get_page_number().page_order, 3);
  EXPECT_TRUE(allocator.uncommitted(big->get_page_number()));
  EXPECT_EQ(*mem->count_allocated_pages(), 18u + 8u);
  // Moving big into page drops the handle of the 18th page, and the empty PageMut then drops
  // big's, so no writable handle outlives the rollback of its page.
  page = std::move(big);
  page = PageMut(PageNumber(), PageBytes());

  // The pages are freed before the growth is undone: 18 or more pages cannot all lie within the
  // old 17, so cutting the region back first would remove space still in use.
  allocator.rollback_all();
  EXPECT_EQ(*mem->count_allocated_pages(), 0u);
  ASSERT_TRUE(mem->rollback_growth(before_layout));
  EXPECT_EQ(mem->allocator_hash(), before_hash);
  EXPECT_EQ(*mem->storage().raw_file_len(), before_len);
  EXPECT_EQ(mem->get_layout(), before_layout);
}

TEST(TransactionalMemory, FreesMakeRegionsEligibleAgainAndConditionalFreeDefers) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  auto tracker = PageTracker::new_tracking();
  PageNumber kept;
  {
    // This allocator stands for an earlier transaction. Taking its list makes it forget the page
    // without freeing it, so the page remains allocated and the next allocator does not count it
    // as its own.
    PageAllocator earlier(mem, false);
    auto page = earlier.allocate(kPage, *tracker);
    kept = page->get_page_number();
    (void)earlier.take_allocated_since_commit();
  }
  PageAllocator allocator(mem, true);
  auto mine = allocator.allocate(kPage, *tracker);
  ASSERT_TRUE(mine);
  PageNumber own = mine->get_page_number();
  *mine = PageMut(PageNumber(), PageBytes());
  std::vector<PageNumber> pending;
  // A page from an earlier transaction may still be visible to readers, so it is put on the
  // pending list and not freed. The page this allocator allocated itself has been seen by nobody
  // else and is freed at once, which is why the list stays at one entry.
  allocator.conditional_free(kept, *tracker, pending);
  EXPECT_EQ(pending, std::vector<PageNumber>{kept});
  allocator.conditional_free(own, *tracker, pending);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_FALSE(allocator.uncommitted(own));
  // The lowest free page is the one just freed.
  auto again = allocator.allocate_lowest(kPage, *tracker);
  ASSERT_TRUE(again);
  // kept is still allocated while it waits on the pending list, so it cannot be handed out here.
  EXPECT_EQ(again->get_page_number(), own);
}

TEST(TransactionalMemory, MarkPageAllocatedReportsBadPages) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  // Marks one page first, so that marking it again in the first case below has something to
  // overlap.
  ASSERT_TRUE(mem->mark_page_allocated(PageNumber(0, 3, 0)));
  struct Case {
    PageNumber page;
    const char* message;
  };
  // The index counts pages of the given order. Page r0.4/2 therefore starts at base page 4 * 4 =
  // 16 and ends at 19, past the last page, 16, of a 17-page region.
  const Case cases[] = {
      {PageNumber(0, 3, 0), "DB corrupted: Page r0.3/0 overlaps a page that is already allocated"},
      {PageNumber(5, 0, 0),
       "DB corrupted: Page r5.0/0 is in region 5, but the database has 1 "
       "region(s)"},
      {PageNumber(0, 4, 2),
       "DB corrupted: Page r0.4/2 extends past the end of its region, which has 17 pages"},
      {PageNumber(0, 0, 21), "DB corrupted: Page r0.0/21 has order greater than the maximum of 20"},
  };
  for (const Case& c : cases) {
    auto r = mem->mark_page_allocated(c.page);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// ---- commits

TEST(TransactionalMemory, DurableCommitsCountTheirSyncsAndFlipThePrimary) {
  struct Case {
    bool two_phase;
    uint64_t syncs;
  };
  for (const Case c : {Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.two_phase ? "two-phase" : "one-phase");
    auto backend = std::make_unique<FaultInjectingBackend>();
    auto counters = backend->counters();
    auto mem = new_database(std::move(backend));
    PageAllocator allocator(mem, false);
    auto tracker = PageTracker::new_tracking();
    auto page = allocator.allocate(kPage, *tracker);
    fill(*page, 0x11);
    PageNumber root = page->get_page_number();
    *page = PageMut(PageNumber(), PageBytes());
    // The baseline is read after creation and allocation, both of which may sync on their own
    // account, so the difference holds the commit's syncs alone.
    uint64_t before = counters->syncs.load();
    ASSERT_TRUE(mem->commit(root_at(root, 1), std::nullopt, 1, c.two_phase, ShrinkPolicy::Never));
    EXPECT_EQ(counters->syncs.load() - before, c.syncs);
    EXPECT_EQ(*mem->get_last_durable_transaction_id(), 1u);
    EXPECT_EQ(mem->get_durable_data_root(), root_at(root, 1));
    EXPECT_EQ(mem->used_two_phase_commit(), c.two_phase);
    EXPECT_FALSE(mem->never_committed());
  }
}

TEST(TransactionalMemory, CommitIdMustGrow) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 5, true, ShrinkPolicy::Never));
  // Repeating an id is a mistake of the caller and not a storage failure, so it is thrown as an
  // InternalFault instead of returned as an error. Equal ids are refused too: the new id must be
  // strictly greater.
  EXPECT_THROW((void)mem->commit(std::nullopt, std::nullopt, 5, true, ShrinkPolicy::Never),
               pw::InternalFault);
}

TEST(TransactionalMemory, NonDurableCommitIsLatestButNotDurable) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  PageAllocator allocator(mem, false);
  auto tracker = PageTracker::new_tracking();
  auto a = allocator.allocate(kPage, *tracker);
  PageNumber pa = a->get_page_number();
  *a = PageMut(PageNumber(), PageBytes());
  ASSERT_TRUE(mem->commit(root_at(pa, 1), std::nullopt, 1, true, ShrinkPolicy::Never));
  (void)allocator.take_allocated_since_commit();
  auto b = allocator.allocate(kPage, *tracker);
  PageNumber pb = b->get_page_number();
  *b = PageMut(PageNumber(), PageBytes());
  // The list now holds pb alone, because the pages of the first commit were taken off it above.
  // The same list is given to the commit and then to the bookkeeping under id 2.
  auto pages = allocator.take_allocated_since_commit();
  ASSERT_TRUE(mem->non_durable_commit(root_at(pb, 2), std::nullopt, 2, pages));
  mem->record_unpersisted_allocations(2, pages);
  EXPECT_TRUE(mem->pending_non_durable_commit());
  // From here two states exist side by side: the latest commit, 2, is what snapshots see, and the
  // durable one, 1, is what a reopened file would show. Its pages wait in the storage buffer.
  EXPECT_EQ(*mem->get_last_committed_transaction_id(), 2u);
  EXPECT_EQ(*mem->get_last_durable_transaction_id(), 1u);
  EXPECT_EQ(mem->get_data_root(), root_at(pb, 2));
  EXPECT_EQ(mem->get_durable_data_root(), root_at(pa, 1));
  EXPECT_EQ(mem->latest_committed_snapshot()->transaction_id, 2u);
  EXPECT_TRUE(mem->unpersisted(pb));
  EXPECT_TRUE(mem->storage().has_committed_pages_buffered());
  // A page that no non-durable commit allocated cannot be claimed.
  EXPECT_FALSE(mem->claim_unpersisted(pa));
  EXPECT_EQ(mem->unpersisted_allocations_after(1), std::vector<PageNumber>{pb});

  // A later durable commit also makes the earlier non-durable one permanent, since its root refers
  // to pb. The buffered state and the unpersisted records are therefore cleared with it.
  ASSERT_TRUE(mem->commit(root_at(pb, 3), std::nullopt, 3, false, ShrinkPolicy::Never));
  EXPECT_FALSE(mem->pending_non_durable_commit());
  EXPECT_FALSE(mem->unpersisted(pb));
  EXPECT_TRUE(mem->take_unpersisted_allocations().empty());
  EXPECT_EQ(*mem->get_last_durable_transaction_id(), 3u);
}

TEST(TransactionalMemory, UnpersistedBookkeepingFollowsItsInvariant) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  // These page numbers are invented and were not allocated. The test is about the lists alone,
  // which do not need real pages behind them.
  PageNumber p1(0, 1, 0), p2(0, 2, 0), p3(0, 3, 0);
  ASSERT_TRUE(mem->non_durable_commit(std::nullopt, std::nullopt, 4, {p1, p2, p3}));
  mem->record_unpersisted_allocations(4, {p1, p2});
  mem->record_unpersisted_allocations(5, {p3});
  mem->record_unpersisted_data_freed(4, {p1});
  mem->record_unpersisted_data_freed(6, {p2, p3});
  // Keep only p3 of the freed lists: p1 and p2 "are freed".
  auto ids = mem->process_unpersisted_data_freed(0, 10, [&](PageNumber p) { return p == p3; });
  // The ids returned are those whose lists lost a page: 4 lost p1, and 6 lost p2 but keeps p3.
  EXPECT_EQ(ids, (std::vector<uint64_t>{4, 6}));
  EXPECT_EQ(mem->unpersisted_data_freed_pages(), std::vector<PageNumber>{p3});
  EXPECT_TRUE(mem->claim_unpersisted(p1));
  // A claim removes the page from the unpersisted set, so one page can be claimed once only. That
  // keeps two callers from both treating it as theirs to reuse.
  EXPECT_FALSE(mem->claim_unpersisted(p1));
  auto by_txn = mem->take_unpersisted_allocations();
  ASSERT_EQ(by_txn.size(), 2u);
  // Transaction 4 recorded p1 and p2, and the claim took p1, so p2 is left. Dropping p2 from the
  // freed list did not touch its allocation record: the two lists are kept apart.
  EXPECT_EQ(by_txn[4], PageNumberSet{p2});
  EXPECT_EQ(by_txn[5], PageNumberSet{p3});
  // p3 was recorded as freed by transaction 6, which is later than 5, so its entry goes and the
  // lists end up empty.
  mem->drop_unpersisted_data_freed_after(5);
  EXPECT_TRUE(mem->unpersisted_data_freed_pages().empty());
}

TEST(TransactionalMemory, CommitShrinksByPolicy) {
  struct Case {
    ShrinkPolicy policy;
    uint64_t pages_after;  // data pages of the layout after the commit
  };
  // After growth to 34 free pages: Default halves once, Maximum keeps one.
  const Case cases[] = {
      {ShrinkPolicy::Default, 17}, {ShrinkPolicy::Maximum, 1}, {ShrinkPolicy::Never, 34}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.policy));
    auto mem = new_database(std::make_unique<InMemoryBackend>());
    PageAllocator allocator(mem, false);
    auto tracker = PageTracker::new_tracking();
    // One page more than the 17 that fit forces the region to double to 34. The temporary handle
    // is gone at the end of each statement.
    for (int i = 0; i < 18; ++i) ASSERT_TRUE(allocator.allocate(kPage, *tracker));
    ASSERT_EQ(mem->get_layout().trailing_pages(), 34u);
    // This frees the pages but leaves the layout at 34, so the commit meets a large region with
    // nothing in it and the policy alone decides how much is kept.
    allocator.rollback_all();
    ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 1, true, c.policy));
    EXPECT_EQ(mem->get_layout().trailing_pages(), c.pages_after);
    // The file itself must shrink with the layout: 18 pages for Default, 2 for Maximum and 35 for
    // Never, each with the header page included.
    EXPECT_EQ(*mem->storage().raw_file_len(), uint64_t(kPage) * (1 + c.pages_after));
  }
}

TEST(TransactionalMemory, CloseClearsRecoveryOnlyForALoadedWriter) {
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded);
    auto backend = std::make_unique<CrashBackend>();
    CrashBackend* disk = backend.get();
    auto mem = open_or_die(std::move(backend));
    if (loaded) mem->install_allocators(Allocators(mem->get_layout()));
    ASSERT_TRUE(mem->begin_writable());
    // Bit 0x02 of header byte 9 marks a file that needs recovery. It must be on disk as soon as
    // writing begins, so that a crash at any later point is noticed by the next open.
    EXPECT_TRUE(disk->image()[9] & 0x02);
    auto writer = mem->take_open_writer_lock();
    ASSERT_TRUE(mem->close(&writer));
    // Without loaded allocators the handle has no allocation state to vouch for, so close leaves
    // the bit set and the next writable open repairs the file.
    EXPECT_EQ(bool(disk->image()[9] & 0x02), !loaded);
  }
}

TEST(TransactionalMemory, FailedSyncFailsTheCommitAndTheHandle) {
  auto backend = std::make_unique<FaultInjectingBackend>();
  FaultInjectingBackend* faults = backend.get();
  auto mem = new_database(std::move(backend));
  // Armed after the database exists, so the syncs of its creation are not counted and the first
  // sync of the commit is the one that fails.
  faults->fail_nth(BackendOp::Sync, 1);
  auto r = mem->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(mem->storage_failure());
  EXPECT_EQ(*mem->get_last_durable_transaction_id(), 0u);
  // One fault was injected, and this commit would find a working disk. It is refused all the same,
  // because after a failed sync nobody knows which writes reached the disk.
  auto again = mem->commit(std::nullopt, std::nullopt, 2, true, ShrinkPolicy::Never);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo);
}

// Readers take snapshots and read committed pages while the writer
// allocates, writes, commits and frees; run under the thread sanitizer this
// checks the locking between the state, the cache and the allocators.
TEST(TransactionalMemory, ReadersSeeWholeCommitsWhileTheWriterCommits) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  PageAllocator allocator(mem, false);
  auto tracker = PageTracker::new_disabled();
  auto commit_page = [&](uint64_t id) {
    auto page = allocator.allocate(kPage, *tracker);
    EXPECT_TRUE(page);
    fill(*page, uint8_t(id));
    PageNumber number = page->get_page_number();
    *page = PageMut(PageNumber(), PageBytes());
    (void)allocator.take_allocated_since_commit();
    EXPECT_TRUE(
        mem->commit(root_at(number, id), std::nullopt, id, id % 2 == 0, ShrinkPolicy::Never));
    // Odd ids commit in one phase and even ids in two, so both paths run against the readers. The
    // root's tag equals the transaction id, which is what lets a reader spot a root paired with
    // the wrong commit.
    return number;
  };
  // The first commit is made before the readers start, so they may assume that a snapshot has a
  // data root.
  PageNumber previous = commit_page(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto snapshot = mem->latest_committed_snapshot();
        ASSERT_TRUE(snapshot);
        ASSERT_TRUE(snapshot->data_root);
        // root_at stores the id as the length as well. If a snapshot were put together from two
        // commits, the two numbers would differ.
        ASSERT_EQ(snapshot->data_root->length, snapshot->transaction_id);
      }
    });
  }
  for (uint64_t id = 2; id < 60; ++id) {
    PageNumber next = commit_page(id);
    auto page = mem->get_page(next, ReadHint::Clean);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->memory()[0], uint8_t(id));
    // The old page is freed only after the commit that replaced it, so the current root does not
    // refer to a free page. The free makes room for reuse, which keeps the allocators busy during
    // the run.
    mem->free_helper(previous, *tracker);
    previous = next;
  }
  // The flag is raised before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
}

TEST(TransactionalMemory, WriterLockThatCannotBeReleasedFailsTheHandle) {
  auto backend = std::make_unique<FaultInjectingBackend>();
  FaultInjectingBackend* faults = backend.get();
  TransactionalMemory::Options options;
  options.sharing = ProcessSharing::MultiWriter;
  auto mem = open_or_die(std::move(backend), options);
  ASSERT_TRUE(mem);
  mem->take_open_writer_lock().reset();
  // Confirms that the handle is healthy before the fault is armed, so the failure seen below can
  // only come from the unlock.
  ASSERT_TRUE(mem->check_io_errors());
  auto writer = mem->lock_writer();
  ASSERT_TRUE(writer);
  faults->fail_nth(BackendOp::Unlock, 1);
  // Releasing the guard returns nothing, so a failed unlock cannot be reported here. It is
  // recorded on the handle instead, and every later check gives PreviousIo.
  writer->reset();
  EXPECT_TRUE(mem->storage_failure());
  EXPECT_EQ(mem->check_io_errors().error().kind(), StorageError::Kind::PreviousIo);
}

// ---- crash matrix

// Writes `count` pages filled with `value` and returns the first as root.
PageNumber write_pages(PageAllocator& allocator, PageTracker& tracker, int count, uint8_t value,
                       std::vector<PageNumber>& out) {
  for (int i = 0; i < count; ++i) {
    auto page = allocator.allocate(kPage, tracker);
    EXPECT_TRUE(page);
    fill(*page, value);
    out.push_back(page->get_page_number());
  }
  // This is the first entry of out and not of this call's pages, so out has to be empty on entry
  // for the result to be the new root. A count of zero with an empty out would leave front()
  // without an element.
  return out.front();
}

// An unreadable page counts as a mismatch, just like a wrong byte, and an empty list holds
// trivially.
bool pages_hold(TransactionalMemory& mem, const std::vector<PageNumber>& pages, uint8_t value) {
  for (PageNumber p : pages) {
    auto page = mem.get_page(p, ReadHint::Clean);
    if (!page) return false;
    for (uint8_t b : page->memory())
      if (b != value) return false;
  }
  return true;
}

// Every write and every sync of a durable commit failed in turn: the commit
// reports the error, the handle refuses further work, and the file as the
// backend holds it reopens to the old or the new transaction.
TEST(TransactionalMemory, CommitFaultsLeaveAnOpenableFile) {
  size_t failed_commits = 0;
  for (bool two_phase : {true, false}) {
    for (BackendOp op : {BackendOp::Write, BackendOp::Sync}) {
      // There is no upper bound, because the number of calls in a commit is not known beforehand:
      // k rises until a commit succeeds. Each turn builds a new database, since a handle that has
      // failed once cannot be used again.
      for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(::testing::Message()
                     << (two_phase ? "two-phase" : "one-phase") << " op " << int(op) << " k " << k);
        auto disk = std::make_unique<CrashBackend>();
        CrashBackend* image = disk.get();
        auto backend = std::make_unique<FaultInjectingBackend>(std::move(disk));
        FaultInjectingBackend* faults = backend.get();
        auto mem = new_database(std::move(backend));
        PageAllocator allocator(mem, false);
        auto tracker = PageTracker::new_disabled();
        std::vector<PageNumber> old_pages, new_pages;
        write_pages(allocator, *tracker, 2, 0x0A, old_pages);
        ASSERT_TRUE(
            mem->commit(root_at(old_pages[0], 1), std::nullopt, 1, two_phase, ShrinkPolicy::Never));
        (void)allocator.take_allocated_since_commit();
        write_pages(allocator, *tracker, 3, 0x0B, new_pages);
        // Armed after the first commit and after the new pages were allocated and filled, so k
        // counts calls from this point on.
        faults->fail_nth(op, k);
        auto committed =
            mem->commit(root_at(new_pages[0], 2), std::nullopt, 2, two_phase, ShrinkPolicy::Never);
        if (committed) break;  // k is past the commit's last call of op
        ++failed_commits;
        EXPECT_EQ(committed.error().kind(), StorageError::Kind::Io);
        EXPECT_EQ(mem->check_io_errors().error().kind(), StorageError::Kind::PreviousIo);
        auto reopened =
            TransactionalMemory::create(std::make_unique<CrashBackend>(image->image()), {});
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        auto id = *(*reopened)->get_last_durable_transaction_id();
        EXPECT_TRUE(id == 1 || id == 2) << id;
        // The old pages were not freed by the second transaction, so they must be intact whichever
        // of the two ids the file reopens with.
        EXPECT_TRUE(pages_hold(**reopened, old_pages, 0x0A));
        // Ends the test if the injected fault keeps hitting, in place of an endless loop.
        ASSERT_LT(k, 100u);
      }
    }
  }
  // Each commit writes its pages and the header at least, and syncs once or
  // twice: every one of those calls was failed once.
  EXPECT_GE(failed_commits, 2u * 4u + 3u);
}

// For every prefix of the backend events of a durable commit, and for each
// way the unsynced events of that prefix can survive a power cut, the image
// opens and holds either the old or the new transaction. The new one's pages
// are complete whenever the commit was two-phase.
TEST(TransactionalMemory, CrashMatrixOfDurableCommits) {
  for (bool two_phase : {true, false}) {
    SCOPED_TRACE(two_phase ? "two-phase" : "one-phase");
    auto backend = std::make_unique<CrashBackend>();
    CrashBackend* disk = backend.get();
    auto mem = new_database(std::move(backend));
    ASSERT_TRUE(mem->begin_writable());
    PageAllocator allocator(mem, false);
    auto tracker = PageTracker::new_tracking();
    std::vector<PageNumber> old_pages, new_pages;
    PageNumber old_root = write_pages(allocator, *tracker, 4, 0x0A, old_pages);
    ASSERT_TRUE(mem->commit(root_at(old_root, 1), std::nullopt, 1, two_phase, ShrinkPolicy::Never));
    (void)allocator.take_allocated_since_commit();

    // Tracing starts once transaction 1 is durable, so prefix 0 is exactly the old state and id 1
    // is the lowest that an image may show.
    disk->start_trace();
    // Enough pages to grow the file inside the traced commit.
    PageNumber new_root = write_pages(allocator, *tracker, 16, 0x0B, new_pages);
    ASSERT_TRUE(mem->commit(root_at(new_root, 2), std::nullopt, 2, two_phase, ShrinkPolicy::Never));
    auto trace = disk->trace();
    ASSERT_GT(trace.size(), 10u);

    size_t opened = 0, saw_new = 0;
    for (size_t prefix = 0; prefix <= trace.size(); ++prefix) {
      std::vector<std::pair<CrashMode, size_t>> modes = {
          {CrashMode::KeepAll, 0}, {CrashMode::DropAll, 0}, {CrashMode::TearLast, 0}};
      // DropOne is tried once for each event that no sync in the prefix has covered. Right after a
      // sync that number is zero, and just the three fixed modes remain.
      for (size_t v = 0; v < disk->unsynced_in_prefix(prefix); ++v)
        modes.emplace_back(CrashMode::DropOne, v);
      for (auto [mode, victim] : modes) {
        SCOPED_TRACE(::testing::Message()
                     << "prefix " << prefix << " mode " << int(mode) << " victim " << victim);
        auto image = disk->crash_image(prefix, mode, victim);
        auto reopened = TransactionalMemory::create(std::make_unique<CrashBackend>(image), {});
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        ++opened;
        auto id = (*reopened)->get_last_durable_transaction_id();
        ASSERT_TRUE(id);
        ASSERT_TRUE(*id == 1 || *id == 2) << *id;
        auto root = (*reopened)->get_durable_data_root();
        if (*id == 1) {
          EXPECT_EQ(root, root_at(old_root, 1));
          EXPECT_TRUE(pages_hold(**reopened, old_pages, 0x0A));
        } else {
          ++saw_new;
          EXPECT_EQ(root, root_at(new_root, 2));
          // One-phase commits leave torn data to the tree checksums.
          if (two_phase) {
            EXPECT_TRUE(pages_hold(**reopened, new_pages, 0x0B));
          }
          EXPECT_TRUE(pages_hold(**reopened, old_pages, 0x0A));
        }
      }
    }
    EXPECT_GT(opened, 100u);
    EXPECT_GT(saw_new, 0u);
    // Together with the check above, this shows that both outcomes came up. A matrix that saw one
    // transaction alone would prove nothing about the switch between them.
    EXPECT_LT(saw_new, opened);
    // The whole commit survives when nothing is lost.
    auto full = TransactionalMemory::create(
        std::make_unique<CrashBackend>(disk->crash_image(trace.size(), CrashMode::DropAll)), {});
    // DropAll discards whatever is unsynced, so transaction 2 survives only if the commit had
    // synced everything it needs by the time it returned.
    ASSERT_TRUE(full);
    EXPECT_EQ(*(*full)->get_last_durable_transaction_id(), 2u);
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// The set of pages allocated since the last commit against a std::set:
// random inserts, removals, look-ups, hand-overs and clears spread over all
// shards (page indexes both below and far above the shard count), so that a
// shard wrongly taken as empty shows up as a lost or stale page.
TEST(UncommittedPages, RandomOperationsMatchAModel) {
  // The seed differs on every run and is added to each failure message, so a failing sequence can
  // be repeated by putting that number here.
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  UncommittedPages pages;
  std::set<PageNumber> model;
  auto random_page = [&] {
    // Half of the indexes fall in 0 to 69, where the same page comes up often enough for removals
    // and look-ups to hit. The rest reach up to 99999 and are mostly misses.
    uint32_t index = rng() % 2 == 0 ? uint32_t(rng() % 70) : uint32_t(rng() % 100000);
    return PageNumber(uint32_t(rng() % 3), index, 0);
  };
  for (int step = 0; step < 20000; ++step) {
    const PageNumber page = random_page();
    // Of 16 equally likely values, one takes everything, one clears, three remove and eleven
    // insert, so the set grows well between two emptyings.
    switch (rng() % 16) {
      case 0: {
        PageNumberSet taken = pages.take_all();
        EXPECT_EQ(std::set<PageNumber>(taken.begin(), taken.end()), model) << "step " << step;
        model.clear();
        break;
      }
      case 1:
        pages.clear();
        model.clear();
        break;
      case 2:
      case 3:
      case 4:
        EXPECT_EQ(pages.remove(page), model.erase(page) > 0) << "step " << step;
        break;
      default:
        // A page goes into the set only when the model did not hold it yet, because insert is
        // meant for pages that are not recorded already.
        if (model.insert(page).second) pages.insert(page);
    }
    const PageNumber probe = random_page();
    ASSERT_EQ(pages.contains(probe), model.contains(probe)) << "step " << step;
  }
  PageNumberSet rest = pages.take_all();
  EXPECT_EQ(std::set<PageNumber>(rest.begin(), rest.end()), model);
  // The take above must have emptied the set as well as returned its pages.
  EXPECT_TRUE(pages.take_all().empty());
}

// Threads share the shards and their lock-free hit slots but own disjoint
// pages: every answer about a thread's own pages must match that thread's
// model while the others insert and remove theirs around it.
TEST(UncommittedPages, ConcurrentOwnersSeeTheirOwnPagesExactly) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  constexpr uint32_t kThreads = 4;
  UncommittedPages pages;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed + t);
      std::set<PageNumber> mine;
      for (int step = 0; step < 20000; ++step) {
        // Pages t, t + 4, t + 8, ...: every thread covers every shard.
        const PageNumber page(0, t + kThreads * uint32_t(rng() % 512), 0);
        switch (rng() % 3) {
          case 0:
            if (mine.insert(page).second) pages.insert(page);
            break;
          case 1:
            // Both sides always run, so the set and the model stay in step even after a mismatch.
            // Mismatches are counted in an atomic and checked once, after the joins.
            if (pages.remove(page) != (mine.erase(page) > 0)) ++mismatches;
            break;
          default:
            if (pages.contains(page) != mine.contains(page)) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- the uncommitted set handed from one transaction to the next

std::vector<PageNumber> allocate_pages(PageAllocator& allocator, PageTracker& tracker, int count) {
  std::vector<PageNumber> pages;
  for (int i = 0; i < count; ++i) {
    auto page = allocator.allocate(kPage, tracker);
    EXPECT_TRUE(page);
    // Only the number is kept. The handle dies at the end of the turn while the page stays
    // allocated and recorded as uncommitted, and a failed allocation leaves the list shorter.
    if (page) pages.push_back(page->get_page_number());
  }
  return pages;
}

TEST(UncommittedPages, EveryNewTransactionStartsWithAnEmptySetOfItsOwn) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  ASSERT_TRUE(mem);
  auto tracker = PageTracker::new_disabled();
  // The three ways a transaction can leave its set: forgotten after a commit, emptied by a
  // rollback, or still full of pages when the allocator is destroyed.
  enum class End { Commit, Rollback, DroppedWithPages };
  for (End end : {End::Commit, End::Rollback, End::DroppedWithPages}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::vector<PageNumber> earlier;
    {
      PageAllocator first(mem, false);
      earlier = allocate_pages(first, *tracker, 5);
      for (PageNumber page : earlier) EXPECT_TRUE(first.uncommitted(page));
      // A second transaction alive at the same time has a set of its own.
      PageAllocator beside(mem, false);
      for (PageNumber page : earlier) EXPECT_FALSE(beside.uncommitted(page));
      if (end == End::Commit) first.forget_allocated_since_commit();
      if (end == End::Rollback) first.rollback_all();
    }
    // The next transaction most likely gets the set the last one gave back;
    // none of the earlier pages is in it, and recording one of those page
    // numbers again is no duplicate.
    PageAllocator next(mem, false);
    for (PageNumber page : earlier) EXPECT_FALSE(next.uncommitted(page));
    // A rollback has already freed the pages, and freeing them twice would be wrong. In the other
    // two cases they are still allocated and are freed by hand, so that the next transaction can
    // be given the same five numbers.
    if (end != End::Rollback) {
      for (PageNumber page : earlier) mem->free_helper(page, *tracker);
    }
    auto again = allocate_pages(next, *tracker, 5);
    EXPECT_EQ(again, earlier);
    for (PageNumber page : again) EXPECT_TRUE(next.uncommitted(page));
    // Leaves no page allocated, so the next way of ending starts from the same state and the page
    // numbers stay comparable.
    next.rollback_all();
  }
}

TEST(UncommittedPages, CopiesShareTheSetUntilTheLastOneIsGone) {
  auto mem = new_database(std::make_unique<InMemoryBackend>());
  ASSERT_TRUE(mem);
  auto tracker = PageTracker::new_disabled();
  // Held in an optional so that the original can be destroyed in the middle of the test while the
  // copy lives on.
  std::optional<PageAllocator> original(std::in_place, mem, false);
  PageAllocator copy = *original;
  auto mine = allocate_pages(*original, *tracker, 3);
  for (PageNumber page : mine) EXPECT_TRUE(copy.uncommitted(page));
  // The original goes; the copy still holds the set, so a new transaction
  // must not be handed it.
  original.reset();
  PageAllocator other(mem, false);
  auto theirs = allocate_pages(other, *tracker, 3);
  // Checked in both directions: had the set been handed on while the copy still held it, the new
  // pages would show up in the copy and the old ones in the other allocator.
  for (PageNumber page : theirs) EXPECT_FALSE(copy.uncommitted(page));
  for (PageNumber page : mine) EXPECT_FALSE(other.uncommitted(page));
  for (PageNumber page : mine) EXPECT_TRUE(copy.uncommitted(page));
  other.rollback_all();
  // The copy can still free the pages that the destroyed original allocated, because it holds the
  // same set.
  copy.rollback_all();
}

}  // namespace
}  // namespace velk
