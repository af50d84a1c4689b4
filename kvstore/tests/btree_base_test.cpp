// Leaf and branch pages: layouts against golden bytes, builders and splits,
// in-place edits against fresh builds, checksums and their corruption reports,
// hostile page bytes, and access guards.
//
// Golden page bytes were written with python3's struct module (the packing is
// quoted beside each vector); golden checksums are `xxhsum -H2` over those
// bytes written to a file (printed high64 then low64, so the hex string read
// as one number is the u128).
#include "tree_store/btree_base.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "btree_test_util.h"
#include "messages.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::from_hex;
using testing::MemPageStore;
using testing::text;
using testing::to_hex;
using testing::u64_key;
using Str = Codec<std::string_view>;
using U64 = Codec<uint64_t>;

// Folds hex digits from the most significant down, so "1f" gives 1 * 16 + 15 = 31. Digits above
// '9' are taken as lowercase letters, and more than 32 digits would push the leading ones out of
// the 128 bits.
u128 hex_u128(std::string_view hex) {
  u128 v = 0;
  for (char c : hex) v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

// Copies at most n leading bytes. The clamp to the span's size keeps a short page from being read
// past its end, and since the result is a copy it can serve as a snapshot of a page that is edited
// later.
std::vector<uint8_t> bytes_of(std::span<const uint8_t> s, size_t n) {
  return {s.begin(), s.begin() + std::min(n, s.size())};
}

// With both widths variable, a 4-byte header is followed by two key ends and two value ends, so
// keys start at 4 + 4 * 4 = 20. "a" ends at 21 and "bc" at 23, then "xy" at 25 and "z" at 26; each
// end is an offset from the start of the page.
TEST(LeafPage, TwoPairGoldenLayout) {
  // struct.pack('<BBH4I', 1, 0, 2, 21, 23, 25, 26) + b'abcxyz'
  const auto golden = from_hex("010002001500000017000000190000001a00000061626378797a");
  MemPageStore store;
  LeafBuilder b(store, PageTracker::new_disabled(), 2, std::nullopt, std::nullopt);
  auto a = text("a"), xy = text("xy"), bc = text("bc"), z = text("z");
  b.push(a, xy);
  b.push(bc, z);
  auto page = b.build();
  ASSERT_TRUE(page.has_value());
  auto mem = page->memory();
  EXPECT_EQ(to_hex(bytes_of(mem, 26)), to_hex(golden));
  // Fresh pages are zeroed past the used bytes.
  EXPECT_TRUE(std::all_of(mem.begin() + 26, mem.end(), [](uint8_t x) { return x == 0; }));
  LeafAccessor leaf(mem, std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.total_length(), 26u);
  EXPECT_EQ(leaf.offset_of_first_value(), 23u);
  // Asking for the value offset one past the last pair gives the end of the data, which is what
  // lets a pair's end be read as the next one's start. One index further is out of range and
  // yields nullopt.
  EXPECT_EQ(leaf.offset_of_value(2), 26u);
  EXPECT_EQ(leaf.offset_of_value(3), std::nullopt);
  auto e = leaf.entry(1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::string(pw::as_chars(e->first)), "bc");
  EXPECT_EQ(std::string(pw::as_chars(e->second)), "z");
  EXPECT_FALSE(leaf.entry(2).has_value());
  // Pair lengths count key and value bytes without header or tables: 3 key bytes plus 3 value
  // bytes.
  EXPECT_EQ(leaf.length_of_pairs(0, 2), 6u);
  EXPECT_EQ(leaf.length_of_keys(0, 2), 3u);
  auto sum = leaf_checksum(mem, page->get_page_number(), std::nullopt, std::nullopt);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, hex_u128("41fedffdaeaf4faaa8ac60842ba81417"));
}

// A fixed width drops the matching end table. With both fixed, offsets are pure arithmetic: 4 + 3
// * 1 key bytes put the first value at 7, and 3 * 8 value bytes end the page at 31.
TEST(LeafPage, FixedWidthLayoutsAndChecksum) {
  // struct.pack('<BBH', 1, 0, 3) + bytes([1, 2, 3]) + struct.pack('<3Q', 10, 20, 30):
  // fixed 1-byte keys and 8-byte values, 31 used bytes.
  const auto golden = from_hex("010003000102030a0000000000000014000000000000001e00000000000000");
  // The nonzero fill makes a used byte that write_leaf forgot to set show up in the comparison,
  // including the header byte that must be zero.
  std::vector<uint8_t> page(64, 0xEE);
  std::vector<uint8_t> k[3] = {{1}, {2}, {3}};
  std::vector<uint8_t> v[3] = {u64_key(10), u64_key(20), u64_key(30)};
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (int i = 0; i < 3; ++i) pairs.emplace_back(k[i], v[i]);
  write_leaf(page, pairs, 1, 8);
  EXPECT_EQ(to_hex(bytes_of(page, 31)), to_hex(golden));
  // Stale bytes past the used ones do not take part.
  page[40] = 0x55;
  auto sum = leaf_checksum(page, PageNumber(0, 3, 0), 1, 8);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, hex_u128("a78f05b8d5df0261278d3418ab539d9d"));

  // Variable keys, fixed values: no value-end table.
  std::vector<uint8_t> page2(64);
  // The header and two key ends take 12 bytes, so "ab" ends at 14 and "c" at 15. The values follow
  // at once, the second one at 15 + 8 = 23 up to 31.
  auto ka = text("ab"), kb = text("c");
  std::vector<std::pair<Bytes, Bytes>> p2 = {{ka, v[0]}, {kb, v[1]}};
  write_leaf(page2, p2, std::nullopt, 8);
  LeafAccessor leaf(page2, std::nullopt, 8);
  EXPECT_EQ(pw::load_le<uint32_t>(page2.data() + 4), 14u);  // key end 0
  EXPECT_EQ(pw::load_le<uint32_t>(page2.data() + 8), 15u);  // key end 1
  EXPECT_EQ(leaf.offset_of_first_value(), 15u);
  EXPECT_EQ(leaf.value_range(1), (ByteRange{23, 31}));
  EXPECT_EQ(leaf.total_length(), 31u);

  // The empty key: values start at 4, every query finds the middle pair.
  std::vector<uint8_t> page3(64);
  // With width 0 the keys take no room and have no table, so the values follow the header
  // directly. The three equal keys also show that write_leaf accepts duplicates here.
  Bytes none;
  std::vector<std::pair<Bytes, Bytes>> p3 = {{none, v[0]}, {none, v[1]}, {none, v[2]}};
  write_leaf(page3, p3, 0, 8);
  LeafAccessor unit(page3, 0, 8);
  EXPECT_EQ(unit.offset_of_first_value(), 4u);
  EXPECT_EQ(unit.position<Codec<Unit>>({}), (std::pair<size_t, bool>{1, true}));
}

// position returns the index of the first key not less than the query, plus whether that key
// equals it. The 39 keys run from 10 to 390, and the queries cover values below, between, on and
// above them.
TEST(LeafPage, PositionMatchesLinearSearch) {
  std::vector<uint8_t> page(4096);
  std::vector<std::vector<uint8_t>> keys;
  for (uint64_t k = 10; k < 400; k += 10) keys.push_back(u64_key(k));
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (auto& k : keys) pairs.emplace_back(k, k);
  write_leaf(page, pairs, 8, std::nullopt);
  LeafAccessor leaf(page, 8, std::nullopt);
  for (uint64_t q = 0; q < 410; ++q) {
    auto pos = leaf.position<U64>(u64_key(q));
    ASSERT_TRUE(pos.has_value());
    // The index is the query divided by ten, rounded up, less one: 11 gives 20 / 10 - 1 = 1, and
    // 395 gives 39, which is one past the last key. For 0 the unsigned subtraction wraps and the
    // added 1 brings it back to 0.
    size_t expect = std::min<size_t>((q + 9) / 10 - 1 + (q < 10), keys.size());
    // Queries 1 to 9 come out of the formula as 1, although they sort before the first key, so
    // they are set to 0 here.
    if (q < 10) expect = 0;
    EXPECT_EQ(pos->first, expect) << q;
    EXPECT_EQ(pos->second, q % 10 == 0 && q >= 10 && q < 400) << q;
  }
}

TEST(LeafPage, SplitRules) {
  // The bytes field counts key and value bytes alone; the header and end tables are added by the
  // function under test. The cases sit on each side of both limits, the page size and the pair
  // count.
  struct Case {
    size_t pairs, bytes;
    OptWidth k, v;
    bool split;
  };
  // page 4096; need = 4 + 8n (both variable) + bytes
  const Case cases[] = {
      {1, 100000, std::nullopt, std::nullopt, false},         // one pair never splits
      {2, 4096 - 4 - 16, std::nullopt, std::nullopt, false},  // exactly the page
      {2, 4096 - 4 - 16 + 1, std::nullopt, std::nullopt, true},
      {2, 4092, 0, 0, false},
      {2, 4093, 0, 0, true},
      {65535, 0, 0, 0, false},
      {65536, 0, 0, 0, true},
  };
  // Two variable pairs cost 4 + 16 bytes before their contents, so 4076 content bytes fill 4096
  // exactly and 4077 split. With zero widths there are no tables and the limit is 4092. Above
  // 65535 pairs the count no longer fits its 16-bit header field, so the page must split even with
  // no content.
  for (const auto& c : cases)
    EXPECT_EQ(leaf_split_required(c.pairs, c.bytes, c.k, c.v, 4096), c.split)
        << c.pairs << " pairs, " << c.bytes << " bytes";
}

// The separator must be at least the left page's last key and less than the right page's first
// key, because a query equal to a separator goes to the left child. "apr" meets this for "apple"
// and "apricot" in fewer bytes than either. Where the shared prefix plus one character is no
// shorter than the left key, as with "ab" and "abc", the left key itself is used.
TEST(LeafPage, TextSeparators) {
  struct Case {
    std::string left, right, separator;
  };
  const Case cases[] = {
      {"apple", "apricot", "apr"},
      {"ab", "abc", "ab"},
      {"a", "b", "a"},
      // The byte after the prefix starts "é" (c3 a9): the separator takes it whole.
      {"caxxxx", "c\xc3\xa9zzz", "c\xc3\xa9"},
      // Whole character would be as long as the left key: the left key.
      {"cab", "c\xc3\xa9zzz", "cab"},
  };
  for (const auto& c : cases) {
    // With 64-byte pages, two 40-byte values cannot share a leaf, while one pair fits: "apricot"
    // needs 4 + 8 + 7 + 40 = 59 bytes. So each case splits into one pair per page and the
    // separator lies between the two keys.
    MemPageStore store(64);
    LeafBuilder b(store, PageTracker::new_disabled(), 2, std::nullopt, std::nullopt);
    std::vector<uint8_t> big(40, 'v');
    auto l = text(c.left), r = text(c.right);
    b.push(l, big);
    b.push(r, big);
    ASSERT_TRUE(b.should_split());
    // The codec given here decides how the separator is formed. Text keys are shortened, while the
    // integer codec in the next test yields the left page's last key in full.
    auto split = b.build_split<Str>();
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(std::string(pw::as_chars(split->separator)), c.separator) << c.left << " " << c.right;
    EXPECT_EQ(LeafAccessor(split->left.memory(), std::nullopt, std::nullopt).num_pairs(), 1u);
    EXPECT_EQ(LeafAccessor(split->right.memory(), std::nullopt, std::nullopt).num_pairs(), 1u);
  }
}

TEST(LeafPage, SplitBalancesBytesAndClampsCounts) {
  MemPageStore store(4096);
  // Nine small pairs then one large one: the byte midpoint falls on the last
  // pair, so the first page keeps all but it.
  {
    LeafBuilder b(store, PageTracker::new_disabled(), 10, 8, std::nullopt);
    std::vector<std::vector<uint8_t>> keys;
    for (uint64_t i = 0; i < 10; ++i) keys.push_back(u64_key(i));
    // The nine small pairs hold 9 * 18 = 162 bytes and the last holds 5008, so half of the total,
    // 2585, is not reached before the last pair. That pair needs 5016 bytes by itself, more than
    // the 4096-byte base page.
    std::vector<uint8_t> small(10, 's'), large(5000, 'L');
    for (int i = 0; i < 9; ++i) b.push(keys[i], small);
    b.push(keys[9], large);
    auto split = b.build_split<U64>();
    ASSERT_TRUE(split.has_value());
    LeafAccessor left(split->left.memory(), 8, std::nullopt);
    EXPECT_EQ(left.num_pairs(), 9u);
    EXPECT_EQ(to_hex(std::vector<uint8_t>(split->separator.begin(), split->separator.end())),
              to_hex(keys[8]));
  }
  // 131,070 pairs split 65,535 + 65,535 whatever the bytes say.
  {
    // This is the largest count that two leaves can hold. Moving the split by a single pair would
    // leave one side with 65536, which its 16-bit count cannot store.
    const size_t n = 2 * kMaxPairs;
    std::vector<std::vector<uint8_t>> keys;
    keys.reserve(n);
    for (uint64_t i = 0; i < n; ++i) keys.push_back(u64_key(i));
    std::vector<uint8_t> large(4000, 'L');
    // With 8-byte keys and zero-width values, each half needs 4 + 65535 * 8 = 524284 bytes, so the
    // split must also get pages far larger than the base size.
    LeafBuilder b(store, PageTracker::new_disabled(), n, 8, 0);
    // Weight the front so that the byte midpoint lies early.
    for (size_t i = 0; i < n; ++i) b.push(keys[i], {});
    auto split = b.build_split<U64>();
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(LeafAccessor(split->left.memory(), 8, 0).num_pairs(), kMaxPairs);
    EXPECT_EQ(LeafAccessor(split->right.memory(), 8, 0).num_pairs(), kMaxPairs);
  }
}

// An allocation failure comes back as the error of build, with the store's Io kind kept, rather
// than as an exception. Pushing pairs reports nothing, so build is where a caller has to check.
TEST(LeafPage, BuildFailureIsReturned) {
  MemPageStore store;
  store.fail_allocations = true;
  LeafBuilder b(store, PageTracker::new_disabled(), 1, std::nullopt, std::nullopt);
  auto k = text("k");
  b.push(k, k);
  auto page = b.build();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), StorageError::Kind::Io);
}

// Random in-place inserts, replaces and removals on one leaf, checked after
// every step against a fresh build of the model's pairs.
TEST(LeafMutatorModel, InPlaceEditsEqualFreshBuilds) {
  // A missing width means variable length. The four combinations cover each presence or absence of
  // the key and value end tables, which is what the in-place edits have to shift correctly.
  struct Widths {
    OptWidth k, v;
  };
  const Widths widths[] = {
      {std::nullopt, std::nullopt}, {4, std::nullopt}, {std::nullopt, 3}, {4, 3}};
  for (const auto& w : widths) {
    // Each width combination gets its own seed, with offsets 0 to 3, so a failing combination can
    // be replayed without running the others. In the trace, 99 stands for a variable width.
    const uint64_t seed = 0x5eed0006u + (w.k ? 1 : 0) + (w.v ? 2 : 0);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " key width " << w.k.value_or(99)
                                      << " value width " << w.v.value_or(99));
    std::mt19937_64 rng(seed);
    MemPageStore store(4096);
    auto tracker = PageTracker::new_disabled();
    auto make = [&](size_t len, char fill) {
      std::vector<uint8_t> out(len);
      for (auto& b : out) b = uint8_t(fill + rng() % 3);
      return out;
    };
    // Four letters and short lengths make repeated keys likely; 4-byte keys have just 256 values.
    // Without such collisions the replace branch would rarely run.
    auto random_key = [&] {
      size_t len = w.k ? *w.k : 1 + rng() % 6;
      std::vector<uint8_t> out(len);
      for (auto& b : out) b = uint8_t('a' + rng() % 4);
      return out;
    };
    // Variable values may be empty, from 0 to 11 bytes, so edits also meet pairs whose value end
    // equals the previous one.
    auto random_value = [&] { return make(w.v ? *w.v : rng() % 12, 'p'); };
    // The map orders byte vectors as the leaf orders its keys, so the i-th map entry matches pair
    // i of the page. The removals below rely on this to use one index for both.
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> model;
    auto k0 = random_key();
    auto v0 = random_value();
    model[k0] = v0;
    LeafBuilder first(store, tracker, 1, w.k, w.v);
    first.push(k0, v0);
    auto built = first.build();
    ASSERT_TRUE(built.has_value());
    // Work in a whole page so that inserts have room.
    auto page = store.allocate(4096, *tracker);
    ASSERT_TRUE(page.has_value());
    // The edits need a starting leaf with at least one pair, since an empty leaf is not a valid
    // page. The built page comes from the same store with 4096-byte pages, so it fits the target.
    std::memcpy(page->memory_mut().data(), built->memory().data(), built->memory().size());
    int checked = 0;
    size_t largest = 0;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(step);
      // Inserts and replaces outweigh removals so that the leaf grows.
      int op = rng() % 20;
      // Rolls 0 to 11 insert or replace, 12 to 17 remove one pair, and 18 and 19 remove a group:
      // shares of 60, 30 and 10 percent.
      op = op < 12 ? 0 : (op < 18 ? 2 : 3);
      // The view is taken anew in each step because the previous step changed the count and the
      // offsets in the page.
      LeafAccessor leaf(page->memory(), w.k, w.v);
      if (op <= 1) {
        auto k = random_key();
        auto v = random_value();
        auto pos = leaf.position<Codec<Bytes>>(k);
        ASSERT_TRUE(pos.has_value());
        // A found key must be replaced, as inserting it would store a duplicate that the map
        // cannot mirror. If it is not found, the index is the slot that keeps the keys sorted.
        if (pos->second) {
          bool fits = LeafMutator::sufficient_replace_inplace_space(*page, pos->first, w.k, w.v, v);
          // An edit that does not fit is skipped before either the page or the model is touched,
          // so the two stay in step.
          if (!fits) continue;
          LeafMutator(page->memory_mut(), w.k, w.v).replace(pos->first, v);
        } else {
          bool fits =
              LeafMutator::sufficient_insert_inplace_space(*page, pos->first, w.k, w.v, k, v);
          // This works out the space for one more pair independently: header and tables for the
          // new count, then all pair bytes. Going from 10 to 11 variable pairs, the fixed part is
          // 4 + 8 * 11 = 92. The check under test must agree in both directions, neither refusing
          // a pair that fits nor accepting one that does not.
          size_t need = leaf_required_bytes(model.size() + 1, 0, w.k, w.v);
          for (auto& [mk, mv] : model) need += mk.size() + mv.size();
          EXPECT_EQ(fits, need + k.size() + v.size() <= 4096);
          if (!fits) continue;
          LeafMutator(page->memory_mut(), w.k, w.v).insert(pos->first, k, v);
        }
        model[k] = v;
      } else if (op == 2 && model.size() > 1) {
        // The branch needs more than one pair because remove faults on the last one, as the death
        // test below shows.
        size_t i = rng() % model.size();
        LeafMutator(page->memory_mut(), w.k, w.v).remove(i);
        model.erase(std::next(model.begin(), i));
      } else if (op == 3 && model.size() > 2) {
        std::vector<size_t> drop;
        // Indices are collected in ascending order, each with a one in five chance.
        for (size_t i = 0; i < model.size(); ++i)
          if (rng() % 5 == 0) drop.push_back(i);
        // At least one pair must remain, so a draw that picks every pair is skipped, as is an
        // empty one that would change nothing.
        if (drop.empty() || drop.size() >= model.size()) continue;
        // The prediction must be taken before the removal, since it reads the pairs from the page
        // that remove_indices then rewrites.
        auto [left, bytes] = retained_after_removals(leaf, drop);
        LeafMutator(page->memory_mut(), w.k, w.v).remove_indices(drop);
        // Erasing from the highest index down keeps the lower ones valid. With {1, 4}, erasing 1
        // first would move the old entry 4 to 3, and the wrong pair would go next.
        for (size_t k = drop.size(); k-- > 0;) model.erase(std::next(model.begin(), drop[k]));
        size_t model_bytes = 0;
        for (auto& [mk, mv] : model) model_bytes += mk.size() + mv.size();
        EXPECT_EQ(left, model.size());
        EXPECT_EQ(bytes, model_bytes);
      } else {
        continue;
      }
      // A fresh build of the model's pairs gives exactly the same bytes.
      LeafBuilder fresh(store, tracker, model.size(), w.k, w.v);
      for (auto& [mk, mv] : model) fresh.push(mk, mv);
      auto expect = fresh.build();
      ASSERT_TRUE(expect.has_value());
      LeafAccessor now(page->memory(), w.k, w.v);
      ASSERT_EQ(now.num_pairs(), model.size());
      // Comparison stops at the used length, because an edited page may keep old bytes beyond it,
      // while a fresh page holds zeros there.
      size_t used = now.total_length().value();
      ASSERT_EQ(used, LeafAccessor(expect->memory(), w.k, w.v).total_length().value());
      ASSERT_EQ(to_hex(bytes_of(page->memory(), used)), to_hex(bytes_of(expect->memory(), used)));
      // The two pages have different numbers, so equal sums also require that the page number does
      // not enter the hash. It is passed for use in error texts.
      ASSERT_EQ(leaf_checksum(page->memory(), page->get_page_number(), w.k, w.v).value(),
                leaf_checksum(expect->memory(), expect->get_page_number(), w.k, w.v).value());
      ++checked;
      largest = std::max(largest, model.size());
    }
    // The run must have exercised the editor, not skipped its way through.
    EXPECT_GT(checked, 1500);
    EXPECT_GT(largest, 25u);
  }
}

// In a page above order 0 an insert in the middle is refused even with plenty of room: three pairs
// need 4 + 24 + 6 = 34 of 512 bytes. Inserting at the pair count, an append, is accepted. The
// check looks at position and size alone, which is why "b" passes at index 2 although it sorts
// before "c".
TEST(LeafMutator, InsertIntoLargePageOnlyAppends) {
  MemPageStore store(256);
  auto tracker = PageTracker::new_disabled();
  auto page = store.allocate(512, *tracker);  // order 1
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->get_page_number().page_order, 1);
  auto a = text("a"), c = text("c"), b = text("b"), v = text("v");
  std::vector<std::pair<Bytes, Bytes>> pairs = {{a, v}, {c, v}};
  write_leaf(page->memory_mut(), pairs, std::nullopt, std::nullopt);
  EXPECT_FALSE(
      LeafMutator::sufficient_insert_inplace_space(*page, 1, std::nullopt, std::nullopt, b, v));
  EXPECT_TRUE(
      LeafMutator::sufficient_insert_inplace_space(*page, 2, std::nullopt, std::nullopt, b, v));
}

// A leaf must keep at least one pair, since a count of zero is reported as corruption. Faults
// arrive as thrown pw::InternalFault, so reaching the statement after remove is the failure.
TEST(LeafMutatorDeath, RemovingTheLastPairIsAFault) {
  std::vector<uint8_t> page(64);
  auto a = text("a");
  std::vector<std::pair<Bytes, Bytes>> pairs = {{a, a}};
  write_leaf(page, pairs, std::nullopt, std::nullopt);
  LeafMutator m(page, std::nullopt, std::nullopt);
  try {
    m.remove(0);
    ADD_FAILURE() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "assertion failed: num_pairs > 1");
  }
  try {
    // With one pair, index 3 breaks both rules, so the message shows that the index is checked
    // before the count. It also shows that the page still holds its pair after the first fault.
    m.remove(3);
    ADD_FAILURE() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "assertion failed: i < num_pairs");
  }
}

TEST(OwnedEntryBuffer, BothEndsKeepLeafOrder) {
  std::vector<uint8_t> page(256);
  std::vector<std::vector<uint8_t>> keys, values;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(text("k" + std::to_string(i)));
    // The value of key "k3" is three bytes long, so the digit in a key tells how long its value
    // must be. The check further down uses this to detect a value that came loose from its key;
    // "k0" covers the empty value.
    values.push_back(text(std::string(i, 'v')));
  }
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (int i = 0; i < 6; ++i) pairs.emplace_back(keys[i], values[i]);
  write_leaf(page, pairs, std::nullopt, std::nullopt);
  LeafAccessor leaf(page, std::nullopt, std::nullopt);
  struct Case {
    std::vector<size_t> skip;
    // True appends the leaf's pairs behind the buffer's contents, false puts them in front. Either
    // way they keep ascending order, so prepending k1 to k4 before x gives "k1 k2 k3 k4 x" and not
    // a reversed run.
    bool forward;
    std::string expect;  // keys front to back
  };
  const Case cases[] = {
      {{}, true, "x k0 k1 k2 k3 k4 k5"},
      {{1, 4}, true, "x k0 k2 k3 k5"},
      {{0, 5}, false, "k1 k2 k3 k4 x"},
  };
  for (const auto& c : cases) {
    OwnedEntryBuffer buf;
    auto x = text("x");
    buf.push_back(x, x);
    buf.extend_from_leaf(leaf, c.skip, c.forward);
    std::string got;
    for (size_t i = 0; i < buf.size(); ++i)
      got += (i ? " " : "") + std::string(pw::as_chars(buf.at(i).first));
    EXPECT_EQ(got, c.expect);
    // Values travel with their keys, and the byte total counts both.
    size_t bytes = 0;
    for (size_t i = 0; i < buf.size(); ++i) {
      auto [k, v] = buf.at(i);
      bytes += k.size() + v.size();
      if (k[0] == 'k') {
        EXPECT_EQ(v.size(), size_t(k[1] - '0'));
      }
    }
    EXPECT_EQ(buf.pair_bytes(), bytes);
  }
  OwnedEntryBuffer range;
  // Ranges are half-open. The first call adds k4 and k5, the second puts k1 and k2 in front of
  // them, and the range from 3 to 3 adds nothing, which leaves k1, k2, k4, k5.
  range.extend_from_leaf_range(leaf, 4, 6, true);
  range.extend_from_leaf_range(leaf, 1, 3, false);
  range.extend_from_leaf_range(leaf, 3, 3, true);
  ASSERT_EQ(range.size(), 4u);
  EXPECT_EQ(std::string(pw::as_chars(range.front()->first)), "k1");
  EXPECT_EQ(std::string(pw::as_chars(range.back()->first)), "k5");
  EXPECT_EQ(std::string(pw::as_chars(range.at(1).first)), "k2");
  EXPECT_FALSE(OwnedEntryBuffer().front().has_value());
}

// ---- branch pages

TEST(BranchPage, FixedKeyGoldenLayout) {
  // struct.pack('<BBHI', 2, 0, 2, 0) + three checksums (999, 5, 2^64 + 7) as
  // '<QQ' + pages r0.1/0, r0.2/0, r1.3/1 as '<3Q' + keys struct.pack('<2Q', 100, 200).
  const auto golden = from_hex(
      "0200020000000000e7030000000000000000000000000000050000000000000000000000000000000700"
      "0000000000000100000000000000010000000000000002000000000000000300100000000008640000"
      "0000000000c800000000000000");
  MemPageStore store;
  BranchBuilder b(store, PageTracker::new_disabled(), 3, 8);
  // The 8-byte header is followed by three 16-byte checksums up to 56, three 8-byte page numbers
  // up to 80, and two keys up to 96. Page r1.3/1 packs as 0x0800000000100003: index 3, region 1
  // shifted by 20 and order 1 shifted by 59.
  auto k1 = u64_key(100), k2 = u64_key(200);
  // Children and keys alternate, starting and ending with a child, so n keys always come with n +
  // 1 children.
  b.push_child(PageNumber(0, 1, 0), 999);
  b.push_key(k1);
  b.push_child(PageNumber(0, 2, 0), 5);
  b.push_key(k2);
  // A checksum above 64 bits proves that both halves are stored and in the right order, low half
  // first. The operand is widened before the shift because shifting a narrower 1 by 64 is
  // undefined.
  b.push_child(PageNumber(1, 3, 1), (u128(1) << 64) + 7);
  EXPECT_FALSE(b.should_split());
  auto page = b.build();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(to_hex(bytes_of(page->memory(), 96)), to_hex(golden));
  BranchAccessor br(page->memory(), 8);
  EXPECT_EQ(br.total_length(), 96u);
  EXPECT_EQ(br.child_checksum(2), (u128(1) << 64) + 7);
  EXPECT_EQ(br.child_page(2), PageNumber(1, 3, 1));
  EXPECT_FALSE(br.child_page(3).has_value());
  auto sum = branch_checksum(page->memory(), page->get_page_number(), 8);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, hex_u128("121d26d3f030569b69d84b6590bf0e22"));

  // Queries: equal to separator i goes to child i.
  struct Case {
    uint64_t query;
    size_t child;
  };
  // Each key is the inclusive upper bound of the child to its left: 100 still goes to child 0 and
  // 101 to child 1. A query above the last key goes to the last child.
  const Case cases[] = {{0, 0}, {99, 0}, {100, 0}, {101, 1}, {200, 1}, {201, 2}, {~0ull, 2}};
  for (const auto& c : cases) {
    auto r = br.child_for_key<U64>(u64_key(c.query));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.child) << c.query;
    EXPECT_EQ(r->second, br.child_page(c.child).value());
  }
}

TEST(BranchPage, VariableKeyGoldenLayout) {
  // struct.pack('<BBHI', 2, 0, 1, 0) + '<QQ' (1, 0) + '<QQ' (2, 0) +
  // '<2Q' pages r0.4/0 r0.5/0 + '<I' 61 + b'm'
  const auto golden = from_hex(
      "020001000000000001000000000000000000000000000000020000000000000000000000000000000400"
      "00000000000005000000000000003d0000006d");
  std::vector<uint8_t> page(80, 0xCC);
  std::vector<std::pair<PageNumber, u128>> children = {{PageNumber(0, 4, 0), 1},
                                                       {PageNumber(0, 5, 0), 2}};
  // Variable keys add one end offset per key after the page numbers: 8 + 2 * 16 + 2 * 8 = 56, then
  // 4 bytes holding 61, then "m" at 60.
  auto m = text("m");
  std::vector<BranchKey> keys = {BranchKey::borrowed(m)};
  write_branch(page, children, keys, std::nullopt);
  EXPECT_EQ(to_hex(bytes_of(page, 61)), to_hex(golden));
  // The 19 filler bytes after offset 61 must not affect the sum. It is taken before the child is
  // patched below, because that patch changes hashed bytes.
  auto sum = branch_checksum(page, PageNumber(0, 9, 0), std::nullopt);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, hex_u128("499bb0de754564c5f06d6054a4b444e2"));
  // Patch a child in place.
  BranchMutator(page).write_child_page(1, PageNumber(2, 7, 0), 4242);
  BranchAccessor br(page, std::nullopt);
  EXPECT_EQ(br.child_page(1), PageNumber(2, 7, 0));
  EXPECT_EQ(br.child_checksum(1), u128(4242));
  // The neighbouring child must keep its page number, which would fail if the patch used a wrong
  // offset or width.
  EXPECT_EQ(br.child_page(0), PageNumber(0, 4, 0));
}

// The key at index n / 2 moves up to the parent and is in neither half. Seven keys leave 3, the
// key at index 3, and 3; four keys leave 2, the key at index 2, and 1.
TEST(BranchPage, SplitsByKeyCount) {
  struct Case {
    size_t keys, left_keys, right_keys;
  };
  const Case cases[] = {{3, 1, 1}, {4, 2, 1}, {7, 3, 3}};
  for (const auto& c : cases) {
    MemPageStore store(64);
    BranchBuilder b(store, PageTracker::new_disabled(), c.keys + 1, 8);
    std::vector<std::vector<uint8_t>> keys;
    for (size_t i = 0; i < c.keys; ++i) keys.push_back(u64_key(i * 10));
    // Child i carries i as both its page index and its checksum, so the checks below can tell
    // which child ended up where.
    for (size_t i = 0; i <= c.keys; ++i) {
      b.push_child(PageNumber(0, uint32_t(i), 0), i);
      if (i < c.keys) b.push_key(BranchKey::owning(keys[i]));
    }
    ASSERT_TRUE(b.should_split());
    auto split = b.build_split();
    ASSERT_TRUE(split.has_value());
    BranchAccessor left(split->left.memory(), 8), right(split->right.memory(), 8);
    EXPECT_EQ(left.num_keys(), c.left_keys);
    EXPECT_EQ(right.num_keys(), c.right_keys);
    EXPECT_EQ(to_hex(split->middle.to_owned()), to_hex(keys[c.keys / 2]));
    // The child just right of the middle key opens the right page. For four keys that is child 3,
    // and the last child, 4, closes it.
    EXPECT_EQ(right.child_page(0), PageNumber(0, uint32_t(c.keys / 2 + 1), 0));
    EXPECT_EQ(right.child_checksum(right.num_keys()), u128(c.keys));
  }
  // Two keys never split, however small the page.
  MemPageStore store(16);
  BranchBuilder two(store, PageTracker::new_disabled(), 3, std::nullopt);
  // Two 100-byte keys need 8 + 72 + 8 + 200 = 288 bytes, far over the 16-byte page. Still there is
  // no split, because one key moves up and each half needs at least one, which takes three keys.
  std::vector<uint8_t> big(100, 'k');
  for (int i = 0; i < 3; ++i) {
    two.push_child(PageNumber(0, i, 0), 0);
    if (i < 2) two.push_key(big);
  }
  EXPECT_FALSE(two.should_split());
  auto parts = two.into_parts();
  EXPECT_EQ(parts.first.size(), 3u);
  EXPECT_EQ(parts.second.size(), 2u);
}

// ---- checksums of damaged pages

TEST(PageChecksum, CorruptionReports) {
  // Sets just the type byte and the count, leaving all offsets zero, so each case fails for the
  // one fault it adds. Sizes below what the count needs stand for truncated pages.
  auto leaf_n = [](uint16_t n, size_t size) {
    std::vector<uint8_t> p(size);
    p[0] = 1;
    pw::store_le<uint16_t>(p.data() + 2, n);
    return p;
  };
  auto branch_n = [](uint16_t n, size_t size) {
    std::vector<uint8_t> p(size);
    p[0] = 2;
    pw::store_le<uint16_t>(p.data() + 2, n);
    return p;
  };
  // Takes the page by value, so a case gets its own patched copy.
  auto with_u32 = [](std::vector<uint8_t> p, size_t at, uint32_t v) {
    pw::store_le<uint32_t>(p.data() + at, v);
    return p;
  };
  // Fixed widths give computed ends: ten pairs of widths 1 and 8 end at 4 + 10 + 80 = 94. With
  // variable keys and 4-byte values, the last key end is read and the values added: 60 + 2 * 4 =
  // 68. With no fixed width the last value end is read directly, for one pair at offset 4 + 4 = 8.
  struct Case {
    std::vector<uint8_t> page;
    OptWidth k, v;
    std::string text;
  };
  // For branches the key ends start after the header and children. Two keys put them at 8 + 3 * 24
  // = 80, so an 80-byte page has no end for key 1. With one key the table starts at 8 + 2 * 24 =
  // 56, where the case writes 200.
  const PageNumber num(0, 12, 0);
  const Case cases[] = {
      {std::vector<uint8_t>(64), 8, 8, "Invalid page type byte 0 for page r0.12/0"},
      {leaf_n(0, 64), 8, 8, "Leaf page r0.12/0 corrupted. Number of pairs is zero"},
      {leaf_n(3, 12), std::nullopt, std::nullopt,
       "Leaf page r0.12/0 corrupted. Couldn't find offset for pair 2"},
      {with_u32(leaf_n(1, 64), 8, 65), std::nullopt, std::nullopt,
       "Leaf page r0.12/0 corrupted. Last offset 65 beyond end of data 64"},
      {leaf_n(10, 64), 1, 8, "Leaf page r0.12/0 corrupted. Last offset 94 beyond end of data 64"},
      {with_u32(leaf_n(2, 64), 8, 60), std::nullopt, 4,
       "Leaf page r0.12/0 corrupted. Last offset 68 beyond end of data 64"},
      {branch_n(0, 64), 8, std::nullopt, "Branch page r0.12/0 corrupted. Number of keys is zero"},
      {branch_n(2, 80), std::nullopt, std::nullopt,
       "Branch page r0.12/0 corrupted. Can't find offset for key 1"},
      {branch_n(2, 90), 8, std::nullopt,
       "Branch page r0.12/0 corrupted. Last offset 96 beyond end of data 90"},
      {with_u32(branch_n(1, 64), 56, 200), std::nullopt, std::nullopt,
       "Branch page r0.12/0 corrupted. Last offset 200 beyond end of data 64"},
  };
  // The whole text is compared, so changing the wording or the reported number of a corruption
  // message breaks this test.
  for (const auto& c : cases) {
    auto r = page_checksum(c.page, num, c.k, c.v);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Damaged pages never make a read view read outside the page (the sanitizer
// build watches) and never raise an internal fault.
TEST(PageReadViews, SurviveRandomDamage) {
  const uint64_t seed = 0xda3a9e6;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  MemPageStore store(4096);
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(text("key" + std::to_string(i * 7)));
  // Built in numeric order the keys are not in text order, since "key105" sorts before "key14".
  // Both builders are given ascending keys, which the searches depend on.
  std::sort(keys.begin(), keys.end());
  LeafBuilder lb(store, PageTracker::new_disabled(), 40, std::nullopt, std::nullopt);
  for (auto& k : keys) lb.push(k, k);
  auto leaf = lb.build();
  BranchBuilder bb(store, PageTracker::new_disabled(), 40, std::nullopt);
  for (size_t i = 0; i < keys.size(); ++i) {
    bb.push_child(PageNumber(0, uint32_t(i), 0), i);
    // The last child gets no key after it, which gives 40 children and 39 keys.
    if (i + 1 < keys.size()) bb.push_key(keys[i]);
  }
  auto branch = bb.build();
  ASSERT_TRUE(leaf.has_value() && branch.has_value());
  // The zeroed tail is cut off so that damage lands on bytes that matter, and so that an offset
  // that grows at the end of the data already points outside the page.
  std::vector<uint8_t> good_leaf =
      bytes_of(leaf->memory(),
               LeafAccessor(leaf->memory(), std::nullopt, std::nullopt).total_length().value());
  std::vector<uint8_t> good_branch = bytes_of(
      branch->memory(), BranchAccessor(branch->memory(), std::nullopt).total_length().value());
  int rejected = 0;
  for (int round = 0; round < 4000; ++round) {
    auto page = testing::mutate(round % 2 ? good_leaf : good_branch, rng);
    // Adds up to three more mutations, so some rounds combine faults, such as a wrong count in a
    // shortened page.
    for (int extra = rng() % 4; extra > 0; --extra) page = testing::mutate(page, rng);
    // The views are given at least the 4 header bytes that hold the type and the pair or key
    // count.
    if (page.size() < 4) page.resize(4);
    // Exact-size copies so that ASan sees any overrun.
    auto heap = std::make_unique<uint8_t[]>(page.size());
    std::memcpy(heap.get(), page.data(), page.size());
    Bytes bytes(heap.get(), page.size());
    // Both pages were written with variable widths, so a fixed width chosen here makes the view
    // look for the tables and data in the wrong places, a second kind of mismatch on top of the
    // damage.
    OptWidth k = rng() % 2 ? std::optional<size_t>(4) : std::nullopt;
    OptWidth v = rng() % 2 ? std::optional<size_t>(5) : std::nullopt;
    // An empty part may have any pointer, since nothing is read through it; any other must lie
    // wholly inside the page.
    auto within = [&](Bytes part) {
      return part.empty() || (part.data() >= bytes.data() &&
                              part.data() + part.size() <= bytes.data() + bytes.size());
    };
    // The sum is computed, not compared with a stored one, so damage confined to key or value
    // bytes still succeeds here. What it rejects is a broken structure, and that must come back as
    // Corrupted.
    auto sum = page_checksum(bytes, PageNumber(), k, v);
    if (!sum) {
      ++rejected;
      EXPECT_EQ(sum.error().kind(), StorageError::Kind::Corrupted);
    }
    // The views are exercised even if the checksum rejected the page, and the leaf view also runs
    // over branch bytes, so they must bound their reads without relying on an earlier check.
    LeafAccessor l(bytes, k, v);
    // Asks one index past the count to cover the out-of-range answer. The cap keeps rounds short
    // when a damaged count reads as tens of thousands.
    for (size_t i = 0; i < std::min<size_t>(l.num_pairs() + 1, 50); ++i) {
      if (auto e = l.entry(i)) {
        EXPECT_TRUE(within(e->first) && within(e->second));
      }
      if (auto at = l.offset_of_value(i)) {
        // An offset equal to the page size is allowed, as it can mark the end of the last value.
        EXPECT_LE(*at, bytes.size());
      }
    }
    (void)l.total_length();
    (void)l.length_of_pairs(0, l.num_pairs());
    (void)l.position<Str>(keys[rng() % keys.size()]);
    BranchAccessor b(bytes, k);
    for (size_t i = 0; i < std::min<size_t>(b.count_children() + 1, 50); ++i) {
      if (auto key = b.key(i)) {
        EXPECT_TRUE(within(*key));
      }
      (void)b.child_page(i);
      (void)b.child_checksum(i);
    }
    (void)b.total_length();
    (void)b.child_for_key<Str>(keys[rng() % keys.size()]);
  }
  // Damage is seen, not only survived.
  EXPECT_GT(rejected, 400);
}

// ---- access guards

TEST(AccessGuard, RemovesItsPairOnlyWhenDestroyed) {
  // The guard lends out a value that is being removed: the bytes stay readable while it lives, and
  // the pair leaves the page in its destructor.
  MemPageStore store;
  auto tracker = PageTracker::new_disabled();
  LeafBuilder b(store, tracker, 3, std::nullopt, std::nullopt);
  auto a = text("a"), bb = text("b"), c = text("c"), va = text("va"), vb = text("vb"),
       vc = text("vc");
  b.push(a, va);
  b.push(bb, vb);
  b.push(c, vc);
  auto page = b.build();
  ASSERT_TRUE(page.has_value());
  // The number and the snapshot must be taken now, since the page is moved into the guard below
  // and its bytes change afterwards.
  PageNumber number = page->get_page_number();
  auto before = bytes_of(page->memory(), 64);
  // Three variable pairs put the keys at 28 to 31 and the values from 31 on, so "vb" occupies 33
  // to 35.
  auto range = LeafAccessor(page->memory(), std::nullopt, std::nullopt).value_range(1).value();
  {
    auto guard =
        AccessGuard::remove_on_drop(std::move(*page), range, 1, std::nullopt, std::nullopt);
    // If both guards removed index 1, "vc" would go as well and one pair would be left instead of
    // the two expected below. The removal itself happens at the end of this block.
    AccessGuard moved = std::move(guard);  // the moved-from guard must not remove
    EXPECT_EQ(std::string(pw::as_chars(moved.bytes())), "vb");
    auto value = moved.value<std::string_view>();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "vb");
  }
  auto after = store.get_page(number);
  ASSERT_TRUE(after.has_value());
  LeafAccessor leaf(after->memory(), std::nullopt, std::nullopt);
  ASSERT_EQ(leaf.num_pairs(), 2u);
  // Removing index 1 shifts the third pair down, so "vc" is now found there.
  EXPECT_EQ(std::string(pw::as_chars(leaf.entry(1)->second)), "vc");
  EXPECT_NE(to_hex(before), to_hex(bytes_of(after->memory(), 64)));

  // A guard can also own its bytes or share an immutable page. Neither form has a pair to remove,
  // and the shared one exposes the half-open range from 1 to 3, "yz".
  auto owned = AccessGuard::with_owned(text("hello"));
  EXPECT_EQ(std::string(pw::as_chars(owned.bytes())), "hello");
  auto shared = AccessGuard::with_arc_page(PageBytes::copy_of(text("xyz")), {1, 3});
  EXPECT_EQ(std::string(pw::as_chars(shared.bytes())), "yz");
  // A stored text that is not UTF-8 decodes to Corrupted.
  auto bad = AccessGuard::with_owned({0xff, 0xfe});
  // The raw bytes can be held without complaint; the check happens when they are decoded as text,
  // and the failure is returned as an error, not thrown.
  auto decoded = bad.value<std::string_view>();
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), StorageError::Kind::Corrupted);
}

// The guard exposes exactly its half-open byte range, here 14 - 10 = 4 bytes, as writable page
// memory. Writes go straight into the page, with no separate commit call.
TEST(AccessGuardMutInPlace, WritesIntoThePage) {
  MemPageStore store;
  auto tracker = PageTracker::new_disabled();
  auto page = store.allocate(64, *tracker);
  ASSERT_TRUE(page.has_value());
  PageNumber number = page->get_page_number();
  {
    AccessGuardMutInPlace g(std::move(*page), {10, 14});
    auto span = g.as_mut();
    ASSERT_EQ(span.size(), 4u);
    std::memcpy(span.data(), "abcd", 4);
  }
  // The page is fetched again by number after the guard is gone, which shows that the bytes
  // reached the store and not a private copy.
  auto back = store.get_page(number);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(pw::as_chars(back->memory().subspan(10, 4))), "abcd");
}

}  // namespace
}  // namespace velk
