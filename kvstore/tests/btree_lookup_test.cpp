// Point look-ups: the integer key search against std::lower_bound, the
// raw-byte descent with and without the memo of branch pages, held or over
// pages lent without a reference, against std::map and against a plain
// per-key checked descent (also over damaged pages), and table look-ups of
// a database file while a writer commits and a tiny cache evicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "btree_test_util.h"
#include "db.h"
#include "test_util.h"
#include "tree_store/btree.h"
#include "tree_store/key_search.h"

namespace velk {
namespace {

using testing::MemPageStore;
using testing::Pair;

// ---- the integer search

// The unsigned type of T's width and T's extremes, 128-bit types included.
template <typename T>
struct IntTraits {
  using U = std::make_unsigned_t<T>;
  static constexpr T min() { return std::numeric_limits<T>::min(); }
  static constexpr T max() { return std::numeric_limits<T>::max(); }
};
template <>
struct IntTraits<u128> {
  using U = u128;
  static constexpr u128 min() { return 0; }
  static constexpr u128 max() { return ~u128(0); }
};
template <>
struct IntTraits<i128> {
  using U = u128;
  static constexpr i128 min() { return static_cast<i128>(u128(1) << 127); }
  static constexpr i128 max() { return static_cast<i128>((u128(1) << 127) - 1); }
};

// Sorted distinct keys of T drawn from all bits and at both extremes, so
// that signed keys cross zero and the search meets its boundaries.
template <typename T>
std::vector<T> sorted_keys(size_t n, std::mt19937_64& rng) {
  using U = typename IntTraits<T>::U;
  std::set<T> keys;
  if (sizeof(T) == 1) n = std::min<size_t>(n, 256);
  while (keys.size() < n) {
    switch (rng() % 4) {
      case 0:
        keys.insert(static_cast<T>(U(IntTraits<T>::min()) + U(rng() % 3)));
        break;
      case 1:
        keys.insert(static_cast<T>(U(IntTraits<T>::max()) - U(rng() % 3)));
        break;
      default:
        keys.insert(static_cast<T>((u128(rng()) << 64) | rng()));
    }
  }
  return {keys.begin(), keys.end()};
}

template <typename T>
void check_int_search(std::mt19937_64& rng) {
  using KC = Codec<T>;
  static_assert(kIntKey<KC>);
  for (size_t n : {0, 1, 2, 3, 7, 8, 36, 64, 127, 300}) {
    auto keys = sorted_keys<T>(n, rng);
    std::vector<uint8_t> block(keys.size() * sizeof(T));
    for (size_t i = 0; i < keys.size(); ++i)
      detail::store_int(block.data() + i * sizeof(T), keys[i]);
    std::vector<T> queries(keys.begin(), keys.end());
    using U = typename IntTraits<T>::U;
    for (T k : keys) {
      // Neighbours, wrapping around at the ends.
      queries.push_back(T(U(U(k) - 1)));
      queries.push_back(T(U(U(k) + 1)));
    }
    queries.push_back(IntTraits<T>::min());
    queries.push_back(IntTraits<T>::max());
    for (int i = 0; i < 20; ++i) queries.push_back(static_cast<T>((u128(rng()) << 64) | rng()));
    for (T q : queries) {
      uint8_t encoded[sizeof(T)];
      detail::store_int(encoded, q);
      auto want = std::lower_bound(keys.begin(), keys.end(), q) - keys.begin();
      bool want_found = size_t(want) < keys.size() && keys[want] == q;
      auto got = search_fixed<KC>(block.data(), keys.size(), sizeof(T), Bytes(encoded, sizeof(T)));
      ASSERT_EQ(got, (std::pair<size_t, bool>(size_t(want), want_found)))
          << "n " << keys.size() << " query " << int64_t(q) << " width " << sizeof(T) << " signed "
          << std::is_signed_v<T>;
    }
  }
}

TEST(KeySearch, IntegerSearchesMatchLowerBoundForEveryWidthAndSign) {
  const uint64_t seed = 0x5ea4c4;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  check_int_search<uint8_t>(rng);
  check_int_search<uint16_t>(rng);
  check_int_search<uint32_t>(rng);
  check_int_search<uint64_t>(rng);
  check_int_search<int8_t>(rng);
  check_int_search<int16_t>(rng);
  check_int_search<int32_t>(rng);
  check_int_search<int64_t>(rng);
  check_int_search<u128>(rng);
  check_int_search<i128>(rng);
}

TEST(KeySearch, OtherFixedWidthKeysSearchByTheirCodecOrder) {
  // Characters: three bytes each, ordered by their codec's own compare.
  using KC = Codec<char32_t>;
  static_assert(!kIntKey<KC> && KC::fixed_width == size_t(3));
  const uint64_t seed = 0x7c0de;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // Spread over all three bytes, below the surrogates.
  auto draw = [&] { return char32_t((rng() % 200) * 0x101 + rng() % 3); };
  for (int round = 0; round < 200; ++round) {
    std::set<char32_t> keys;
    size_t n = rng() % 80;
    while (keys.size() < n) keys.insert(draw());
    std::vector<char32_t> sorted(keys.begin(), keys.end());
    std::vector<uint8_t> block;
    for (char32_t c : sorted) KC::encode(c, block);
    for (int probe = 0; probe < 30; ++probe) {
      char32_t q = !sorted.empty() && rng() % 3 == 0 ? sorted[rng() % sorted.size()] : draw();
      std::vector<uint8_t> encoded;
      KC::encode(q, encoded);
      auto want = std::lower_bound(sorted.begin(), sorted.end(), q) - sorted.begin();
      bool found = size_t(want) < sorted.size() && sorted[want] == q;
      ASSERT_EQ(search_fixed<KC>(block.data(), sorted.size(), 3, encoded),
                (std::pair<size_t, bool>(size_t(want), found)))
          << "round " << round;
    }
  }
}

// ---- look-ups over whole trees

// The store and a tree of u64 keys, plus a reader that counts page reads.
class CountingReader final : public PageReader {
 public:
  explicit CountingReader(std::shared_ptr<MemPageStore> store) : store_(std::move(store)) {}
  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    reads.fetch_add(1, std::memory_order_relaxed);
    return store_->get_page(page);
  }
  std::atomic<size_t> reads{0};

 private:
  std::shared_ptr<MemPageStore> store_;
};

// Pages that never change, read by any number of threads at once.
class FrozenReader final : public PageReader {
 public:
  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    auto it = pages.find(page);
    if (it == pages.end()) return std::unexpected(StorageError::corrupted("missing page"));
    return it->second;
  }
  std::unordered_map<PageNumber, PageImpl, PageNumberHash> pages;
};

// Lends the pages whose number `salt` picks (about two in three) and
// declines the rest, counting both. A lent page is a copy that is
// scribbled over once the call returns, so a descent that kept a lent
// page's bytes past the call would read garbage.
class LendingReader final : public PageReader {
 public:
  LendingReader(std::shared_ptr<MemPageStore> store, uint64_t salt)
      : store_(std::move(store)), salt_(salt) {}
  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    reads.fetch_add(1, std::memory_order_relaxed);
    return store_->get_page(page);
  }
  std::expected<bool, StorageError> lend_page(PageNumber page, LentPageFn fn, void* ctx,
                                              const LikelySpans&) override {
    if ((PageNumberHash()(page) ^ salt_) % 3 == 0) {
      declined.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // Lending reads no file: it works while reads are made to fail. (Single
    // thread only.)
    bool failing = std::exchange(store_->fail_reads, false);
    auto held = store_->get_page(page);
    store_->fail_reads = failing;
    if (!held) {
      declined.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    std::vector<uint8_t> copy(held->memory().begin(), held->memory().end());
    fn(ctx, copy);
    std::fill(copy.begin(), copy.end(), uint8_t(0xEE));
    lent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<size_t> reads{0}, lent{0}, declined{0};

 private:
  std::shared_ptr<MemPageStore> store_;
  uint64_t salt_;
};

// A look-up's outcome as one comparable text: the value in hex, "absent",
// or the error's text.
template <typename Found>
std::string outcome(const std::expected<std::optional<Found>, StorageError>& got) {
  if (!got) return "error: " + got.error().to_string();
  if (!*got) return "absent";
  Bytes b = (*got)->bytes();
  return testing::to_hex(std::vector<uint8_t>(b.begin(), b.end()));
}

// The outcome of a look-up through find_value, as `outcome` writes it. The
// value is copied during the call; a second call or a call on a miss shows
// as a fault.
template <typename KC>
std::string lent_outcome(const Btree<KC>& tree, Bytes key) {
  std::vector<uint8_t> value;
  int calls = 0;
  auto got = tree.find_value(key, [&](Bytes v) {
    ++calls;
    value.assign(v.begin(), v.end());
  });
  if (!got) return "error: " + got.error().to_string() + (calls ? " (value seen)" : "");
  if (!*got) return calls ? "absent, but a value was seen" : "absent";
  if (calls != 1) return "found with " + std::to_string(calls) + " values seen";
  return testing::to_hex(value);
}

// The plain descent the fast path must agree with: every key read through
// the checked per-key accessors, every probe a plain binary search.
template <typename KC>
std::string plain_lookup(PageReader& pages, const std::optional<BtreeHeader>& root, Bytes key,
                         OptWidth fixed_value) {
  if (!root) return "absent";
  PageNumber number = root->root;
  for (size_t depth = 1;; ++depth) {
    auto page = pages.get_page(number);
    if (!page) return "error: " + page.error().to_string();
    auto type = tree_page_type(page->memory(), number);
    if (!type) return "error: " + type.error().to_string();
    if (*type == PageType::Leaf) {
      LeafAccessor leaf(page->memory(), KC::fixed_width, fixed_value);
      auto pos = search_keys<KC>(key, leaf.num_pairs(), [&](size_t i) { return leaf.key(i); });
      if (!pos) return "error: " + leaf_outside(number, leaf.num_pairs()).to_string();
      if (!pos->second) return "absent";
      auto range = leaf.value_range(pos->first);
      if (!range) return "error: " + leaf_outside(number, pos->first).to_string();
      auto v = page->memory().subspan(range->first, range->second - range->first);
      return testing::to_hex(std::vector<uint8_t>(v.begin(), v.end()));
    }
    if (depth >= kMaxTreeDepth)
      return "error: " + StorageError::corrupted(msg::kMaxDepth).to_string();
    BranchAccessor branch(page->memory(), KC::fixed_width);
    auto found = search_keys<KC>(key, branch.num_keys(), [&](size_t i) { return branch.key(i); });
    std::optional<PageNumber> child;
    if (found) child = branch.child_page(found->first);
    if (!child) return "error: " + branch_outside(number, branch.num_keys()).to_string();
    number = *child;
  }
}

std::vector<uint8_t> value_for(uint64_t key, OptWidth fixed_value) {
  size_t len = fixed_value ? *fixed_value : key % 40;
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = uint8_t(key * 31 + i);
  return v;
}

testing::U64Tree u64_tree(uint32_t page_size, size_t count, OptWidth fixed_value,
                          std::mt19937_64& rng) {
  return testing::random_u64_tree<Codec<uint64_t>>(
      page_size, count, count * 8, fixed_value, rng,
      [&](uint64_t k) { return value_for(k, fixed_value); });
}

struct TreeCase {
  uint32_t page_size;
  size_t count;
  OptWidth fixed_value;
};
constexpr TreeCase kTreeCases[] = {
    {4096, 1, std::nullopt}, {4096, 20000, std::nullopt},
    {4096, 20000, 8},        {1024, 20000, std::nullopt},
    {1024, 30000, 4},        {512, 5000, std::nullopt},
};

// Held look-ups (find, get) and lent ones (find_value) against the model,
// with and without the memo, over a reader that lends some pages and
// declines others.
TEST(BtreeLookup, FastDescentsMatchTheModelWithAndWithoutTheMemo) {
  const uint64_t seed = 0x100c0;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (const auto& c : kTreeCases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page_size << " count " << c.count);
    auto t = u64_tree(c.page_size, c.count, c.fixed_value, rng);
    auto reader = std::make_shared<LendingReader>(t.store, rng());
    Btree<Codec<uint64_t>> plain(t.root, reader, c.fixed_value);
    Btree<Codec<uint64_t>> memoized(t.root, reader, c.fixed_value, std::make_shared<PageMemo>());
    for (int i = 0; i < 3000; ++i) {
      uint64_t k = rng() % (c.count * 8 + 10);
      auto key = testing::u64_key(k);
      auto it = t.model.find(k);
      std::string want = it == t.model.end() ? "absent" : testing::to_hex(it->second);
      ASSERT_EQ(outcome(plain.find(key)), want) << "key " << k;
      ASSERT_EQ(outcome(memoized.find(key)), want) << "key " << k;
      ASSERT_EQ(outcome(memoized.get(key)), want) << "key " << k;
      ASSERT_EQ(lent_outcome(plain, key), want) << "key " << k;
      ASSERT_EQ(lent_outcome(memoized, key), want) << "key " << k;
    }
    // Both ways of getting a page were taken.
    EXPECT_GT(reader->lent.load(), 0u);
    if (c.count > 100) {
      EXPECT_GT(reader->declined.load(), 0u);
    }
  }
}

TEST(BtreeLookup, LentDescentsPassOnReadFailuresOfDeclinedPages) {
  const uint64_t seed = 0xfa11;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto t = u64_tree(1024, 20000, std::nullopt, rng);
  auto reader = std::make_shared<LendingReader>(t.store, rng());
  Btree<Codec<uint64_t>> plain(t.root, reader, std::nullopt);
  t.store->fail_reads = true;
  size_t failed = 0, answered = 0;
  for (int i = 0; i < 2000; ++i) {
    uint64_t k = rng() % (20000 * 8);
    auto key = testing::u64_key(k);
    std::string got = lent_outcome(plain, key);
    auto it = t.model.find(k);
    std::string want = it == t.model.end() ? "absent" : testing::to_hex(it->second);
    // A descent that met a declined page fails as the plain read fails; one
    // whose every page was lent answers the model.
    if (got == want) {
      ++answered;
    } else {
      ++failed;
      ASSERT_EQ(got, "error: " + plain.find(key).error().to_string()) << "key " << k;
    }
  }
  EXPECT_GT(failed, 100u);
  EXPECT_GT(answered, 100u);
}

TEST(BtreeLookup, TheMemoSparesRereadingBranchPages) {
  const uint64_t seed = 0x3e30;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // Small pages give a tree of several levels with few branch pages.
  auto t = u64_tree(1024, 3000, std::nullopt, rng);
  auto reader = std::make_shared<CountingReader>(t.store);
  Btree<Codec<uint64_t>> tree(t.root, reader, std::nullopt, std::make_shared<PageMemo>());
  uint64_t key = t.model.begin()->first;
  ASSERT_TRUE(tree.find(testing::u64_key(key)).value().has_value());
  size_t first = reader->reads.load();
  ASSERT_GE(first, 3u) << "the tree should have at least three levels";
  ASSERT_TRUE(tree.find(testing::u64_key(key)).value().has_value());
  // Only the leaf is read again.
  EXPECT_EQ(reader->reads.load() - first, 1u);
}

TEST(BtreeLookup, DamagedPagesAnswerWhatThePlainDescentAnswers) {
  const uint64_t seed = 0xda3a6e;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  size_t errors = 0, found = 0;
  for (const auto& c : kTreeCases) {
    if (c.count < 100) continue;
    auto t = u64_tree(c.page_size, c.count / 4, c.fixed_value, rng);
    std::vector<PageNumber> numbers;
    {
      // Every page of the tree, by walking it while it is sound.
      auto walked = visit_all_pages(*t.store, t.root, 8, [&](const PagePath& path) {
        numbers.push_back(path.back());
        return std::expected<void, StorageError>();
      });
      ASSERT_TRUE(walked);
    }
    for (int round = 0; round < 60; ++round) {
      PageNumber victim = numbers[rng() % numbers.size()];
      auto raw = t.store->raw(victim);
      std::vector<uint8_t> saved(raw.begin(), raw.end());
      // Damage the header and the tables in front of the keys: counts,
      // value ends and child numbers, where the descent reads offsets. The
      // page keeps its length (a cached page always has its full length).
      for (int d = 0; d < 3; ++d) {
        size_t at = 2 + rng() % std::min<size_t>(raw.size() - 2, 64 + rng() % 512);
        raw[at] = static_cast<uint8_t>(rng());
      }
      auto reader = std::make_shared<CountingReader>(t.store);
      Btree<Codec<uint64_t>> tree(t.root, reader, c.fixed_value, std::make_shared<PageMemo>());
      auto lender = std::make_shared<LendingReader>(t.store, rng());
      Btree<Codec<uint64_t>> lent(t.root, lender, c.fixed_value, std::make_shared<PageMemo>());
      for (int i = 0; i < 200; ++i) {
        auto it = t.model.begin();
        std::advance(it, rng() % t.model.size());
        uint64_t k = rng() % 4 == 0 ? rng() : it->first;
        auto key = testing::u64_key(k);
        auto got = tree.find(key);
        if (!got) {
          ++errors;
          EXPECT_EQ(got.error().kind(), StorageError::Kind::Corrupted) << got.error().to_string();
        } else if (*got) {
          // A value found in a damaged page still lies inside that page.
          const auto& f = **got;
          ASSERT_LE(f.range.first, f.range.second);
          ASSERT_LE(f.range.second, f.page.memory().size());
        }
        // Both descents probe alike, so they answer alike on any page.
        std::string plain = plain_lookup<Codec<uint64_t>>(*reader, t.root, key, c.fixed_value);
        ASSERT_EQ(outcome(got), plain) << "key " << k << " round " << round;
        ASSERT_EQ(lent_outcome(lent, key), plain) << "key " << k << " round " << round;
        if (got && *got) ++found;
      }
      std::copy(saved.begin(), saved.end(), raw.begin());
    }
  }
  EXPECT_GT(errors, 20u) << "damage should be noticed";
  EXPECT_GT(found, 100u) << "lookups away from the damage still find their values";
}

TEST(BtreeLookup, ThreadsSharingOneMemoAllSeeTheModel) {
  const uint64_t seed = 0x7ead5;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto t = u64_tree(1024, 8000, std::nullopt, rng);
  // The test store counts its reads unguarded: the threads read a copy of
  // its pages taken before they start, which no one changes.
  auto reader = std::make_shared<FrozenReader>();
  ASSERT_TRUE(visit_all_pages(*t.store, t.root, 8, [&](const PagePath& path) {
    auto page = t.store->get_page(path.back());
    if (!page) return std::expected<void, StorageError>(std::unexpected(page.error()));
    reader->pages.emplace(path.back(), std::move(*page));
    return std::expected<void, StorageError>();
  }));
  Btree<Codec<uint64_t>> tree(t.root, reader, std::nullopt, std::make_shared<PageMemo>());
  std::vector<uint64_t> keys;
  for (auto& [k, v] : t.model) keys.push_back(k);
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 6; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937_64 local(seed + th);
      for (int i = 0; i < 2000; ++i) {
        uint64_t k = keys[local() % keys.size()];
        auto key = testing::u64_key(k);
        std::string want = testing::to_hex(t.model.at(k));
        // Held and lent look-ups fill and read the one memo side by side.
        if (outcome(tree.find(key)) != want) ++wrong;
        if (lent_outcome(tree, key) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// ---- the memo of branch pages

// A page of `order` whose bytes tell it apart: its number, then its order.
PageImpl memo_page(PageNumber number, uint32_t base_len) {
  auto bytes = PageBytes::zeroed(size_t(base_len) << number.page_order);
  auto b = bytes.mutable_bytes_unchecked();
  pw::store_le<uint64_t>(b.data(), number.to_le_bytes());
  return PageImpl(number, std::move(bytes));
}

// Random adds of pages of several orders against a model of what was kept:
// a page is found (held and as bytes) exactly when its add answered it,
// no add of a held page or of a page of another length keeps it again,
// and the memo keeps at most kMaxPages pages.
TEST(PageMemo, KeepsWhatItAnsweredAndFindsOnlyThat) {
  const uint64_t seed = 0x3e305e7;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  constexpr uint32_t kBase = 512;
  PageMemo memo;
  std::map<uint64_t, PageNumber> kept;  // by stored number
  std::vector<PageNumber> tried;
  for (int i = 0; i < 4000; ++i) {
    PageNumber number(uint32_t(rng() % 3), uint32_t(rng() % 2000), uint8_t(rng() % 3));
    tried.push_back(number);
    bool held = kept.count(number.to_le_bytes()) != 0;
    bool room = memo.has_room_for(number);
    // A page of the wrong length for its order is never kept.
    if (rng() % 8 == 0) {
      auto wrong = PageBytes::zeroed(size_t(kBase) << number.page_order << 1);
      EXPECT_EQ(memo.add(PageImpl(number, wrong)), nullptr);
    }
    const PageImpl* added = memo.add(memo_page(number, kBase));
    if (held) {
      ASSERT_EQ(added, nullptr) << "a held page is kept once";
    } else {
      // One thread alone: room promised is room given.
      ASSERT_EQ(added != nullptr, room) << number.debug_string();
      if (added) kept.emplace(number.to_le_bytes(), number);
    }
    ASSERT_LE(kept.size(), PageMemo::kMaxPages);
  }
  EXPECT_GT(kept.size(), PageMemo::kMaxPages / 2) << "the memo should take most pages it meets";
  for (PageNumber number : tried) {
    bool want = kept.count(number.to_le_bytes()) != 0;
    const PageImpl* page = memo.find(number);
    Bytes bytes = memo.find_bytes(number);
    ASSERT_EQ(page != nullptr, want) << number.debug_string();
    ASSERT_EQ(!bytes.empty(), want) << number.debug_string();
    if (!want) continue;
    EXPECT_EQ(page->get_page_number(), number);
    EXPECT_EQ(bytes.data(), page->memory().data());
    EXPECT_EQ(bytes.size(), size_t(kBase) << number.page_order);
    EXPECT_EQ(pw::load_le<uint64_t>(bytes.data()), number.to_le_bytes());
  }
}

// The last page's entry block per depth, as recorded and read back; what
// the packed form cannot hold is not recorded.
TEST(PageMemo, EntryBlocksRoundTripWithinTheirLimits) {
  struct Case {
    size_t depth, count, start, end;
    bool kept;
  };
  const Case cases[] = {
      {3, 36, 436, 4036, true},      {1, 1, 8, 8, true}, {15, 65535, 0, (1u << 24) - 1, true},
      {16, 36, 436, 4036, false},     // beyond the depths kept
      {2, 65536, 436, 4036, false},   // count too large
      {2, 36, 436, 1u << 24, false},  // end past 16 MiB
      {2, 36, 500, 400, false},       // start after end
  };
  for (const auto& c : cases) {
    PageMemo memo;
    memo.note_entries(c.depth, c.count, c.start, c.end);
    auto got = memo.entries(c.depth);
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << " count " << c.count);
    if (c.kept) {
      EXPECT_EQ(got.count, c.count);
      EXPECT_EQ(got.start, c.start);
      EXPECT_EQ(got.end, c.end);
    } else {
      EXPECT_EQ(got.count, 0u);
      EXPECT_EQ(got.start, 0u);
      EXPECT_EQ(got.end, 0u);
    }
  }
}

// Lends every page, noting the spans each lend was asked to prefetch and
// where in the lent bytes the descent's value lay.
class SpanRecordingReader final : public PageReader {
 public:
  explicit SpanRecordingReader(std::shared_ptr<MemPageStore> store) : store_(std::move(store)) {}
  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    return store_->get_page(page);
  }
  std::expected<bool, StorageError> lend_page(PageNumber page, LentPageFn fn, void* ctx,
                                              const LikelySpans& likely) override {
    auto held = store_->get_page(page);
    if (!held) return false;
    std::vector<uint8_t> copy(held->memory().begin(), held->memory().end());
    last_base = copy.data();
    last_likely = likely;
    fn(ctx, copy);
    last_base = nullptr;
    return true;
  }
  const uint8_t* last_base = nullptr;
  LikelySpans last_likely;

 private:
  std::shared_ptr<MemPageStore> store_;
};

// With dense keys and values of one length, the span a look-up asks to
// prefetch for the value names the value's own bytes (so the value's cache
// lines are on their way before the leaf's keys are searched); with sparse
// keys or uneven values it is a guess that may miss, and the answers stay
// those of the model either way.
TEST(BtreeLookup, TheValueGuessNamesTheValueOfDenseEvenLeaves) {
  const uint64_t seed = 0x9e55;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  struct Case {
    uint64_t span_per_key;  // 1: dense keys
    OptWidth fixed_value;
    size_t value_len;
    bool expect_hits;  // otherwise only the answers are checked
  };
  const Case cases[] = {
      {1, std::nullopt, 100, true},
      {1, 100, 100, true},
      {1, std::nullopt, 0, false},  // uneven lengths
      {8, std::nullopt, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "span " << c.span_per_key << " len " << c.value_len);
    constexpr size_t kCount = 20000;
    auto make = [&](uint64_t k) {
      std::vector<uint8_t> v(c.value_len != 0 ? c.value_len : 20 + k % 61);
      for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(k * 13 + i);
      return v;
    };
    auto t = testing::random_u64_tree<Codec<uint64_t>>(4096, kCount, kCount * c.span_per_key,
                                                       c.fixed_value, rng, make);
    auto reader = std::make_shared<SpanRecordingReader>(t.store);
    Btree<Codec<uint64_t>> tree(t.root, reader, c.fixed_value, std::make_shared<PageMemo>());
    std::vector<uint64_t> keys;
    for (auto& [k, v] : t.model) keys.push_back(k);
    size_t hits = 0, lookups = 0;
    for (int i = 0; i < 3000; ++i) {
      uint64_t k = keys[rng() % keys.size()];
      size_t offset = 0, len = 0;
      LikelySpans likely;
      std::vector<uint8_t> value;
      auto got = tree.find_value(testing::u64_key(k), [&](Bytes v) {
        offset = static_cast<size_t>(v.data() - reader->last_base);
        len = v.size();
        likely = reader->last_likely;
        value.assign(v.begin(), v.end());
      });
      ASSERT_TRUE(got.has_value() && *got) << "key " << k;
      ASSERT_EQ(value, t.model.at(k)) << "key " << k;
      if (i < 10) continue;  // the memo learns the leaves' layout first
      ++lookups;
      auto [start, span] = likely.value;
      if (span != 0 && start <= offset && offset + len <= size_t(start) + span) ++hits;
    }
    // Only the few leaves holding fewer pairs than the others miss.
    if (c.expect_hits) {
      EXPECT_GT(hits, lookups * 9 / 10);
    }
  }
}

// ---- tables of a database file

// Readers copy values out of pages the cache lends them without a
// reference; with a cache of a few pages the writer's commits and the
// readers' own misses evict all the time, so a lent page that could be
// evicted or rewritten while read shows here (under ThreadSanitizer as a
// race, elsewhere as a wrong value).
TEST(TableLookup, ReadersKeepTheirSnapshotWhileAWriterCommits) {
  struct Case {
    uint32_t page_size;
    size_t cache_bytes;
  };
  for (Case c : {Case{4096, size_t(1) << 20}, Case{1024, size_t(1) << 20}, Case{4096, 16384},
                 Case{1024, 8192}}) {
    const uint32_t page_size = c.page_size;
    SCOPED_TRACE(::testing::Message() << "page " << page_size << " cache " << c.cache_bytes);
    testing::TempFile file;
    auto db = Builder().set_page_size(page_size).set_cache_size(c.cache_bytes).create(file.path());
    ASSERT_TRUE(db);
    constexpr TableDefinition<int64_t, uint64_t> kVersions{"versions"};
    constexpr TableDefinition<std::string_view, uint64_t> kNamed{"named"};
    constexpr int64_t kKeys = 3000;
    auto write_version = [&](uint64_t version) {
      auto txn = (*db)->begin_write();
      ASSERT_TRUE(txn);
      {
        auto table = (*txn)->open_table(kVersions);
        auto named = (*txn)->open_table(kNamed);
        ASSERT_TRUE(table && named);
        // Keys on both sides of zero: the signed order decides the layout.
        for (int64_t k = -kKeys / 2; k < kKeys / 2; ++k) {
          if (version > 0 && (k * 7 + int64_t(version)) % 5 != 0) continue;
          ASSERT_TRUE(table->insert(k, version * 1000 + uint64_t(k + kKeys)));
        }
        ASSERT_TRUE(named->insert("version", version));
      }
      ASSERT_TRUE((*txn)->commit());
    };
    write_version(0);
    std::atomic<bool> done{false};
    std::atomic<size_t> checked{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937_64 rng(0x5eed + r);
        while (!done.load() || checked.load() < 50) {
          auto txn = (*db)->begin_read();
          if (!txn) {
            ++wrong;
            return;
          }
          auto table = (*txn)->open_table(kVersions);
          auto named = (*txn)->open_table(kNamed);
          if (!table || !named) {
            ++wrong;
            return;
          }
          auto version = named->get_bytes("version");
          if (!version || !*version) {
            ++wrong;
            return;
          }
          uint64_t v = pw::load_le<uint64_t>((*version)->data());
          std::vector<uint8_t> out;
          for (int i = 0; i < 200; ++i) {
            int64_t k = int64_t(rng() % kKeys) - kKeys / 2;
            // What the snapshot's version wrote last for this key.
            uint64_t last = 0;
            for (uint64_t w = v; w > 0; --w) {
              if ((k * 7 + int64_t(w)) % 5 == 0) {
                last = w;
                break;
              }
            }
            auto got = table->get_into(k, out);
            if (!got || !*got || out.size() != 8 ||
                pw::load_le<uint64_t>(out.data()) != last * 1000 + uint64_t(k + kKeys))
              ++wrong;
            // Absent keys answer absent.
            auto absent = table->get_bytes(kKeys + int64_t(rng() % 100));
            if (!absent || *absent) ++wrong;
          }
          checked.fetch_add(1);
        }
      });
    }
    for (uint64_t version = 1; version <= 12; ++version) write_version(version);
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GE(checked.load(), 50u);
    if (c.cache_bytes < (size_t(1) << 20)) {
      // The tables' pages are many times the cache: reads evict.
      EXPECT_GT(std::filesystem::file_size(file.path()), 4 * c.cache_bytes);
    }
  }
}

}  // namespace
}  // namespace velk
