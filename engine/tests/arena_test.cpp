// The indexing arena: page carving, the arena hash maps against std::map,
// the expanding byte lists and the short-slice helpers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "tessivo/arena/arena_hash_map.h"
#include "tessivo/arena/exp_unrolled_linked_list.h"
#include "tessivo/arena/indexing_context.h"
#include "tessivo/arena/memory_arena.h"
#include "tessivo/common/binary_serializable.h"

namespace tessivo::arena {
namespace {

// The result is a view, not a copy: the string must live as long as the span is used. Temporaries
// such as b("a") last until the end of the full expression, which covers the call they are passed
// to.
std::span<const uint8_t> b(const std::string& s) { return as_bytes(s); }

TEST(MemoryArena, PagesFillAndOverflow) {
  MemoryArena arena;
  EXPECT_EQ(arena.len(), 0u);
  EXPECT_TRUE(arena.is_empty());
  EXPECT_EQ(arena.mem_usage(), kPageSize);
  // A request ending exactly at the page end still fits.
  EXPECT_EQ(arena.allocate_space(kPageSize - 10).raw(), 0u);
  // The page had exactly 10 bytes left, so this request fills it. No second page is opened until
  // the next byte is asked for.
  EXPECT_EQ(arena.allocate_space(10).raw(), kPageSize - 10);
  EXPECT_EQ(arena.num_pages(), 1u);
  // Page 0 is full, so even one byte opens page 1. Raw addresses of page 1 begin at 2^20 =
  // 1,048,576.
  const Addr next = arena.allocate_space(1);
  EXPECT_EQ(next, Addr::new_addr(1, 0));
  EXPECT_EQ(next.raw(), 1048576u);
  EXPECT_EQ(arena.len(), kPageSize + 1);
  // A request that does not fit leaves the rest of page 1 unused; len counts
  // page 1 as full.
  arena.allocate_space(100);
  // Page 1 holds 1 + 100 = 101 bytes by now, so kPageSize - 50 bytes cannot fit there and the
  // request starts page 2. The length is then two whole pages plus kPageSize - 50.
  const Addr big = arena.allocate_space(kPageSize - 50);
  EXPECT_EQ(big.page_id(), 2u);
  EXPECT_EQ(arena.len(), 2 * kPageSize + kPageSize - 50);
  EXPECT_EQ(arena.mem_usage(), 3 * kPageSize);
  EXPECT_EQ(Addr(1048576).debug_string(), "Addr(1048576)");
  // Pages come zero-filled; records round-trip unaligned.
  EXPECT_EQ(arena.read<uint64_t>(big.offset(3)), 0u);
  arena.write_at<uint64_t>(big.offset(3), 0x0102030405060708ull);
  EXPECT_EQ(arena.read<uint64_t>(big.offset(3)), 0x0102030405060708ull);
}

TEST(MemoryArena, PageLimitIsAnInternalFault) {
  MemoryArena arena;
  // A new arena already owns page 0, so the loop starts at 1 to end with exactly kMaxPages pages.
  for (uint32_t i = 1; i < kMaxPages; ++i) arena.add_page(0);
  EXPECT_EQ(arena.num_pages(), kMaxPages);
  try {
    arena.add_page(0);
    // Reached only if add_page returned normally; the fault must leave the try block before this
    // line.
    FAIL() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "assertion failed: page_id < 4096");
  }
}

// A requested capacity is rounded down to a power of two: 1000 gives 512, while 1024 stays as it
// is. Zero has no such power below it and faults. The rest follows when the table doubles.
TEST(ArenaHashMap, CapacityAndResizes) {
  EXPECT_EQ(ArenaHashMap::with_capacity(1000).capacity(), 512u);
  EXPECT_EQ(ArenaHashMap::with_capacity(1024).capacity(), 1024u);
  EXPECT_THROW(ArenaHashMap::with_capacity(0), pw::InternalFault);
  ArenaHashMap map;
  EXPECT_EQ(map.capacity(), 4u);
  // A counting updater: a new key arrives as nullopt and is stored as 1, a known key gets its old
  // value plus 1.
  auto one = [](std::optional<uint32_t> v) { return v.value_or(0) + 1; };
  map.mutate_or_create<uint32_t>(b("a"), one);
  map.mutate_or_create<uint32_t>(b("b"), one);
  EXPECT_EQ(map.capacity(), 4u);
  map.mutate_or_create<uint32_t>(b("c"), one);  // finds 2 of 4 filled: doubles first
  EXPECT_EQ(map.capacity(), 8u);
  EXPECT_EQ(map.len(), 3u);
  // The check runs for keys already present too.
  map.mutate_or_create<uint32_t>(b("d"), one);
  // With a, b, c and d stored, 4 of 8 slots are filled, so this call doubles the table to 16
  // although it adds no key. The count of "a" must survive both moves, hence 2 below.
  map.mutate_or_create<uint32_t>(b("a"), one);
  EXPECT_EQ(map.capacity(), 16u);
  EXPECT_EQ(map.get<uint32_t>(b("a")), 2u);
  // 16 slots of 8 bytes each, plus the one arena page that holds the keys and values.
  EXPECT_EQ(map.mem_usage(), 16 * 8 + kPageSize);
  // Tables of one or two slots end at 8 after two insertions, not at the 2 or 4 that one doubling
  // would give, so very small tables grow by a larger step.
  for (size_t n : {1u, 2u}) {
    ArenaHashMap small = ArenaHashMap::with_capacity(n);
    small.mutate_or_create<uint32_t>(b("x"), one);
    small.mutate_or_create<uint32_t>(b("y"), one);
    EXPECT_EQ(small.capacity(), 8u) << n;
  }
}

TEST(ArenaHashMap, MatchesStdMapUnderRandomUpdates) {
  const uint32_t seed = 20261218;
  std::mt19937 rng(seed);
  ArenaHashMap map;
  std::map<std::string, uint64_t> model;
  for (int i = 0; i < 20000; ++i) {
    // Keys of every size class, including the empty key and long ones.
    const size_t len = rng() % 5 == 0 ? rng() % 200 : rng() % 20;
    std::string key(len, 'k');
    // Only three letters are used, so short keys come up again and again and the run mixes updates
    // of known keys with creations.
    for (auto& c : key) c = char('a' + rng() % 3);
    const uint64_t add = rng() % 1000;
    // The updater notes what it was handed, so the test checks the old value the map found as well
    // as the new one it returns. An absent key must show up as nullopt, not as 0.
    std::optional<uint64_t> seen_by_updater;
    const uint64_t stored = map.mutate_or_create<uint64_t>(b(key), [&](std::optional<uint64_t> v) {
      seen_by_updater = v;
      return v.value_or(0) + add;
    });
    auto it = model.find(key);
    ASSERT_EQ(seen_by_updater.has_value(), it != model.end()) << "seed " << seed;
    if (it != model.end()) {
      ASSERT_EQ(*seen_by_updater, it->second);
    }
    model[key] += add;
    ASSERT_EQ(stored, model[key]);
  }
  EXPECT_EQ(map.len(), model.size());
  // The load check runs before a key is added, so the last insertion may leave the table exactly
  // half full but never fuller.
  EXPECT_LE(2 * map.len(), map.capacity());
  std::map<std::string, uint64_t> walked;
  auto it = map.iter();
  while (auto e = it.next()) {
    const std::string key(e->first.begin(), e->first.end());
    // The iterator yields the key bytes and the address of the value, which is read back through
    // the map's own arena. emplace reports false for a key already walked, so a key visited twice
    // fails here even if its value is right.
    EXPECT_TRUE(walked.emplace(key, map.arena().read<uint64_t>(e->second)).second);
  }
  EXPECT_EQ(walked, model);
  EXPECT_EQ(map.get<uint64_t>(b("not there at all")), std::nullopt);
}

// Builds the same five keys in opposite orders and expects one walk order. 64 slots leave the
// table under half full throughout, so no resize takes part in the result.
TEST(ArenaHashMap, IterationFollowsSlotsNotInsertion) {
  auto build = [](std::vector<std::string> keys) {
    ArenaHashMap map = ArenaHashMap::with_capacity(64);
    for (const auto& k : keys) map.mutate_or_create<uint32_t>(b(k), [](auto) { return 7u; });
    std::vector<std::string> order;
    // The keys are copied into strings because the map is local to this lambda, while the returned
    // order outlives it.
    map.for_each([&](std::span<const uint8_t> k, Addr) { order.emplace_back(k.begin(), k.end()); });
    return order;
  };
  const auto forward = build({"", "alpha", "beta", "gamma", "delta"});
  const auto backward = build({"delta", "gamma", "beta", "alpha", ""});
  EXPECT_EQ(forward.size(), 5u);
  EXPECT_EQ(forward, backward);
}

// These maps hold no arena of their own, so each call must be given the arena their entries were
// written to. The same key goes into both maps with different values to show that their entries
// stay apart.
TEST(SharedArenaHashMap, SeveralMapsShareOneArena) {
  MemoryArena arena;
  SharedArenaHashMap a, c;
  a.mutate_or_create<uint32_t>(b("k"), arena, [](auto) { return 1u; });
  c.mutate_or_create<uint32_t>(b("k"), arena, [](auto) { return 2u; });
  EXPECT_EQ(a.get<uint32_t>(b("k"), arena), 1u);
  EXPECT_EQ(c.get<uint32_t>(b("k"), arena), 2u);
  // Entry = u16 length + key + value.
  EXPECT_EQ(arena.len(), 2 * (2 + 1 + 4));
}

// MurmurHash2 eats four bytes at a time and then a tail of up to three. The keys cover each tail
// length: "abcd" leaves none, "a" one, "ab" two, "abc" three, and "hello world" (11 bytes) two
// full words and three over.
TEST(ArenaHash, MurmurHash2GoldenValues) {
  // python3: the algorithm of the map's hash over these keys.
  struct Case {
    std::string key;
    uint32_t hash;
  };
  for (const Case& c :
       {Case{"", 0xd883a4e0}, Case{"a", 0x1b292f1d}, Case{"ab", 0x91eaec4a},
        Case{"abc", 0x7b292b52}, Case{"abcd", 0x9a4a761a}, Case{"hello world", 0x6c171617}}) {
    EXPECT_EQ(murmurhash2(b(c.key)), c.hash) << c.key;
  }
}

TEST(ArenaHash, ShortSliceCompareAndCopy) {
  // The lengths sit on and next to powers of two, where code that handles short slices in
  // fixed-size chunks changes from one case to the next.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    std::vector<uint8_t> x(n), y(n);
    for (size_t i = 0; i < n; ++i) x[i] = uint8_t(i * 7 + 1);
    fast_short_slice_copy(x, y);
    EXPECT_EQ(x, y) << n;
    EXPECT_TRUE(fast_short_slice_compare(x, y)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> z = x;
      // One flipped bit at each position in turn: a comparison that skipped a byte at any of these
      // lengths would still answer true for it.
      z[i] ^= 0x80;
      EXPECT_FALSE(fast_short_slice_compare(x, z)) << n << " differing at " << i;
    }
  }
  // Both slices are all zero, so nothing but the length can make them unequal.
  std::vector<uint8_t> three(3), four(4);
  EXPECT_FALSE(fast_short_slice_compare(three, four));
  try {
    // Copying demands equal lengths and faults on a mismatch instead of copying the shorter part.
    fast_short_slice_copy(three, four);
    FAIL() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "source slice length (3) does not match destination slice length (4)");
  }
}

// Block n holds 2^n data bytes followed by a 4-byte link to the next block, and the first block is
// number 3. Eight bytes therefore fill a block that takes 8 + 4 = 12 bytes of arena.
TEST(ExpUnrolledLinkedList, BlocksDoubleAndReadBack) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(arena.len(), 0u);  // a new list costs nothing

  std::vector<uint8_t> data(8);
  for (size_t i = 0; i < 8; ++i) data[i] = uint8_t(i);
  list.extend_from_slice(arena, data);
  EXPECT_EQ(list.block_num, 3u);
  EXPECT_EQ(list.remaining_cap, 0u);
  EXPECT_EQ(arena.len(), 12u);
  const uint8_t ninth = 8;
  // The full block did not bring its successor along; the ninth byte does. Block 4 has 16 bytes,
  // of which 15 remain.
  list.extend_from_slice(arena, std::span<const uint8_t>(&ninth, 1));
  EXPECT_EQ(list.block_num, 4u);
  EXPECT_EQ(list.remaining_cap, 15u);
  // Block 4 starts right after block 3 and its link points at it.
  EXPECT_EQ(arena.read<uint32_t>(Addr(8)), 12u);
  out.clear();
  list.read_to_end(arena, out);
  data.push_back(8);
  EXPECT_EQ(out, data);
}

// Two lists grow in turn in one arena, so their blocks lie mixed together and reading either one
// back depends on following its links.
TEST(ExpUnrolledLinkedList, LongListsAndInterleaving) {
  MemoryArena arena;
  ExpUnrolledLinkedList a, c;
  std::vector<uint8_t> expect_a, expect_c;
  std::mt19937 rng(7);
  // Blocks 3 .. 15 hold 8 + 16 + … + 32,768 = 65,528 bytes.
  while (expect_a.size() < 65528) {
    // The cap makes the total land on 65,528 exactly, so block 15 ends full. The random part can
    // be 0, which also checks that an empty slice adds nothing.
    const size_t n = std::min<size_t>(65528 - expect_a.size(), rng() % 300);
    std::vector<uint8_t> chunk(n);
    for (auto& x : chunk) x = uint8_t(rng());
    a.extend_from_slice(arena, chunk);
    expect_a.insert(expect_a.end(), chunk.begin(), chunk.end());
    ExpUnrolledLinkedListWriter(c, arena).write_vint(n);
    // Ten bytes are enough for any 64-bit VInt at 7 bits a byte. The list's writer must produce
    // the same bytes as this function.
    std::array<uint8_t, 10> vint;
    const size_t vn = vint_serialize_into(n, vint);
    expect_c.insert(expect_c.end(), vint.begin(), vint.begin() + vn);
  }
  EXPECT_EQ(a.block_num, 15u);
  EXPECT_EQ(a.remaining_cap, 0u);
  std::vector<uint8_t> out;
  a.read_to_end(arena, out);
  EXPECT_EQ(out, expect_a);
  // Doubling would give block 16 a size of 65,536, but 32,767 bytes remain after one is written:
  // the block size stops growing at 32,768.
  a.extend_from_slice(arena, std::vector<uint8_t>{42});
  EXPECT_EQ(a.block_num, 16u);
  EXPECT_EQ(a.remaining_cap, 32767u);
  out.clear();
  a.read_to_end(arena, out);
  expect_a.push_back(42);
  EXPECT_EQ(out, expect_a);
  out.clear();
  c.read_to_end(arena, out);
  EXPECT_EQ(out, expect_c);
}

TEST(ExpUnrolledLinkedList, CorruptHeadIsAnInternalFault) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  list.extend_from_slice(arena, std::vector<uint8_t>{1, 2, 3});
  // After three bytes the 8-byte head block has 5 left. A value of 9 exceeds the whole block and
  // would make the used size negative, so the reader has to refuse it before working out how much
  // to read.
  list.remaining_cap = 9;
  std::vector<uint8_t> out;
  try {
    list.read_to_end(arena, out);
    FAIL() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(),
              "ExpUnrolledLinkedList metadata corruption detected: remaining_cap (9) > "
              "block_size (8). This indicates a serious bug, please report! (block_num=3, "
              "head=Addr(0), tail=Addr(3))");
  }
}

TEST(IndexingContext, PathIdsAndOrder) {
  IndexingContext ctx(1024);
  EXPECT_EQ(ctx.term_index.capacity(), 1024u);
  // 1,024 slots of 8 bytes, plus two arena pages.
  EXPECT_EQ(ctx.mem_usage(), 1024 * 8 + 2 * kPageSize);
  auto& paths = ctx.path_to_unordered_id;
  // The literal is split because a hex escape takes every hex digit that follows: "\x01c" would be
  // the single byte 0x1C.
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b\x01"
                                               "c"),
            0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a"), 1u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b\x01"
                                               "c"),
            0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("\xff"), 2u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 3u);
  // Ids are given out by first use: "b\x01c" is 0, "a" 1, "\xff" 2 and "b" 3. In byte order the
  // paths are "a", "b", "b\x01c", "\xff", so id 0 maps to 2, 1 to 0, 2 to 3 and 3 to 1. "\xff"
  // comes last only if bytes compare as unsigned.
  EXPECT_EQ(paths.unordered_id_to_ordered_id(), (std::vector<uint32_t>{2, 0, 3, 1}));
}

}  // namespace
}  // namespace tessivo::arena
