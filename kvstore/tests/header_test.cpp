// The golden header below was assembled with Python's struct module from the
// byte tables of the header and commit slot; each slot checksum is
// `xxhsum -H2` over the slot's first 112 bytes (printed high64 then low64,
// stored low64 first).
#include "tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/internal_fault.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::from_hex;
using testing::to_hex;

// The tests damage copies of these bytes at fixed offsets: byte 9 holds the flags, the 32-bit
// geometry fields start at 16, slot 0 starts at 64 and slot 1 at 192. A change to the layout has
// to be carried into those offsets too.
constexpr char kGoldenHeader[] =
    "76656c6b1a0aa90d0a05000000100000000000000004000002000000640000000000000000000000000000000000"
    "000000000000000000000000000000000000030100000000000005001000000000101032547698badcfeefcdab89"
    "674523012a0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000700000000000000a59d417a915c347d"
    "9b67859a975ab15203010100000000000c00000000000008e7030000000000000000000000000000030000000000"
    "000000002000000000000100000000000000ffffffffffffffffe803000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000900000000000000f8287b2de5f7f2abeb29544d92c8a918";

// A slot with neither root and transaction id 0.
constexpr char kGoldenEmptySlot[] =
    "03000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000001a6ab5ef61d1808d072c039386fbbc3f";

// The decoded form of kGoldenHeader; the two must be changed together. Each call returns a new
// value, so a test may alter its copy freely.
DatabaseHeader golden_header() {
  DatabaseHeader h;
  h.primary_slot = 1;
  h.two_phase_commit = true;
  h.page_size = 4096;
  h.region_header_pages = 0;
  h.region_max_data_pages = 1024;
  // With the trailing pages below, the file is 1 + 2 * 1024 + 100 = 2149 pages long, or 8802304
  // bytes. The leading page lies before the first region.
  h.full_regions = 2;
  h.trailing_data_pages = 100;
  // The two halves of the checksum differ in every byte, so swapped halves or a wrong byte order
  // would show. Slot 0 gets no system root, which covers an absent root beside a present one.
  h.slots[0].data_root = BtreeHeader{
      PageNumber(1, 5, 2), (u128(0x0123456789abcdefull) << 64) | 0xfedcba9876543210ull, 42};
  h.slots[0].transaction_id = 7;
  h.slots[1].data_root = BtreeHeader{PageNumber(0, 12, 1), kPlaceholderChecksum, 3};
  h.slots[1].system_root =
      BtreeHeader{PageNumber(2, 0, 0), (u128(0xffffffffffffffffull) << 64) | 1, 1000};
  // The primary slot has the higher id, so choosing by age and choosing by the primary bit agree
  // on this header.
  h.slots[1].transaction_id = 9;
  return h;
}

// The span borrows the vector's bytes, so the vector must outlive it. That is why callers keep the
// decoded header in a named variable.
std::span<const uint8_t, DB_HEADER_SIZE> header_span(const std::vector<uint8_t>& b) {
  EXPECT_EQ(b.size(), DB_HEADER_SIZE);
  return std::span<const uint8_t, DB_HEADER_SIZE>(b.data(), DB_HEADER_SIZE);
}

TEST(Header, GoldenBytes) {
  auto bytes = golden_header().to_bytes(true);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end())), kGoldenHeader);
  // A default slot must encode to the same bytes as kGoldenEmptySlot, checksum included, so absent
  // roots have one fixed stored form.
  auto slot = TransactionHeader{}.to_bytes();
  EXPECT_EQ(to_hex(std::vector<uint8_t>(slot.begin(), slot.end())), kGoldenEmptySlot);

  auto golden = from_hex(kGoldenHeader);
  auto read = UnrepairedDatabaseHeader::from_bytes(header_span(golden), 4096);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->header, golden_header());
  EXPECT_FALSE(read->primary_corrupted);
  EXPECT_FALSE(read->secondary_corrupted);
  // primary() follows primary_slot, which is 1 here, so the id is that of slot 1.
  EXPECT_EQ(read->header.primary().transaction_id, 9u);
  // Two full regions and the trailing one of 100 pages.
  EXPECT_EQ(read->header.layout().num_regions(), 3u);
  // The stored geometry accounts for exactly this length. One page more calls for recovery
  // although the recovery flag is clear.
  EXPECT_FALSE(read->recovery_required(4096ull * (1 + 2 * 1024 + 100)));
  EXPECT_TRUE(read->recovery_required(4096ull * (1 + 2 * 1024 + 101)));
}

TEST(Header, BadSlotChecksumIsKeptAndWrittenBack) {
  // The bits fall in the version, in byte 8, in the last eight hashed bytes, and in the first and
  // last byte of the stored checksum. Damage to the checksum itself must count just like damage to
  // the data it covers.
  for (size_t bit : {0u, 8u * 8, 8u * 104 + 3, 8u * 112, 8u * 127 + 7}) {
    auto bytes = from_hex(kGoldenHeader);
    size_t slot0 = 64;
    // Splits a bit number into byte and mask: 8 * 104 + 3 = 835 gives byte 104 and mask 8.
    bytes[slot0 + bit / 8] ^= uint8_t(1u << (bit % 8));
    auto read = UnrepairedDatabaseHeader::from_bytes(header_span(bytes), 4096);
    if (bit == 0) {
      // Flipping bit 0 of the version turns 3 into 2: an upgrade request.
      ASSERT_FALSE(read.has_value());
      continue;
    }
    // A bad checksum does not fail the read. It only marks the slot, so that a later step can
    // decide whether the other slot will do.
    ASSERT_TRUE(read.has_value()) << bit;
    // Slot 0 is the secondary (the primary bit names slot 1).
    EXPECT_TRUE(read->secondary_corrupted) << bit;
    EXPECT_FALSE(read->primary_corrupted) << bit;
    // The preserved bytes are what gets written back. Encoding the slot anew would give it a
    // matching checksum and hide the damage.
    EXPECT_TRUE(read->header.slots[0].preserved.has_value());
    auto again = read->header.to_bytes(true);
    EXPECT_EQ(to_hex(std::vector<uint8_t>(again.begin(), again.end())), to_hex(bytes)) << bit;
  }
}

TEST(Header, RefusedHeaders) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint32_t page_size;
    std::string message;  // StorageError text, or "upgrade N"
  };
  // Offsets count from the start of the header: 16 is region header pages, 20 region data pages,
  // 24 full regions and 28 trailing pages.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    pw::store_le(b.data() + at, v);
  };
  // The limits are tested one step past their edge: 1048577 is 2^20 + 1, and 1048576 full regions
  // plus the trailing one again make 1048577. Versions 1 and 2 ask for an upgrade, while 0 and 4
  // count as corruption. Changing a version also breaks that slot's checksum, but the version
  // error is the one reported.
  std::vector<Case> cases = {
      {"no magic", [](auto& b) { std::fill_n(b.begin(), 9, 0); }, 4096,
       "DB corrupted: Invalid magic number"},
      {"page size", [](auto&) {}, 8192,
       "DB corrupted: Database page size 4096 does not match expected 8192"},
      {"zero data pages", [&](auto& b) { put32(b, 20, 0); }, 4096,
       "DB corrupted: Invalid region data page count: 0"},
      {"too many data pages", [&](auto& b) { put32(b, 20, 1048577); }, 4096,
       "DB corrupted: Invalid region data page count: 1048577"},
      {"too many header pages", [&](auto& b) { put32(b, 16, 1048577); }, 4096,
       "DB corrupted: Invalid region header page count: 1048577"},
      {"trailing above max", [&](auto& b) { put32(b, 28, 1025); }, 4096,
       "DB corrupted: Trailing region data pages 1025 exceed region max 1024"},
      {"no region",
       [&](auto& b) {
         // Both fields have to be zero, since the 100 trailing pages alone would still form a
         // region.
         put32(b, 24, 0);
         put32(b, 28, 0);
       },
       4096, "DB corrupted: Invalid region count: full_regions=0, trailing_data_pages=0"},
      {"too many regions", [&](auto& b) { put32(b, 24, 1048576); }, 4096,
       "DB corrupted: Invalid region count: full_regions=1048576, trailing_data_pages=100"},
      {"version 2", [](auto& b) { b[64] = 2; }, 4096, "upgrade 2"},
      {"version 1 in slot 1", [](auto& b) { b[192] = 1; }, 4096, "upgrade 1"},
      {"version 4", [](auto& b) { b[64] = 4; }, 4096,
       "DB corrupted: Expected file format version <= 3, found 4"},
      {"version 0", [](auto& b) { b[192] = 0; }, 4096,
       "DB corrupted: Expected file format version <= 3, found 0"},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so one case cannot affect the next.
    auto bytes = from_hex(kGoldenHeader);
    c.damage(bytes);
    auto read = UnrepairedDatabaseHeader::from_bytes(header_span(bytes), c.page_size);
    ASSERT_FALSE(read.has_value()) << c.name;
    // The error is either of two types. Both are turned into one string so that the table can hold
    // a single expected text; std::visit also needs the same return type from each branch.
    std::string got = std::visit(
        [](const auto& e) {
          // The choice is made at compile time because the branches call different members.
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DatabaseError>) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::UpgradeRequired);
            return "upgrade " + std::to_string(e.file_version());
          } else {
            EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted);
            return e.to_string();
          }
        },
        read.error());
    EXPECT_EQ(got, c.message) << c.name;
  }
  // With recovery required the geometry checks are skipped.
  auto bytes = from_hex(kGoldenHeader);
  // The bit of value 2 in byte 9 is the recovery flag. The zero counts that follow are the ones
  // refused above as "no region".
  bytes[9] |= 2;
  pw::store_le<uint32_t>(bytes.data() + 24, 0);
  pw::store_le<uint32_t>(bytes.data() + 28, 0);
  EXPECT_TRUE(UnrepairedDatabaseHeader::from_bytes(header_span(bytes), 4096).has_value());
}

TEST(Header, PrimarySlotChoice) {
  struct Case {
    const char* name;
    bool two_phase;
    uint64_t primary_id, secondary_id;
    bool primary_corrupted, secondary_corrupted;
    // True when the primary slot stays, false when the other slot takes over.
    std::optional<bool> kept;  // nothing: an error
    std::string error;
  };
  // Without two-phase commit the newer intact slot wins. With it the primary stays even if the
  // secondary is newer, and a corrupted primary is an error, not a reason to switch.
  std::vector<Case> cases = {
      {"newer secondary wins", false, 7, 9, false, false, false, ""},
      {"two-phase keeps primary", true, 7, 9, false, false, true, ""},
      {"newer primary kept", false, 9, 7, false, false, true, ""},
      {"corrupted newer secondary ignored", false, 7, 9, false, true, true, ""},
      {"corrupted primary replaced", false, 9, 7, true, false, false, ""},
      {"corrupted primary with two-phase", true, 9, 7, true, false, std::nullopt,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {"both corrupted", false, 9, 7, true, true, std::nullopt,
       "DB corrupted: Both commit slots are corrupted"},
  };
  for (const auto& c : cases) {
    UnrepairedDatabaseHeader h;
    h.header = golden_header();
    h.header.two_phase_commit = c.two_phase;
    // primary() and secondary() resolve through primary_slot, so the ids land in slot 1 and slot 0
    // in that order.
    h.header.primary().transaction_id = c.primary_id;
    h.header.secondary().transaction_id = c.secondary_id;
    h.primary_corrupted = c.primary_corrupted;
    h.secondary_corrupted = c.secondary_corrupted;
    uint8_t before = h.header.primary_slot;
    auto kept = h.select_primary_slot();
    if (!c.kept) {
      ASSERT_FALSE(kept.has_value()) << c.name;
      EXPECT_EQ(kept.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(kept.has_value()) << c.name;
    EXPECT_EQ(*kept, *c.kept) << c.name;
    // The returned flag must agree with the header: primary_slot changes exactly when the result
    // is false.
    EXPECT_EQ(h.header.primary_slot == before, *c.kept) << c.name;
    // A corrupted primary is refused here, as the check after the loop shows. In the case
    // "corrupted primary replaced" the choice must therefore also have moved the corruption flags
    // along with the slot.
    EXPECT_EQ(h.finalize_transaction_slots().has_value(), true) << c.name;
  }
  // Here no slot is selected first, so the corrupted primary is still in place and finalizing has
  // to fail.
  UnrepairedDatabaseHeader bad;
  bad.header = golden_header();
  bad.primary_corrupted = true;
  EXPECT_EQ(bad.finalize_transaction_slots().error().to_string(),
            "DB corrupted: Primary commit slot is corrupted");
}

// Supplies the sizes from which a layout is derived. full_regions is just a starting value: the
// layouts below get their region count from the file length.
UnrepairedDatabaseHeader geometry(uint32_t page_size, uint32_t header_pages, uint32_t data_pages) {
  UnrepairedDatabaseHeader h;
  h.header.page_size = page_size;
  h.header.region_header_pages = header_pages;
  h.header.region_max_data_pages = data_pages;
  h.header.full_regions = 1;
  return h;
}

TEST(Layout, FromFileLength) {
  struct Case {
    uint64_t file_len;
    std::optional<std::pair<uint32_t, uint32_t>> layout;  // full regions, trailing pages
    std::string error;
  };
  // The size of one full region: 1048576 data pages of 4096 bytes, with no header pages.
  const uint64_t k2_32 = uint64_t(1) << 32;
  // 2^52 bytes are 2^20 full regions, the most that can be addressed. The extra page would have to
  // start region number 1048577.
  const uint64_t too_long = 4096 + (uint64_t(1) << 52) + 4096;
  // Each length is one leading page plus the regions. A lone leading page holds no region, and 100
  // bytes past a region are not a whole page, so both are refused.
  std::vector<Case> cases = {
      {4096, std::nullopt, "DB corrupted: File truncated below the minimum layout: file_len=4096"},
      {8192, std::pair{0u, 1u}, ""},
      {4096 + k2_32, std::pair{1u, 0u}, ""},
      {4096 + k2_32 + 100, std::nullopt,
       "DB corrupted: File length does not correspond to a valid region layout: "
       "file_len=4294971492"},
      {4096 + 3 * k2_32 + 5 * 4096, std::pair{3u, 5u}, ""},
      {4096 + (uint64_t(1) << 52), std::pair{1048576u, 0u}, ""},
      {too_long, std::nullopt,
       "DB corrupted: File length requires more regions than are addressable: file_len=" +
           std::to_string(too_long)},
  };
  auto h = geometry(4096, 0, 1048576);
  for (const auto& c : cases) {
    auto layout = h.layout_from_file_len(c.file_len);
    if (!c.layout) {
      ASSERT_FALSE(layout.has_value()) << c.file_len;
      EXPECT_EQ(layout.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(layout.has_value()) << c.file_len << " " << layout.error().to_string();
    EXPECT_EQ(layout->num_full_regions(), c.layout->first) << c.file_len;
    EXPECT_EQ(layout->trailing_pages(), c.layout->second) << c.file_len;
    // The length computed from the layout must give back the length it was derived from.
    EXPECT_EQ(layout->len(), c.file_len);
  }
  // Region header pages: a region of 1 header and 4 data pages, then a
  // trailing region of 1 header page and 1 data page.
  auto with_headers = geometry(4096, 1, 4).layout_from_file_len(4096 * (1 + 5 + 2));
  // The eight pages split into 1 leading, 1 + 4 for the full region and 1 + 1 for the trailing
  // one.
  ASSERT_TRUE(with_headers.has_value());
  EXPECT_EQ(with_headers->num_full_regions(), 1u);
  EXPECT_EQ(with_headers->trailing_pages(), 1u);
  // With seven pages the trailing region would have its header page and no data page.
  EXPECT_FALSE(geometry(4096, 1, 4).layout_from_file_len(4096 * (1 + 5 + 1)).has_value());
}

TEST(Layout, CalculateAndReduce) {
  // 65536 bytes are 16 pages, too few for a full region. The length asked for covers data only, so
  // len() adds the leading page: 17 * 4096 = 69632.
  auto small = DatabaseLayout::calculate(65536, 1048576, 0, 4096);
  EXPECT_EQ(small.num_full_regions(), 0u);
  EXPECT_EQ(small.trailing_pages(), 16u);
  EXPECT_EQ(small.len(), 69632u);
  // One byte beyond a full region rounds up to a whole trailing page.
  auto big = DatabaseLayout::calculate((uint64_t(1) << 32) + 1, 1048576, 0, 4096);
  EXPECT_EQ(big.num_full_regions(), 1u);
  EXPECT_EQ(big.trailing_pages(), 1u);
  // Eight pages fill two regions of four exactly. The trailing region is then absent, not present
  // with zero pages.
  auto exact = DatabaseLayout::calculate(uint64_t(8) * 4096, 4, 0, 4096);
  EXPECT_EQ(exact.num_full_regions(), 2u);
  EXPECT_FALSE(exact.trailing_region().has_value());

  DatabaseLayout with_trailing(RegionLayout(1024, 0, 4096), 2, RegionLayout(3, 0, 4096));
  // Taking all three pages removes the trailing region and leaves the two full ones.
  with_trailing.reduce_last_region(3);
  EXPECT_EQ(with_trailing.num_regions(), 2u);
  EXPECT_FALSE(with_trailing.trailing_region().has_value());
  // Now the last region is a full one. It stops being full and becomes the trailing region with
  // 1024 - 3 = 1021 pages.
  with_trailing.reduce_last_region(3);
  EXPECT_EQ(with_trailing.num_full_regions(), 1u);
  EXPECT_EQ(with_trailing.trailing_pages(), 1021u);
  EXPECT_EQ(with_trailing.region_layout(1).num_pages(), 1021u);
  EXPECT_EQ(with_trailing.region_layout(0).num_pages(), 1024u);
  // Regions 0 and 1 are left, so index 2 is out of range. The reduction after it asks for one page
  // more than the 1021 of the last region.
  EXPECT_THROW(with_trailing.region_layout(2), pw::InternalFault);
  EXPECT_THROW(with_trailing.reduce_last_region(1022), pw::InternalFault);
  EXPECT_EQ(RegionLayout(5, 1, 4096).debug_string(),
            "RegionLayout { num_pages: 5, header_pages: 1, page_size: 4096 }");
}

// Random geometries: every layout's length reads back as the same layout, and
// calculate gives the smallest layout that holds the bytes asked for.
TEST(Layout, RoundTripModel) {
  // A fixed seed gives the same 2000 geometries on each run, so a failing case can be found again
  // by its number.
  const uint64_t seed = 424242;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " case " << i);
    // One of 512, 1024, 2048, 4096 or 8192 bytes.
    uint32_t page_size = 512u << (rng() % 5);
    uint32_t header_pages = static_cast<uint32_t>(rng() % 3);
    uint32_t data_pages = 1 + static_cast<uint32_t>(rng() % 2000);
    uint32_t full = static_cast<uint32_t>(rng() % 5);
    uint32_t trailing = static_cast<uint32_t>(rng() % data_pages);
    if (full == 0 && trailing == 0) trailing = 1;
    DatabaseLayout l(
        RegionLayout(data_pages, header_pages, page_size), full,
        trailing ? std::optional(RegionLayout(trailing, header_pages, page_size)) : std::nullopt);
    // The header receives the sizes but not full or trailing, so those can only come back from the
    // file length.
    auto h = geometry(page_size, header_pages, data_pages);
    auto back = h.layout_from_file_len(l.len());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_EQ(*back, l);

    // From one byte up to the data of three full regions. Zero is left out because the check below
    // needs at least one page in use.
    uint64_t desired = 1 + rng() % (uint64_t(page_size) * data_pages * 3);
    auto c = DatabaseLayout::calculate(desired, data_pages, header_pages, page_size);
    // Only data pages count as usable, not region headers or the leading page. With 4096-byte
    // pages, 65536 bytes must give 16 pages and 65537 bytes 17.
    uint64_t usable =
        (uint64_t(c.num_full_regions()) * data_pages + c.trailing_pages()) * uint64_t(page_size);
    ASSERT_GE(usable, desired);
    ASSERT_LT(usable - page_size, desired);  // one page less would not do
  }
}

TEST(Header, FinalizeAgainstTheFileLength) {
  // The length that the golden header describes, 8802304 bytes.
  const uint64_t stored = 4096ull * (1 + 2 * 1024 + 100);
  // Decodes the golden header anew on each call, with the recovery flag set on request, so the
  // blocks below do not influence each other.
  auto read = [&](bool recovery) {
    auto bytes = from_hex(kGoldenHeader);
    if (recovery) bytes[9] |= 2;
    return *UnrepairedDatabaseHeader::from_bytes(header_span(bytes), 4096);
  };
  {
    auto h = read(false);
    auto f = h.finalize(stored);
    ASSERT_TRUE(f.has_value());
    // The length matches the stored geometry and no recovery was asked for, so nothing has to
    // change.
    EXPECT_TRUE(f->clean);
    EXPECT_EQ(f->header.trailing_data_pages, 100u);
  }
  {
    auto h = read(false);
    // The file has grown by 50 pages. They join the trailing region, 100 + 50 = 150, and the
    // changed geometry makes the result not clean.
    auto f = h.finalize(stored + 50 * 4096);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->clean);
    EXPECT_EQ(f->header.trailing_data_pages, 150u);
  }
  {
    auto h = read(false);
    // A file one page short is refused when recovery is not flagged, because pages of the stored
    // layout are missing.
    auto f = h.finalize(stored - 4096);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(),
              fmt::format("DB corrupted: File truncated below stored layout: file_len={}, "
                          "layout_len={}",
                          stored - 4096, stored));
  }
  {
    // Recovery rebuilds the geometry from the file: same length, clean.
    auto h = read(true);
    auto f = h.finalize(stored);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->clean);
    // The same shorter length is accepted under recovery: the trailing region drops to 99 pages
    // and, as the geometry differs from the stored one, the result is not clean.
    auto shorter = read(true).finalize(stored - 4096);
    ASSERT_TRUE(shorter.has_value());
    EXPECT_FALSE(shorter->clean);
    EXPECT_EQ(shorter->header.trailing_data_pages, 99u);
  }
}

TEST(Header, NeverCommitted) {
  DatabaseHeader fresh =
      DatabaseHeader::for_layout(DatabaseLayout::calculate(65536, 1048576, 0, 4096));
  EXPECT_TRUE(fresh.never_committed());
  EXPECT_EQ(fresh.full_regions, 0u);
  EXPECT_EQ(fresh.trailing_data_pages, 16u);
  // A nonzero transaction id in one slot is enough to count as committed.
  fresh.slots[1].transaction_id = 1;
  EXPECT_FALSE(fresh.never_committed());
  EXPECT_FALSE(golden_header().never_committed());
}

TEST(BtreeHeader, StoredForm) {
  // struct.pack('<QQQQ', root, 999, 0, 7) with root r0.12/1.
  BtreeHeader h{PageNumber(0, 12, 1), kPlaceholderChecksum, 7};
  // The form has 32 bytes: 8 for the page number, 16 for the checksum with its low half first, and
  // 8 for the length.
  auto bytes = h.to_le_bytes();
  EXPECT_EQ(to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end())),
            "0c00000000000008e70300000000000000000000000000000700000000000000");
  EXPECT_EQ(BtreeHeader::from_le_bytes(bytes), h);
  // An order-2 root keeps only 18 index bits.
  BtreeHeader wide{PageNumber(0, 0xFFFFF, 2), 1, 1};
  // The two top bits of the index are lost, 0xFFFFF becoming 0x3FFFF, so a page number survives
  // the round trip only if its index fits its order.
  EXPECT_EQ(BtreeHeader::from_le_bytes(wide.to_le_bytes()).root, PageNumber(0, 0x3FFFF, 2));
}

}  // namespace
}  // namespace velk
