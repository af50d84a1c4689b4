// Seeded random mutation of valid encodings, fed to every decoder of stored
// bytes. Under the sanitizers this shows that damaged input never reads out
// of bounds or stops the process: a decoder either accepts the bytes or
// answers Corrupted (nothing, for the allocator blobs, which the loader turns
// into "Malformed allocator state"), and what it accepts it can use.
#include <gtest/gtest.h>

#include <random>

#include "system_types.h"
#include "test_util.h"
#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/header.h"
#include "tree_store/page_store/region.h"
#include "tree_store/page_store/savepoint.h"

namespace velk {
namespace {

// With one seed encoding, all 3000 rounds mutate that encoding; with two, the rounds alternate and
// each encoding gets 1500.
constexpr int kRounds = 3000;

// Runs `decode` on mutated copies of the seed encodings. The generator starts from the fixed
// `seed`, so a failure recurs on the next run, but its state carries over between rounds: to reach
// round 1200 again, the loop must run from round 0. `seeds` must not be empty, because the index
// is taken modulo its size.
template <typename Decode>
void fuzz(const char* what, const std::vector<std::vector<uint8_t>>& seeds, uint64_t seed,
          Decode decode) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < kRounds; ++i) {
    auto input = seeds[i % seeds.size()];
    int steps = 1 + static_cast<int>(rng() % 3);
    // One to three mutations pile up on the same copy, so the damage can combine; the next round
    // starts again from an undamaged encoding.
    for (int s = 0; s < steps; ++s) input = testing::mutate(std::move(input), rng);
    SCOPED_TRACE(::testing::Message() << what << " seed " << seed << " round " << i);
    decode(input);
  }
}

// Uses EXPECT, so a wrong kind is recorded and the remaining rounds still run; the trace set in
// `fuzz` tells which round it was.
void expect_corrupted(const StorageError& e) { EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted); }

TEST(DecoderFuzz, Header) {
  DatabaseHeader h = DatabaseHeader::for_layout(DatabaseLayout::calculate(1 << 20, 1024, 0, 4096));
  h.slots[0].data_root = BtreeHeader{PageNumber(0, 3, 1), 5, 9};
  h.slots[0].transaction_id = 4;
  auto bytes = h.to_bytes(true);
  fuzz("header", {std::vector<uint8_t>(bytes.begin(), bytes.end())}, 101, [](auto input) {
    // Short input is filled with zeros and long input is cut, so the fixed-extent span below never
    // covers bytes the vector lacks.
    input.resize(DB_HEADER_SIZE);  // the caller always reads 320 bytes
    auto read = UnrepairedDatabaseHeader::from_bytes(
        std::span<const uint8_t, DB_HEADER_SIZE>(input.data(), DB_HEADER_SIZE), 4096);
    if (!read) {
      // The error is a variant, and only its StorageError alternative has a kind to check; another
      // alternative counts as an accepted refusal.
      if (auto* e = std::get_if<StorageError>(&read.error())) expect_corrupted(*e);
      return;
    }
    // The file lengths to try are empty, one 4096-byte page, 257 pages (1052672 bytes), 1 TiB and
    // the largest 64-bit value, where careless length arithmetic would wrap.
    for (uint64_t len :
         {uint64_t(0), uint64_t(4096), uint64_t(4096) * 257, uint64_t(1) << 40, ~uint64_t(0)}) {
      // A fresh copy for each length keeps one attempt from affecting the next.
      auto copy = *read;
      (void)copy.recovery_required(len);
      auto done = copy.finalize(len);
      if (!done) {
        expect_corrupted(done.error());
        continue;
      }
      // A header that finalizes must describe a file of exactly the length it was given.
      EXPECT_EQ(done->header.layout().len(), len);
    }
  });
}

TEST(DecoderFuzz, AllocatorBlobs) {
  BuddyAllocator a(1000, 1024);
  (void)a.alloc(3);
  (void)a.alloc_lowest(0);
  RegionTracker t(5, 21);
  t.mark_free(4, 2);
  fuzz("buddy allocator", {a.to_vec(), BuddyAllocator(10, 16).to_vec()}, 202, [](auto input) {
    auto b = BuddyAllocator::from_bytes(input);
    if (!b) return;
    // What is accepted must be usable without faults.
    (void)b->count_free_pages();
    (void)b->trailing_free_pages();
    (void)b->xxh3_hash();
    // The page goes back with the order it was allocated at, 0 here and 1 below; the allocator has
    // to survive this even when its bitmaps came from damaged bytes.
    if (auto p = b->alloc(0)) b->free(*p, 0);
    if (auto p = b->alloc_lowest(1)) b->free(*p, 1);
    // Fails both when the rewritten bytes are refused and when they decode to a different
    // allocator.
    EXPECT_EQ(BuddyAllocator::from_bytes(b->to_vec()), b);
  });
  fuzz("region tracker", {t.to_vec()}, 203, [](auto input) {
    auto r = RegionTracker::from_bytes(input);
    if (!r) return;
    // The bound repeats the 21 passed to the tracker's constructor above. Results are ignored,
    // since the lookup only has to return.
    for (uint8_t k = 0; k < 21; ++k) (void)r->find_free(k);
  });
}

TEST(DecoderFuzz, RecordsAndKeys) {
  auto sp = SerializedSavepoint::encode(
      SavepointRecord{3, 1, 2, BtreeHeader{PageNumber(1, 2, 0), 999, 3}});
  fuzz("savepoint", {std::vector<uint8_t>(sp.begin(), sp.end())}, 304, [](auto input) {
    auto r = SerializedSavepoint(input).parse();
    if (!r) expect_corrupted(r.error());
  });
  std::vector<uint8_t> list(2 + 8 * 4, 0);
  PageList::initialize(list);
  // Each push goes through a new temporary, so the running count has to live in the buffer itself,
  // which is why `initialize` comes first.
  for (uint32_t i = 0; i < 4; ++i) PageListMut(list).push(PageNumber(0, i, 0));
  fuzz("page list", {list}, 305, [](auto input) {
    auto pages = PageList(input).pages();
    if (!pages) return expect_corrupted(pages.error());
    // A damaged count may not claim more entries than the bytes hold: 34 bytes allow four pages,
    // 33 only three. Spare bytes at the end are tolerated, hence "at most".
    EXPECT_LE(2 + 8 * pages->size(), input.size());
  });
  using Source = std::tuple<std::string_view, std::string_view, uint64_t, uint64_t, bool, uint64_t,
                            uint64_t, uint64_t>;
  auto source = as_bytes(Source{"名前", "path/to", 1, 2, true, 3, 4, 5});
  fuzz("source tuple", {source}, 306, [](auto input) {
    auto v = Codec<Source>::from_bytes(input);
    if (!v) return expect_corrupted(v.error());
    EXPECT_EQ(as_bytes(*v), input);  // what decodes encodes back to the same bytes
  });
  auto pending = as_bytes(std::tuple<uint64_t, int64_t, uint32_t>{1, -2, 3});
  fuzz("pending tuple", {pending}, 307, [](auto input) {
    auto v = Codec<std::tuple<uint64_t, int64_t, uint32_t>>::from_bytes(input);
    if (!v) expect_corrupted(v.error());
  });
  // Both seeds go to all four decoders, so a decoder also meets bytes written for another type:
  // even rounds start from the text, odd rounds from the key.
  fuzz("text and keys",
       {as_bytes(std::string_view("ключ")), as_bytes(AllocatorStateKey::for_region(3))}, 308,
       [](auto input) {
         auto text = Codec<std::string_view>::from_bytes(input);
         if (!text) expect_corrupted(text.error());
         auto key = Codec<AllocatorStateKey>::from_bytes(input);
         if (!key) expect_corrupted(key.error());
         auto name = TypeName::from_bytes(input);
         if (!name) expect_corrupted(name.error());
         auto twp = Codec<TransactionIdWithPagination>::from_bytes(input);
         if (!twp) expect_corrupted(twp.error());
       });
}

}  // namespace
}  // namespace velk
