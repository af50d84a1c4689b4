/*
 * Checks the footer that FooterProxy appends to a body and that Footer::extract_footer splits off
 * again. The proxy passes the body through while taking its CRC, and terminate adds the JSON, its
 * length and the magic number. Reading goes the other way, from the last 8 bytes back to the JSON
 * and then the body. The damaged files are built by hand so that each stops at a different step of
 * that reading.
 */
#include "tessivo/directory/footer.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessivo {
namespace {

using testing_support::from_hex;

// Golden file computed with python3: body "abc", then the footer JSON with
// zlib.crc32(b"abc") = 891568578, struct.pack('<II', 85, 1337).
constexpr std::string_view kGoldenAbc =
    "6162637b2276657273696f6e223a7b226d616a6f72223a302c226d696e6f72223a32362c227061746368223a322c"
    "22696e6465785f666f726d61745f76657273696f6e223a377d2c22637263223a3839313536383537387d55000000"
    "39050000";

TEST(Footer, ProxyWritesTheGoldenFooter) {
  std::vector<uint8_t> out;
  {
    auto proxy = std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out));
    ASSERT_TRUE(proxy->write_all(std::string_view("abc")));
    ASSERT_TRUE(proxy->terminate());
  }
  // The file is 3 body bytes, 85 of JSON and 8 for the two words, 96 in all; 55000000 is 85 and
  // 39050000 is 1337, both little-endian.
  EXPECT_EQ(out, from_hex(kGoldenAbc));
  auto split = Footer::extract_footer(FileSlice(out));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first.crc, 891568578u);
  EXPECT_EQ(split->first.version, version());
  EXPECT_EQ(testing_support::read_all(split->second), "abc");
}

TEST(Footer, EmptyBodyGivesAnEmptySlice) {
  std::vector<uint8_t> out;
  auto proxy = std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out));
  ASSERT_TRUE(proxy->terminate());
  auto split = Footer::extract_footer(FileSlice(out));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->second.len(), 0u);
  // The CRC-32 of no bytes is 0, so with_crc(0) gives the very JSON the proxy wrote, and the 8 are
  // the length and magic words.
  EXPECT_EQ(out.size(), Footer::with_crc(0).to_json().size() + 8);
}

// Builds a file of `body` filler bytes and the two closing words, without checking that they
// agree. A `len` greater than `body` therefore claims a footer longer than the bytes present.
std::vector<uint8_t> file_with_words(size_t body, uint32_t len, uint32_t magic) {
  std::vector<uint8_t> f(body, 'x');
  uint8_t w[8];
  pw::store_le<uint32_t>(w, len);
  pw::store_le<uint32_t>(w + 4, magic);
  f.insert(f.end(), w, w + 8);
  return f;
}

TEST(Footer, DamagedFilesFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    IoErrorKind kind;
    std::string message;
  };
  std::string valid_json = Footer::with_crc(1).to_json();
  // The texts also fix the order of the checks. 50001 is refused by the length limit although the
  // file has only 18 bytes, so the limit comes before the size check. A length of 100 passes the
  // limit, then needs 100 + 8 = 108 bytes where the file has 42 + 8 = 50.
  const Case cases[] = {
      {"3 bytes", std::vector<uint8_t>(3), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"6 bytes", std::vector<uint8_t>(6), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"bad magic", file_with_words(10, 2, 1338), IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an tessivo "
       "version which is not supported anymore. Please use tessivo 0.15 or above to recreate the "
       "index."},
      {"footer too long", file_with_words(10, 50001, 1337), IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index "
       "was created with a different & old version of tessivo."},
      {"footer longer than file", file_with_words(42, 100, 1337), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=108)."},
      {"not json", file_with_words(4, 4, 1337), IoErrorKind::InvalidData,
       "expected ident at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = Footer::extract_footer(FileSlice(c.file));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // 50000 is accepted as a length when the file is long enough (then the
  // JSON is what fails).
  auto long_ok = Footer::extract_footer(FileSlice(file_with_words(50000, 50000, 1337)));
  ASSERT_FALSE(long_ok.has_value());
  EXPECT_EQ(long_ok.error().message, "expected ident at line 1 column 1");
  // A footer cut inside its JSON is an unexpected end.
  std::string cut = valid_json.substr(0, 20);
  std::vector<uint8_t> f(cut.begin(), cut.end());
  uint8_t w[8];
  pw::store_le<uint32_t>(w, static_cast<uint32_t>(cut.size()));
  pw::store_le<uint32_t>(w + 4, 1337);
  f.insert(f.end(), w, w + 8);
  auto r = Footer::extract_footer(FileSlice(f));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(Footer, JsonFormsAndCompatibility) {
  // Keys may come in any order and unknown ones are skipped: crc stands before version here, and
  // extra is ignored.
  auto object = Footer::from_json_text(
      R"({"crc":5,"extra":1,"version":{"major":0,"minor":14,"patch":0,"index_format_version":3}})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->crc, 5u);
  auto incompatible = object->is_compatible();
  ASSERT_FALSE(incompatible.has_value());
  EXPECT_EQ(incompatible.error().to_string(),
            "Library version: 7, index version: 3. Change tessivo to a version compatible with "
            "index format 3 (e.g. 0.14.x) and rebuild your project.");
  // In the array form the position decides: the version is first, the CRC second.
  auto array =
      Footer::from_json_text(R"([{"major":0,"minor":26,"patch":2,"index_format_version":4},9])");
  ASSERT_TRUE(array.has_value());
  EXPECT_TRUE(array->is_compatible().has_value());
  // 3 and 8 lie just outside the accepted formats, 4 and 7 are the lowest and highest inside, so a
  // limit moved by one fails here.
  for (uint32_t format : {3u, 8u})
    EXPECT_FALSE((Footer{Version{0, 26, 2, format}, 0}.is_compatible()));
  for (uint32_t format : {4u, 7u})
    EXPECT_TRUE((Footer{Version{0, 26, 2, format}, 0}.is_compatible()));
  auto missing = Footer::from_json_text(R"({"crc":5})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `version`");
  EXPECT_EQ(Footer::with_crc(42).to_json(),
            R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":42})");
}

}  // namespace
}  // namespace tessivo
