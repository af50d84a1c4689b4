// Batched removal of leaf entries: the fill measures, cutting surviving pairs
// into leaves, removing positions from one leaf reached by a saved path, and
// replacing a stretch of leaf children of one parent.
#include "tree_store/leaf_removal.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "removal_test_util.h"

namespace velk::testing {
namespace {

// ---- cutting pairs into leaves

// The rule written out independently: greedy chunks by the page-list leaf
// need (4 + 20 per pair + value bytes), then the last two re-divided at the
// first pair count whose bytes reach half of both chunks' bytes when the last
// chunk needs less than a third of a page. Answers the pair count per leaf.
std::vector<size_t> reference_leaf_sizes(const std::vector<size_t>& value_lens, size_t page) {
  std::vector<std::vector<size_t>> chunks;
  size_t bytes = 0;
  for (size_t len : value_lens) {
    // Each pair costs its 16-byte key plus its value. The 4-byte offset per pair is counted
    // through n instead, so it has to be left out here.
    size_t more = 16 + len;
    // This is the pair count the current chunk would have if the pair joined it, so the size test
    // below already pays for the new pair's offset.
    size_t n = chunks.empty() ? 0 : chunks.back().size() + 1;
    // A pair that is too large even for an empty page still gets a chunk, since the size only
    // decides whether to open a new one. With a 512-byte page and values of 10, 600 and 10 bytes,
    // the second pair would need 4 + 8 + 26 + 616 bytes and the third meets the same sum, so each
    // ends up alone.
    if (chunks.empty() || n > 65535 || 4 + 4 * n + bytes + more > page) {
      chunks.emplace_back();
      bytes = 0;
    }
    chunks.back().push_back(more);
    bytes += more;
  }
  std::vector<size_t> sizes;
  for (auto& c : chunks) sizes.push_back(c.size());
  if (chunks.size() >= 2) {
    auto& last = chunks.back();
    size_t last_bytes = std::accumulate(last.begin(), last.end(), size_t(0));
    // Only the last chunk can be short for want of pairs, so it alone is measured. For a 512-byte
    // page the limit is 170 bytes.
    if (4 + 4 * last.size() + last_bytes < page / 3) {
      std::vector<size_t> both = chunks[chunks.size() - 2];
      both.insert(both.end(), last.begin(), last.end());
      size_t half = std::accumulate(both.begin(), both.end(), size_t(0)) / 2;
      size_t sum = 0, d = 0;
      // Stopping one short of the end keeps at least one pair for the last leaf. For pairs of 616
      // and 26 bytes, half is 321, the first pair already passes it, and the cut gives one pair to
      // each leaf.
      for (size_t k = 0; k + 1 < both.size(); ++k) {
        sum += both[k];
        d = k + 1;
        if (sum >= half) break;
      }
      sizes.resize(sizes.size() - 2);
      sizes.push_back(d);
      sizes.push_back(both.size() - d);
    }
  }
  return sizes;
}

// Builds leaves from fixed and random value lengths and compares the pairs per leaf with
// reference_leaf_sizes. It also reads every pair back, so a right count with wrong or reordered
// contents still fails.
TEST(LeafRemoval, BuildLeavesFollowsTheChunkRule) {
  struct Case {
    const char* name;
    uint32_t page;
    std::vector<size_t> value_lens;
  };
  std::vector<Case> cases = {
      {"no entries", 512, {}},
      {"one small pair", 512, {4}},
      {"fits one leaf exactly", 512, std::vector<size_t>(12, 17)},  // 4 + 12*37 = 448
      {"two full chunks", 512, std::vector<size_t>(24, 20)},
      {"underfull tail re-divided", 512,
       [] {
         std::vector<size_t> v(12, 20);
         v.push_back(1);
         return v;
       }()},
      {"oversized pair alone", 512, {10, 600, 10}},
      {"oversized pair last", 512, {10, 10, 700}},
      {"two oversized", 4096, {5000, 9000}},
  };
  // The fixed seed gives the same random cases on each run, so a failure can be repeated.
  std::mt19937_64 seeds(7);
  for (int i = 0; i < 20; ++i) {
    uint64_t seed = seeds();
    std::mt19937_64 rng(seed);
    std::vector<size_t> lens(rng() % 300);
    // About one value in five may be up to 699 bytes, enough to overflow a 512-byte page on its
    // own. The rest stay below 40 bytes, so ordinary chunks mix with oversized pairs.
    for (auto& l : lens) l = rng() % 5 == 0 ? rng() % 700 : rng() % 40;
    cases.push_back({"random", uint32_t(rng() % 2 ? 512 : 4096), lens});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture t(c.page);
    OwnedEntryBuffer entries;
    std::vector<std::vector<uint8_t>> keys;
    for (size_t i = 0; i < c.value_lens.size(); ++i) {
      // Ids start at 1 and rise with i, which feeds the builder its entries in ascending key
      // order.
      keys.push_back(pl_key(i + 1));
      auto v = value_for(i + 1, c.value_lens[i]);
      entries.push_back(keys.back(), v);
    }
    MutateHelper helper = t.helper();
    auto leaves = build_leaves_from_entries(helper, entries);
    ASSERT_TRUE(leaves.has_value());
    std::vector<size_t> sizes;
    size_t next = 0;
    for (const auto& leaf : *leaves) {
      auto page = t.store.get_page(leaf.page);
      ASSERT_TRUE(page.has_value());
      LeafAccessor acc(page->memory(), kPageListKeyWidth, kPageListValueWidth);
      sizes.push_back(acc.num_pairs());
      // The counter next runs on across leaves while i restarts, so the leaves read one after
      // another must give the entries back in their original order.
      for (size_t i = 0; i < acc.num_pairs(); ++i, ++next) {
        auto [k, v] = entries.at(next);
        EXPECT_EQ(to_vec(acc.key(i).value()), to_vec(k));
        EXPECT_EQ(to_vec(acc.entry(i)->second), to_vec(v));
      }
      // A parent branch would route by this separator, so it has to equal the greatest key of its
      // leaf.
      EXPECT_EQ(leaf.separator, to_vec(acc.key_unchecked(acc.num_pairs() - 1)));
      // A leaf with a single pair may be longer than a page, because a pair cannot be divided. Two
      // or more pairs must always fit.
      if (acc.num_pairs() > 1) {
        EXPECT_LE(acc.total_length().value(), c.page);
      }
    }
    // Without this check, a builder that dropped entries at the end would pass the loop above.
    EXPECT_EQ(next, entries.size());
    EXPECT_EQ(sizes, reference_leaf_sizes(c.value_lens, c.page));
  }
}

TEST(LeafRemoval, FillMeasureBoundary) {
  // 4096-byte pages: a third is 1365. 34 pairs of 16 + 20 bytes need
  // 4 + 34 * 40 = 1364 bytes; one more value byte makes exactly 1365.
  // 102 such pairs need 4084 bytes and fit; 103 need 4124 and do not.
  struct Case {
    size_t pairs, bytes;
    bool underfull, fits;
  };
  const Case cases[] = {
      {34, 34 * 36, true, true},    {34, 34 * 36 + 1, false, true}, {0, 0, true, true},
      {102, 102 * 36, false, true}, {103, 103 * 36, false, false},  {1, 9000, false, false},
  };
  for (const auto& c : cases) {
    LeafFill f = leaf_fill_of(c.pairs, c.bytes, 4096);
    size_t need = 4 + 4 * c.pairs + c.bytes;
    EXPECT_EQ(f.need, need);
    // The comparison is strict, so a need of exactly 1365 bytes is no longer underfull. The flag
    // is checked against the formula and then against the table's literal, which guards the table
    // itself.
    EXPECT_EQ(f.underfull, c.pairs == 0 || need < 1365) << c.pairs << " " << c.bytes;
    EXPECT_EQ(f.underfull, c.underfull) << c.pairs << " " << c.bytes;
    EXPECT_EQ(f.fits, c.fits) << c.pairs << " " << c.bytes;
  }
}

// ---- removing positions from one leaf

// Removes the given positions of the leaf holding `key` and mirrors them in
// the model.
std::expected<void, StorageError> remove_positions(TreeFixture& t, uint64_t key,
                                                   const std::vector<size_t>& positions,
                                                   bool in_place) {
  auto [path, leaf] = path_to(t.store, *t.root, pl_key(key));
  LeafAccessor acc(leaf.memory(), kPageListKeyWidth, kPageListValueWidth);
  std::vector<std::vector<uint8_t>> gone;
  // The keys are copied out first because the leaf is handed over to the removal, which may
  // rewrite or release its page.
  for (size_t p : positions) gone.push_back(to_vec(acc.key_unchecked(p)));
  MutateHelper helper = t.helper();
  auto r = delete_leaf_entries(helper, std::move(leaf), std::move(path), positions, in_place);
  // The model follows only a successful removal, so after an error it still describes the tree as
  // it was before the call.
  if (r)
    for (auto& k : gone) t.model.erase(k);
  return r;
}

std::vector<size_t> iota_positions(size_t from, size_t to) {
  std::vector<size_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Covers a leaf that is also the root, where there is no parent to update and no sibling to merge
// with. The cases differ in what becomes of the old page: edited in place, released at once, or
// put on the freed-page list.
TEST(LeafRemoval, DeleteLeafEntriesOnARootLeaf) {
  // One leaf of 100 pairs needing 4004 bytes of a 4096-byte page.
  struct Case {
    const char* name;
    bool committed;
    bool in_place;
    std::vector<size_t> positions;
    bool expect_root;
    bool expect_same_page;
    bool expect_listed;  // the old page went to the freed-page list
  };
  const Case cases[] = {
      {"nothing to remove", true, true, {}, true, true, false},
      {"every pair of a committed leaf", true, true, iota_positions(0, 100), false, false, true},
      {"every pair of an own leaf", false, true, iota_positions(0, 100), false, false, false},
      {"root leaf left underfull", true, true, iota_positions(0, 66), true, false, true},
      {"own leaf, in place", false, true, {0, 5, 50, 99}, true, true, false},
      {"own leaf, in place refused", false, false, {0, 5, 50, 99}, true, false, false},
      {"committed leaf", true, true, {3, 4}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture t(4096);
    // Each pair takes 40 bytes with its offset. Removing 66 of the 100 leaves 34, which need 1364
    // bytes and are underfull, yet the root leaf must stay because it has no neighbour to join.
    t.model = uniform_model(100);
    std::vector<Pair> pairs(t.model.begin(), t.model.end());
    t.root = bulk_build<PageListKey>(t.store, pairs, kPageListKeyWidth, kPageListValueWidth);
    // Committing turns the leaf into part of the committed state. From then on a removal must
    // write a new page even if in_place is true, and list the old one as freed.
    if (c.committed) t.store.commit();
    PageNumber old = t.root->root;
    BtreeHeader before = *t.root;
    ASSERT_TRUE(remove_positions(t, 1, c.positions, c.in_place).has_value());
    ASSERT_EQ(t.root.has_value(), c.expect_root);
    // Removing nothing must leave the whole header alone, checksum included, so this case is
    // settled before the placeholder check below.
    if (c.positions.empty()) {
      EXPECT_EQ(*t.root, before);
      continue;
    }
    if (t.root) {
      EXPECT_EQ(t.root->root == old, c.expect_same_page);
      // Any change to the root leaves the placeholder in place of a real checksum, whether the
      // page was edited or replaced.
      EXPECT_EQ(t.root->checksum, kPlaceholderChecksum);
    }
    // The list must hold the old page once and nothing else, so a page listed twice fails here
    // too.
    EXPECT_EQ(t.freed == std::vector<PageNumber>{old}, c.expect_listed);
    if (!c.expect_listed) {
      EXPECT_TRUE(t.freed.empty());
    }
    bool old_alive = t.store.get_page(old).has_value();
    // A committed page stays readable even after it is listed as freed. A page of the
    // transaction's own is gone immediately unless it was edited in place.
    EXPECT_EQ(old_alive, c.committed || c.expect_same_page);
    expect_tree_matches(t, c.name);
  }
}

TEST(LeafRemoval, UnderfullLeafMergesWithItsNeighbour) {
  // Three leaves of 60 pairs (2404 bytes each) under one root branch.
  struct Case {
    const char* name;
    size_t leaf_pairs;
    uint64_t key;  // a key of the leaf to shrink
    size_t remove;
    size_t expect_leaves;
  };
  // In the first case 20 pairs remain, needing 804 bytes, and joined with 60 neighbours they need
  // 3204 and fit one page. In the last case 30 remain, and with 100 neighbours they need 5204
  // bytes, more than a page, so two leaves come out and the total stays at three.
  const Case cases[] = {
      {"middle leaf joins its left neighbour", 60, 61, 40, 2},
      {"first leaf joins its right neighbour", 60, 1, 40, 2},
      {"last leaf joins its left neighbour", 60, 121, 45, 2},
      {"merged pairs split again", 100, 101, 70, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture t(4096);
    t.bulk(uniform_model(3 * c.leaf_pairs), c.leaf_pairs, 1000);
    ASSERT_EQ(check_tree(t.store, t.root).leaves, 3u);
    ASSERT_TRUE(remove_positions(t, c.key, iota_positions(0, c.remove), true).has_value());
    TreeShape shape = check_tree(t.store, t.root);
    EXPECT_EQ(shape.leaves, c.expect_leaves);
    // Counting leaves alone would miss a merge that leaves a short one behind, so the shape is
    // checked for that as well.
    EXPECT_EQ(shape.underfull_leaves, 0u);
    expect_tree_matches(t, c.name);
  }
}

TEST(LeafRemoval, DeleteLeafEntriesRequiresARootAndKnownPositions) {
  TreeFixture t(4096);
  t.bulk(uniform_model(10), 1000, 1000);
  auto [path, leaf] = path_to(t.store, *t.root, pl_key(1));
  // The first faulting call gets its own page handle, which leaves the original for the second
  // one.
  PageImpl again = leaf;
  expect_fault(
      [&] {
        // The leaf holds ten pairs at positions 0 to 9. Position 10 is one past the end, and it
        // faults although position 3 before it is valid.
        MutateHelper helper = t.helper();
        (void)delete_leaf_entries(helper, again, {}, std::vector<size_t>{3, 10}, true);
      },
      "assertion failed: indexes.last() < num_pairs");
  std::optional<BtreeHeader> none;
  expect_fault(
      [&] {
        // This helper is built by hand over an empty root cell, because the fixture's own helper
        // would bring the root that exists.
        MutateHelper helper(none, t.store, t.freed, t.tracker, kPageListTree);
        (void)delete_leaf_entries(helper, leaf, {}, std::vector<size_t>{0}, true);
      },
      "delete requires a root");
}

// ---- replacing leaf children

// A root branch over `leaves` leaves of `per_leaf` pairs each; answers the
// saved path to the parent (just the root) and the keys of each child.
std::pair<SavedPath, std::vector<std::vector<std::vector<uint8_t>>>> two_level(TreeFixture& t,
                                                                               size_t leaves,
                                                                               size_t per_leaf) {
  t.bulk(uniform_model(leaves * per_leaf), per_leaf, 1000);
  auto [path, leaf] = path_to(t.store, *t.root, pl_key(1));
  // A path of one entry means the leaves hang directly below the root. The path leads to key 1,
  // but it serves any child range, since the range is passed separately.
  PW_ASSERT(path.size() == 1);
  std::vector<std::vector<std::vector<uint8_t>>> keys(leaves);
  size_t i = 0;
  // The model and the leaves share one key order and the leaves are evenly filled, so dividing the
  // running index gives the child. With 60 pairs per leaf, pair 59 belongs to child 0 and pair 60
  // to child 1.
  for (const auto& [k, v] : t.model) keys[i++ / per_leaf].push_back(k);
  return {std::move(path), std::move(keys)};
}

// The survivors of children [start, end) when `keep(i)` says which of their
// pairs (counted across the range) stay; removes the others from the model.
OwnedEntryBuffer survivors(TreeFixture& t,
                           const std::vector<std::vector<std::vector<uint8_t>>>& keys, size_t start,
                           size_t end, const std::function<bool(size_t)>& keep, uint64_t& removed) {
  OwnedEntryBuffer buffer;
  size_t i = 0;
  removed = 0;
  for (size_t c = start; c < end; ++c) {
    for (const auto& k : keys[c]) {
      // The index is not restarted at each child, so over children of 60 pairs the first pair of
      // the second child is asked for as 60. The tree is not touched here: it matches the model
      // again only once the same range has been replaced with this buffer.
      if (keep(i++)) {
        buffer.push_back(k, t.model.at(k));
      } else {
        t.model.erase(k);
        ++removed;
      }
    }
  }
  return buffer;
}

TEST(LeafRemoval, ReplaceLeafChildren) {
  struct Case {
    const char* name;
    size_t leaves, per_leaf;
    size_t start, end;
    std::function<bool(size_t)> keep;
    bool expect_root;
    size_t expect_leaves;
  };
  auto none = [](size_t) { return false; };
  // With i % 6 == 0, 20 of 120 pairs survive and share one leaf with the left neighbour's 60,
  // which leaves two with the untouched child 3. With i % 4 != 0, 225 of 300 survive; 102 fit a
  // page, so they need three leaves beside the two untouched ones.
  const Case cases[] = {
      {"every child emptied: the subtree vanishes", 4, 60, 0, 4, none, false, 0},
      {"all but one emptied: the branch collapses", 4, 60, 0, 3, none, true, 1},
      {"all but the first emptied", 4, 60, 1, 4, none, true, 1},
      {"underfull survivors absorb the left neighbour", 4, 60, 1, 3,
       [](size_t i) { return i % 6 == 0; }, true, 2},
      {"a run at child 0 absorbs the right neighbour", 4, 60, 0, 1, [](size_t i) { return i < 5; },
       true, 3},
      {"full survivors are cut into leaves", 5, 100, 0, 3, [](size_t i) { return i % 4 != 0; },
       true, 5},
      {"survivors of one child fill a leaf", 3, 100, 1, 2, [](size_t i) { return i != 50; }, true,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture t(4096);
    auto [path, keys] = two_level(t, c.leaves, c.per_leaf);
    uint64_t removed = 0;
    OwnedEntryBuffer buffer = survivors(t, keys, c.start, c.end, c.keep, removed);
    // The counter is read beforehand and compared by difference, so calls made by earlier cases do
    // not matter.
    uint64_t calls = replace_leaf_children_calls();
    MutateHelper helper = t.helper();
    // The removed count goes along because the buffer only holds what stays, and the tree's entry
    // total has to shrink by what went.
    ASSERT_TRUE(
        replace_leaf_children(helper, std::move(path), {c.start, c.end}, std::move(buffer), removed)
            .has_value());
    EXPECT_EQ(replace_leaf_children_calls(), calls + 1);
    ASSERT_EQ(t.root.has_value(), c.expect_root);
    TreeShape shape = check_tree(t.store, t.root);
    EXPECT_EQ(shape.leaves, c.expect_leaves);
    EXPECT_EQ(shape.underfull_leaves, 0u);
    expect_tree_matches(t, c.name);
  }
}

TEST(LeafRemoval, ReplaceLeavesASingleLargeNeighbourAlone) {
  // Child 0 holds one pair whose value fills more than a page; child 1 loses
  // most of its pairs. The survivors stay on their own.
  TreeFixture t(4096);
  Model m = uniform_model(120);
  m[pl_key(0)] = value_for(0, 5000);
  t.bulk(m, 60, 1000);
  auto path = path_to(t.store, *t.root, pl_key(0)).first;
  ASSERT_EQ(path.size(), 1u);
  BranchAccessor root(path[0].page.memory(), kPageListKeyWidth);
  // Confirms the layout the ranges below rely on: the large pair alone, then ids 1 to 60, then 61
  // to 120.
  ASSERT_EQ(root.count_children(), 3u);
  // The page number is noted before the path is moved away, so that it can be compared after the
  // replacement.
  PageNumber big = *root.child_page(0);
  std::vector<std::vector<std::vector<uint8_t>>> keys(3);
  for (const auto& [k, v] : t.model) {
    uint64_t id = key_txn(k);
    keys[id == 0 ? 0 : (id <= 60 ? 1 : 2)].push_back(k);
  }
  uint64_t removed = 0;
  // Three survivors need 124 bytes, far below a third of a page, so the replacement has every
  // reason to look for a neighbour.
  OwnedEntryBuffer buffer = survivors(
      t, keys, 1, 2, [](size_t i) { return i < 3; }, removed);
  MutateHelper helper = t.helper();
  ASSERT_TRUE(replace_leaf_children(helper, std::move(path), {1, 2}, std::move(buffer), removed)
                  .has_value());
  // An unchanged page number shows that the large leaf was neither merged nor rewritten.
  EXPECT_EQ(path_to(t.store, *t.root, pl_key(0)).second.get_page_number(), big);
  EXPECT_EQ(check_tree(t.store, t.root).leaves, 3u);
  expect_tree_matches(t, "single large neighbour");
}

TEST(LeafRemoval, ReplaceLeafChildrenContractFaults) {
  TreeFixture t(4096);
  auto [path, keys] = two_level(t, 3, 60);
  // The call consumes its path, so each fault is given a fresh copy.
  auto copy = [&] { return SavedPath(path); };
  expect_fault(
      [&] {
        MutateHelper helper = t.helper();
        (void)replace_leaf_children(helper, copy(), {1, 1}, {}, 0);
      },
      "assertion failed: !replaced_children.is_empty()");
  expect_fault(
      [&] {
        MutateHelper helper = t.helper();
        (void)replace_leaf_children(helper, {}, {0, 1}, {}, 0);
      },
      "leaf child replacement requires a parent branch");
  expect_fault(
      [&] {
        MutateHelper helper = t.helper();
        (void)replace_leaf_children(helper, copy(), {2, 4}, {}, 0);
      },
      "assertion failed: replaced_children.end <= old_children");
  expect_fault(
      [&] {
        // The tree has 3 * 60 = 180 entries, so a claim of 181 removed is the smallest that must
        // fault.
        MutateHelper helper = t.helper();
        (void)replace_leaf_children(helper, copy(), {0, 1}, {}, 181);
      },
      "cursor removed more entries than the tree contains");
  std::optional<BtreeHeader> empty;
  expect_fault(
      [&] {
        MutateHelper helper(empty, t.store, t.freed, t.tracker, kPageListTree);
        (void)replace_leaf_children(helper, copy(), {0, 1}, {}, 0);
      },
      "replace requires a root");
}

TEST(LeafRemoval, FailedAllocationLeavesTheRootCell) {
  TreeFixture t(4096);
  auto [path, keys] = two_level(t, 3, 60);
  BtreeHeader before = *t.root;
  uint64_t removed = 0;
  // Every second of 120 pairs stays. These 60 pairs need a leaf of their own, so the replacement
  // cannot avoid allocating.
  OwnedEntryBuffer buffer = survivors(
      t, keys, 0, 2, [](size_t i) { return i % 2 == 0; }, removed);
  // Set only now, since building the tree needs allocations too.
  t.store.fail_allocations = true;
  MutateHelper helper = t.helper();
  auto r = replace_leaf_children(helper, std::move(path), {0, 2}, std::move(buffer), removed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  // The header must not change until every page is in hand. The tree is not compared with the
  // model here, because survivors has already taken the removed pairs out of the model.
  EXPECT_EQ(*t.root, before);
}

}  // namespace
}  // namespace velk::testing
