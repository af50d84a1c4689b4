// Writable trees, case by case: insertion (empty tree, overwrite, in-place
// edits, copies of committed leaves, the right-edge rule, single large
// values, root splits), deletion (absent keys, emptied trees, in-place
// removal, collapses), the in-place overwrite and its internal faults, the
// classification of rebuilt branches, and failures (allocation, damage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "btree_mut_fixture.h"
#include "btree_test_util.h"
#include "tree_store/btree_mut.h"
#include "tree_store/btree_mutator.h"

namespace velk {
namespace {

using testing::MemPageStore;
using testing::MutTree;
using testing::text;
using testing::u64_key;
using testing::walk_shape;
using Str = Codec<std::string_view>;
using U64 = Codec<uint64_t>;
using U8 = Codec<uint8_t>;

std::string str(Bytes b) { return std::string(pw::as_chars(b)); }

// A failed look-up and an absent key both come back as nullopt, but the failure also marks the
// test as failed. The bytes are copied into a string because the guard that gives access to them
// ends with this function.
template <typename KC>
std::optional<std::string> get_str(BtreeMut<KC>& tree, Bytes key) {
  auto g = tree.get(key);
  EXPECT_TRUE(g.has_value());
  if (!g || !*g) return std::nullopt;
  return str((*g)->bytes());
}

template <typename KC>
std::optional<std::string> put(BtreeMut<KC>& tree, Bytes key, Bytes value) {
  auto old = tree.insert(key, value);
  EXPECT_TRUE(old.has_value()) << (old ? "" : old.error().text());
  if (!old || !*old) return std::nullopt;
  return str((*old)->bytes());
}

// The guard `old` ends when this function returns, after its bytes are copied. Callers therefore
// see the tree as it stands once the guard is gone, which matters where the removal in an
// uncommitted leaf waits for the guard's end.
template <typename KC>
std::optional<std::string> take(BtreeMut<KC>& tree, Bytes key) {
  auto old = tree.remove(key);
  EXPECT_TRUE(old.has_value()) << (old ? "" : old.error().text());
  if (!old || !*old) return std::nullopt;
  return str((*old)->bytes());
}

// Finalizes the checksums and forgets which pages the "transaction" wrote.
template <typename KC>
void commit(MutTree<KC>& t) {
  // Checksums must be finalized before they are verified, since a placeholder does not verify, and
  // the store commits last so that the pages still count as dirty while finalization looks for
  // them. ASSERT_TRUE leaves only this helper when it fails: the calling test goes on, with the
  // store not committed.
  ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
  auto ok = t.tree.verify_checksum();
  ASSERT_TRUE(ok.has_value() && *ok);
  t.store->commit();
}

// The page handle ends here while the returned view lives on, so callers depend on the store to
// keep the page's memory. The view is no snapshot either: a test that needs the bytes as they were
// must copy them.
Bytes page_bytes(MemPageStore& store, PageNumber page) {
  auto p = store.get_page(page);
  EXPECT_TRUE(p.has_value());
  return p->memory();
}

// The zero padding makes byte order equal number order for 0 to 99999: "key00007" sorts before
// "key00010", whereas "key7" would sort after "key10". Each such key is 8 bytes long.
std::string key_of(int i) { return fmt::format("key{:05}", i); }

TEST(BtreeMutInsert, EmptyTreeGetsOneLeaf) {
  MutTree<Str> t(4096, std::nullopt);
  EXPECT_EQ(put(t.tree, text("k"), text("value")), std::nullopt);
  ASSERT_TRUE(t.tree.get_root().has_value());
  EXPECT_EQ(t.tree.get_root()->checksum, kPlaceholderChecksum);
  EXPECT_EQ(t.tree.len(), 1u);
  LeafAccessor leaf(page_bytes(*t.store, t.tree.get_root()->root), std::nullopt, std::nullopt);
  ASSERT_EQ(leaf.num_pairs(), 1u);
  EXPECT_EQ(str(*leaf.key(0)), "k");
  EXPECT_EQ(get_str(t.tree, text("k")), "value");
  EXPECT_EQ(get_str(t.tree, text("j")), std::nullopt);
}

TEST(BtreeMutInsert, InsertedValueGuardCoversTheStoredBytes) {
  MutTree<U64> t(4096, std::nullopt);
  for (uint64_t i = 0; i < 50; ++i) put(t.tree, u64_key(i * 2), text("x"));
  auto guard = t.tree.insert_reserve(u64_key(7), 12);
  ASSERT_TRUE(guard.has_value());
  // The reserved value starts as 12 zero bytes and is filled through this view. The guard is then
  // moved into a scope of its own, so that it has ended before the tree is read again.
  auto out = guard->as_mut();
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 12);
  std::memcpy(out.data(), "reserved-val", 12);
  { auto drop = std::move(*guard); }
  EXPECT_EQ(get_str(t.tree, u64_key(7)), "reserved-val");
  EXPECT_EQ(t.tree.len(), 51u);
}

// Overwrites in one leaf: the old value comes back, the length stays, and
// the leaf is edited in place only when the transaction owns it.
TEST(BtreeMutInsert, OverwriteTable) {
  struct Case {
    const char* name;
    std::string old_value, new_value;
    bool committed;
    // In the table this is the opposite of `committed`: an owned leaf is edited where it lies,
    // even when the value grows and the leaf still has room, and a committed one is copied.
    bool same_page;  // the root leaf keeps its page number
  };
  const Case cases[] = {
      {"uncommitted same length", "aaaa", "bbbb", false, true},
      {"uncommitted longer", "aaaa", "bbbbbbbbbb", false, true},
      {"uncommitted shorter", "aaaaaaaa", "b", false, true},
      {"uncommitted to empty", "aaaa", "", false, true},
      {"committed same length", "aaaa", "bbbb", true, false},
      {"committed longer", "aaaa", "bbbbbbbbbb", true, false},
      {"committed shorter", "aaaaaaaa", "b", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MutTree<Str> t(4096, std::nullopt);
    for (int i = 0; i < 20; ++i) put(t.tree, text(key_of(i)), text("filler"));
    put(t.tree, text("k"), text(c.old_value));
    if (c.committed) commit(t);
    PageNumber before = t.tree.get_root()->root;
    EXPECT_EQ(put(t.tree, text("k"), text(c.new_value)), c.old_value);
    EXPECT_EQ(t.tree.len(), 21u);
    EXPECT_EQ(get_str(t.tree, text("k")), c.new_value);
    EXPECT_EQ(t.tree.get_root()->root == before, c.same_page);
    EXPECT_EQ(t.tree.get_root()->checksum, kPlaceholderChecksum);
    auto freed = t.freed_pages();
    EXPECT_EQ(freed.size(), c.committed ? 1u : 0u);
    if (c.committed) {
      EXPECT_EQ(freed[0], before);
    }
    auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
    EXPECT_EQ(shape.pairs.size(), 21u);
  }
}

TEST(BtreeMutInsert, NewKeyInUncommittedLeafWritesNothingElse) {
  MutTree<Str> t(4096, std::nullopt);
  // The even keys 0 to 598 take 300 x (8 + 1) = 2700 bytes of keys and values, and with 8 bytes of
  // offsets per pair 5100 in all, more than one 4096-byte leaf holds. Key 501 is odd and so still
  // absent.
  for (int i = 0; i < 300; ++i) put(t.tree, text(key_of(i * 2)), text("v"));
  ASSERT_EQ(t.store->page_count(), 3u) << "expected two leaves under one root";
  PageNumber root = t.tree.get_root()->root;
  size_t pages = t.store->page_count();
  put(t.tree, text(key_of(501)), text("w"));
  EXPECT_EQ(t.tree.get_root()->root, root);
  EXPECT_EQ(t.store->page_count(), pages);
  EXPECT_EQ(get_str(t.tree, text(key_of(501))), "w");
}

TEST(BtreeMutInsert, FixedWidthOverwriteInCommittedLeafCopiesThePage) {
  MutTree<U8> t(4096, 8);
  for (uint8_t i = 0; i < 10; ++i) {
    uint8_t k = i;
    put(t.tree, Bytes(&k, 1), u64_key(1000 + i));
  }
  commit(t);
  PageNumber old_page = t.tree.get_root()->root;
  std::vector<uint8_t> old_bytes;
  {
    Bytes b = page_bytes(*t.store, old_page);
    old_bytes.assign(b.begin(), b.end());
  }
  uint8_t k = 5;
  auto old = t.tree.insert(Bytes(&k, 1), u64_key(77));
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->bytes().size(), 8u);
  EXPECT_EQ(pw::load_le<uint64_t>((*old)->bytes().data()), 1005u);
  PageNumber new_page = t.tree.get_root()->root;
  EXPECT_NE(new_page, old_page);
  Bytes now = page_bytes(*t.store, new_page);
  ASSERT_EQ(now.size(), old_bytes.size());
  // With fixed widths the copy may differ from the old page in the 8 value bytes only. Here 1005
  // is 0x03ED and 77 is 0x004D, so two bytes change, inside the allowed 1 to 8.
  size_t differing = 0;
  for (size_t i = 0; i < now.size(); ++i) differing += now[i] != old_bytes[i];
  EXPECT_GE(differing, 1u);
  EXPECT_LE(differing, 8u);
  EXPECT_EQ(t.freed_pages(), std::vector<PageNumber>{old_page});
}

// Keys in ascending order leave every leaf but the last filled up to the
// split limit, and each separator is the left leaf's last key.
TEST(BtreeMutInsert, AscendingKeysFillLeaves) {
  MutTree<U64> t(4096, std::nullopt);
  std::vector<uint8_t> value(100, 'v');
  for (uint64_t i = 0; i < 3000; ++i) put(t.tree, u64_key(i), value);
  auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
  ASSERT_EQ(shape.pairs.size(), 3000u);
  size_t leaves = 0, full = 0;
  for (PageNumber p : shape.pages) {
    Bytes b = page_bytes(*t.store, p);
    if (b[0] != kLeafType) continue;
    ++leaves;
    LeafAccessor leaf(b, 8, std::nullopt);
    size_t n = leaf.num_pairs();
    // A leaf counts as full when one more pair would force a split. A pair is 8 key bytes plus 100
    // value bytes, so for a leaf of 36 pairs the call asks about 37 pairs with 37 x 108 = 3996
    // bytes.
    if (leaf_split_required(n + 1, (n + 1) * 108, 8, std::nullopt, 4096)) ++full;
  }
  EXPECT_GE(leaves, 2u);
  EXPECT_GE(full, leaves - 1);
}

TEST(BtreeMutInsert, SingleLargeValueGetsNeighbourLeaves) {
  MutTree<Str> t(4096, std::nullopt);
  std::string big(5000, 'B');
  put(t.tree, text("m"), text(big));
  commit(t);
  PageNumber large = t.tree.get_root()->root;
  u128 large_sum = t.tree.get_root()->checksum;
  // "a" sorts before "m" and "z" after it, so each gets a leaf on its own side and the large leaf
  // ends up as child 1 of 3.
  put(t.tree, text("a"), text("left"));
  put(t.tree, text("z"), text("right"));
  Bytes root = page_bytes(*t.store, t.tree.get_root()->root);
  ASSERT_EQ(root[0], kBranchType);
  BranchAccessor branch(root, std::nullopt);
  ASSERT_EQ(branch.count_children(), 3u);
  EXPECT_EQ(*branch.child_page(1), large);
  EXPECT_EQ(*branch.child_checksum(1), large_sum);
  EXPECT_EQ(t.freed_pages().size(), 0u) << "the large leaf is neither copied nor released";
  EXPECT_EQ(get_str(t.tree, text("m")), big);
  EXPECT_EQ(get_str(t.tree, text("a")), "left");
  EXPECT_EQ(get_str(t.tree, text("z")), "right");
}

TEST(BtreeMutInsert, RootSplitAddsOneLevel) {
  MutTree<Str> t(512, std::nullopt);
  int i = 0;
  // The loop stops at the insertion that turns the root into a branch. It breaks before i is
  // raised, so i + 1 keys are in the tree by then.
  for (;; ++i) {
    // Descending keys keep the right-edge rule out of the way.
    put(t.tree, text(key_of(1000 - i)), text("value-value"));
    if (page_bytes(*t.store, t.tree.get_root()->root)[0] == kBranchType) break;
  }
  Bytes root = page_bytes(*t.store, t.tree.get_root()->root);
  BranchAccessor branch(root, std::nullopt);
  EXPECT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(t.tree.get_root()->checksum, kPlaceholderChecksum);
  EXPECT_EQ(t.tree.len(), size_t(i + 1));
  auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
  EXPECT_EQ(shape.leaf_depth, 2u);
}

TEST(BtreeMutInsert, FailedAllocationKeepsTheRootAndPoisons) {
  MutTree<Str> t(512, std::nullopt);
  for (int i = 0; i < 200; ++i) put(t.tree, text(key_of(i)), text("value"));
  // After the commit no page belongs to the transaction, so the insertion must allocate copies and
  // cannot avoid the failing allocator by editing in place.
  commit(t);
  auto root = t.tree.get_root();
  t.store->fail_allocations = true;
  auto r = t.tree.insert(text("new"), text("value"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  // The header (root page, checksum and length) still describes the committed tree, yet the tree
  // marks itself poisoned, unlike a removal that just finds no key.
  EXPECT_EQ(t.tree.get_root(), root);
  EXPECT_TRUE(t.tree.poisoned());
}

TEST(BtreeMutDelete, AbsentKeysAndEmptyTreesChangeNothing) {
  MutTree<Str> t(4096, std::nullopt);
  EXPECT_EQ(take(t.tree, text("a")), std::nullopt);
  EXPECT_FALSE(t.tree.get_root().has_value());
  for (int i = 0; i < 100; ++i) put(t.tree, text(key_of(i * 2)), text("v"));
  commit(t);
  auto root = t.tree.get_root();
  size_t pages = t.store->page_count();
  // Only even numbers were inserted, so 3 is absent. The equal root, the equal page count and the
  // empty freed list show that no page on the path is copied before the key is known to exist.
  EXPECT_EQ(take(t.tree, text(key_of(3))), std::nullopt);
  EXPECT_EQ(t.tree.get_root(), root);
  EXPECT_EQ(t.store->page_count(), pages);
  EXPECT_TRUE(t.freed_pages().empty());
  EXPECT_FALSE(t.tree.poisoned());
}

TEST(BtreeMutDelete, LastPairEmptiesTheTree) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed);
    MutTree<Str> t(4096, std::nullopt);
    put(t.tree, text("only"), text("pair"));
    if (committed) commit(t);
    PageNumber leaf = t.tree.get_root()->root;
    EXPECT_EQ(take(t.tree, text("only")), "pair");
    EXPECT_FALSE(t.tree.get_root().has_value());
    EXPECT_EQ(t.tree.len(), 0u);
    // A committed leaf cannot go at once: it stays in the store and is listed as freed. An
    // uncommitted leaf is dropped from the store immediately and is not listed.
    EXPECT_EQ(t.store->page_count(), committed ? 1u : 0u);
    EXPECT_EQ(t.freed_pages(),
              committed ? std::vector<PageNumber>{leaf} : std::vector<PageNumber>{});
  }
}

TEST(BtreeMutDelete, UncommittedLeafRemovesInPlaceWhenTheGuardGoes) {
  MutTree<Str> t(4096, std::nullopt);
  for (int i = 0; i < 100; ++i) put(t.tree, text(key_of(i)), text("value"));
  PageNumber leaf = t.tree.get_root()->root;
  size_t pages = t.store->page_count();
  {
    // While the guard lives the old value must stay readable, so the length already says 99 but
    // the pair leaves the page only when the guard ends. The checks after this scope rely on that.
    auto old = t.tree.remove(text(key_of(50)));
    ASSERT_TRUE(old.has_value() && old->has_value());
    EXPECT_EQ(str((*old)->bytes()), "value");
    EXPECT_EQ(t.tree.len(), 99u);
    EXPECT_EQ(t.tree.get_root()->root, leaf);
  }
  EXPECT_EQ(t.store->page_count(), pages);
  EXPECT_EQ(get_str(t.tree, text(key_of(50))), std::nullopt);
  auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
  EXPECT_EQ(shape.pairs.size(), 99u);
}

TEST(BtreeMutDelete, EmptiedChildCollapsesTheRoot) {
  MutTree<Str> t(4096, std::nullopt);
  std::string big(5000, 'B');
  put(t.tree, text("m"), text(big));
  put(t.tree, text("z"), text("small"));
  commit(t);
  Bytes root = page_bytes(*t.store, t.tree.get_root()->root);
  ASSERT_EQ(root[0], kBranchType);
  BranchAccessor branch(root, std::nullopt);
  ASSERT_EQ(branch.count_children(), 2u);
  PageNumber kept = *branch.child_page(0);
  u128 kept_sum = *branch.child_checksum(0);
  PageNumber old_root = t.tree.get_root()->root;
  EXPECT_EQ(take(t.tree, text("z")), "small");
  // Without "z" the root branch has a single child left. The branch is dropped and the child
  // becomes the root, with the checksum the branch held for it, so the untouched large leaf need
  // not be hashed again.
  EXPECT_EQ(t.tree.get_root()->root, kept);
  EXPECT_EQ(t.tree.get_root()->checksum, kept_sum);
  EXPECT_EQ(t.tree.len(), 1u);
  auto freed = t.freed_pages();
  EXPECT_NE(std::find(freed.begin(), freed.end(), old_root), freed.end());
}

// A committed tree three levels deep keeps its shape through deletions that
// merge leaves and branches; every key left is still found.
TEST(BtreeMutDelete, MergesKeepTheTreeBalanced) {
  MutTree<U64> t(512, std::nullopt);
  std::map<uint64_t, std::string> model;
  for (uint64_t i = 0; i < 600; ++i) {
    model[i] = std::string(20 + i % 30, char('a' + i % 26));
    put(t.tree, u64_key(i), text(model[i]));
  }
  commit(t);
  auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
  ASSERT_GE(shape.leaf_depth, 3u);
  // The step gives 0, 1, 3, 4, 6, 7 and so on: the keys with i % 3 == 2 stay, so 400 of the 600 go
  // and the 200 keys 2, 5, up to 599 remain.
  for (uint64_t i = 0; i < 600; i += 1 + i % 3) {
    EXPECT_EQ(take(t.tree, u64_key(i)), model[i]);
    model.erase(i);
  }
  shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
  ASSERT_EQ(shape.pairs.size(), model.size());
  auto it = model.begin();
  // The equal sizes asserted above keep `it` from running past the model's end. Keys are decoded
  // because in little-endian bytes 256 (00 01) would sort before 1 (01 00), while the tree orders
  // them as numbers.
  for (auto& [k, v] : shape.pairs) {
    EXPECT_EQ(pw::load_le<uint64_t>(k.data()), it->first);
    EXPECT_EQ(str(v), it->second);
    ++it;
  }
  EXPECT_EQ(t.tree.len(), model.size());
}

TEST(BtreeMutInplace, ShorterValueMarksThePathAndKeepsTheShape) {
  MutTree<U64> t(512, std::nullopt);
  for (uint64_t i = 0; i < 400; ++i) put(t.tree, u64_key(i), text("0123456789abcdef"));
  commit(t);
  // The in-place overwrite demands an uncommitted path, so the path to 123 is copied first. The
  // key exists, so the default goes unused. Finalizing right after leaves no placeholder, and
  // those counted later then come from insert_inplace alone.
  ASSERT_TRUE(t.tree.force_uncommitted(u64_key(123), text("unused")).has_value());
  ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
  auto before = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
  ASSERT_GE(before.leaf_depth, 3u);
  ASSERT_EQ(before.placeholders, 0u);
  auto root = *t.tree.get_root();
  size_t pages = t.store->page_count();
  ASSERT_TRUE(t.tree.insert_inplace(u64_key(123), text("short")).has_value());
  EXPECT_EQ(get_str(t.tree, u64_key(123)), "short");
  EXPECT_EQ(t.tree.get_root()->root, root.root);
  EXPECT_EQ(t.tree.get_root()->length, root.length);
  EXPECT_EQ(t.tree.get_root()->checksum, kPlaceholderChecksum);
  EXPECT_EQ(t.store->page_count(), pages);
  // At a depth of 3 the expected count is 3: the root's own checksum plus one child slot in each
  // of the two branches on the path.
  auto after = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
  EXPECT_EQ(after.pages, before.pages);
  // The root and one child slot per branch on the path.
  EXPECT_EQ(after.placeholders, after.leaf_depth);
  // Those marks must be enough to rebuild the sums: were an ancestor on the path missed, the tree
  // would not verify.
  ASSERT_TRUE(t.tree.finalize_dirty_checksums().has_value());
  auto ok = t.tree.verify_checksum();
  EXPECT_TRUE(ok.has_value() && *ok);
}

TEST(BtreeMutInplace, BrokenPreconditionsAreInternalFaults) {
  struct Case {
    const char* name;
    bool empty;
    bool committed;
    std::string key, value;
    const char* message;
  };
  // Each row breaks one precondition and leaves the others whole: the new value in the third row
  // has 23 bytes against the 5 of "value", while the last row's "v" is short enough and fails only
  // because the page is committed.
  const Case cases[] = {
      {"empty tree", true, false, "k", "v", "Key not found (tree is empty)"},
      {"absent key", false, false, "nope", "v", "assertion failed: found"},
      {"longer value", false, false, key_of(7), "much longer than before",
       "assertion failed: value.len() <= old_len"},
      {"committed path", false, true, key_of(7), "v",
       "assertion failed: self.page_allocator.uncommitted(page.get_page_number())"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MutTree<Str> t(4096, std::nullopt);
    if (!c.empty)
      for (int i = 0; i < 10; ++i) put(t.tree, text(key_of(i)), text("value"));
    if (c.committed) commit(t);
    auto root = t.tree.get_root();
    try {
      (void)t.tree.insert_inplace(text(c.key), text(c.value));
      ADD_FAILURE() << "no fault";
    } catch (const pw::InternalFault& f) {
      EXPECT_EQ(f.message(), c.message);
    }
    EXPECT_EQ(t.tree.get_root(), root);
    if (!c.empty) {
      EXPECT_EQ(get_str(t.tree, text(key_of(7))), "value");
    }
  }
}

TEST(BtreeMutFinalize, RebuiltBranchesAreClassifiedByTheirNeed) {
  MemPageStore store(4096);
  std::optional<BtreeHeader> root;
  FreedPages freed;
  MutateHelper helper(root, store, freed, PageTracker::new_tracking(), TreeDescriptor::of<U8>(8));
  std::vector<uint8_t> keys(60);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = uint8_t(i);
  struct Case {
    size_t keys;
    size_t kind;  // index into DeletionResult
  };
  // 32 + 24k + k bytes: 53 keys need 1357 < 1365, 54 keys 1382.
  for (Case c : {Case{0, 4}, Case{1, 3}, Case{53, 3}, Case{54, 0}}) {
    SCOPED_TRACE(c.keys);
    BranchBuilder builder(store, helper.tracker(), c.keys + 1, 1);
    for (size_t i = 0; i <= c.keys; ++i) builder.push_child(PageNumber(0, uint32_t(i), 0), i);
    for (size_t i = 0; i < c.keys; ++i) builder.push_key(Bytes(&keys[i], 1));
    auto r = helper.finalize_branch_builder(std::move(builder));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->index(), c.kind);
    // With no keys only child 0 was pushed, as page (0, 0, 0) with checksum 0, so the collapsed
    // result must name exactly that.
    if (auto* collapsed = std::get_if<deletion::BranchCollapsed>(&*r)) {
      EXPECT_EQ(collapsed->page, PageNumber(0, 0, 0));
      EXPECT_EQ(collapsed->checksum, 0u);
    }
    if (auto* under = std::get_if<deletion::UnderfullBranch>(&*r)) {
      EXPECT_EQ(under->children.size(), c.keys + 1);
      EXPECT_EQ(under->keys.size(), c.keys);
    }
  }
}

TEST(BtreeMutDamage, DamagedPagesAnswerCorrupted) {
  struct Case {
    const char* name;
    size_t offset;
    uint8_t byte;
  };
  // The root is a branch over leaves; damage its type byte or its key count.
  const Case cases[] = {{"unknown type", 0, 7}, {"key count past the page", 3, 0xFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MutTree<Str> t(512, std::nullopt);
    for (int i = 0; i < 100; ++i) put(t.tree, text(key_of(i)), text("value"));
    commit(t);
    // The byte changes after the commit, directly in the store, so the header is untouched and
    // both operations meet the damage at the root page, the first they read.
    t.store->raw(t.tree.get_root()->root)[c.offset] = c.byte;
    auto root = t.tree.get_root();
    auto ins = t.tree.insert(text(key_of(500)), text("v"));
    ASSERT_FALSE(ins.has_value());
    EXPECT_EQ(ins.error().kind(), StorageError::Kind::Corrupted);
    auto rem = t.tree.remove(text(key_of(5)));
    ASSERT_FALSE(rem.has_value());
    EXPECT_EQ(rem.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(t.tree.get_root(), root);
  }
}

TEST(BtreeMutRead, RangesAndTheLastEntryFollowTheCurrentRoot) {
  MutTree<U64> t(512, std::nullopt);
  auto last_key = [&]() -> std::optional<uint64_t> {
    auto l = t.tree.last();
    EXPECT_TRUE(l.has_value());
    if (!l || !*l) return std::nullopt;
    return pw::load_le<uint64_t>((*l)->first.bytes().data());
  };
  EXPECT_EQ(last_key(), std::nullopt);
  for (uint64_t i = 0; i < 300; ++i) put(t.tree, u64_key(i * 3), text(key_of(int(i))));
  commit(t);
  // Removing the even i leaves 299 as the largest index, key 897. Once that goes too, 298 is
  // already missing and the last key is 297 x 3 = 891.
  for (uint64_t i = 0; i < 300; i += 2) take(t.tree, u64_key(i * 3));
  EXPECT_EQ(last_key(), 299u * 3);
  take(t.tree, u64_key(299 * 3));
  EXPECT_EQ(last_key(), 297u * 3);
  // [30, 300) from both ends: the odd i with 30 <= 3i < 300.
  auto range = t.tree.range(Bound::included(u64_key(30)), Bound::excluded(u64_key(300)));
  std::vector<uint64_t> front, back;
  for (bool from_back = false;; from_back = !from_back) {
    auto e = from_back ? range.next_back() : range.next();
    ASSERT_TRUE(e.has_value());
    if (!*e) break;
    (from_back ? back : front).push_back(pw::load_le<uint64_t>((*e)->key().data()));
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  std::vector<uint64_t> expected;
  // 30 itself is index 10, removed above, so the first key is 33 (i = 11) and the last is 297 (i =
  // 99).
  for (uint64_t i = 11; 3 * i < 300; i += 2) expected.push_back(3 * i);
  EXPECT_EQ(front, expected);
}

TEST(BtreeMutForce, AbsentKeysTakeTheDefaultAndPathsBecomeOwn) {
  MutTree<Str> t(512, std::nullopt);
  for (int i = 0; i < 200; ++i) put(t.tree, text(key_of(i)), text("value"));
  commit(t);
  auto present = t.tree.force_uncommitted(text(key_of(50)), text("default"));
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(str(*present), "value");
  // "new" is absent, so it is inserted with the default, which brings the length from 200 to 201.
  // For the key present above, the stored "value" wins over the default.
  auto absent = t.tree.force_uncommitted(text("new"), text("default"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(str(*absent), "default");
  EXPECT_EQ(t.tree.len(), 201u);
  // Both paths are now the transaction's own: in-place overwrites succeed.
  EXPECT_TRUE(t.tree.insert_inplace(text(key_of(50)), text("v")).has_value());
  // On a committed path this call throws an InternalFault, so its success proves ownership. The
  // new values are no longer than the old ones, as the call also demands.
  EXPECT_TRUE(t.tree.insert_inplace(text("new"), text("d")).has_value());
  EXPECT_EQ(get_str(t.tree, text(key_of(50))), "v");
  EXPECT_EQ(get_str(t.tree, text("new")), "d");
}

}  // namespace
}  // namespace velk
