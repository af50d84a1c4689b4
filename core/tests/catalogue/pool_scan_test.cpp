#include "catalogue/pool_scan.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pw::core {
namespace {

// The wide scan must answer what the byte-by-byte validator and memchr say,
// wherever in a 32-byte chunk (and across the chunk's two halves) the bytes
// fall.
void expect_agrees(const std::string& text, const std::string& what) {
  const PoolScan wide = scan_pool(text);
  const PoolScan portable = scan_pool_portable(text);
  ASSERT_EQ(wide.utf8, portable.utf8) << what;
  ASSERT_EQ(wide.holds_nul, portable.holds_nul) << what;
  ASSERT_EQ(wide.slash_pairs, portable.slash_pairs) << what;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (const char c : bytes) {
    std::snprintf(two, sizeof two, "%02X ", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

// Places where a short sequence sits in a 70-byte ASCII text: at the start,
// across the middle of the first chunk, across the first chunk's end, and at
// the very end (where an unfinished sequence is cut off).
constexpr size_t kPlaces[] = {0, 14, 15, 16, 29, 30, 31, 32, 63};

std::string placed(const std::string& bytes, size_t at, size_t length = 70) {
  std::string text(length, 'x');
  if (at + bytes.size() > length) at = length - bytes.size();
  text.replace(at, bytes.size(), bytes);
  return text;
}

TEST(PoolScan, KnownTexts) {
  struct Case {
    const char* what;
    std::string text;
    bool utf8;
    bool nul;
  };
  const std::vector<Case> cases = {
      {"empty", "", true, false},
      {"ascii", "docs/report.pdf", true, false},
      {"chinese", "照片/二〇二四/旅行.jpg", true, false},
      {"nul inside", std::string("a\0b", 3), true, true},
      {"nul as the 33rd byte", std::string(32, 'a') + std::string(1, '\0'), true, true},
      {"cut three-byte sequence at the end", "abc\xE7\x85", false, false},
      {"lead byte as the 32nd byte", std::string(31, 'a') + "\xE7", false, false},
      {"lead byte as the 64th byte", std::string(63, 'a') + "\xC3", false, false},
      {"two-byte sequence across chunks", std::string(31, 'a') + "\xC3\xA9", true, false},
      {"four-byte sequence across chunks", std::string(30, 'a') + "\xF0\x9F\x98\x80", true, false},
      {"surrogate", "a\xED\xA0\x80", false, false},
      {"last before surrogates", "a\xED\x9F\xBF", true, false},
      {"overlong two-byte", "\xC0\x80", false, false},
      {"overlong three-byte", "\xE0\x9F\xBF", false, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, false},
      {"stray continuation", "ab\x80", false, false},
      {"continuation too many", "\xE4\xB8\x80\x80", false, false},
      {"byte FF", "\xFF", false, false},
      {"invalid and nul", std::string("\xFF\0", 2), false, false},
  };
  for (const Case& c : cases) {
    const PoolScan scan = scan_pool(c.text);
    EXPECT_EQ(scan.utf8, c.utf8) << c.what;
    EXPECT_EQ(scan.holds_nul, c.nul) << c.what;
    expect_agrees(c.text, c.what);
  }
}

// A "/" followed by "/" or "." is told wherever it stands, across the
// halves and ends of chunks included; any other pair is not.
TEST(PoolScan, SlashPairsWhereverTheyStand) {
  const struct {
    const char* pair;
    bool told;
  } pairs[] = {{"//", true}, {"/.", true}, {"./", false}, {"/a", false}, {"..", false}};
  for (const auto& p : pairs) {
    for (const size_t at : kPlaces) {
      const std::string text = placed(p.pair, at);
      EXPECT_EQ(scan_pool(text).slash_pairs, p.told) << p.pair << " at " << at;
      expect_agrees(text, std::string(p.pair) + " at " + std::to_string(at));
    }
  }
  EXPECT_FALSE(scan_pool("docs/a.b/c").slash_pairs);
  EXPECT_TRUE(scan_pool("照片/.隐藏").slash_pairs);
}

// The CRC carried on over the pool is zlib's of what came before and the
// pool, at lengths around the scan's chunks and pieces.
TEST(PoolScan, CarriesTheCrcOnOverThePool) {
  std::mt19937 rng(5);
  const std::string before = "count and records";
  for (const size_t length : {0, 1, 31, 32, 33, 16383, 16384, 16385, 40000}) {
    std::string pool(length, 'x');
    for (char& c : pool) c = static_cast<char>('a' + rng() % 26);
    const uLong expected = crc32(
        crc32(0, reinterpret_cast<const Bytef*>(before.data()), static_cast<uInt>(before.size())),
        reinterpret_cast<const Bytef*>(pool.data()), static_cast<uInt>(pool.size()));
    for (const bool wide : {true, false}) {
      uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(before.data()),
                                                 static_cast<uInt>(before.size())));
      const PoolScan scan = wide ? scan_pool(pool, &crc) : scan_pool_portable(pool, &crc);
      EXPECT_TRUE(scan.utf8);
      EXPECT_EQ(crc, expected) << length << (wide ? " wide" : " portable");
    }
  }
}

TEST(PoolScan, EveryBytePairAtEveryPlace) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::string pair{static_cast<char>(a), static_cast<char>(b)};
      for (const size_t at : kPlaces) {
        expect_agrees(placed(pair, at), "pair " + hex(pair) + "at " + std::to_string(at));
      }
    }
  }
}

// Lead bytes with every second byte and the third and fourth bytes at the
// edges of their classes.
TEST(PoolScan, LongerSequencesAtEdges) {
  const unsigned edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                            0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  for (unsigned a = 0xC0; a < 0x100; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      for (const unsigned c : edges) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        for (const size_t at : {size_t{0}, size_t{14}, size_t{30}, size_t{67}}) {
          expect_agrees(placed(three, at), "triple " + hex(three) + "at " + std::to_string(at));
        }
        if (a < 0xF0) continue;
        for (const unsigned d : edges) {
          const std::string four = three + static_cast<char>(d);
          for (const size_t at : {size_t{13}, size_t{29}, size_t{66}}) {
            expect_agrees(placed(four, at), "quad " + hex(four) + "at " + std::to_string(at));
          }
        }
      }
    }
  }
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Texts of names as pools hold them (mostly ASCII, runs of Chinese, now and
// then a rarer character), some damaged by one changed, dropped or added byte.
TEST(PoolScan, RandomTextsAgree) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char32_t rare[] = {0x0,    0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                           0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t chars = rng() % 200;
    for (size_t i = 0; i < chars; ++i) {
      const unsigned kind = rng() % 10;
      if (kind < 6) {
        append_code_point(text, 0x20 + rng() % 0x5F);
      } else if (kind < 9) {
        append_code_point(text, 0x4E00 + rng() % 0x5000);
      } else {
        append_code_point(text, rare[rng() % std::size(rare)]);
      }
    }
    if (!text.empty() && rng() % 2 == 0) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = static_cast<char>(rng());
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, static_cast<char>(rng()));
      }
    }
    expect_agrees(text, "text " + hex(text));
  }
}

}  // namespace
}  // namespace pw::core
