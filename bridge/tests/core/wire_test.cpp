// The core side's byte encoding: golden vectors, decode failures with their
// exact reasons, and random round trips.
#include "core_side/wire.h"

#include <gtest/gtest.h>

#include <random>

#include "core_test_support.h"

namespace pw::bridge {
namespace {

using testing::from_hex;
using testing::to_hex;

// Golden vectors, computed with python3's struct module, e.g.
//   struct.pack('>?QQ??QQQQ', True, 0x0102030405060708, 3, False, True, 7, 2**64-1, 9, 1)
constexpr std::string_view kScanStatsHex =
    "010102030405060708000000000000000300010000000000000007ffffffffffffffff0000000000000009"
    "0000000000000001";
// SearchHit("src1", "docs/年报.pdf", 4096, -1, 999999999, Image, "hi", 1.5):
//   text(t) = struct.pack('>i', len(t.encode())) + t.encode()
//   text("src1") + text("docs/年报.pdf") + struct.pack('>Qqi', 4096, -1, 999999999)
//   + struct.pack('>i', 3) + b'\x01' + text("hi") + struct.pack('>f', 1.5)
constexpr std::string_view kSearchHitHex =
    "00000004737263310000000f646f63732fe5b9b4e68aa52e7064660000000000001000ffffffffffffffff"
    "3b9ac9ff00000003010000000268693fc00000";
// SearchOptions("a b", none, "/data", ["/x"], Size, true, none, 1700000000, [], 5, 500).
constexpr std::string_view kSearchOptionsHex =
    "000000036120620001000000052f6461746100000001000000022f7800000003010001000000006553f100"
    "01000000000000000000000005000001f4";
// ScanRoot(["/a/node_modules"], [], 42, 7).
constexpr std::string_view kScanRootHex =
    "000000010000000f2f612f6e6f64655f6d6f64756c657300000000000000000000002a0000000000000007";
// IndexError Failed("任务已取消").
constexpr std::string_view kIndexErrorHex = "000000010000000fe4bbbbe58aa1e5b7b2e58f96e6b688";

// The nine values are chosen to expose mistakes: 0x0102030405060708 has eight different bytes, so
// a wrong byte order changes the hex, and UINT64_MAX needs all 64 unsigned bits. Fields of the
// same type differ from their neighbours, apart from the first pair of counters being split from
// the rest by two opposite flags.
ScanStats sample_stats() {
  return ScanStats{true, 0x0102030405060708, 3, false, true, 7, UINT64_MAX, 9, 1};
}
// The expected hex fixes this value field by field: -1 becomes eight ff bytes, Image is written as
// 3, and 1.5f is exact in binary (3fc00000), so comparing floats with == is sound here.
SearchHit sample_hit() {
  return SearchHit{"src1", "docs/年报.pdf", 4096, -1, 999999999, FileKind::Image, "hi", 1.5f};
}
// Covers both states of an optional and of a list: an absent one is a lone 00 tag, a present one
// is tag 01 and then its value, and the empty list is just a count of 0.
SearchOptions sample_options() {
  return SearchOptions{"a b", std::nullopt, "/data",    {"/x"},       SortField::Size,
                       true,  std::nullopt, 1700000000, List<Text>{}, 5,
                       500};
}

TEST(WireEncoding, GoldenVectors) {
  struct Case {
    const char* name;
    // Holds a copy independent of the encoder: release() gives up the raw buffer and testing::take
    // turns it into this vector.
    std::vector<uint8_t> encoded;
    std::string_view expected;
  };
  const Case cases[] = {
      {"ScanStats", testing::take(encode_value(sample_stats()).release()), kScanStatsHex},
      {"SearchHit", testing::take(encode_value(sample_hit()).release()), kSearchHitHex},
      {"SearchOptions", testing::take(encode_value(sample_options()).release()), kSearchOptionsHex},
      {"ScanRoot", testing::take(encode_value(ScanRoot{{"/a/node_modules"}, {}, 42, 7}).release()),
       kScanRootHex},
      {"IndexError", testing::take(encode_value(IndexError{"任务已取消"}).release()),
       kIndexErrorHex},
  };
  // Compared as hex text so that a mismatch prints both encodings in the notation of the
  // constants.
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.encoded), c.expected) << c.name;
  // Checks the constant itself: 1 flag, two 8-byte counters, 2 flags and four 8-byte counters make
  // 1 + 16 + 2 + 32 = 51 bytes.
  EXPECT_EQ(from_hex(kScanStatsHex).size(), 51u);
}

TEST(WireDecoding, GoldenVectorsDecodeToTheirValues) {
  EXPECT_EQ(decode_value<ScanStats>(from_hex(kScanStatsHex)).value(), sample_stats());
  EXPECT_EQ(decode_value<SearchHit>(from_hex(kSearchHitHex)).value(), sample_hit());
  EXPECT_EQ(decode_value<SearchOptions>(from_hex(kSearchOptionsHex)).value(), sample_options());
  // The parentheses around the expected ScanRoot are needed: the preprocessor would otherwise
  // split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(decode_value<ScanRoot>(from_hex(kScanRootHex)).value(),
            (ScanRoot{{"/a/node_modules"}, {}, 42, 7}));
}

// Replaces the 4 bytes at `at` with big-endian `v`.
std::vector<uint8_t> with_i32(std::vector<uint8_t> bytes, size_t at, int32_t v) {
  // Nothing checks the range, so at + 4 must not exceed the size. The parameter type int32_t is
  // what makes this a four-byte write. The vector is taken by value, so the caller's golden bytes
  // stay intact for the next case.
  store_be(bytes.data() + at, v);
  return bytes;
}
// Takes a copy as well; `at` must be below the size. Used to plant a bad tag or flag in an
// otherwise valid encoding, so that only that byte can be the cause of the failure.
std::vector<uint8_t> with_byte(std::vector<uint8_t> bytes, size_t at, uint8_t v) {
  bytes[at] = v;
  return bytes;
}
std::vector<uint8_t> plus(std::vector<uint8_t> bytes, std::initializer_list<uint8_t> more) {
  bytes.insert(bytes.end(), more);
  return bytes;
}

// Turns a decode result into text that can be compared. Success yields "<decoded>", which matches
// none of the expected reasons, so input accepted by mistake fails its case instead of passing
// unnoticed.
template <typename T>
std::string reason(const std::vector<uint8_t>& bytes) {
  auto r = decode_value<T>(bytes);
  return r ? std::string("<decoded>") : r.error();
}

TEST(WireDecoding, FailuresNameTheirReasonExactly) {
  auto options = from_hex(kSearchOptionsHex);
  auto root = from_hex(kScanRootHex);
  auto stats = from_hex(kScanStatsHex);
  // In kSearchOptionsHex: query 0..7, nas tag 7, within tag 8 and text 9..18,
  // excluded 18..28, sort 28..32, descending 32, kind tag 33, since tag 34.
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // The numbers in the reasons follow from the input. Dropping ScanRoot's last byte leaves 7 of
  // the 8 its final number needs. Text bytes ff ff ff fe are length -2, refused as a conversion
  // before any byte count is compared. In the UTF-8 cases 'a' is index 0, so the bad byte is at 1;
  // e5 opens a three-byte character that the buffer cuts off. The list claims 0x7fffffff elements
  // but must fail on the first one, with 2 bytes left; reserving the claimed count up front would
  // ask for about 16 GiB.
  const Case cases[] = {
      {"extra byte after ScanRoot", reason<ScanRoot>(plus(root, {0})),
       "junk data left in buffer after lifting (count: 1)"},
      {"three extra bytes", reason<ScanRoot>(plus(root, {1, 2, 3})),
       "junk data left in buffer after lifting (count: 3)"},
      {"ScanRoot one byte short", reason<ScanRoot>({root.begin(), root.end() - 1}),
       "not enough bytes remaining in buffer (7 < 8)"},
      {"empty buffer for a record", reason<ScanStats>({}),
       "not enough bytes remaining in buffer (0 < 1)"},
      {"sort 0", reason<SearchOptions>(with_i32(options, 28, 0)),
       "Invalid SortField enum value: 0"},
      {"sort 9", reason<SearchOptions>(with_i32(options, 28, 9)),
       "Invalid SortField enum value: 9"},
      {"sort -1", reason<SearchOptions>(with_i32(options, 28, -1)),
       "Invalid SortField enum value: -1"},
      {"kind 7", reason<Opt<FileKind>>({1, 0, 0, 0, 7}), "Invalid FileKind enum value: 7"},
      {"kind 0", reason<FileKind>({0, 0, 0, 0}), "Invalid FileKind enum value: 0"},
      {"option tag 2 (nas_directory)", reason<SearchOptions>(with_byte(options, 7, 2)),
       "unexpected tag byte for Option"},
      {"option tag 2 (since)", reason<SearchOptions>(with_byte(options, 34, 2)),
       "unexpected tag byte for Option"},
      {"bool 2 (descending)", reason<SearchOptions>(with_byte(options, 32, 2)),
       "unexpected byte for Boolean"},
      {"bool 2 (extended_text)", reason<ScanStats>(with_byte(stats, 0, 2)),
       "unexpected byte for Boolean"},
      {"negative list count", reason<ScanRoot>(with_i32(root, 0, -1)),
       "out of range integral type conversion attempted"},
      {"negative text length", reason<Text>({0xff, 0xff, 0xff, 0xfe}),
       "out of range integral type conversion attempted"},
      {"text longer than the buffer", reason<Text>({0, 0, 0, 5, 'a'}),
       "not enough bytes remaining in buffer (1 < 5)"},
      {"invalid UTF-8", reason<Text>({0, 0, 0, 3, 'a', 0xff, 'b'}),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete UTF-8", reason<Text>({0, 0, 0, 2, 'a', 0xe5}),
       "incomplete utf-8 byte sequence from index 1"},
      {"huge list count, few bytes", reason<List<U64>>({0x7f, 0xff, 0xff, 0xff, 0, 0}),
       "not enough bytes remaining in buffer (2 < 8)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(WireDecoding, EveryTruncationFailsWithoutReadingPastTheEnd) {
  for (auto hex : {kScanStatsHex, kSearchHitHex, kSearchOptionsHex, kScanRootHex}) {
    auto full = from_hex(hex);
    // Stops before the full size, since the whole encoding is valid and would decode. n = 0 covers
    // the empty buffer.
    for (size_t n = 0; n < full.size(); ++n) {
      // A heap copy of exactly n bytes, so the sanitizer sees any over-read.
      auto cut = std::make_unique<uint8_t[]>(n + 1);
      std::copy_n(full.begin(), n, cut.get());
      std::span<const uint8_t> bytes(cut.get(), n);
      // The record type is a template argument, so it has to be chosen by comparing the hex text.
      // A vector added to the loop needs its own branch here, or it is decoded as a ScanRoot.
      bool failed = hex == kScanStatsHex       ? !decode_value<ScanStats>(bytes)
                    : hex == kSearchHitHex     ? !decode_value<SearchHit>(bytes)
                    : hex == kSearchOptionsHex ? !decode_value<SearchOptions>(bytes)
                                               : !decode_value<ScanRoot>(bytes);
      EXPECT_TRUE(failed) << hex << " cut at " << n;
    }
  }
}

// Random pages survive encode and decode unchanged.
TEST(WireEncoding, RandomRoundTrips) {
  // A fixed seed makes a failure repeatable. The values come from the raw generator with %,
  // because the standard fixes the output of mt19937_64 but not that of its distributions.
  const uint32_t seed = 20261217;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // Joins 0 to 4 whole pieces, so the result is valid UTF-8, which decoding requires, while mixing
  // one-, three- and four-byte characters. It can also be empty.
  auto text = [&] {
    static const char* pieces[] = {"a", "年", "/", "报", "", "b.txt", "😀"};
    std::string s;
    for (int n = rng() % 5; n > 0; --n) s += pieces[rng() % 7];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    SearchPage page;
    page.total = rng();
    for (int n = rng() % 6; n > 0; --n) {
      // Braces evaluate their initialisers left to right, so the order of draws is fixed too. The
      // kind is 0 to 5 in memory, yet 0 is refused on the wire, so the encoder cannot simply write
      // the in-memory number. The last value is a multiple of 1/8 up to 124.875, exact in a float
      // and not NaN, so == can hold after the round trip.
      SearchHit h{text(),
                  text(),
                  rng(),
                  static_cast<int64_t>(rng()),
                  static_cast<uint32_t>(rng()),
                  static_cast<FileKind>(rng() % 6),
                  rng() % 2 ? Opt<Text>(text()) : std::nullopt,
                  static_cast<float>(rng() % 1000) / 8};
      page.hits.push_back(h);
    }
    for (int n = rng() % 3; n > 0; --n) page.offline.push_back(text());
    for (int n = rng() % 3; n > 0; --n) page.warnings.push_back(text());
    auto bytes = testing::take(encode_value(page).release());
    auto back = decode_value<SearchPage>(bytes);
    // Must be an ASSERT: it leaves the test before the next line dereferences a result that holds
    // no value.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, page) << "round " << round;

    ColumnPage columns{page.hits, {}, rng()};
    // Gives each row one position, so both lists have the same length, zero included when the page
    // has no hits.
    for (size_t i = 0; i < columns.rows.size(); ++i) columns.positions.push_back(rng());
    auto cbytes = testing::take(encode_value(columns).release());
    EXPECT_EQ(decode_value<ColumnPage>(cbytes).value(), columns) << "round " << round;
  }
}

TEST(OwnedBuffer, GrowsAndKeepsItsBytes) {
  OwnedBuffer b;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 1000; ++i) {
    // 7 is odd, so i * 7 modulo 256 runs through 256 different values before repeating (i = 37
    // gives 259, stored as 3). A byte lost or shifted while the buffer grows therefore shows.
    uint8_t v = static_cast<uint8_t>(i * 7);
    b.append(&v, 1);
    expected.push_back(v);
  }
  // Read before release(), which hands the memory over to `raw`.
  EXPECT_EQ(std::vector<uint8_t>(b.bytes().begin(), b.bytes().end()), expected);
  ByteBuffer raw = b.release();
  EXPECT_GE(raw.capacity, raw.len);
  EXPECT_EQ(raw.len, 1000u);
  // After release() the test owns the memory, so it has to be given back explicitly.
  OwnedBuffer::release_memory(raw);
}

}  // namespace
}  // namespace pw::bridge
