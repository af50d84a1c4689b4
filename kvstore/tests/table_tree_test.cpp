// The table directory over a real page store: creating, staging, flushing,
// deleting and renaming tables across committed transactions, checked
// against a model of the expected directory.
#include "tree_store/table_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "support/memory_store.h"
#include "tree_store/page_adapters.h"

namespace velk {
namespace {

using Text = std::string_view;
using Pending = std::tuple<uint64_t, int64_t, uint32_t>;

// The trees here take keys and values as raw bytes, so tests pass both through this. A u64 always
// fills the codec's fixed width, which lets the trees and verify_checksum be given
// Codec<uint64_t>::fixed_width.
std::vector<uint8_t> encode_u64(uint64_t v) {
  std::vector<uint8_t> out;
  Codec<uint64_t>::encode(v, out);
  return out;
}

// One open file and the write transaction of the moment: a fresh page
// allocator and the shared lists of one directory.
class Store {
 public:
  Store() {
    mem_ = testing::open_store_with_allocators();
    if (!mem_) return;
    begin();
  }

  // Starts a new write transaction over the committed directory root.
  void begin() {
    // The page writer, freed list, allocation tracker and poison flag are all made anew, so
    // nothing a previous transaction recorded carries over. Pages queued as freed before a commit
    // are dropped with the old list and are not handed back to the allocator here.
    pages_ = std::make_shared<AllocatorPageWriter>(PageAllocator(mem_, false));
    freed_ = std::make_shared<SharedFreedPages>();
    allocated_ = PageTracker::new_tracking();
    poison_ = std::make_shared<std::atomic<bool>>(false);
    // Before the first commit committed_root_ is empty, so the first transaction starts from an
    // empty directory. The directory shares the four objects with every tree that fill_u64_table
    // builds.
    dir_.emplace(committed_root_, pages_, freed_, allocated_, poison_);
  }

  // Commits the directory durably and starts the next transaction. Answers
  // the closed directory's pages.
  ClosedDirectory commit() {
    // Staged table roots reach the directory tree only in this call, so it has to come before the
    // store's commit: the root it answers is the one that gets committed.
    auto closed = dir_->flush_and_close();
    EXPECT_TRUE(closed) << closed.error().to_string();
    dir_.reset();
    // committed_root_ moves forward before begin() runs, because both the next transaction and
    // each later committed_view() are built from it.
    committed_root_ = closed->root;
    // The id is raised before use, so the first commit carries id 1, the second id 2, and so on.
    // An aborted transaction uses up no id.
    auto done =
        mem_->commit(committed_root_, std::nullopt, ++transaction_id_, false, ShrinkPolicy::Never);
    EXPECT_TRUE(done) << done.error().to_string();
    begin();
    return std::move(*closed);
  }

  // Ends the running transaction without commit.
  void abort() {
    // No new transaction is started, so dir_ stays empty and dir() must not be called until
    // begin() has run again. Tests therefore abort as their last step on a Store.
    dir_->clear_root_updates_and_close();
    dir_.reset();
  }

  // The reference points into the optional that commit() empties and fills again, so tests call
  // dir() afresh instead of keeping the result across a commit.
  TableTreeMut& dir() { return *dir_; }
  const std::shared_ptr<AllocatorPageWriter>& pages() { return pages_; }
  const std::shared_ptr<SharedFreedPages>& freed() { return freed_; }
  const std::shared_ptr<PageTracker>& allocated() { return allocated_; }
  const std::shared_ptr<std::atomic<bool>>& poison() { return poison_; }
  // A committed-snapshot view, as a reader would open it.
  TableTree committed_view() {
    // The view gets its own page writer and only the committed root, so it sees neither staged
    // roots nor directory changes of the running transaction. Before the first commit it shows an
    // empty directory.
    return TableTree(committed_root_,
                     std::make_shared<AllocatorPageWriter>(PageAllocator(mem_, false)));
  }
  // The first dereference unwraps the result of taking the lock, the second goes through the guard
  // to the list. The guard is a temporary, so the lock is given up at the end of the statement.
  size_t freed_count() { return (*freed_->lock())->size(); }
  uint64_t allocated_page_count() {
    auto n = mem_->count_allocated_pages();
    EXPECT_TRUE(n);
    return n.value_or(0);
  }

  // Builds a u64 -> u64 table of `n` pairs in the running transaction and
  // stages its root as a closing table handle does.
  void fill_u64_table(std::string_view name, uint64_t n) {
    // An existing table answers its current root, so a second fill continues the same tree.
    // Filling with 30 and then 10 pairs overwrites keys 0 to 9 and leaves 30 pairs; the random
    // test's model depends on this.
    auto opened = dir_->get_or_create_table<uint64_t, uint64_t>(name, TableType::Normal);
    ASSERT_TRUE(opened);
    // The tree must use the directory's own allocator, tracker and freed list. Otherwise
    // delete_table could not tell pages allocated in this transaction from committed ones.
    BtreeMut<Codec<uint64_t>> tree(opened->first, pages_, Codec<uint64_t>::fixed_width, allocated_,
                                   freed_, poison_);
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(tree.insert(encode_u64(i), encode_u64(i * 3)));
    // This only records root and length in the directory's pending updates. The entry in the
    // directory tree is written by a later flush, normally the one inside commit().
    dir_->stage_update_table_root(name, tree.get_root(), tree.len());
  }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<AllocatorPageWriter> pages_;
  std::shared_ptr<SharedFreedPages> freed_;
  std::shared_ptr<PageTracker> allocated_;
  std::shared_ptr<std::atomic<bool>> poison_;
  std::optional<TableTreeMut> dir_;
  std::optional<BtreeHeader> committed_root_;
  uint64_t transaction_id_ = 0;
};

// Names are created out of order on purpose, so a listing in insertion order would fail. A new
// table has no root page at all: its entry stores an absent root and length 0, and that has to
// survive the commit.
TEST(TableTree, CreatedTablesAreStoredEmptyAndListedByKindInNameOrder) {
  Store s;
  const char* normal[] = {"source", "blocks", "pending", "crawl", "text_issues"};
  for (const char* name : normal) {
    auto got = s.dir().get_or_create_table<uint8_t, uint64_t>(name, TableType::Normal);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->first, std::nullopt);
    EXPECT_EQ(got->second, 0u);
  }
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments. The same form recurs wherever a typed call sits inside an
  // assertion.
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("multi", TableType::Multimap)));
  s.commit();
  TableTree view = s.committed_view();
  auto listed = view.list_tables(TableType::Normal);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed,
            (std::vector<std::string>{"blocks", "crawl", "pending", "source", "text_issues"}));
  auto multimaps = view.list_tables(TableType::Multimap);
  ASSERT_TRUE(multimaps);
  EXPECT_EQ(*multimaps, (std::vector<std::string>{"multi"}));
  auto def = view.get_table<uint8_t, uint64_t>("crawl", TableType::Normal);
  // Two layers are tested: the outer one says the lookup did not fail, the inner one says the
  // table exists. A missing name, as with "nosuch" below, is a success with an empty inner value
  // and not an error.
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->table_root(), std::nullopt);
  EXPECT_EQ((*def)->table_length(), 0u);
  auto absent = view.get_table_untyped("nosuch", TableType::Normal);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// A lookup under the wrong kind or wrong types must give an error that names the stored
// definition, not an empty answer, so a caller can tell a mismatch from a missing table.
TEST(TableTree, LookupsReportKindAndTypeMismatches) {
  Store s;
  ASSERT_TRUE((s.dir().get_or_create_table<Text, Pending>("pending", TableType::Normal)));
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("multi", TableType::Multimap)));
  s.commit();
  struct Case {
    const char* what;
    std::expected<std::optional<InternalTableDefinition>, TableError> got;
    std::string text;
  };
  // The lookups run while this array is built, so the loop only inspects stored results. The
  // untyped lookup checks the kind alone, which is why the two kind cases need no key or value
  // types.
  const Case cases[] = {
      {"other types", s.dir().get_table<uint64_t, uint64_t>("pending", TableType::Normal),
       "pending has key type &str and value type (u64,i64,u32)"},
      {"normal asked as multimap", s.dir().get_table_untyped("pending", TableType::Multimap),
       "pending is not a multimap table"},
      {"multimap asked as normal", s.dir().get_table_untyped("multi", TableType::Normal),
       "multi is a multimap table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().to_string(), c.text);
  }
  // Get-or-create must refuse a name that exists with other types. It neither creates a second
  // table nor replaces the stored definition.
  auto created = s.dir().get_or_create_table<uint64_t, uint64_t>("pending", TableType::Normal);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "pending has key type &str and value type (u64,i64,u32)");
}

// Follows one root through its life: staged and visible to the writing side, invisible to
// committed readers, then stored by the commit with a checksum that matches its pages.
TEST(TableTree, StagedRootsAreSeenAtOnceAndStoredWithRealChecksumsAtCommit) {
  Store s;
  s.fill_u64_table("numbers", 2000);
  // The write side answers the staged root before any commit.
  auto staged = s.dir().get_table<uint64_t, uint64_t>("numbers", TableType::Normal);
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ((*staged)->table_length(), 2000u);
  // The committed view has no access to pending updates, so the table does not exist for it yet,
  // although the write side already answers length 2000.
  EXPECT_EQ(s.committed_view().get_table_untyped("numbers", TableType::Normal)->has_value(), false);
  s.commit();
  auto def = s.committed_view().get_table<uint64_t, uint64_t>("numbers", TableType::Normal);
  ASSERT_TRUE(def && *def);
  ASSERT_TRUE((*def)->table_root());
  EXPECT_EQ((*def)->table_length(), 2000u);
  // The stored header must not keep the placeholder value. Verification below then recomputes the
  // checksums from the pages, which shows the stored value is right and not merely different.
  EXPECT_NE((*def)->table_root()->checksum, kPlaceholderChecksum);
  auto verified = verify_checksum(*s.pages(), (*def)->table_root(), Codec<uint64_t>::fixed_width,
                                  Codec<uint64_t>::fixed_width, 1 << 20);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  Btree<Codec<uint64_t>> tree((*def)->table_root(), s.pages(), Codec<uint64_t>::fixed_width);
  // The first two keys, one from the middle and the last one. Values were written as three times
  // the key, so key 1999 must give 5997.
  for (uint64_t key : {0ull, 1ull, 999ull, 1999ull}) {
    auto got = tree.get(encode_u64(key));
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ((*got)->value<uint64_t>().value(), key * 3);
  }
}

// Staging a root that equals the stored one must cost nothing. If the flush rewrote the entry
// anyway, the committed directory page would be copied and the root would change.
TEST(TableTree, AnUnchangedCommittedRootLeavesTheDirectoryUntouched) {
  Store s;
  s.fill_u64_table("numbers", 50);
  s.commit();
  auto before = s.dir().root();
  auto def = s.dir().get_table_untyped("numbers", TableType::Normal);
  ASSERT_TRUE(def && *def);
  // A handle opened and closed without changes stages the stored root.
  s.dir().stage_update_table_root("numbers", (*def)->table_root(), (*def)->table_length());
  // The root page belongs to an earlier commit, so the update is marked as not uncommitted. at()
  // throws when the name is missing, so the line also proves that the staging was recorded.
  EXPECT_FALSE(s.dir().pending_table_updates().at("numbers").root_uncommitted);
  ASSERT_TRUE(s.dir().flush_table_root_updates());
  EXPECT_EQ(s.dir().root(), before);
  // The flush drains the pending map even when it had nothing to write.
  EXPECT_TRUE(s.dir().pending_table_updates().empty());
  s.abort();
}

TEST(TableTree, DeletingFreesOwnPagesAtOnceAndQueuesCommittedOnes) {
  Store s;
  // Created and deleted in one transaction: nothing is queued, and every
  // page of the table goes back to the allocator.
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("other", TableType::Normal)));
  // "other" is created first so that the directory already has its page when the count is taken.
  // The count can then return to exactly this number once "scratch" is gone.
  uint64_t allocated_before = s.allocated_page_count();
  s.fill_u64_table("scratch", 3000);
  // 3000 pairs of 16 bytes are 48000 bytes, which need at least 12 pages of 4096 bytes, so a
  // growth of more than 5 shows that the table really takes up pages.
  EXPECT_GT(s.allocated_page_count(), allocated_before + 5);
  auto deleted = s.dir().delete_table("scratch", TableType::Normal);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(s.freed_count(), 0u);
  EXPECT_EQ(s.allocated_page_count(), allocated_before);
  // The staged root has to disappear with the table. Left behind, it would point at pages that are
  // already back with the allocator.
  EXPECT_TRUE(s.dir().pending_table_updates().empty());

  // The second half repeats the deletion after a commit. The table's pages now belong to a
  // committed snapshot that readers may still use, so they must be queued and not freed at once.
  s.fill_u64_table("kept", 3000);
  s.commit();
  std::set<PageNumber> table_pages;
  {
    auto def = s.committed_view().get_table_untyped("kept", TableType::Normal);
    ASSERT_TRUE(def && *def);
    // The visitor gets the path down to each page, and the last element is the page itself.
    // Collecting these gives the full set of pages the deletion must queue.
    ASSERT_TRUE((*def)->visit_all_pages(*s.pages(), [&](const PagePath& path) {
      table_pages.insert(path.back());
      return std::expected<void, StorageError>();
    }));
  }
  ASSERT_GT(table_pages.size(), 1u);
  auto removed = s.dir().delete_table("kept", TableType::Normal);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Every committed page of the table waits for release; the directory's
  // own replaced pages may join them.
  std::set<PageNumber> queued;
  {
    // The block ends the guard's life here, before the directory calls further down that work with
    // the same shared list.
    auto freed = *s.freed()->lock();
    queued.insert(freed->begin(), freed->end());
  }
  for (PageNumber p : table_pages) EXPECT_TRUE(queued.contains(p)) << p.page_index;

  // With no error set, the deletion must succeed and answer false, meaning there was nothing to
  // delete. "kept" falls under this because it was removed just above, while a multimap asked for
  // as a normal table is refused.
  struct Case {
    const char* name;
    TableType type;
    std::optional<std::string> error;
  };
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("multi", TableType::Multimap)));
  const Case cases[] = {
      {"nosuch", TableType::Normal, std::nullopt},
      {"kept", TableType::Normal, std::nullopt},
      {"multi", TableType::Normal, "multi is a multimap table"},
  };
  for (const Case& c : cases) {
    auto again = s.dir().delete_table(c.name, c.type);
    if (c.error) {
      ASSERT_FALSE(again) << c.name;
      EXPECT_EQ(again.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(again) << c.name;
      EXPECT_FALSE(*again) << c.name;
    }
  }
  // The commit shows that the directory still flushes after the refused and empty deletions.
  s.commit();
}

TEST(TableTree, RenameCases) {
  Store s;
  s.fill_u64_table("a", 10);
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("b", TableType::Normal)));
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("m", TableType::Multimap)));
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> error;
  };
  // The rows run in order on one directory, so the successful move of "a" has to come last: the
  // rows before it need "a" in place. Renaming a table to itself succeeds without a change. When
  // the target is a multimap, the kind error is reported and not the "already exists" one.
  const Case cases[] = {
      {"a", "a", std::nullopt},
      {"a", "b", "Table 'b' already exists"},
      {"nosuch", "c", "Table 'nosuch' does not exist"},
      {"a", "m", "m is a multimap table"},
      {"m", "z", "m is a multimap table"},
      {"a", "c", std::nullopt},
  };
  for (const Case& c : cases) {
    auto renamed = s.dir().rename_table(c.from, c.to, TableType::Normal);
    if (c.error) {
      ASSERT_FALSE(renamed) << c.from << "->" << c.to;
      EXPECT_EQ(renamed.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(renamed) << c.from << "->" << c.to;
    }
  }
  // The staged root followed the table.
  EXPECT_FALSE(s.dir().pending_table_updates().contains("a"));
  // fill_u64_table left a pending root under "a". The rename must move that pending entry along
  // with the directory entry, or the later flush would have no root to store for "c".
  ASSERT_TRUE(s.dir().pending_table_updates().contains("c"));
  s.commit();
  auto def = s.committed_view().get_table<uint64_t, uint64_t>("c", TableType::Normal);
  ASSERT_TRUE(def && *def);
  // The 10 pairs were known only through the staged root when the rename ran, so this length
  // proves that the root arrived under the new name.
  EXPECT_EQ((*def)->table_length(), 10u);
  EXPECT_FALSE(*s.committed_view().get_table_untyped("a", TableType::Normal));
}

// These calls open the table, hand its tree to the callback and write the resulting root straight
// into the directory, without going through the pending updates.
TEST(TableTree, SystemTableFlushesWriteTheEntryInPlace) {
  Store s;
  // Inserts the 500 keys from `from` upward. The two fills of "list" use 0 to 499 and 500 to 999,
  // which do not overlap, so its final length is 1000.
  auto fill = [](uint64_t from) {
    return [from](BtreeMut<Codec<uint64_t>>& tree) -> std::expected<void, StorageError> {
      for (uint64_t i = from; i < from + 500; ++i)
        if (auto r = tree.insert(encode_u64(i), encode_u64(i)); !r)
          return std::unexpected(r.error());
      return {};
    };
  };
  ASSERT_TRUE((s.dir().open_table_and_flush_table_root<uint64_t, uint64_t>("list", fill(0))));
  ASSERT_TRUE((s.dir().create_table_and_flush_table_root<uint64_t, uint64_t>("state", fill(1000))));
  s.commit();
  // The entry now lies in a committed page, so this flush starts from the stored root and cannot
  // write over the old directory leaf.
  ASSERT_TRUE((s.dir().open_table_and_flush_table_root<uint64_t, uint64_t>("list", fill(500))));
  s.commit();
  TableTree view = s.committed_view();
  auto list = view.get_table<uint64_t, uint64_t>("list", TableType::Normal);
  auto state = view.get_table<uint64_t, uint64_t>("state", TableType::Normal);
  ASSERT_TRUE(list && *list && state && *state);
  EXPECT_EQ((*list)->table_length(), 1000u);
  EXPECT_EQ((*state)->table_length(), 500u);
  auto verified = verify_checksum(*s.pages(), (*list)->table_root(), Codec<uint64_t>::fixed_width,
                                  Codec<uint64_t>::fixed_width, 1 << 20);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  // Creating a table that exists is a fault of the caller.
  EXPECT_THROW(
      (void)(s.dir().create_table_and_flush_table_root<uint64_t, uint64_t>("state", fill(0))),
      pw::InternalFault);
  s.abort();
}

// A system-table flush overwrites the directory entry in place when the
// directory is a single leaf this transaction already wrote, and copies the
// entry's path first otherwise (a committed leaf, or a directory whose root
// is a branch). Both ways must store the same roots: flushes of random
// tables, several per transaction, checked against a model of each table's
// length, the trees' checksums and the directory's root page.
TEST(TableTree, SystemTableFlushesInPlaceAndByCopyMatchAModel) {
  struct Case {
    const char* name;
    size_t tables;  // a few: one leaf; many long names: a branch root
  };
  // Each name is 47 bytes long. 120 names make 5640 bytes, more than one page of 4096, so that
  // directory needs a branch above its leaves; three names fit easily into one leaf.
  const Case cases[] = {{"leaf directory", 3}, {"branch directory", 120}};
  for (const Case& c : cases) {
    const uint64_t seed = std::random_device{}();
    // The seed goes into the failure message, since a random run can be repeated only when its
    // seed is known.
    SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
    std::mt19937_64 rng(seed);
    Store s;
    std::vector<std::string> names;
    for (size_t t = 0; t < c.tables; ++t)
      names.push_back(fmt::format("system table {:03} with a long name to fill pages", t));
    std::map<std::string, uint64_t> model;
    auto noop = [](BtreeMut<Codec<uint64_t>>&) { return std::expected<void, StorageError>(); };
    // All entries are made and committed first. The flushes below then only replace existing
    // entries, and the first one in each transaction meets a committed directory page.
    for (const std::string& name : names) {
      ASSERT_TRUE((s.dir().open_table_and_flush_table_root<uint64_t, uint64_t>(name, noop)));
      model[name] = 0;
    }
    s.commit();
    // One counter serves all tables and transactions, so each insert uses a new key and a table's
    // length grows by exactly n per flush.
    uint64_t next_key = 0;
    for (int txn = 0; txn < 6; ++txn) {
      for (int flush = 0; flush < 5; ++flush) {
        const std::string& name = names[rng() % names.size()];
        const uint64_t n = 1 + rng() % 40;
        auto before_root = s.dir().root();
        // True only when the directory's root page was allocated in this transaction and its first
        // byte marks a leaf. The first flush after a commit gives false, and with 120 tables the
        // root is a branch, so the in-place check is skipped there.
        const bool own_leaf_root =
            before_root && s.pages()->uncommitted(before_root->root) &&
            (*s.pages()->get_page(before_root->root)).memory()[0] == kLeafType;
        ASSERT_TRUE((s.dir().open_table_and_flush_table_root<uint64_t, uint64_t>(
            name, [&](BtreeMut<Codec<uint64_t>>& tree) -> std::expected<void, StorageError> {
              for (uint64_t i = 0; i < n; ++i)
                if (auto r = tree.insert(encode_u64(next_key++), encode_u64(i)); !r)
                  return std::unexpected(r.error());
              return {};
            })));
        model[name] += n;
        // An entry already in a leaf of this transaction is rewritten where
        // it lies: the directory keeps its root page.
        if (own_leaf_root) {
          // Only the page number is compared: the entry's bytes change, so the header's checksum
          // need not stay the same.
          EXPECT_EQ(s.dir().root()->root, before_root->root);
        }
      }
      s.commit();
      TableTree view = s.committed_view();
      // Tables that no flush touched in this transaction are checked too, which catches a flush
      // that damages a neighbouring entry in the same leaf.
      for (const auto& [name, length] : model) {
        auto found = view.get_table<uint64_t, uint64_t>(name, TableType::Normal);
        ASSERT_TRUE(found && *found) << name;
        EXPECT_EQ((*found)->table_length(), length) << name;
        auto verified =
            verify_checksum(*s.pages(), (*found)->table_root(), Codec<uint64_t>::fixed_width,
                            Codec<uint64_t>::fixed_width, 1 << 20);
        ASSERT_TRUE(verified);
        EXPECT_TRUE(*verified) << name;
      }
      auto directory = view.verify_checksums();
      ASSERT_TRUE(directory);
      EXPECT_TRUE(*directory);
    }
    s.abort();
  }
}

// A pending root makes a direct flush a fault, even when the flush names another table: "user" is
// staged here while "list" is opened.
TEST(TableTree, SystemTableFlushRequiresNoStagedRoots) {
  Store s;
  s.fill_u64_table("user", 3);
  auto noop = [](BtreeMut<Codec<uint64_t>>&) { return std::expected<void, StorageError>(); };
  EXPECT_THROW((void)(s.dir().open_table_and_flush_table_root<uint64_t, uint64_t>("list", noop)),
               pw::InternalFault);
  s.abort();
}

TEST(TableTree, ChecksumsCountsAndStatisticsOverTheWholeDirectory) {
  Store s;
  // An empty directory.
  {
    // The argument is passed through as allocated_pages, as the call with 7 below shows. Leaf
    // figures cover the tables' trees only, so they are zero here.
    auto stats = s.dir().stats(0);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->leaf_pages, 0u);
    EXPECT_EQ(stats->stored_leaf_bytes, 0u);
    EXPECT_EQ(stats->page_size, 4096u);
    auto count = s.committed_view().count_tables();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
  }
  s.fill_u64_table("numbers", 3000);
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("empty", TableType::Normal)));
  ASSERT_TRUE((s.dir().get_or_create_table<uint64_t, uint64_t>("multi", TableType::Multimap)));
  // Staged roots count before the commit.
  auto staged = s.dir().stats(7);
  ASSERT_TRUE(staged);
  // Each pair stores an 8-byte key and an 8-byte value: 3000 times 16 is 48000. The two tables
  // without pairs add nothing, and the directory's own entries are not counted.
  EXPECT_EQ(staged->stored_leaf_bytes, 3000u * 16);
  EXPECT_EQ(staged->allocated_pages, 7u);
  s.commit();
  TableTree view = s.committed_view();
  auto count = view.count_tables();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  auto verified = view.verify_checksums();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  auto stats = s.dir().stats(0);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->stored_leaf_bytes, 3000u * 16);
  EXPECT_GT(stats->leaf_pages, 5u);
  EXPECT_GE(stats->tree_height, 3u);  // a one-page directory over a two-level table
  // The n highest pages of all trees, each under its own number.
  std::set<PageNumber> every;
  // Walks the directory tree as well as each table's tree. Nothing is staged at this point, so
  // s.dir() below covers the same pages as this committed view.
  ASSERT_TRUE(view.visit_all_pages([&](const PagePath& path) {
    every.insert(path.back());
    return std::expected<void, StorageError>();
  }));
  struct Case {
    size_t n;
    size_t expected;
  };
  // Asks for no page, for a few, and for far more than exist; the last must answer every page once
  // and not fail.
  for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{100000, every.size()}}) {
    HighestPages highest;
    ASSERT_TRUE(s.dir().highest_index_pages(c.n, highest));
    ASSERT_EQ(highest.size(), c.expected) << c.n;
    auto top = every.rbegin();
    // Both containers are ordered by page number, so walking them from the back compares the
    // highest pages first. Each entry's path must end in the page it is filed under.
    for (auto it = highest.rbegin(); it != highest.rend(); ++it, ++top) {
      EXPECT_EQ(it->first, *top);
      EXPECT_EQ(it->second.back(), it->first);
    }
  }
  // A map that moves nothing stages nothing.
  ASSERT_TRUE(s.dir().relocate_tables({}));
  EXPECT_TRUE(s.dir().pending_table_updates().empty());
  s.abort();
}

TEST(TableTree, AWrongStoredChecksumFailsVerification) {
  Store s;
  s.fill_u64_table("numbers", 2000);
  s.commit();
  auto def = s.committed_view().get_table_untyped("numbers", TableType::Normal);
  ASSERT_TRUE(def && *def);
  BtreeHeader wrong = *(*def)->table_root();
  // The table's pages stay intact; only the checksum in the header copy is wrong. The root page is
  // already committed, so the flush has to store this header as given and not compute a new
  // checksum.
  wrong.checksum += 1;
  s.dir().stage_update_table_root("numbers", wrong, (*def)->table_length());
  s.commit();
  auto verified = s.committed_view().verify_checksums();
  ASSERT_TRUE(verified);
  // A mismatch is a normal answer of false, while an error would mean that the pages could not be
  // read.
  EXPECT_FALSE(*verified);
  // The directory tree's own checksum is checked first.
  auto root = s.dir().root();
  ASSERT_TRUE(root);
  // The change is made to a copy and handed to a separate view, so the running transaction's own
  // directory root stays as it was.
  BtreeHeader bad_dir = *root;
  bad_dir.checksum ^= 1;
  auto own = TableTree(bad_dir, s.pages()).verify_checksums();
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  s.abort();
}

// Random creates, deletes, renames and commits against a model of the
// directory: name -> (kind, length).
TEST(TableTree, RandomOperationsMatchAModel) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  Store s;
  std::map<std::string, std::pair<TableType, uint64_t>> model;
  // Only the eight names "a" to "h" are used, so operations often hit a table that exists, has the
  // other kind or was just deleted.
  auto name = [&] { return std::string(1, char('a' + rng() % 8)); };
  for (int step = 0; step < 200; ++step) {
    std::string n = name();
    auto found = model.find(n);
    switch (rng() % 5) {
      case 0: {
        uint64_t len = rng() % 40;
        // fill_u64_table asserts that the table opens as a normal one, so a name held by a
        // multimap is skipped.
        if (found != model.end() && found->second.first != TableType::Normal) break;
        uint64_t old = found == model.end() ? 0 : found->second.second;
        s.fill_u64_table(n, len);
        // Keys 0..len-1 overwrite the earlier ones.
        model[n] = {TableType::Normal, std::max(old, len)};
        break;
      }
      case 1: {
        auto got = s.dir().get_or_create_table<uint64_t, uint64_t>(n, TableType::Multimap);
        if (found != model.end() && found->second.first == TableType::Normal) {
          ASSERT_FALSE(got);
        } else {
          ASSERT_TRUE(got);
          // emplace leaves an entry that is already there alone, just as opening an existing
          // multimap changes nothing.
          model.emplace(n, std::pair{TableType::Multimap, uint64_t{0}});
        }
        break;
      }
      case 2: {
        auto deleted = s.dir().delete_table(n, TableType::Normal);
        bool normal = found != model.end() && found->second.first == TableType::Normal;
        if (found != model.end() && !normal) {
          ASSERT_FALSE(deleted);
        } else {
          ASSERT_TRUE(deleted);
          ASSERT_EQ(*deleted, normal) << "step " << step;
          if (normal) model.erase(found);
        }
        break;
      }
      case 3: {
        std::string to = name();
        auto renamed = s.dir().rename_table(n, to, TableType::Normal);
        // A rename works only from a normal table, and only to itself or to a free name. A target
        // of either kind blocks it, so the model need not look at the target's kind.
        bool ok = found != model.end() && found->second.first == TableType::Normal &&
                  (to == n || !model.contains(to));
        ASSERT_EQ(renamed.has_value(), ok) << "step " << step << " " << n << "->" << to;
        if (ok && to != n) {
          model[to] = found->second;
          model.erase(n);
        }
        break;
      }
      // About one step in five commits, so the checks below meet a mix of staged roots and roots
      // already stored in the directory.
      default:
        s.commit();
    }
    // The checks run after each step through the write side, before any commit. std::map keeps
    // names sorted, which is the order the listing must have.
    for (TableType type : {TableType::Normal, TableType::Multimap}) {
      std::vector<std::string> expected;
      for (const auto& [k, v] : model)
        if (v.first == type) expected.push_back(k);
      auto listed = s.dir().list_tables(type);
      ASSERT_TRUE(listed);
      ASSERT_EQ(*listed, expected) << "step " << step;
    }
    for (const auto& [k, v] : model) {
      if (v.first != TableType::Normal) continue;
      auto def = s.dir().get_table<uint64_t, uint64_t>(k, TableType::Normal);
      ASSERT_TRUE(def && *def) << k;
      ASSERT_EQ((*def)->table_length(), v.second) << "step " << step << " " << k;
    }
  }
  // After a last commit the same model must hold for a reader that knows only the stored
  // directory.
  s.commit();
  for (const auto& [k, v] : model) {
    auto def = s.committed_view().get_table_untyped(k, v.first);
    ASSERT_TRUE(def && *def) << k;
    EXPECT_EQ((*def)->table_length(), v.second) << k;
  }
}

}  // namespace
}  // namespace velk
