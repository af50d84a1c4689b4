// Multimap tables: the stored collection value, and verification, page walks,
// finalization and statistics reaching into value subtrees.
#include "tree_store/multimap_btree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "btree_test_util.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::MemPageStore;
using testing::Pair;
using testing::text;
using testing::to_hex;
using testing::u64_key;
using Str = Codec<std::string_view>;
using U64 = Codec<uint64_t>;

TEST(MultimapValue, SubtreeGoldenAndRoundTrip) {
  // Byte 3, then struct.pack('<Q', 5) for r0.5/0, checksum 1 as '<QQ' (1, 0),
  // length struct.pack('<Q', 2).
  BtreeHeader h{PageNumber(0, 5, 0), 1, 2};
  auto data = make_subtree_data(h);
  EXPECT_EQ(to_hex({data.begin(), data.end()}),
            "03050000000000000001000000000000000000000000000000"
            "0200000000000000");
  auto back = as_subtree(data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
  struct Case {
    std::vector<uint8_t> value;
    bool subtree_ok;
  };
  const Case cases[] = {{{}, false},
                        {{2, 0, 0}, false},
                        {{1, 1, 0, 1, 0}, false},
                        {std::vector<uint8_t>(32, 3), false}};
  for (const auto& c : cases) {
    auto r = as_subtree(c.value);
    EXPECT_EQ(r.has_value(), c.subtree_ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    }
  }
}

// An outer tree of text keys: even keys hold a value subtree of u64 values,
// odd keys an inline set.
struct Multimap {
  std::shared_ptr<MemPageStore> store = std::make_shared<MemPageStore>(512);
  std::optional<BtreeHeader> root;
  std::vector<BtreeHeader> subtrees;
  uint64_t inline_bytes = 0;
};

Multimap build(bool placeholder) {
  Multimap m;
  std::vector<Pair> outer;
  for (int k = 0; k < 30; ++k) {
    std::vector<Pair> values;
    for (uint64_t v = 0; v < uint64_t(k % 2 ? 3 : 60 + k); ++v)
      values.emplace_back(u64_key(v * 7), std::vector<uint8_t>{});
    std::vector<uint8_t> stored;
    if (k % 2 == 0) {
      auto h = testing::bulk_build<U64>(*m.store, values, 8, 0, 1000, 1000, placeholder);
      m.subtrees.push_back(*h);
      auto d = make_subtree_data(*h);
      stored.assign(d.begin(), d.end());
    } else {
      std::vector<std::pair<Bytes, Bytes>> pairs;
      for (auto& [a, b] : values) pairs.emplace_back(a, b);
      std::vector<uint8_t> image(leaf_required_bytes(pairs.size(), 8 * pairs.size(), 8, 0));
      write_leaf(image, pairs, 8, 0);
      m.inline_bytes += 8 * pairs.size();
      stored.push_back(1);
      stored.insert(stored.end(), image.begin(), image.end());
    }
    char key[8];
    std::snprintf(key, sizeof key, "k%02d", k);
    outer.emplace_back(text(key), stored);
  }
  m.root = testing::bulk_build<Str>(*m.store, outer, std::nullopt, std::nullopt, 4, 3, placeholder);
  if (!placeholder) m.store->commit();
  return m;
}

TEST(MultimapTree, VerifiesIntoSubtrees) {
  auto m = build(false);
  auto ok = verify_tree_and_subtree_checksums(*m.store, m.root, std::nullopt, 8, 1 << 20);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  // A flipped byte inside a subtree's root page is caught only by the
  // subtree check: the outer tree still verifies.
  auto sub = m.store->raw(m.subtrees[3].root);
  sub[5] ^= 1;
  EXPECT_EQ(verify_checksum(*m.store, m.root, std::nullopt, std::nullopt, 1 << 20), true);
  EXPECT_EQ(verify_tree_and_subtree_checksums(*m.store, m.root, std::nullopt, 8, 1 << 20), false);
  sub[5] ^= 1;
  EXPECT_EQ(verify_tree_and_subtree_checksums(*m.store, std::nullopt, std::nullopt, 8, 1), true);
}

TEST(MultimapTree, FinalizeFillsSubtreeHeadersAndRoot) {
  auto m = build(true);
  EXPECT_EQ(verify_tree_and_subtree_checksums(*m.store, m.root, std::nullopt, 8, 1 << 20), false);
  auto done = finalize_tree_and_subtree_checksums(*m.store, m.root, std::nullopt, 8);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_NE((*done)->checksum, kPlaceholderChecksum);
  EXPECT_EQ(verify_tree_and_subtree_checksums(*m.store, *done, std::nullopt, 8, 1 << 20), true);
  // The same tree built with real checksums from the start agrees.
  auto real = build(false);
  EXPECT_EQ((*done)->checksum, real.root->checksum);
}

TEST(MultimapTree, StatsCountSubtreesAndInlineSets) {
  auto m = build(false);
  auto s = multimap_btree_stats(*m.store, m.root, std::nullopt, 8);
  ASSERT_TRUE(s.has_value());
  uint64_t sub_leaves = 0, sub_branches = 0, sub_stored = 0;
  uint32_t sub_height = 0;
  for (const auto& h : m.subtrees) {
    auto one = btree_stats(*m.store, h, 8, 0).value();
    sub_leaves += one.leaf_pages;
    sub_branches += one.branch_pages;
    sub_stored += one.stored_leaf_bytes;
    sub_height = std::max(sub_height, one.tree_height);
  }
  auto outer = btree_stats(*m.store, m.root, std::nullopt, std::nullopt).value();
  EXPECT_EQ(s->stored_leaf_bytes, sub_stored + m.inline_bytes);
  EXPECT_EQ(s->leaf_pages + s->branch_pages,
            outer.leaf_pages + outer.branch_pages + sub_leaves + sub_branches);
  EXPECT_EQ(s->tree_height, outer.tree_height + sub_height);
  EXPECT_EQ(multimap_btree_stats(*m.store, std::nullopt, std::nullopt, 8).value(), BtreeStats{});
}

// Moves the outer root, the first outer leaf and the root of a value subtree
// held in it; the table reads the same and verifies after finalization.
TEST(MultimapTree, RelocationReachesIntoSubtrees) {
  auto m = build(false);
  auto tracker = PageTracker::new_disabled();
  RelocationMap map;
  auto move_page = [&](PageNumber p) {
    auto fresh = m.store->allocate(size_t(m.store->get_page_size()) << p.page_order, *tracker);
    ASSERT_TRUE(fresh.has_value());
    map[p] = fresh->get_page_number();
  };
  PagePath path;
  ASSERT_TRUE(visit_all_pages(*m.store, m.root, std::nullopt, [&](const PagePath& p) {
                if (path.empty() && m.store->raw(p.back())[0] == kLeafType) path = p;
                return std::expected<void, StorageError>();
              }).has_value());
  for (PageNumber p : path) move_page(p);
  auto subtrees = parse_subtree_roots(m.store->raw(path.back()), path.back(), std::nullopt);
  ASSERT_TRUE(subtrees.has_value() && !subtrees->empty());
  move_page((*subtrees)[0].root);
  std::vector<PageNumber> freed;
  auto r = relocate_subtrees(*m.store, m.root->root, m.root->checksum, map, std::nullopt, *tracker,
                             freed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, map.at(m.root->root));
  EXPECT_EQ(r->second, kPlaceholderChecksum);
  EXPECT_EQ(freed.size(), map.size());
  BtreeHeader moved{r->first, r->second, m.root->length};
  auto copied =
      parse_subtree_roots(m.store->raw(map.at(path.back())), map.at(path.back()), std::nullopt);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ((*copied)[0].root, map.at((*subtrees)[0].root));
  EXPECT_EQ((*copied)[0].checksum, kPlaceholderChecksum);
  auto done = finalize_tree_and_subtree_checksums(*m.store, moved, std::nullopt, 8);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(verify_tree_and_subtree_checksums(*m.store, *done, std::nullopt, 8, 1 << 20), true);
  auto s = multimap_btree_stats(*m.store, *done, std::nullopt, 8);
  auto before = multimap_btree_stats(*m.store, m.root, std::nullopt, 8);
  ASSERT_TRUE(s.has_value() && before.has_value());
  EXPECT_EQ(*s, *before);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// The compaction walk: every page once, subtrees after the leaf that holds
// them, a subtree page's path running through that leaf, and a cycle inside
// a subtree refused.
TEST(MultimapWalk, ReachesEverySubtreePageThroughItsLeaf) {
  auto m = build(false);
  std::vector<PagePath> paths;
  auto walked = visit_multimap_pages(*m.store, m.root, std::nullopt, 8, [&](const PagePath& p) {
    paths.push_back(p);
    return std::expected<void, StorageError>();
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
  EXPECT_EQ(paths.size(), m.store->page_count());
  PageNumberSet seen;
  for (const auto& p : paths) EXPECT_TRUE(seen.insert(p.back()).second);
  for (const BtreeHeader& sub : m.subtrees) {
    auto at = std::find_if(paths.begin(), paths.end(),
                           [&](const PagePath& p) { return p.back() == sub.root; });
    ASSERT_NE(at, paths.end());
    ASSERT_GE(at->size(), 2u);
    // The page before the subtree root is an outer leaf holding its header,
    // visited just before its first subtree.
    PageNumber leaf = (*at)[at->size() - 2];
    auto page = m.store->get_page(leaf);
    ASSERT_TRUE(page.has_value());
    auto roots = parse_subtree_roots(page->memory(), leaf, std::nullopt);
    ASSERT_TRUE(roots.has_value());
    EXPECT_NE(std::find(roots->begin(), roots->end(), sub), roots->end());
    EXPECT_NE(std::find(paths.begin(), at, PagePath(at->begin(), at->end() - 1)), at);
  }

  // A subtree branch whose second child slot names the branch itself.
  const BtreeHeader& sub = m.subtrees.back();
  auto raw = m.store->raw(sub.root);
  ASSERT_EQ(raw[0], kBranchType);
  size_t keys = pw::load_le<uint16_t>(raw.data() + 2);
  pw::store_le<uint64_t>(raw.data() + 8 + 16 * (keys + 1) + 8, sub.root.to_le_bytes());
  auto cycle = visit_multimap_pages(*m.store, m.root, std::nullopt, 8, [](const PagePath&) {
    return std::expected<void, StorageError>();
  });
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().to_string(), "DB corrupted: Cycle detected in Btree pages");
}

}  // namespace
}  // namespace velk
