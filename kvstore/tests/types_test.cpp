// Golden vectors in this file were computed with Python's struct module
// (little-endian formats '<Q', '<q', '<QQ', '<d', '<f', '<QqI', '<QQ?QQQ'),
// independently of the encoders under test.
#include "velk/types.h"

#include <gtest/gtest.h>

#include <random>

#include "system_types.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::from_hex;
using testing::to_hex;

// Checks one value in both directions: its encoding must equal the hex, and the hex must decode to
// an equal value. A mistake made alike in encoder and decoder would survive a round trip, but not
// this comparison with fixed bytes. T needs an operator==.
template <typename T>
void expect_golden(const T& value, std::string_view hex) {
  EXPECT_EQ(to_hex(as_bytes(value)), hex) << Codec<T>::type_name().name();
  auto bytes = from_hex(hex);  // borrowed by decoded text
  auto decoded = Codec<T>::from_bytes(bytes);
  // Stops here on a refused decode, since the next line dereferences the result. The assertion
  // leaves only this helper; the calling test goes on with its next vector.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_TRUE(*decoded == value) << Codec<T>::type_name().name();
}

TEST(Encodings, FixedWidthGoldenVectors) {
  expect_golden<uint64_t>(0x0102030405060708ull, "0807060504030201");
  expect_golden<int64_t>(-2, "feffffffffffffff");
  // The low 64-bit half is stored first: 1 fills the first eight bytes and 2 the last eight.
  expect_golden<u128>((u128(2) << 64) | 1, "01000000000000000200000000000000");
  expect_golden<i128>(-1, "ffffffffffffffffffffffffffffffff");
  // Two's complement, low byte first: 65536 - 300 = 65236 = 0xFED4, stored as d4 fe.
  expect_golden<int16_t>(-300, "d4fe");
  expect_golden<uint16_t>(300, "2c01");
  expect_golden<double>(1.5, "000000000000f83f");
  expect_golden<float>(-0.5f, "000000bf");
  // A char takes three bytes, not four: 0x01F600 becomes 00 f6 01. Three bytes are enough because
  // Unicode ends at 0x10FFFF.
  expect_golden<char32_t>(U'\U0001F600', "00f601");
  expect_golden<bool>(true, "01");
  // Unit has a width of zero, so decoding must accept an empty input as a value and not as a
  // truncated one.
  expect_golden<Unit>(Unit{}, "");
  expect_golden<NonZero<uint32_t>>(NonZero<uint32_t>{7}, "07000000");
  // With every element of fixed width the tuple is plain concatenation, without prefixes or
  // padding: 8 + 8 + 4 = 20 bytes.
  expect_golden<std::tuple<uint64_t, int64_t, uint32_t>>(
      {1, -2, 3}, "0100000000000000feffffffffffffff03000000");
}

TEST(Encodings, VariableTupleGoldenVectors) {
  using Source = std::tuple<std::string_view, std::string_view, uint64_t, uint64_t, bool, uint64_t,
                            uint64_t, uint64_t>;
  // The length prefixes of the variable elements come first, together, and the element data
  // follows: 02 00 are the lengths of "ab" and "", then 61 62, then the numbers. The fixed-width
  // elements get no prefix.
  expect_golden<Source>(
      {"ab", "", 5, 6, true, 7, 8, 9},
      "020061620500000000000000060000000000000001070000000000000008000000000000000900000000000000");
  // Two empty texts: two one-byte prefixes and 41 bytes of numbers.
  EXPECT_EQ(as_bytes(Source{"", "", 0, 0, false, 0, 0, 0}).size(), 43u);
  // One variable-width element is enough to leave the whole tuple without a fixed width.
  EXPECT_FALSE(Codec<Source>::fixed_width.has_value());
  // The extra parentheses keep the macro from splitting its arguments at the commas of the
  // template list.
  EXPECT_EQ((Codec<std::tuple<uint64_t, int64_t, uint32_t>>::fixed_width), 20u);
}

TEST(Encodings, TypeNamesAsStored) {
  struct Case {
    TypeName name;
    std::string expected;
    TypeClassification classification;
  };
  using Source = std::tuple<std::string_view, std::string_view, uint64_t, uint64_t, bool, uint64_t,
                            uint64_t, uint64_t>;
  // These strings are compared with what is stored, so a changed spelling would no longer match
  // existing data. Tuple names join the element names with commas and no spaces, and both the
  // fixed and the variable tuple are Internal3.
  std::vector<Case> cases = {
      {Codec<uint64_t>::type_name(), "u64", TypeClassification::Internal},
      {Codec<uint8_t>::type_name(), "u8", TypeClassification::Internal},
      {Codec<i128>::type_name(), "i128", TypeClassification::Internal},
      {Codec<NonZero<uint16_t>>::type_name(), "NonZeroU16", TypeClassification::Internal},
      {Codec<NonZero<int64_t>>::type_name(), "NonZeroI64", TypeClassification::Internal},
      {Codec<float>::type_name(), "f32", TypeClassification::Internal},
      {Codec<char32_t>::type_name(), "char", TypeClassification::Internal},
      {Codec<Unit>::type_name(), "()", TypeClassification::Internal},
      {Codec<std::string_view>::type_name(), "&str", TypeClassification::Internal},
      {Codec<std::string>::type_name(), "String", TypeClassification::Internal},
      {Codec<Bytes>::type_name(), "&[u8]", TypeClassification::Internal},
      {Codec<std::tuple<uint64_t, int64_t, uint32_t>>::type_name(), "(u64,i64,u32)",
       TypeClassification::Internal3},
      {Codec<Source>::type_name(), "(&str,&str,u64,u64,bool,u64,u64,u64)",
       TypeClassification::Internal3},
      {Codec<TransactionIdWithPagination>::type_name(), "velk::TransactionIdWithPagination",
       TypeClassification::Internal},
      {Codec<AllocatorStateKey>::type_name(), "velk::AllocatorStateKey",
       TypeClassification::Internal},
      {Codec<PageList>::type_name(), "velk::PageList", TypeClassification::Internal},
      {Codec<SavepointId>::type_name(), "velk::SavepointId", TypeClassification::Internal},
      {Codec<SerializedSavepoint>::type_name(), "velk::SerializedSavepoint",
       TypeClassification::Internal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name.name(), c.expected);
    EXPECT_EQ(c.name.classification(), c.classification) << c.expected;
    // Stored form: classification byte (position + 1), then the name.
    auto stored = c.name.to_bytes();
    // The exact size also guarantees that stored[0], read next, exists.
    ASSERT_EQ(stored.size(), 1 + c.expected.size());
    // Internal is stored as 1, Internal2 as 3 and Internal3 as 4, so a byte of 0 stands for none
    // of the classes listed here.
    EXPECT_EQ(stored[0], static_cast<uint8_t>(c.classification) + 1);
    auto back = TypeName::from_bytes(stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(c.name.matches_stored(*back));
  }
}

// A tuple type matches its name under two class bytes: the current Internal3 and one legacy class
// that depends on the tuple's shape. The name must be equal in both cases.
TEST(Encodings, LegacyClassificationsMatch) {
  TypeName fixed = Codec<std::tuple<uint64_t, int64_t, uint32_t>>::type_name();
  // Builds a stored name with a chosen class byte. The result is dereferenced unchecked, so the
  // byte must be a valid one, 1 to 4.
  auto stored = [](uint8_t byte) {
    std::vector<uint8_t> b = {byte};
    for (char c : std::string_view("(u64,i64,u32)")) b.push_back(static_cast<uint8_t>(c));
    return *TypeName::from_bytes(b);
  };
  EXPECT_TRUE(fixed.matches_stored(stored(1)));   // Internal, the legacy class
  EXPECT_TRUE(fixed.matches_stored(stored(4)));   // Internal3
  EXPECT_FALSE(fixed.matches_stored(stored(3)));  // Internal2
  EXPECT_FALSE(fixed.matches_stored(stored(2)));
  using Source = std::tuple<std::string_view, std::string_view, uint64_t, uint64_t, bool, uint64_t,
                            uint64_t, uint64_t>;
  // For a tuple with variable-width elements the legacy class is Internal2, whereas the
  // fixed-width tuple above matches as Internal.
  EXPECT_EQ(Codec<Source>::type_name().legacy_classification(), TypeClassification::Internal2);
  // Class byte 5 lies past the last class, and an empty input has no class byte at all; both are
  // refused.
  EXPECT_FALSE(TypeName::from_bytes(std::vector<uint8_t>{5, 'u'}).has_value());
  EXPECT_FALSE(TypeName::from_bytes(std::vector<uint8_t>{}).has_value());
}

TEST(Encodings, LengthPrefixBoundaries) {
  struct Case {
    size_t length;
    std::string hex;
  };
  // Hand-assembled: one byte below 254; 0xFE + u16; 0xFF + u32.
  std::vector<Case> cases = {
      {0, "00"},
      {253, "fd"},
      {254, "fefe00"},
      {255, "feff00"},
      {65535, "feffff"},
      {65536, "ff00000100"},
      {4294967295, "ffffffffff"},
  };
  // The lengths sit on either side of each change of form. 254 and 255 cannot use the one-byte
  // form, because those byte values mark the longer ones; 4294967295 is the largest length a u32
  // holds.
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    encode_varint_len(c.length, out);
    EXPECT_EQ(to_hex(out), c.hex) << c.length;
    auto back = decode_varint_len(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->length, c.length);
    // A reader skips prefix_size bytes to reach what follows, so it must be exactly the number of
    // bytes written.
    EXPECT_EQ(back->prefix_size, out.size());
    // Every cut-short prefix is refused.
    for (size_t cut = 0; cut < out.size(); ++cut)
      EXPECT_FALSE(decode_varint_len(Bytes(out).first(cut)).has_value()) << c.length << " " << cut;
  }
}

TEST(Encodings, TextSeparator) {
  struct Case {
    std::string left, right, expected;
  };
  // The separator is the shortest prefix of the right key that sorts above the left one, if it is
  // still below the right key: "apple" and "apricot" share "ap", and one more byte gives "apr".
  // For "abc" and "abd" that prefix would be "abd", the right key itself, so the left key is kept.
  std::vector<Case> cases = {
      {"apple", "apricot", "apr"},
      {"ab", "abc", "ab"},
      {"abc", "abd", "abc"},
      {"a", "b", "a"},
      {"", "a", ""},
      // Keys that first differ inside a two-byte character: the prefix runs
      // to the end of the right key's character.
      {"x\xC3\xA4zz", "x\xC4\x80zz", "x\xC4\x80"},
      // ... and when that character ends the right key, the left key.
      {"x\xC3\xA4zz", "x\xC3\xB6", "x\xC3\xA4zz"},
      // Three-byte characters.
      {"k\xE4\xB8\x80q", "k\xE4\xBA\x8Cq", "k\xE4\xBA\x8C"},
  };
  for (const auto& c : cases) {
    Bytes s = Codec<std::string_view>::separator(pw::as_bytes(c.left), pw::as_bytes(c.right));
    EXPECT_EQ(pw::as_chars(s), c.expected) << c.left << " / " << c.right;
    // left <= s < right, and s is valid UTF-8.
    EXPECT_NE(Codec<std::string_view>::compare(pw::as_bytes(c.left), s),
              std::strong_ordering::greater);
    EXPECT_EQ(Codec<std::string_view>::compare(s, pw::as_bytes(c.right)),
              std::strong_ordering::less);
    EXPECT_TRUE(pw::is_utf8(pw::as_chars(s)));
  }
  // Byte strings do not extend over continuation bytes.
  std::string l = "x\xC3\xA4zz", r = "x\xC4\x80zz";
  // The text separator takes the whole character, 78 c4 80. The byte separator stops at the first
  // differing byte, 78 c4, which would not be valid UTF-8.
  EXPECT_EQ(Codec<std::string_view>::separator(pw::as_bytes(l), pw::as_bytes(r)).size(), 3u);
  EXPECT_EQ(Codec<Bytes>::separator(pw::as_bytes(l), pw::as_bytes(r)).size(), 2u);
  // Every other key type keeps the left key.
  auto a = as_bytes<uint64_t>(1), b = as_bytes<uint64_t>(9);
  // Compares addresses, not contents: the result must be the left key's own bytes, not an equal
  // copy.
  EXPECT_EQ(Codec<uint64_t>::separator(a, b).data(), a.data());
}

// Random keys: the separator of each sorted neighbour pair lies in [left,
// right) and stays valid UTF-8.
TEST(Encodings, TextSeparatorModel) {
  const uint64_t seed = 20261217;
  std::mt19937_64 rng(seed);
  // Pieces of one to four bytes. The two c3 characters share their lead byte, so keys can first
  // differ inside a character.
  const char* pieces[] = {"a", "b", "\xC3\xA4", "\xC3\xB6", "\xE4\xB8\x80", "\xF0\x9F\x98\x80", ""};
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) {
    std::string k;
    int n = rng() % 6;
    // The modulus must equal the number of pieces. The empty piece and n = 0 both yield shorter
    // keys, the empty key among them.
    for (int j = 0; j < n; ++j) k += pieces[rng() % 7];
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  // Duplicates must go: for equal neighbours no separator could satisfy left <= s < right.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    Bytes l = pw::as_bytes(keys[i]), r = pw::as_bytes(keys[i + 1]);
    Bytes s = Codec<std::string_view>::separator(l, r);
    EXPECT_NE(Codec<std::string_view>::compare(l, s), std::strong_ordering::greater)
        << "seed " << seed;
    EXPECT_EQ(Codec<std::string_view>::compare(s, r), std::strong_ordering::less)
        << "seed " << seed;
    EXPECT_TRUE(pw::is_utf8(pw::as_chars(s))) << "seed " << seed;
  }
}

TEST(Encodings, KeyOrders) {
  auto cmp64 = [](uint64_t x, uint64_t y) {
    return Codec<uint64_t>::compare(as_bytes(x), as_bytes(y));
  };
  // In little-endian form 1 starts with 01 and 256 with 00, so a bytewise comparison would put 1
  // last.
  EXPECT_EQ(cmp64(1, 256), std::strong_ordering::less);  // not bytewise
  // -1 is stored as ff ff ff ff and would sort above 1 if read as unsigned.
  EXPECT_EQ(Codec<int32_t>::compare(as_bytes<int32_t>(-1), as_bytes<int32_t>(1)),
            std::strong_ordering::less);
  EXPECT_EQ(Codec<bool>::compare(as_bytes(false), as_bytes(true)), std::strong_ordering::less);
  EXPECT_EQ(Codec<std::string_view>::compare(pw::as_bytes("ab"), pw::as_bytes("abc")),
            std::strong_ordering::less);
  EXPECT_EQ(Codec<std::string_view>::compare(pw::as_bytes("b"), pw::as_bytes("abc")),
            std::strong_ordering::greater);
  EXPECT_EQ(Codec<Unit>::compare({}, {}), std::strong_ordering::equal);

  // The first number decides, and the second only breaks ties: (1, 9) comes before (2, 0), and (2,
  // 1) after it.
  auto twp = [](uint64_t t, uint64_t p) { return as_bytes(TransactionIdWithPagination{t, p}); };
  EXPECT_EQ(Codec<TransactionIdWithPagination>::compare(twp(1, 9), twp(2, 0)),
            std::strong_ordering::less);
  EXPECT_EQ(Codec<TransactionIdWithPagination>::compare(twp(2, 1), twp(2, 0)),
            std::strong_ordering::greater);
}

TEST(Encodings, AllocatorStateKeys) {
  // Assembles the five raw bytes by hand, tag first and then the region low byte first, so that
  // tags no constructor here produces, such as 1 or 6, can be tested.
  auto key = [](uint8_t tag, uint32_t region) {
    std::vector<uint8_t> b = {tag};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(region >> (8 * i)));
    return b;
  };
  using C = Codec<AllocatorStateKey>;
  // Tags 0, 1, 2 are one retired kind.
  EXPECT_EQ(C::compare(key(0, 0), key(2, 0)), std::strong_ordering::equal);
  EXPECT_EQ(C::from_bytes(key(1, 0))->kind, AllocatorStateKey::Kind::Retired);
  EXPECT_EQ(C::compare(key(2, 0), key(3, 0)), std::strong_ordering::less);
  EXPECT_EQ(C::compare(key(3, 7), key(3, 300)), std::strong_ordering::less);
  // The tag outranks the region: even the highest region under tag 3 sorts before tag 4.
  EXPECT_EQ(C::compare(key(3, 0xFFFFFFFF), key(4, 0)), std::strong_ordering::less);
  EXPECT_EQ(C::compare(key(4, 0), key(5, 0)), std::strong_ordering::less);
  EXPECT_EQ(to_hex(as_bytes(AllocatorStateKey::for_region(258))), "0302010000");
  // Keys without a region keep the full five bytes, with zeros in the region's place.
  EXPECT_EQ(to_hex(as_bytes(AllocatorStateKey::region_tracker())), "0400000000");
  EXPECT_EQ(to_hex(as_bytes(AllocatorStateKey::transaction_id())), "0500000000");
  auto bad = C::from_bytes(key(6, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "DB corrupted: Invalid allocator state key tag 6");
}

TEST(Encodings, PageLists) {
  struct Case {
    std::string hex;
    bool ok;
    size_t count;
  };
  // count u16, then u64 page numbers (r0.5/0 is 05 00.. and r1.2/3 is
  // 2 | 1 << 20 | 3 << 59).
  std::vector<Case> cases = {
      {"0000000000000000", true, 0},
      {"010000000000000000", false, 0},  // count 1 in 9 bytes
      {"01", false, 0},
      {"", false, 0},
      {"0200"
       "0500000000000000"
       "0200100000000018",
       true, 2},
      {"0100"
       "0500000000000000"
       "ffffffff",
       true, 1},  // spare bytes
  };
  for (const auto& c : cases) {
    auto bytes = from_hex(c.hex);
    auto pages = PageList(bytes).pages();
    // A count of n needs 2 + 8n bytes. Count 1 in 9 bytes is one short and refused, while 14 bytes
    // are accepted and the four spare ones ignored.
    ASSERT_EQ(pages.has_value(), c.ok) << c.hex;
    if (!c.ok) {
      EXPECT_EQ(pages.error().to_string(), "DB corrupted: Truncated free page list");
      continue;
    }
    EXPECT_EQ(pages->size(), c.count);
  }
  auto two = PageList(from_hex("0200"
                               "0500000000000000"
                               "0200100000000018"))
                 .pages();
  EXPECT_EQ((*two)[0], PageNumber(0, 5, 0));
  EXPECT_EQ((*two)[1], PageNumber(1, 2, 3));

  // Room for the count and three entries. The 0xAA filling makes the zero length below prove that
  // initialize wrote it; without that call the count would read as 43690.
  std::vector<uint8_t> buffer(2 + 8 * 3, 0xAA);
  PageList::initialize(buffer);
  PageListMut list(buffer);
  EXPECT_EQ(list.len(), 0u);
  list.push(PageNumber(0, 5, 0));
  list.push(PageNumber(1, 2, 3));
  // Two entries occupy 2 + 2 * 8 = 18 bytes, so the comparison leaves out the unused third slot.
  EXPECT_EQ(to_hex(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 18)),
            "0200"
            "0500000000000000"
            "0200100000000018");
  // Capacity follows from the buffer size, (26 - 2) / 8 = 3, and does not shrink as entries are
  // pushed.
  EXPECT_EQ(list.capacity(), 3u);
}

// The error a decoder gives for `hex`, or nothing when it accepts it.
template <typename T>
std::optional<StorageError> decode_error(std::string_view hex) {
  auto bytes = from_hex(hex);
  auto decoded = Codec<T>::from_bytes(bytes);
  // Only the verdict leaves this function; a decoded text would refer to the local bytes.
  if (decoded) return std::nullopt;
  return decoded.error();
}

TEST(Encodings, DamagedValuesAreCorrupted) {
  struct Case {
    const char* name;
    std::optional<StorageError> error;
    std::string message;
  };
  using Pair = std::tuple<std::string_view, uint64_t>;
  // The decoders run while this table is built. In "0961" the prefix claims nine bytes and one
  // follows; in "fe01" the marker needs two length bytes and has one. When the last tuple element
  // is short, its own decoder reports, so the message names u64 and not the tuple.
  std::vector<Case> cases = {
      {"u64 short", decode_error<uint64_t>("0102"),
       "DB corrupted: Stored u64 has 2 bytes, expected 8"},
      {"bool 2", decode_error<bool>("02"), "DB corrupted: Stored bool byte is 2"},
      {"surrogate char", decode_error<char32_t>("00d800"),
       "DB corrupted: Stored char value 0xd800 is not a Unicode scalar value"},
      {"char above U+10FFFF", decode_error<char32_t>("000011"),
       "DB corrupted: Stored char value 0x110000 is not a Unicode scalar value"},
      {"zero non-zero", decode_error<NonZero<uint16_t>>("0000"),
       "DB corrupted: Stored NonZeroU16 is zero"},
      {"bad utf-8", decode_error<std::string_view>("61ff"),
       "DB corrupted: Stored &str is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 1"},
      {"tuple prefix past end", decode_error<Pair>("0961"),
       "DB corrupted: Stored (&str,u64) is shorter than its elements"},
      {"tuple cut prefix", decode_error<Pair>("fe01"),
       "DB corrupted: Truncated length prefix in stored (&str,u64)"},
      {"tuple last element short",
       decode_error<Pair>("0161"
                          "0102"),
       "DB corrupted: Stored u64 has 2 bytes, expected 8"},
      {"fixed tuple long",
       decode_error<std::tuple<uint64_t, int64_t, uint32_t>>(
           "0100000000000000feffffffffffffff0300000000"),
       "DB corrupted: Stored (u64,i64,u32) has 21 bytes, expected 20"},
      {"savepoint id", decode_error<SavepointId>("01"),
       "DB corrupted: Stored velk::SavepointId has 1 bytes, expected 8"},
      {"pagination key", decode_error<TransactionIdWithPagination>(""),
       "DB corrupted: Stored velk::TransactionIdWithPagination has 0 bytes, expected 16"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.error.has_value()) << c.name;
    EXPECT_EQ(c.error->kind(), StorageError::Kind::Corrupted) << c.name;
    EXPECT_EQ(c.error->to_string(), c.message) << c.name;
  }
}

TEST(Encodings, TupleRoundTripModel) {
  using T = std::tuple<std::string, uint8_t, std::string, Bytes, int32_t>;
  const uint64_t seed = 7;
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> blobs;
  for (int i = 0; i < 200; ++i) {
    // Up to 299 bytes takes the first text across the 254-byte change of prefix. About one draw in
    // 700 makes the other text 70000 bytes long, which needs the five-byte prefix.
    std::string a(rng() % 300, 'a'), c(rng() % 70000 < 100 ? 70000 : rng() % 40, 'c');
    // The tuple's Bytes element refers to this storage, so it must outlive the value.
    blobs.emplace_back(rng() % 20, static_cast<uint8_t>(i));
    T value{a, static_cast<uint8_t>(rng()), c, blobs.back(), static_cast<int32_t>(rng())};
    auto bytes = as_bytes(value);
    auto back = Codec<T>::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << " case " << i;
    EXPECT_EQ(std::get<0>(*back), a);
    EXPECT_EQ(std::get<2>(*back), c);
    EXPECT_TRUE(std::ranges::equal(std::get<3>(*back), blobs.back()));
    EXPECT_EQ(std::get<4>(*back), std::get<4>(value));
  }
}

TEST(Encodings, TupleHelpers) {
  std::vector<uint8_t> a = {1, 2}, b = {3};
  Bytes parts[] = {a, b};
  EXPECT_EQ(to_hex(serialize_tuple_elements_fixed(parts)), "010203");
  // No width for either element means both are variable. Only the first then gets a prefix, since
  // the last one takes whatever remains.
  std::optional<size_t> widths[] = {std::nullopt, std::nullopt};
  // Prefix 02, then 01 02 03: four bytes.
  EXPECT_FALSE(encode_if_shorter(widths, parts, 4).has_value());
  // The limit is strict: the four-byte encoding is returned for a limit of 5 but not for 4.
  auto shorter = encode_if_shorter(widths, parts, 5);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(to_hex(*shorter), "02010203");
  std::vector<uint8_t> offsets = from_hex(
      "0a000000"
      "14000000");
  // The offsets are little-endian u32 values, 10 and 20, and the index counts entries, not bytes.
  // Index 2 would start at byte 8, the end of the input.
  EXPECT_EQ(array_end_offset(offsets, 1), 20u);
  EXPECT_FALSE(array_end_offset(offsets, 2).has_value());
  // 2^62 times four wraps to 0 in 64 bits, so a bounds check on the plain product would let this
  // index through.
  EXPECT_FALSE(array_end_offset(offsets, size_t(1) << 62).has_value());

  ElementType text = ElementType::of<std::string_view>();
  EXPECT_EQ(pw::as_chars(*text.between(pw::as_bytes("apple"), pw::as_bytes("apricot"))), "apr");
  // Here the separator would be the left key itself, and between returns nothing in that case.
  EXPECT_FALSE(text.between(pw::as_bytes("ab"), pw::as_bytes("abc")).has_value());
  EXPECT_EQ(pw::as_chars(text.smallest_or(pw::as_bytes("zz"))), "zz");
}

}  // namespace
}  // namespace velk
