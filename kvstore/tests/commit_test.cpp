// Commit end to end: the release of freed pages right after a durable
// commit, a failure of that release after the data is in the file,
// non-durable commits mixed with durable ones against a model (readers,
// crashes and clean closes), and the durability setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db.h"
#include "freed_page_lists.h"
#include "support/database_helpers.h"
#include "support/test_backends.h"
#include "test_util.h"
#include "tree_store/page_adapters.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

using testing::kNumbers;
using testing::open_db;
using testing::read_numbers;
using testing::TempFile;
using testing::write_numbers;

// The root of the page-list table `name` of the latest commit (none when the
// table is missing or empty), with the page reader it is read through.
struct PageListRoot {
  std::shared_ptr<MemoryPageReader> pages;
  std::optional<BtreeHeader> root;
};
PageListRoot page_list_root(Database& db, const char* name) {
  PageListRoot out{std::make_shared<MemoryPageReader>(db.memory(), ReadHint::Clean), {}};
  TableTree system(db.memory()->get_system_root(), out.pages);
  auto found = system.get_table<TransactionIdWithPagination, PageList>(name, TableType::Normal);
  EXPECT_TRUE(found);
  if (found && *found) out.root = (*found)->table_root();
  return out;
}

// The keys of the page-list table `name` of the latest commit: (transaction
// id, pagination) pairs, ascending.
std::vector<TransactionIdWithPagination> page_list_keys(Database& db, const char* name) {
  std::vector<TransactionIdWithPagination> out;
  const auto [pages, root] = page_list_root(db, name);
  if (!root) return out;
  BtreeCursorRange<Codec<TransactionIdWithPagination>> range(root->root, pages, std::nullopt);
  for (;;) {
    auto next = range.next();
    EXPECT_TRUE(next);
    if (!next || !*next) return out;
    out.push_back(Codec<TransactionIdWithPagination>::from_bytes((*next)->key()).value());
  }
}

std::set<uint64_t> ids_of(const std::vector<TransactionIdWithPagination>& keys) {
  std::set<uint64_t> out;
  for (const auto& k : keys) out.insert(k.transaction_id);
  return out;
}

uint64_t last_id(Database& db) { return db.memory()->get_last_committed_transaction_id().value(); }
uint64_t durable_id(Database& db) { return db.memory()->get_last_durable_transaction_id().value(); }

TEST(Commit, PagesFreedByADurableCommitAreReleasedRightAfterIt) {
  TempFile file;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    write_numbers(*db, 3000, 0);
    EXPECT_EQ(last_id(*db), durable_id(*db));
    uint64_t settled = testing::allocated_pages(*db);
    for (uint64_t g = 1; g <= 5; ++g) {
      write_numbers(*db, 3000, g);
      // With no reader and no savepoint the rewritten pages went back as
      // soon as the commit was durable: nothing listed, no in-memory commit
      // after it, no id used.
      EXPECT_TRUE(page_list_keys(*db, kDataPagesUnreachable).empty()) << g;
      EXPECT_EQ(last_id(*db), durable_id(*db)) << g;
      EXPECT_LE(testing::allocated_pages(*db), settled + 8) << g;
    }
    // A pending non-durable commit holds its durable ancestor: the next
    // durable commit lists what it frees, and the release right after it
    // publishes the emptied list as the commit after the durable one.
    write_numbers(*db, 3000, 6, Durability::NonDurable);
    write_numbers(*db, 3000, 7);
    EXPECT_TRUE(page_list_keys(*db, kDataPagesUnreachable).empty());
    EXPECT_EQ(last_id(*db), durable_id(*db) + 1);
    EXPECT_LE(testing::allocated_pages(*db), settled + 8);
    // The next writer continues after the published id.
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    EXPECT_EQ((*txn)->id(), last_id(*db) + 1);
  }
  testing::expect_saved_state_matches_repair(file.path());
}

TEST(Commit, AReaderKeepsTheReleaseBehindItsSnapshot) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 3000, 0);
  write_numbers(*db, 3000, 1);
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  const uint64_t snapshot = (*read)->id();
  std::set<uint64_t> writers;
  for (uint64_t g = 2; g <= 4; ++g) {
    write_numbers(*db, 3000, g);
    writers.insert(durable_id(*db));
  }
  // Every list freed after the snapshot waits, under its freeing commit.
  std::set<uint64_t> waiting = ids_of(page_list_keys(*db, kDataPagesUnreachable));
  EXPECT_EQ(waiting, writers);
  for (uint64_t id : waiting) EXPECT_GT(id, snapshot);
  {
    auto table = (*read)->open_table(kNumbers);
    ASSERT_TRUE(table);
    EXPECT_EQ(testing::decoded<uint64_t>(table->get_bytes(2999)), 1u);
  }
  read->reset();
  // The first commit after the reader ended releases them all.
  write_numbers(*db, 3000, 5);
  EXPECT_TRUE(page_list_keys(*db, kDataPagesUnreachable).empty());
}

TEST(Commit, AFailedReleaseAfterTheDurableWriteStillAnswersSuccess) {
  TempFile file;
  {
    auto backend =
        std::make_unique<testing::FaultInjectingBackend>(FileBackend::from_file(file.open()));
    testing::FaultInjectingBackend* faults = backend.get();
    // No read cache: the release must read its page lists from the file.
    Builder builder;
    builder.set_cache_size(0);
    auto opened = builder.create_with_backend(std::move(backend));
    ASSERT_TRUE(opened) << opened.error().to_string();
    Database& db = **opened;
    write_numbers(db, 3000, 0);
    // A pending non-durable commit makes the next durable commit list its
    // freed pages and release them right after its write.
    write_numbers(db, 3000, 1, Durability::NonDurable);
    {
      auto txn = db.begin_write();
      ASSERT_TRUE(txn);
      {
        auto table = (*txn)->open_table(kNumbers);
        ASSERT_TRUE(table);
        for (uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(table->insert(k, 2));
      }
      // Every read after the commit's sync fails: the release after it cannot
      // read its page lists.
      faults->fail_after_next_sync(testing::BackendOp::Read);
      // The data is in the file: success, although the release failed.
      auto committed = (*txn)->commit();
      ASSERT_TRUE(committed) << committed.error().to_string();
    }
    EXPECT_TRUE(db.memory()->allocator_state_invalidated());
    // The failure shows on the next operation.
    auto next = db.begin_write();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().to_string(),
              "Previous I/O error occurred. Please close and re-open the database.");
  }
  // The commit is durable, and the reopen repairs cleanly.
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->repaired());
    auto numbers = read_numbers(*db);
    ASSERT_EQ(numbers.size(), 3000u);
    for (const auto& [k, v] : numbers) ASSERT_EQ(v, 2u) << k;
    write_numbers(*db, 3000, 3);
  }
  testing::expect_saved_state_matches_repair(file.path());
}

TEST(Commit, DurabilityOfASharedFileStaysImmediate) {
  TempFile file;
  {
    auto db = open_db(file.path());
    ASSERT_TRUE(db);
  }
  for (ProcessSharing sharing : {ProcessSharing::SingleWriter, ProcessSharing::MultiWriter}) {
    Builder builder;
    builder.set_process_sharing(sharing);
    auto db = open_db(file.path(), builder);
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn) << txn.error().to_string();
    auto set = (*txn)->set_durability(Durability::NonDurable);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().to_string(),
              "Non-durable commits are not supported when the database is shared with other "
              "processes");
    EXPECT_EQ((*txn)->durability(), Durability::Immediate);
  }
}

TEST(Commit, ADurableCommitStoresEarlierNonDurableFreedPagesUnderTheirIds) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 3000, 0);
  // The reader keeps every page of this snapshot listed, not released.
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  write_numbers(*db, 3000, 1, Durability::NonDurable);
  const uint64_t first = last_id(*db);
  write_numbers(*db, 3000, 2, Durability::NonDurable);
  const uint64_t second = last_id(*db);
  // Nothing of them is in the file yet.
  EXPECT_TRUE(page_list_keys(*db, kDataPagesUnreachable).empty());
  EXPECT_TRUE(db->memory()->pending_non_durable_commit());
  EXPECT_EQ(read_numbers(*db).at(7), 2u);
  write_numbers(*db, 3000, 3);
  const uint64_t third = durable_id(*db);
  EXPECT_FALSE(db->memory()->pending_non_durable_commit());
  // Each commit's freed pages are listed under its own id, and the reader
  // of the first state keeps them all.
  EXPECT_EQ(ids_of(page_list_keys(*db, kDataPagesUnreachable)),
            (std::set<uint64_t>{first, second, third}));
  auto table = (*read)->open_table(kNumbers);
  ASSERT_TRUE(table);
  EXPECT_EQ(testing::decoded<uint64_t>(table->get_bytes(2999)), 0u);
}

// Every page listed in the page-list table `name` of the latest commit.
std::set<PageNumber> listed_pages(Database& db, const char* name) {
  std::set<PageNumber> out;
  const auto [pages, root] = page_list_root(db, name);
  EXPECT_TRUE(for_each_listed_page(root, pages, [&](PageNumber p) {
    EXPECT_TRUE(out.insert(p).second) << p.debug_string() << " listed twice";
    return std::expected<void, StorageError>();
  }));
  return out;
}

// Every page of the user directory and its tables in the latest commit.
std::set<PageNumber> user_tree_pages(Database& db) {
  std::set<PageNumber> out;
  auto pages = std::make_shared<MemoryPageReader>(db.memory(), ReadHint::Clean);
  EXPECT_TRUE(TableTree(db.memory()->get_data_root(), pages)
                  .visit_all_pages([&](const PagePath& path) -> std::expected<void, StorageError> {
                    out.insert(path.back());
                    return {};
                  }));
  return out;
}

TEST(Commit, AllocationsAreRecordedOnlyWhileASavepointMayNeedThem) {
  TempFile file;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  write_numbers(*db, 3000, 0);
  write_numbers(*db, 3000, 1);
  // Without a savepoint nothing is recorded.
  EXPECT_TRUE(page_list_keys(*db, kDataPagesAllocated).empty());

  // A savepoint registered on the durable state (with the reference that
  // keeps its pages).
  Database& d = *db;
  const uint64_t saved = durable_id(d);
  ASSERT_TRUE(d.tracker()->register_read_reference(*d.memory(), saved));
  auto savepoint = d.tracker()->allocate_savepoint(saved);
  write_numbers(d, 3000, 2);
  const uint64_t writer = durable_id(d);
  // The commit rewrote every page of the user trees: each of them is
  // recorded as allocated by it, and nothing else is.
  EXPECT_EQ(ids_of(page_list_keys(d, kDataPagesAllocated)), (std::set<uint64_t>{writer}));
  EXPECT_EQ(listed_pages(d, kDataPagesAllocated), user_tree_pages(d));
  // The pages it freed stay listed for the savepoint.
  EXPECT_EQ(ids_of(page_list_keys(d, kDataPagesUnreachable)), (std::set<uint64_t>{writer}));

  d.tracker()->remove_savepoint_registration(savepoint.savepoint_id);
  d.tracker()->deallocate_read_transaction(*d.memory(), saved);
  write_numbers(d, 3000, 3);
  // The next durable commit drops every record and releases the lists.
  EXPECT_TRUE(page_list_keys(d, kDataPagesAllocated).empty());
  EXPECT_TRUE(page_list_keys(d, kDataPagesUnreachable).empty());
}

// A database on a disk that records its writes, with 500 numbers written
// twice.
struct CrashDb {
  testing::CrashBackend* disk = nullptr;
  std::unique_ptr<Database> db;
};
CrashDb crash_db_with_numbers() {
  auto owned = std::make_unique<testing::CrashBackend>();
  CrashDb out{owned.get(), nullptr};
  auto opened = Builder().create_with_backend(std::move(owned));
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return out;
  out.db = std::move(*opened);
  write_numbers(*out.db, 500, 1);
  write_numbers(*out.db, 500, 2);
  return out;
}

// Reopens the image a power cut leaves after every prefix of the first
// `traced` events, in each crash mode: each must open and read as one of
// `states`, and the whole trace as the last of them.
void expect_power_cuts_leave_one_of(const testing::CrashBackend& disk, size_t traced,
                                    const std::vector<std::map<uint64_t, uint64_t>>& states) {
  for (size_t prefix = 0; prefix <= traced; ++prefix) {
    for (auto mode :
         {testing::CrashMode::KeepAll, testing::CrashMode::DropAll, testing::CrashMode::TearLast}) {
      auto reopened = Builder().create_with_backend(
          std::make_unique<testing::CrashBackend>(disk.crash_image(prefix, mode)));
      ASSERT_TRUE(reopened) << "prefix " << prefix << ": " << reopened.error().to_string();
      auto seen = read_numbers(**reopened);
      EXPECT_TRUE(std::find(states.begin(), states.end(), seen) != states.end())
          << "prefix " << prefix;
      if (prefix == traced) {
        EXPECT_EQ(seen, states.back()) << "prefix " << prefix;
      }
    }
  }
}

// Random batches committed durably, non-durably or aborted, with readers
// held across batches, crashes (a copy of the file taken while the database
// is open) and clean reopens, against models of the latest and the last
// durable state.
// A durable commit writes only what changed: with no table changed and no
// list entry to write or release, only the header reaches the file (no
// directory or page-list page is rewritten). A power cut at any point of such
// a commit, and of commits that do change pages, leaves the state before or
// after it.
TEST(Commit, ACommitWritesOnlyWhatChangedAndSurvivesACrashAtAnyPoint) {
  struct Case {
    const char* name;
    bool replace_value;  // the traced commit replaces one value
    bool hold_reader;    // a reader keeps the freed pages listed
    bool header_only;    // expected: the commit writes nothing but the header
  };
  const Case cases[] = {
      {"nothing changed", false, false, true},
      {"nothing changed, reader held", false, true, true},
      {"one value replaced", true, false, false},
      {"one value replaced, reader held", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [disk, db] = crash_db_with_numbers();
    ASSERT_TRUE(db);
    std::unique_ptr<ReadTransaction> reader;
    if (c.hold_reader) {
      auto read = db->begin_read();
      ASSERT_TRUE(read);
      reader = std::move(*read);
      write_numbers(*db, 500, 3);
    }
    // Commits that change nothing settle the lists the releases left.
    for (int i = 0; i < 2; ++i) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn);
      ASSERT_TRUE((*txn)->commit());
    }
    const std::map<uint64_t, uint64_t> before = read_numbers(*db);
    std::map<uint64_t, uint64_t> after = before;
    disk->start_trace();
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn);
      if (c.replace_value) {
        auto table = (*txn)->open_table(kNumbers);
        ASSERT_TRUE(table);
        ASSERT_TRUE(table->insert(7, 99));
        after[7] = 99;
      }
      ASSERT_TRUE((*txn)->commit());
    }
    const std::vector<testing::DiskEvent> trace = disk->trace();
    // The commit's own syncs: a sync right after a length change belongs
    // to a growth of the file, which the traced commit may need.
    size_t page_writes = 0, syncs = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
      const auto& e = trace[i];
      if (e.kind == testing::DiskEvent::Kind::Write && e.offset != 0) ++page_writes;
      if (e.kind == testing::DiskEvent::Kind::Sync &&
          (i == 0 || trace[i - 1].kind != testing::DiskEvent::Kind::SetLen))
        ++syncs;
    }
    EXPECT_EQ(syncs, 1u);
    if (c.header_only) {
      EXPECT_EQ(page_writes, 0u);
    } else {
      EXPECT_GT(page_writes, 0u);
    }
    ASSERT_EQ(read_numbers(*db), after);
    expect_power_cuts_leave_one_of(*disk, trace.size(), {before, after});
    reader.reset();
  }
}

TEST(Commit, MixedDurabilityMatchesAModelAcrossCrashesAndReopens) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  TempFile file;
  std::string crash_copy = file.path() + ".crash";
  std::map<uint64_t, uint64_t> latest;
  std::map<uint64_t, uint64_t> durable;
  struct HeldReader {
    std::unique_ptr<ReadTransaction> txn;
    std::map<uint64_t, uint64_t> expected;
  };
  std::vector<HeldReader> readers;
  auto db = open_db(file.path());
  ASSERT_TRUE(db);
  uint64_t largest_allocation = 0;
  for (int batch = 0; batch < 80; ++batch) {
    std::map<uint64_t, uint64_t> staged = latest;
    const uint32_t choice = rng() % 8;
    const bool abort = choice == 0;
    const Durability durability = choice < 4 ? Durability::Immediate : Durability::NonDurable;
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn) << txn.error().to_string();
      ASSERT_TRUE((*txn)->set_durability(durability));
      {
        auto table = (*txn)->open_table(kNumbers);
        ASSERT_TRUE(table);
        for (int op = 0; op < 200; ++op) {
          uint64_t key = rng() % 1500;
          if (rng() % 3 == 0) {
            ASSERT_TRUE(table->remove(key));
            staged.erase(key);
          } else {
            uint64_t value = rng();
            ASSERT_TRUE(table->insert(key, value));
            staged[key] = value;
          }
        }
      }
      if (abort) {
        ASSERT_TRUE((*txn)->abort());
      } else {
        auto committed = (*txn)->commit();
        ASSERT_TRUE(committed) << committed.error().to_string() << " batch " << batch;
        latest = staged;
        if (durability == Durability::Immediate) durable = staged;
      }
    }
    // New readers see the latest state, durable or not.
    ASSERT_EQ(read_numbers(*db), latest) << "batch " << batch;
    if (rng() % 4 == 0 && readers.size() < 3) {
      auto read = db->begin_read();
      ASSERT_TRUE(read);
      readers.push_back({std::move(*read), latest});
    }
    if (!readers.empty() && rng() % 3 == 0) {
      // A held reader still sees its snapshot, then ends.
      size_t i = rng() % readers.size();
      auto table = readers[i].txn->open_table(kNumbers);
      std::map<uint64_t, uint64_t> seen;
      if (table) {
        auto range = table->range();
        for (;;) {
          auto entry = range.next();
          ASSERT_TRUE(entry);
          if (!*entry) break;
          seen[(*entry)->key().value()] = (*entry)->value().value();
        }
      }
      ASSERT_EQ(seen, readers[i].expected) << "batch " << batch;
      readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (batch % 10 == 9) {
      // A crash now leaves the last durable state.
      std::filesystem::copy_file(file.path(), crash_copy,
                                 std::filesystem::copy_options::overwrite_existing);
      auto crashed = open_db(crash_copy);
      ASSERT_TRUE(crashed);
      ASSERT_EQ(read_numbers(*crashed), durable) << "batch " << batch;
    }
    if (batch % 20 == 19) {
      // A clean close makes the latest state durable.
      readers.clear();
      db.reset();
      db = open_db(file.path());
      ASSERT_TRUE(db);
      EXPECT_FALSE(db->repaired()) << "batch " << batch;
      durable = latest;
      ASSERT_EQ(read_numbers(*db), latest) << "batch " << batch;
    }
    largest_allocation = std::max(largest_allocation, testing::allocated_pages(*db));
  }
  readers.clear();
  db.reset();
  std::filesystem::remove(crash_copy);
  // Freed pages are reused whatever the durability: the allocation stays
  // bounded by the live data and the readers' snapshots.
  EXPECT_LT(largest_allocation, 500u);
  testing::expect_saved_state_matches_repair(file.path());
}

// Pages a commit frees go straight back to the allocator once it is durable
// when nobody else can read them; the next commit then writes over them. A
// power cut at any point of two such commits leaves the state before,
// between or after them, never a tree that reaches an overwritten page.
TEST(Commit, PagesReleasedAtOnceAreReusedSafelyAcrossAPowerCutAtAnyPoint) {
  struct Case {
    const char* name;
    uint64_t rewritten;  // keys the two traced commits rewrite
  };
  const Case cases[] = {{"every key rewritten", 500}, {"a few keys rewritten", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [disk, db] = crash_db_with_numbers();
    ASSERT_TRUE(db);
    std::vector<std::map<uint64_t, uint64_t>> states{read_numbers(*db)};
    disk->start_trace();
    for (uint64_t g = 3; g <= 4; ++g) {
      const uint64_t before = testing::allocated_pages(*db);
      {
        auto txn = db->begin_write();
        ASSERT_TRUE(txn);
        {
          auto table = (*txn)->open_table(kNumbers);
          ASSERT_TRUE(table);
          for (uint64_t k = 0; k < c.rewritten; ++k) ASSERT_TRUE(table->insert(k, g));
        }
        ASSERT_TRUE((*txn)->commit());
      }
      states.push_back(read_numbers(*db));
      // Nothing was listed, and the allocation did not grow by what the
      // commit rewrote.
      EXPECT_TRUE(page_list_keys(*db, kDataPagesUnreachable).empty());
      EXPECT_LE(testing::allocated_pages(*db), before + 2);
    }
    const std::vector<testing::DiskEvent> trace = disk->trace();
    expect_power_cuts_leave_one_of(*disk, trace.size(), states);
  }
}

// A reader that begins while a commit is being written reads the state
// before it, so the pages the commit frees must outlive it even when no
// reader was there when the commit began.
TEST(Commit, AReaderThatBeginsDuringTheWriteKeepsTheFreedPages) {
  TempFile file;
  {
    auto backend =
        std::make_unique<testing::FaultInjectingBackend>(FileBackend::from_file(file.open()));
    testing::FaultInjectingBackend* hooked = backend.get();
    auto opened = Builder().create_with_backend(std::move(backend));
    ASSERT_TRUE(opened) << opened.error().to_string();
    Database& db = **opened;
    write_numbers(db, 3000, 0);
    write_numbers(db, 3000, 1);
    std::unique_ptr<ReadTransaction> reader;
    // The reader begins on a thread of its own while the writer waits for
    // the disk, as a reader of the application would.
    hooked->on_sync([&] {
      if (reader) return;
      std::thread([&] {
        auto read = db.begin_read();
        ASSERT_TRUE(read);
        reader = std::move(*read);
      }).join();
    });
    write_numbers(db, 3000, 2);
    hooked->on_sync(nullptr);
    ASSERT_TRUE(reader);
    const uint64_t snapshot = reader->id();
    EXPECT_LT(snapshot, durable_id(db));
    // Later commits allocate again; the reader's pages stay untouched, and
    // the pages wait listed under the commit that freed them.
    write_numbers(db, 3000, 3);
    write_numbers(db, 3000, 4);
    EXPECT_FALSE(page_list_keys(db, kDataPagesUnreachable).empty());
    {
      auto table = reader->open_table(kNumbers);
      ASSERT_TRUE(table);
      for (uint64_t k = 0; k < 3000; ++k)
        ASSERT_EQ(testing::decoded<uint64_t>(table->get_bytes(k)), 1u) << k;
    }
    reader.reset();
    write_numbers(db, 3000, 5);
    EXPECT_TRUE(page_list_keys(db, kDataPagesUnreachable).empty());
  }
  testing::expect_saved_state_matches_repair(file.path());
}

}  // namespace
}  // namespace velk
