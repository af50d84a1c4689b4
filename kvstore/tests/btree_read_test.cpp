// Reads of whole trees: look-ups, the greatest entry, two-ended ranges over
// cursors, page walks, verification, statistics and checksum finalization,
// over trees made by the bulk builder and checked against std::map.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "btree_test_util.h"
#include "test_util.h"
#include "tree_store/btree.h"
#include "tree_store/btree_cursor.h"

namespace velk {
namespace {

using testing::MemPageStore;
using testing::Pair;
using testing::text;
using testing::u64_key;
using Str = Codec<std::string_view>;
using U64 = Codec<uint64_t>;

std::string str(Bytes b) { return std::string(pw::as_chars(b)); }

struct Fixture {
  std::shared_ptr<MemPageStore> store;
  std::optional<BtreeHeader> root;
};

// A tree of text keys; leaves of `leaf_pairs`, branches of `fanout` children.
Fixture text_tree(const std::map<std::string, std::string>& model, size_t leaf_pairs, size_t fanout,
                  uint32_t page_size = 4096) {
  Fixture f{std::make_shared<MemPageStore>(page_size), std::nullopt};
  std::vector<Pair> pairs;
  for (auto& [k, v] : model) pairs.emplace_back(text(k), text(v));
  f.root =
      testing::bulk_build<Str>(*f.store, pairs, std::nullopt, std::nullopt, leaf_pairs, fanout);
  // From here the pages count as committed. Relocation relies on it: moved pages of such a tree
  // are put on the freed list, whereas a tree left uncommitted gives up its old pages at once.
  f.store->commit();
  return f;
}

// Drains the rest of the range from one end, so the caller's range is left at its end. An error
// stops the loop and fails the test, but the keys read so far are still returned.
std::vector<std::string> drain(BtreeCursorRange<Str>& range, bool backward = false) {
  std::vector<std::string> out;
  for (;;) {
    auto e = backward ? range.next_back() : range.next();
    EXPECT_TRUE(e.has_value());
    if (!e || !*e) break;
    out.push_back(str((*e)->key()));
  }
  return out;
}

TEST(BtreeRange, FrontOnlyHalfOpen) {
  auto f = text_tree({{"a", "1"}, {"b", "2"}, {"c", "3"}}, 1000, 1000);
  BtreeCursorRange<Str> range(f.root->root, f.store, std::nullopt, Bound::included(text("a")),
                              Bound::excluded(text("c")));
  EXPECT_EQ(drain(range), (std::vector<std::string>{"a", "b"}));
}

TEST(BtreeRange, AlternatingEndsAcrossTwoLeaves) {
  // Three pairs per leaf split the five keys into leaves of 3 and 2, so the two ends start in
  // different leaves and meet inside one.
  auto f = text_tree({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}, 3, 1000);
  // Two leaves under one branch.
  auto page = f.store->get_page(f.root->root);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->memory()[0], kBranchType);
  for (int first_back = 0; first_back < 2; ++first_back) {
    BtreeCursorRange<Str> range(f.root->root, f.store, std::nullopt);
    // A multiset shows an entry handed out by both ends as a duplicate, which a set would hide.
    std::multiset<std::string> seen;
    bool back = first_back;
    for (;;) {
      auto e = back ? range.next_back() : range.next();
      ASSERT_TRUE(e.has_value());
      if (!*e) break;
      seen.insert(str((*e)->key()));
      back = !back;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"a", "b", "c", "d", "e"}));
    // The range stays at its end.
    auto again = range.next();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

// Random trees of several shapes: every look-up, `last`, and ranges with
// random bounds walked from random ends agree with std::map.
TEST(BtreeModel, LookupsAndRangesMatchAMap) {
  const uint64_t seed = 0xb7ee0006;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
    std::map<std::string, std::string> model;
    size_t count = 1 + rng() % 600;
    // Looping on the size rather than a counter makes up for repeated keys, which only replace a
    // value. The count is at least 1, so the tree is not empty and `last` can be asserted to hold
    // an entry below.
    while (model.size() < count) {
      std::string k(1 + rng() % 6, 'a');
      for (auto& c : k) c = char('a' + rng() % 8);
      model[k] = std::string(rng() % 20, char('A' + rng() % 26));
    }
    size_t leaf_pairs = 2 + rng() % 12;
    size_t fanout = 2 + rng() % 5;
    auto f = text_tree(model, leaf_pairs, fanout);
    Btree<Str> tree(f.root, f.store, std::nullopt);
    EXPECT_EQ(tree.len(), model.size());
    for (auto& [k, v] : model) {
      auto g = tree.get(text(k));
      ASSERT_TRUE(g.has_value());
      ASSERT_TRUE(g->has_value()) << k;
      EXPECT_EQ(str((*g)->bytes()), v);
    }
    for (int miss = 0; miss < 50; ++miss) {
      std::string k(1 + rng() % 7, 'a');
      // The letters reach "i" and the length 7, beyond what the stored keys use, so misses are
      // likely. A hit can still occur, so the map decides which answer is right.
      for (auto& c : k) c = char('a' + rng() % 9);
      auto g = tree.get(text(k));
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->has_value(), model.contains(k)) << k;
    }
    auto last = tree.last();
    ASSERT_TRUE(last.has_value() && last->has_value());
    EXPECT_EQ(str((*last)->first.bytes()), model.rbegin()->first);
    EXPECT_EQ(str((*last)->second.bytes()), model.rbegin()->second);

    for (int r = 0; r < 30; ++r) {
      // The bounds are drawn independently, so the lower may lie above the upper. The filter below
      // then gives an empty list, and the range has to be empty too. A bound also need not be a
      // stored key.
      auto random_bound = [&]() {
        int kind = rng() % 3;
        std::string k(1 + rng() % 3, 'a');
        for (auto& c : k) c = char('a' + rng() % 8);
        if (kind == 0) return std::pair{Bound::included(text(k)), k};
        if (kind == 1) return std::pair{Bound::excluded(text(k)), k};
        return std::pair{Bound::unbounded(), k};
      };
      auto [lo, lo_key] = random_bound();
      auto [hi, hi_key] = random_bound();
      std::vector<std::string> expect;
      // Rebuilds the answer from the plain definition: each `continue` drops a key outside one
      // bound. With the lower bound excluding "b" and the upper including "c", "b" is dropped,
      // "ba" and "c" are kept and "ca" is dropped.
      for (auto& [k, v] : model) {
        if (lo.kind == Bound::Kind::Included && k < lo_key) continue;
        if (lo.kind == Bound::Kind::Excluded && k <= lo_key) continue;
        if (hi.kind == Bound::Kind::Included && k > hi_key) continue;
        if (hi.kind == Bound::Kind::Excluded && k >= hi_key) continue;
        expect.push_back(k);
      }
      BtreeCursorRange<Str> range(f.root->root, f.store, std::nullopt, lo, hi);
      // Entries from the back arrive in descending order and are pushed to the front of their
      // deque, so front followed by back is ascending. A pair lost or delivered twice where the
      // ends meet then breaks the equality with `expect`.
      std::deque<std::string> front, back;
      for (;;) {
        bool from_back = rng() % 2;
        auto e = from_back ? range.next_back() : range.next();
        ASSERT_TRUE(e.has_value());
        if (!*e) break;
        auto k = str((*e)->key());
        EXPECT_EQ(str((*e)->value()), model[k]);
        if (from_back) {
          back.push_front(k);
        } else {
          front.push_back(k);
        }
      }
      std::vector<std::string> got(front.begin(), front.end());
      got.insert(got.end(), back.begin(), back.end());
      EXPECT_EQ(got, expect);
    }
  }
}

TEST(Btree, EmptyTree) {
  auto store = std::make_shared<MemPageStore>();
  Btree<Str> tree(std::nullopt, store, std::nullopt);
  EXPECT_FALSE(tree.get(text("a"))->has_value());
  EXPECT_FALSE(tree.last()->has_value());
  BtreeCursorRange<Str> range(std::nullopt, store, std::nullopt);
  EXPECT_TRUE(drain(range).empty());
  int visits = 0;
  EXPECT_TRUE(visit_all_pages(*store, std::nullopt, std::nullopt, [&](const PagePath&) {
                ++visits;
                return std::expected<void, StorageError>();
              }).has_value());
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(verify_checksum(*store, std::nullopt, std::nullopt, std::nullopt, 10), true);
  EXPECT_EQ(btree_stats(*store, std::nullopt, std::nullopt, std::nullopt).value(), BtreeStats{});
}

// A chain of `branches` branch pages, each with a small leaf on the left and
// the next branch on the right; the last branch's right child is the leaf
// holding key 1000000. Real checksums throughout.
struct Chain {
  std::shared_ptr<MemPageStore> store = std::make_shared<MemPageStore>();
  std::optional<BtreeHeader> root;
};

// The chain is built from the deepest page upwards, because each branch stores its children's page
// numbers and checksums, and these must be final first. The result has `branches` branch pages and
// branches + 1 leaves with one pair each.
Chain make_chain(size_t branches) {
  Chain c;
  auto leaf_page = [&](uint32_t index, uint64_t key) {
    std::vector<uint8_t> page(64);
    auto k = u64_key(key);
    auto v = text("v");
    std::vector<std::pair<Bytes, Bytes>> pairs = {{k, v}};
    write_leaf(page, pairs, 8, std::nullopt);
    PageNumber n(1, index, 0);
    c.store->put(n, page);
    return std::pair{n, leaf_checksum(page, n, 8, std::nullopt).value()};
  };
  auto [next, sum] = leaf_page(0, 1000000);
  // The test on j-- runs j from branches - 1 down to 0 without the unsigned j falling below zero
  // inside the body. With 3 branches j is 2, 1, 0, and branch 0 becomes the root.
  for (size_t j = branches; j-- > 0;) {
    // Leaf index 0 is the deepest leaf, so the left leaf of branch j takes index j + 1 and holds
    // key j. The same key j serves as the separator, the greatest key of the left side.
    auto [left, left_sum] = leaf_page(uint32_t(j + 1), j);
    std::vector<uint8_t> page(128);
    std::vector<std::pair<PageNumber, u128>> children = {{left, left_sum}, {next, sum}};
    auto key = u64_key(j);
    std::vector<BranchKey> keys = {BranchKey::borrowed(key)};
    write_branch(page, children, keys, 8);
    PageNumber n(2, uint32_t(j), 0);
    c.store->put(n, page);
    next = n;
    sum = branch_checksum(page, n, 8).value();
  }
  c.root = BtreeHeader{next, sum, branches + 1};
  return c;
}

TEST(BtreeDepth, ExactLimitsPerKindOfDescent) {
  struct Case {
    size_t branches;  // pages on the deepest path = branches + 1
    bool get_ok, last_ok, cursor_ok, walk_ok, verifies;
  };
  // Look-ups, walks and verification accept paths of up to 128 pages, `last` and the cursor 129,
  // so the middle row is the one where they part. A limit shared by all would fail it.
  const Case cases[] = {
      {127, true, true, true, true, true},     // 128 pages
      {128, false, true, true, false, false},  // 129 pages
      {129, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branches);
    auto chain = make_chain(c.branches);
    Btree<U64> tree(chain.root, chain.store, std::nullopt);
    auto g = tree.get(u64_key(1000000));
    EXPECT_EQ(g.has_value(), c.get_ok);
    if (g) {
      EXPECT_TRUE(g->has_value());
    } else {
      EXPECT_EQ(g.error().text(), "Btree exceeded maximum depth");
    }
    auto l = tree.last();
    EXPECT_EQ(l.has_value(), c.last_ok);
    if (!l) {
      EXPECT_EQ(l.error().text(), "Btree exceeded maximum depth");
    }

    // The back end goes down to the leaf of key 1000000, the full depth of the chain. The front
    // end would stop at the left leaf just below the root and not test the limit.
    BtreeCursorRange<U64> range(chain.root->root, chain.store, std::nullopt);
    auto back = range.next_back();
    EXPECT_EQ(back.has_value(), c.cursor_ok);
    if (back) {
      ASSERT_TRUE(back->has_value());
      EXPECT_EQ(pw::load_le<uint64_t>((*back)->key().data()), 1000000u);
    } else {
      EXPECT_EQ(back.error().text(), "Btree exceeded maximum depth");
      // Once a read has failed the range stays failed: next() would need only shallow pages, but
      // answers PreviousIo instead of reading on.
      auto after = range.next();
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().kind(), StorageError::Kind::PreviousIo);
    }
    size_t pages = 0;
    auto walk = visit_all_pages(*chain.store, chain.root, 8, [&](const PagePath&) {
      ++pages;
      return std::expected<void, StorageError>();
    });
    EXPECT_EQ(walk.has_value(), c.walk_ok);
    if (walk) {
      EXPECT_EQ(pages, 2 * c.branches + 1);
    } else {
      EXPECT_EQ(walk.error().text(), "Btree exceeded maximum depth");
    }
    // Verification reports a tree that is too deep as false and not as an error. The budget of 1
    // << 20 pages is far above the 259 of the largest chain, so it is not what stops the check.
    auto v = verify_checksum(*chain.store, chain.root, 8, std::nullopt, 1u << 20);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.verifies);
  }
}

TEST(BtreeWalk, SelfReferenceIsACycle) {
  auto chain = make_chain(3);
  // Point the middle branch's right child at itself.
  PageNumber middle(2, 1, 0);
  auto bytes = chain.store->raw(middle);
  // Slot 1 is the right child. The write goes straight to the stored page, so the parent keeps the
  // old checksum of this page. The walk must report the loop as an error, while verification
  // simply answers false.
  BranchMutator(bytes).write_child_page(1, middle, 0);
  auto walk = visit_all_pages(*chain.store, chain.root, 8,
                              [](const PagePath&) { return std::expected<void, StorageError>(); });
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(walk.error().text(), "Cycle detected in Btree pages");
  EXPECT_EQ(walk.error().to_string(), "DB corrupted: Cycle detected in Btree pages");
  auto v = verify_checksum(*chain.store, chain.root, 8, std::nullopt, 1000);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(*v);
}

TEST(BtreeWalk, PreOrderPathsAndVisitorErrors) {
  auto chain = make_chain(2);
  std::vector<PagePath> paths;
  auto walk = visit_all_pages(*chain.store, chain.root, 8, [&](const PagePath& p) {
    paths.push_back(p);
    return std::expected<void, StorageError>();
  });
  ASSERT_TRUE(walk.has_value());
  PageNumber b0(2, 0, 0), b1(2, 1, 0), l1(1, 1, 0), l2(1, 2, 0), l0(1, 0, 0);
  // A page comes before its children and the left child before the right. Each path starts at the
  // root and ends with the visited page: b1 appears as {b0, b1}, and its leaves l2 and l0 follow.
  std::vector<PagePath> expect = {{b0}, {b0, l1}, {b0, b1}, {b0, b1, l2}, {b0, b1, l0}};
  EXPECT_EQ(paths, expect);
  int calls = 0;
  auto stopped = visit_all_pages(*chain.store, chain.root, 8,
                                 [&](const PagePath&) -> std::expected<void, StorageError> {
                                   // The third of five pages stops the walk: the visitor's own
                                   // error is passed through, and the count shows that no further
                                   // page is visited.
                                   if (++calls == 3)
                                     return std::unexpected(StorageError::unsupported());
                                   return {};
                                 });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), StorageError::Kind::Unsupported);
  EXPECT_EQ(calls, 3);
}

TEST(BtreeVerify, EveryFlippedByteAndBudget) {
  std::map<std::string, std::string> model;
  for (int i = 0; i < 60; ++i) model["k" + std::to_string(100 + i)] = std::string(i % 7, 'v');
  auto f = text_tree(model, 8, 3);
  ASSERT_EQ(verify_checksum(*f.store, f.root, std::nullopt, std::nullopt, 1000), true);
  std::vector<PageNumber> pages;
  ASSERT_TRUE(visit_all_pages(*f.store, f.root, std::nullopt, [&](const PagePath& p) {
                pages.push_back(p.back());
                return std::expected<void, StorageError>();
              }).has_value());
  // Too small a budget answers false.
  EXPECT_EQ(verify_checksum(*f.store, f.root, std::nullopt, std::nullopt, pages.size() - 1), false);
  EXPECT_EQ(verify_checksum(*f.store, f.root, std::nullopt, std::nullopt, pages.size()), true);
  // A flipped byte inside the used part of any page answers false; past it, true.
  for (PageNumber p : pages) {
    auto bytes = f.store->raw(p);
    // The used length is read before any byte is flipped, since the flips hit the type byte and
    // the header from which it is worked out.
    size_t used = bytes[0] == kLeafType
                      ? LeafAccessor(bytes, std::nullopt, std::nullopt).total_length().value()
                      : BranchAccessor(bytes, std::nullopt).total_length().value();
    // The offsets cover the type byte, the header, the middle and both sides of the end: used - 1
    // is the last byte the checksum covers and `used` the first it does not.
    for (size_t at : {size_t(0), size_t(2), used / 2, used - 1, used}) {
      bytes[at] ^= 0x10;
      auto v = verify_checksum(*f.store, f.root, std::nullopt, std::nullopt, 1000);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, at >= used) << p.debug_string() << " byte " << at;
      bytes[at] ^= 0x10;
    }
  }
  // Read failures are errors, not false.
  f.store->fail_reads = true;
  auto v = verify_checksum(*f.store, f.root, std::nullopt, std::nullopt, 1000);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), StorageError::Kind::Io);
}

TEST(BtreeStats, CountsPagesAndBytes) {
  std::map<std::string, std::string> model;
  // 150 pairs fit one 4096-byte leaf: 150 x (7 + 6 + 8) bytes on average.
  for (int i = 0; i < 150; ++i) model["key" + std::to_string(1000 + i)] = std::string(i % 13, 'x');
  // The first size puts all 150 pairs in one root leaf. The second gives 15 leaves with branches
  // above them, so that branch_pages and the bytes in branches are tested too.
  for (size_t leaf_pairs : {size_t(1000), size_t(10)}) {
    auto f = text_tree(model, leaf_pairs, 4);
    auto s = btree_stats(*f.store, f.root, std::nullopt, std::nullopt);
    ASSERT_TRUE(s.has_value());
    // Independent tallies from a walk over the pages.
    uint64_t leaves = 0, branches = 0, stored = 0, used = 0, total = 0;
    size_t deepest = 0;
    ASSERT_TRUE(visit_all_pages(*f.store, f.root, std::nullopt, [&](const PagePath& p) {
                  deepest = std::max(deepest, p.size());
                  auto bytes = f.store->raw(p.back());
                  total += bytes.size();
                  if (bytes[0] == kLeafType) {
                    ++leaves;
                    used += LeafAccessor(bytes, std::nullopt, std::nullopt).total_length().value();
                  } else {
                    ++branches;
                    used += BranchAccessor(bytes, std::nullopt).total_length().value();
                  }
                  return std::expected<void, StorageError>();
                }).has_value());
    // Each pair counts once here. The separator keys held in branches are not stored pairs, so
    // they fall under metadata, as used - stored.
    for (auto& [k, v] : model) stored += k.size() + v.size();
    EXPECT_EQ(s->tree_height, deepest);
    EXPECT_EQ(s->leaf_pages, leaves);
    EXPECT_EQ(s->branch_pages, branches);
    EXPECT_EQ(s->stored_leaf_bytes, stored);
    EXPECT_EQ(s->metadata_bytes, used - stored);
    EXPECT_EQ(s->fragmented_bytes, total - used);
    if (leaf_pairs == 1000) {
      EXPECT_EQ(s->tree_height, 1u);
    }
  }
}

TEST(BtreeFinalize, ReplacesPlaceholdersBottomUp) {
  std::map<std::string, std::string> model;
  for (int i = 0; i < 120; ++i) model["k" + std::to_string(i)] = std::to_string(i * i);
  std::vector<Pair> pairs;
  for (auto& [k, v] : model) pairs.emplace_back(text(k), text(v));
  auto real = std::make_shared<MemPageStore>();
  // Both stores get the same pairs in the same shape and differ only in the last argument: real
  // checksums here, placeholders below. The page numbers have to agree too, because branch bytes
  // hold them and the sums cover those bytes.
  auto expect = testing::bulk_build<Str>(*real, pairs, std::nullopt, std::nullopt, 7, 3, false);
  auto dirty = std::make_shared<MemPageStore>();
  auto placeholder =
      testing::bulk_build<Str>(*dirty, pairs, std::nullopt, std::nullopt, 7, 3, true);
  ASSERT_EQ(placeholder->checksum, kPlaceholderChecksum);
  EXPECT_EQ(verify_checksum(*dirty, placeholder, std::nullopt, std::nullopt, 1000), false);
  auto done = finalize_dirty_checksums(*dirty, placeholder, std::nullopt, std::nullopt);
  ASSERT_TRUE(done.has_value() && done->has_value());
  // The root's sum covers the children's sums stored in it, and so on down to the leaves, so one
  // equal value speaks for the whole tree. Computing a parent before its child would hash a
  // placeholder and give a different sum.
  EXPECT_EQ((*done)->checksum, expect->checksum);
  EXPECT_EQ(verify_checksum(*dirty, *done, std::nullopt, std::nullopt, 1000), true);
  // Once committed, nothing is dirty and the root comes back unchanged.
  dirty->commit();
  auto again = finalize_dirty_checksums(*dirty, *done, std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, **done);
}

// Damaged pages give Corrupted (or a plausible answer), never an internal
// fault or a read outside a page.
TEST(BtreeDamage, ReadsOfDamagedTreesStayInBounds) {
  const uint64_t seed = 0xd00d06;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 80; ++i) model["n" + std::to_string(i * 3)] = std::string(i % 9, 'q');
  // Counts failed look-ups, so that the test also fails if the damage never led to an error and
  // the loop proved nothing.
  int corrupted = 0;
  for (int round = 0; round < 300; ++round) {
    auto f = text_tree(model, 6, 3);
    std::vector<PageNumber> pages;
    (void)visit_all_pages(*f.store, f.root, std::nullopt, [&](const PagePath& p) {
      pages.push_back(p.back());
      return std::expected<void, StorageError>();
    });
    PageNumber victim = pages[rng() % pages.size()];
    auto raw = f.store->raw(victim);
    std::vector<uint8_t> bytes(raw.begin(), raw.end());
    bytes = testing::mutate(bytes, rng);
    f.store->put(victim, bytes);
    Btree<Str> tree(f.root, f.store, std::nullopt);
    for (auto& [k, v] : model) {
      // A miss or a wrong value is accepted: the test asks only for errors of the right kind and
      // for reads that stay within the page.
      auto g = tree.get(text(k));
      if (!g) {
        EXPECT_TRUE(g.error().kind() == StorageError::Kind::Corrupted ||
                    g.error().kind() == StorageError::Kind::Io);
        ++corrupted;
      } else if (*g) {
        (void)(*g)->bytes();
      }
    }
    (void)tree.last();
    BtreeCursorRange<Str> range(f.root->root, f.store, std::nullopt);
    // The cap ends the round even if damaged pages make the range go on and on. An intact tree
    // yields its 80 entries well within 200 steps.
    for (int steps = 0; steps < 200; ++steps) {
      auto e = rng() % 2 ? range.next() : range.next_back();
      if (!e || !*e) break;
    }
    (void)btree_stats(*f.store, f.root, std::nullopt, std::nullopt);
  }
  EXPECT_GT(corrupted, 0);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// Moves the pages on the paths to a few leaves (and so the root) to new pages,
// then checks contents, checksums after finalization and the released pages.
TEST(BtreeRelocate, MovesChosenPagesAndTheirAncestors) {
  std::map<std::string, std::string> model;
  for (int i = 0; i < 90; ++i) model["r" + std::to_string(1000 + i)] = std::to_string(i);
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed);
    auto f = text_tree(model, 5, 3);
    if (!committed) {
      // Pretend the tree was written by the running transaction.
      std::vector<Pair> pairs;
      for (auto& [k, v] : model) pairs.emplace_back(text(k), text(v));
      f.store = std::make_shared<MemPageStore>();
      f.root = testing::bulk_build<Str>(*f.store, pairs, std::nullopt, std::nullopt, 5, 3);
    }
    std::vector<PagePath> paths;
    ASSERT_TRUE(visit_all_pages(*f.store, f.root, std::nullopt, [&](const PagePath& p) {
                  paths.push_back(p);
                  return std::expected<void, StorageError>();
                }).has_value());
    auto tracker = PageTracker::new_disabled();
    RelocationMap map;
    size_t leaves_moved = 0;
    // The paths come in pre-order, and taking every seventh spreads the chosen leaves over the
    // tree. Branches among them are skipped and get mapped only as ancestors of a chosen leaf.
    for (size_t i = 0; i < paths.size(); i += 7) {
      auto bytes = f.store->get_page(paths[i].back()).value();
      if (bytes.memory()[0] != kLeafType) continue;
      ++leaves_moved;
      // The whole path is mapped, since a parent holds its child's page number and must be
      // rewritten when the child moves, and so on up to the root. Ancestors shared by two chosen
      // leaves keep their first new page; allocating again would leave a page unused.
      for (PageNumber p : paths[i]) {
        if (map.contains(p)) continue;
        // The new page has the old one's size: order 0 gives 4096 bytes, order 1 gives 4096 << 1 =
        // 8192.
        auto fresh = f.store->allocate(f.store->get_page_size() << p.page_order, *tracker);
        ASSERT_TRUE(fresh.has_value());
        map[p] = fresh->get_page_number();
      }
    }
    ASSERT_GT(leaves_moved, 1u);
    auto old_root = f.root;
    std::vector<PageNumber> freed;
    auto moved = relocate(*f.store, f.root, map, *tracker, freed);
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(*moved);
    EXPECT_EQ(f.root->root, map.at(old_root->root));
    EXPECT_EQ(f.root->checksum, kPlaceholderChecksum);
    EXPECT_EQ(f.root->length, old_root->length);
    // Committed old pages wait in the freed list; pages of this transaction go at once.
    EXPECT_EQ(freed.size(), committed ? map.size() : 0u);
    Btree<Str> tree(f.root, f.store, std::nullopt);
    for (auto& [k, v] : model) {
      auto g = tree.get(text(k));
      ASSERT_TRUE(g.has_value() && g->has_value()) << k;
      EXPECT_EQ(str((*g)->bytes()), v);
    }
    // No page of the relocated tree is an old page that moved.
    ASSERT_TRUE(visit_all_pages(*f.store, f.root, std::nullopt, [&](const PagePath& p) {
                  EXPECT_FALSE(map.contains(p.back())) << p.back().debug_string();
                  return std::expected<void, StorageError>();
                }).has_value());
    auto done = finalize_dirty_checksums(*f.store, f.root, std::nullopt, std::nullopt);
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(verify_checksum(*f.store, *done, std::nullopt, std::nullopt, 1000), true);
    // The root's bytes changed with its children's page numbers.
    EXPECT_NE((*done)->checksum, old_root->checksum);
  }
}

TEST(BtreeRelocate, PagesOutsideTheMapAreNotRead) {
  std::map<std::string, std::string> model;
  for (int i = 0; i < 50; ++i) model["s" + std::to_string(i)] = "v";
  auto f = text_tree(model, 5, 3);
  auto tracker = PageTracker::new_disabled();
  std::vector<PageNumber> freed;
  RelocationMap unrelated{{PageNumber(9, 9, 0), PageNumber(9, 10, 0)}};
  size_t before = f.store->reads;
  auto moved = relocate(*f.store, f.root, unrelated, *tracker, freed);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(*moved);
  // The count of 1 shows that children missing from the map are passed over unread, with all that
  // lies below them. A caller must therefore map the ancestors of a page to be moved as well: a
  // lone leaf under an unmapped branch would go unnoticed.
  EXPECT_EQ(f.store->reads - before, 1u);  // the root only
  std::optional<BtreeHeader> none;
  EXPECT_EQ(relocate(*f.store, none, unrelated, *tracker, freed).value(), false);
  EXPECT_TRUE(freed.empty());
}

}  // namespace
}  // namespace velk
