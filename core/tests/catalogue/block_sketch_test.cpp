#include "core/catalogue/block_sketch.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/sketch_fields.h"
#include "core/catalogue/block.h"

namespace pw::core {
namespace {

// Random relative paths from pieces that make many shared and many absent
// byte pairs and triples: ASCII in both cases, Han characters (some
// polyphonic), accents written both ways.
std::string random_path(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"ab",      "ba", "Cd", "x",  "yz", "q1", "_",
                                                  "-",       "重", "庆", "行", "乐", "報", "告",
                                                  "e\u0301", "é",  "Kk", "ss", "zz", "mno"};
  std::string path;
  for (size_t c = 0, components = 1 + rng() % 3; c < components; ++c) {
    if (c > 0) path += '/';
    for (size_t i = 0, n = 1 + rng() % 5; i < n; ++i) path += pieces[rng() % pieces.size()];
  }
  return path;
}

Block random_block(std::mt19937& rng, size_t records) {
  Block block;
  for (size_t i = 0; i < records; ++i) {
    EXPECT_TRUE(block.push(random_path(rng) + std::to_string(i % 7), 1, FileTime{0, 0}));
  }
  return block;
}

// The strings of a run's records that the name test reads: normalised
// paths, readings and initials, each record's apart.
std::vector<std::string_view> searched_texts(const Block& block, size_t run) {
  const auto records = block.records();
  const std::string_view pool = block.pool();
  std::vector<std::string_view> texts;
  for (size_t i = run * kRunRecords; i < std::min(records.size(), (run + 1) * kRunRecords); ++i) {
    texts.push_back(normalized(records[i], pool));
    texts.push_back(pinyin(records[i], pool));
    texts.push_back(initials(records[i], pool));
  }
  return texts;
}

bool run_holds(const Block& block, size_t run, std::string_view literal) {
  const auto texts = searched_texts(block, run);
  return std::any_of(texts.begin(), texts.end(), [&](std::string_view text) {
    return text.find(literal) != std::string_view::npos;
  });
}

// Every run whose records' searched strings hold a literal is among the runs
// the gram table gives for it; absent literals are ruled out in most runs
// that lack them.
// The gram table is turned from a bitmap per run into a word per bucket 64
// by 64 bits at a time: every bit lands where the transpose puts it.
TEST(BlockSketch, TransposeMovesEveryBitAcrossTheDiagonal) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 4; ++round) {
    uint64_t rows[64];
    for (uint64_t& row : rows) row = round == 0 ? 0 : round == 1 ? ~uint64_t{0} : rng();
    if (round == 3)
      for (size_t r = 0; r < 64; ++r) rows[r] = uint64_t{1} << r ^ (r % 3 == 0 ? rows[r] : 0);
    uint64_t turned[64];
    std::copy(std::begin(rows), std::end(rows), turned);
    transpose_bits(turned);
    for (size_t r = 0; r < 64; ++r)
      for (size_t c = 0; c < 64; ++c)
        ASSERT_EQ(turned[c] >> r & 1, rows[r] >> c & 1)
            << "round " << round << " row " << r << " column " << c;
  }
}

TEST(BlockSketch, GramTableKeepsEveryRunThatHoldsTheLiteral) {
  const uint32_t seed = 4417;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  size_t present = 0, ruled_out = 0, absent = 0;
  for (const size_t size : {1, 63, 64, 65, 700, 8192}) {
    const Block block = random_block(rng, size);
    const BlockSketch& sketch = block.sketch();
    const size_t runs = (block.size() + kRunRecords - 1) / kRunRecords;
    for (int t = 0; t < 300; ++t) {
      // Half of the literals are cut from a record's strings, half are made up.
      std::string literal;
      if (t % 2 == 0) {
        const auto texts = searched_texts(block, rng() % runs);
        const std::string_view text = texts[rng() % texts.size()];
        if (text.empty()) continue;
        const size_t at = rng() % text.size();
        literal = std::string(text.substr(at, 1 + rng() % 9));
      } else {
        literal = random_path(rng);
      }
      const RunSet set = sketch.runs_with(GramKey(literal));
      for (size_t run = 0; run < runs; ++run) {
        if (run_holds(block, run, literal)) {
          ++present;
          ASSERT_TRUE(set.contains(run)) << "run " << run << " of " << size << ": " << literal;
        } else {
          ++absent;
          ruled_out += !set.contains(run);
        }
      }
    }
  }
  EXPECT_GT(present, 1000u);
  // The table must rule out a good share of the runs it can.
  EXPECT_GT(ruled_out * 2, absent) << ruled_out << " of " << absent;
}

// A literal held by one record lets in its run; the runs around it, which
// share everything else, stay out.
TEST(BlockSketch, OnlyTheRunHoldingARareLiteralIsLetIn) {
  Block block;
  for (size_t i = 0; i < 1000; ++i) {
    const std::string path = i == 700 ? "far/tamarind.txt" : "near/" + std::to_string(i) + ".txt";
    ASSERT_TRUE(block.push(path, 1, FileTime{0, 0}));
  }
  const RunSet set = block.sketch().runs_with(GramKey("tamarind"));
  for (size_t run = 0; run < 16; ++run) EXPECT_EQ(set.contains(run), run == 10) << "run " << run;
}

TEST(BlockSketch, ShortLiteralsRuleNothingOut) {
  const std::mt19937::result_type seed = 5;
  std::mt19937 rng(seed);
  const Block block = random_block(rng, 300);
  for (const std::string_view literal : {"", "@"}) {
    const RunSet set = block.sketch().runs_with(GramKey(literal));
    for (size_t run = 0; run < 5; ++run) EXPECT_TRUE(set.contains(run)) << literal;
  }
  // A two-byte literal is looked up by its pair.
  EXPECT_EQ(GramKey("@@").hashes().size(), 1u);
  EXPECT_FALSE(block.sketch().runs_with(GramKey("@@")).contains(0));
  EXPECT_EQ(GramKey("abcab").hashes().size(), 3u);  // abc, bca, cab
  EXPECT_EQ(GramKey("aaaa").hashes().size(), 1u);   // aaa twice
}

// Per record: letters of the normalised path, reading and initials; the
// reading mask of the name; the name's first three bytes; the extension and
// what it tells of the path's end. Worked out here from the record's strings
// without the sketch's code, over blocks with few and with too many distinct
// extensions for the block's table.
TEST(BlockSketch, PerRecordFactsAgreeWithTheRecordStrings) {
  const uint32_t seed = 991;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> endings = {".pdf",      ".7z",    ".docx",    ".jpeg",
                                            "trailing.", ".X",     "",         ".Pdf",
                                            ".tar.gz",   "\n.txt", ".toolong", ".重"};
  for (const size_t unique_extensions : {0, 400}) {
    Block block;
    for (size_t i = 0; i < 900; ++i) {
      std::string path = random_path(rng);
      if (i < unique_extensions) {
        path += ".e" + std::to_string(i);
      } else {
        path += endings[rng() % endings.size()];
      }
      ASSERT_TRUE(block.push(path, i % 5 == 0 ? ~uint64_t{0} : 1, FileTime{0, 0})) << path;
    }
    const BlockSketch& sketch = block.sketch();
    std::set<uint32_t> codes;
    for (size_t i = 0; i < block.size(); ++i) {
      const Record& r = block.record(i);
      const std::string text = std::string(normalized(r, block.pool())) +
                               std::string(pinyin(r, block.pool())) +
                               std::string(initials(r, block.pool()));
      uint32_t letters = 0;
      for (const char c : text) {
        if (c >= 'a' && c <= 'z') letters |= uint32_t{1} << (c - 'a');
      }
      EXPECT_EQ(sketch.letters(i), letters) << text;
      const std::string_view normal_before =
          i == 0 ? std::string_view() : normalized(block.record(i - 1), block.pool());
      size_t shared = 0;
      while (shared < normal_before.size() && shared < normalized(r, block.pool()).size() &&
             normal_before[shared] == normalized(r, block.pool())[shared])
        ++shared;
      EXPECT_EQ(sketch.shared_prefix(i), shared) << text;
      const std::string_view normal = normalized(r, block.pool());
      const std::string_view own_name = name(r, block.pool());
      EXPECT_EQ(sketch.reading_mask(i), reading_mask(own_name)) << own_name;
      EXPECT_EQ(sketch.reading_starts(i),
                reading_mask(own_name) == 0 ? 0 : reading_starts(own_name))
          << own_name;
      uint64_t floor = 0;
      for (size_t b = 0; b < 8; ++b) {
        floor = floor << 8 |
                (b < 3 && b < own_name.size() ? static_cast<unsigned char>(own_name[b]) : 0);
      }
      EXPECT_EQ(sketch.name_floor(i), floor) << own_name;
      // The extension, four bytes at most, lowest byte first; 0 for folders.
      const std::string_view ext = r.is_folder() ? std::string_view() : extension(r, block.pool());
      uint32_t ext_code = ext.size() > 4 ? kLongExtension : 0;
      for (size_t b = 0; ext.size() <= 4 && b < ext.size(); ++b) {
        ext_code |= uint32_t{static_cast<unsigned char>(ext[b])} << (8 * b);
      }
      codes.insert(ext_code);
      // Every extension is known while the block has few; with too many, the
      // later ones may be unknown, never wrong.
      if (sketch.extension(i) != kUnknownExtensionCode || unique_extensions == 0) {
        EXPECT_EQ(sketch.extension(i), ext_code) << ext;
      }
      // A short extension tells "." and itself (a four-byte one only
      // itself), unless the path holds a line feed; the known bytes are the
      // path's last ones, the last one highest.
      const PathTail tail = sketch.tail(i);
      const bool line_feed = normal.find('\n') != std::string_view::npos;
      size_t expected_known = 0;
      if (!line_feed && !ext.empty() && ext.size() <= 4 &&
          sketch.extension(i) != kUnknownExtensionCode) {
        expected_known = std::min<size_t>(4, ext.size() + 1);
      }
      ASSERT_EQ(tail.known, expected_known) << normal;
      uint32_t code = 0;
      for (size_t b = 0; b < tail.known; ++b) {
        code |= uint32_t{static_cast<unsigned char>(normal[normal.size() - 1 - b])}
                << (8 * (3 - b));
      }
      EXPECT_EQ(tail.code, code) << normal;
      // The class of the last byte is known but for a line feed.
      const uint8_t expected_class =
          line_feed || normal.empty() ? 0 : 1 + static_cast<unsigned char>(normal.back()) % 31;
      EXPECT_EQ(tail.last_class, expected_class) << normal;
    }
    EXPECT_EQ(codes.size() > 255, unique_extensions > 0);
  }
  // A shared folder longer than the count holds is counted as far as it goes.
  Block deep;
  const std::string folder(300, 'd');
  ASSERT_TRUE(deep.push(folder + "/x", 1, FileTime{0, 0}));
  ASSERT_TRUE(deep.push(folder + "/y", 1, FileTime{0, 0}));
  EXPECT_EQ(deep.sketch().shared_prefix(0), 0u);
  EXPECT_EQ(deep.sketch().shared_prefix(1), BlockSketch::kMostShared);
}

// A block in walk order, whose paths repeat their folders, keeps for each
// record at least the letters of the bytes past those it shares with the
// path before (from a few bytes before them, and from the start for a run's
// first record) and of its reading and initials, and no letter its strings
// lack; the same paths in an order that shares little keep none.
TEST(BlockSketch, LettersPastTheSharedBytesInWalkOrder) {
  std::vector<std::string> paths;
  for (int f = 0; f < 40; ++f) {
    const std::string folder = "Projects/alpha_" + std::to_string(f) + "/重庆 reports/";
    for (int k = 0; k < 60; ++k) {
      paths.push_back(folder + (k % 3 == 0 ? "报告" : "zz") + std::to_string(k) +
                      (k % 2 == 0 ? ".pdf" : ".txt"));
    }
  }
  Block walk;
  for (const std::string& path : paths) ASSERT_TRUE(walk.push(path, 1, FileTime{0, 0}));
  const BlockSketch& sketch = walk.sketch();
  ASSERT_TRUE(sketch.has_fresh_letters());
  size_t exact = 0;
  for (size_t i = 0; i < walk.size(); ++i) {
    const Record& r = walk.record(i);
    const std::string_view normal = normalized(r, walk.pool());
    const size_t kept = i % kRunRecords == 0 ? 0 : sketch.shared_prefix(i);
    const std::string past =
        std::string(
            normal.substr(kept > BlockSketch::kFreshLead ? kept - BlockSketch::kFreshLead : 0)) +
        std::string(pinyin(r, walk.pool())) + std::string(initials(r, walk.pool()));
    uint32_t letters = 0;
    for (const char c : past) {
      if (c >= 'a' && c <= 'z') letters |= uint32_t{1} << (c - 'a');
    }
    const uint16_t fresh = sketch.fresh_letters(i);
    ASSERT_EQ(BlockSketch::fold_letters(letters) & ~fresh, 0) << normal;
    ASSERT_EQ(fresh & ~BlockSketch::fold_letters(sketch.letters(i)), 0) << normal;
    exact += fresh == BlockSketch::fold_letters(letters);
  }
  EXPECT_GT(exact, walk.size() / 2);  // mostly no more than those letters
  // Every record of a folder in turn, then the next: no path shares its
  // folder with the one before.
  Block apart;
  for (int k = 0; k < 60; ++k) {
    for (int f = 0; f < 40; ++f) ASSERT_TRUE(apart.push(paths[f * 60 + k], 1, FileTime{0, 0}));
  }
  EXPECT_FALSE(apart.sketch().has_fresh_letters());
  EXPECT_EQ(BlockSketch::fold_letters(uint32_t{1} << ('q' - 'a') | uint32_t{1} << ('a' - 'a')),
            uint16_t{1});
}

// The commonest characters beyond ASCII of a block get a bit each in every
// record's word, set exactly when the record's normalised path, reading or
// initials hold the character's bytes: in walk order (whose folders the
// sketch carries from one record to the next) and in random order, with
// more distinct characters than the sketch keeps (the rest get no bit),
// characters of two, three and four bytes, polyphonic names, kana whose
// reading joins what a separator parts in the name, and accents written
// both ways; and likewise for the commonest pairs of such characters in a
// row (a pair that would span the reading and the initials is none). A
// literal needs the bits of every kept character and pair it holds.
TEST(BlockSketch, CommonCharactersAreThoseTheRecordsStringsHold) {
  const uint32_t seed = 4471;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> characters = {"重", "庆", "行", "乐", "议", "报", "告", "ж",
                                         "ω",  "д",  "あ", "い", "😀",  "한", "会", "长"};
  // Rare ones, beyond the number the sketch keeps.
  for (char32_t c = U'\u4E00'; c < U'\u4E00' + 40; ++c) {
    std::string bytes = {static_cast<char>(0xE0 | c >> 12),
                         static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                         static_cast<char>(0x80 | (c & 0x3F))};
    characters.push_back(bytes);
  }
  const auto piece = [&]() -> std::string {
    // The first sixteen are common, the rest rare.
    const size_t k = rng() % 4 == 0 ? 16 + rng() % (characters.size() - 16) : rng() % 16;
    switch (rng() % 6) {
      case 0:
        return "ab";
      case 1:
        return "あ・い";
      case 2:
        return std::vector<std::string>{"e\u0301", "É", "ß", "Ω", "Ж"}[rng() % 5];
      default:
        return characters[k];
    }
  };
  for (const bool walk : {true, false}) {
    SCOPED_TRACE(walk ? "walk order" : "random order");
    Block block;
    std::string folder;
    for (size_t i = 0; i < 3000; ++i) {
      if (!walk || i % 40 == 0) {
        folder.clear();
        for (size_t c = 0, n = 1 + rng() % 3; c < n; ++c) {
          folder += (c == 0 ? "" : "/") + piece() + piece();
        }
      }
      // Every fifth name ends in characters without a reading: its reading
      // and initials are the name, which end and begin with characters no
      // string holds in a row.
      const std::string path =
          folder + "/" + piece() + piece() + std::to_string(i) + (i % 5 == 0 ? "/あい" : "");
      ASSERT_TRUE(block.push(path, 1, FileTime{0, 0})) << path;
    }
    const BlockSketch& sketch = block.sketch();
    const auto words = sketch.char_words(0, block.size());
    ASSERT_EQ(words.size(), block.size());
    // Every character, and two in a row of the common ones.
    // The literal, then its two halves for a pair (empty for one character).
    std::vector<std::array<std::string, 3>> literals;
    for (const std::string& c : characters) literals.push_back({c, "", ""});
    for (size_t a = 0; a < 16; ++a) {
      for (size_t b = 0; b < 16; ++b) {
        literals.push_back({characters[a] + characters[b], characters[a], characters[b]});
      }
    }
    size_t kept = 0, kept_pairs = 0;
    uint64_t all = 0;
    for (const auto& [c, first, second] : literals) {
      bool whole = false;
      const uint64_t need = sketch.char_need(c, whole);
      const bool single = first.empty();
      if (single) EXPECT_EQ(whole, need != 0) << c;
      if (!whole) continue;
      ++(single ? kept : kept_pairs);
      // A pair needs its characters' bits too, when they are kept.
      bool half = false;
      const uint64_t own =
          single ? need : need & ~sketch.char_need(first, half) & ~sketch.char_need(second, half);
      ASSERT_EQ(std::popcount(own), 1) << c;
      EXPECT_EQ(all & own, 0u) << c;
      all |= own;
      for (size_t i = 0; i < block.size(); ++i) {
        const Record& r = block.record(i);
        const bool holds = normalized(r, block.pool()).find(c) != std::string_view::npos ||
                           pinyin(r, block.pool()).find(c) != std::string_view::npos ||
                           initials(r, block.pool()).find(c) != std::string_view::npos;
        ASSERT_EQ((words[i] & own) != 0, holds) << c << " in " << relative(r, block.pool());
      }
    }
    // As many characters as the sketch keeps, but for those the list
    // lacks (accented letters folded from the names, characters folded to
    // their simplified forms); and the pairs of the common sixteen the 256
    // literals hold.
    std::set<std::string> present, listed;
    for (size_t i = 0; i < block.size(); ++i) {
      const Record& r = block.record(i);
      for (const std::string_view text :
           {normalized(r, block.pool()), pinyin(r, block.pool()), initials(r, block.pool())}) {
        for (size_t p = 0; p < text.size();) {
          const auto lead = static_cast<unsigned char>(text[p]);
          const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
          if (n > 1) present.emplace(text.substr(p, n));
          p += n;
        }
      }
    }
    for (const std::string& c : characters) {
      if (present.contains(c)) listed.insert(c);
    }
    const size_t unlisted = present.size() - listed.size();
    const size_t most = std::min(present.size(), BlockSketch::kMostChars / 2);
    EXPECT_LE(kept, most);
    EXPECT_GE(kept + unlisted, most);
    EXPECT_LE(kept_pairs, BlockSketch::kMostChars / 2);
    EXPECT_GE(kept_pairs, 8u);
    // The common sixteen are among them.
    for (size_t k = 0; k < 16; ++k) {
      bool whole = false;
      EXPECT_NE(sketch.char_need(characters[k], whole), 0u) << characters[k];
    }
    // A longer literal needs each kept character it holds, and is none of them.
    bool whole = true;
    bool one = false;
    EXPECT_EQ(sketch.char_need("x重庆a", whole),
              sketch.char_need("重", one) | sketch.char_need("庆", one));
    EXPECT_FALSE(whole);
    EXPECT_EQ(sketch.char_need("abc", whole), 0u);
    EXPECT_FALSE(whole);
    // Damaged bytes: a lead byte without its continuation holds no character.
    EXPECT_EQ(sketch.char_need("\xE9\x87", whole), 0u);
    EXPECT_FALSE(whole);
  }
  // A block of ASCII alone keeps no characters and no words.
  Block plain;
  for (size_t i = 0; i < 200; ++i)
    ASSERT_TRUE(plain.push("a/b" + std::to_string(i), 1, FileTime{0, 0}));
  bool whole = true;
  EXPECT_TRUE(plain.sketch().char_words(0, plain.size()).empty());
  EXPECT_EQ(plain.sketch().char_need("重", whole), 0u);
  EXPECT_FALSE(whole);
}

// What a search asks of a block's characters, for damaged and edge
// literals: a literal needs the bit of every common character or pair whose
// bytes it holds, and of nothing else, and is whole when it is one of them.
// The reference reads the block's codes (their bytes packed, the first
// lowest, never a 0 byte) and looks for their bytes in the literal.
TEST(BlockSketch, CharacterNeedsOfDamagedAndEdgeLiterals) {
  // Two, three and four bytes a character, every name holding two of them
  // in a row: each is common, and so are their 25 pairs (fewer than the
  // sketch keeps).
  const std::vector<std::string> characters = {"ж", "报", "告", "😀", "𠀀"};
  Block block;
  for (size_t i = 0; i < 64 * 8; ++i) {
    const std::string name = "n" + std::to_string(i) + characters[i % characters.size()] +
                             characters[i / characters.size() % characters.size()] + ".txt";
    ASSERT_TRUE(block.push("docs/" + name, 1, FileTime{0, 0})) << name;
  }
  const BlockSketch& sketch = block.sketch();
  std::vector<std::string> codes;
  for (const auto& [field, bytes] : BlockSketchFields::of(sketch)) {
    if (field != "char_codes") continue;
    for (size_t at = 0; at + sizeof(uint64_t) <= bytes.size(); at += sizeof(uint64_t)) {
      uint64_t code = 0;
      std::memcpy(&code, bytes.data() + at, sizeof(code));
      std::string text;
      for (; code != 0; code >>= 8) text += static_cast<char>(code & 0xFF);
      codes.push_back(text);
    }
  }
  // The bit of a character or pair among the block's codes.
  const auto bit_of = [&](std::string_view text) {
    const auto found = std::ranges::find(codes, text);
    EXPECT_NE(found, codes.end()) << text << " is no common character of the block";
    return found == codes.end() ? 0 : uint64_t{1} << (found - codes.begin());
  };
  ASSERT_EQ(codes.size(), characters.size() * (characters.size() + 1));
  const uint64_t emoji = bit_of("😀"), han = bit_of("报"), han_after = bit_of("告");
  const uint64_t pair = bit_of("报告");

  const auto check = [&](const std::string& literal) {
    uint64_t need = 0;
    bool is_code = false;
    for (size_t k = 0; k < codes.size(); ++k) {
      if (literal.find(codes[k]) != std::string::npos) need |= uint64_t{1} << k;
      is_code |= literal == codes[k];
    }
    bool whole = !is_code;
    EXPECT_EQ(sketch.char_need(literal, whole), need) << testing::PrintToString(literal);
    EXPECT_EQ(whole, is_code) << testing::PrintToString(literal);
    return need;
  };

  // The expected bits worked out by hand.
  EXPECT_EQ(check(""), 0u);
  EXPECT_EQ(check("report 2024.pdf"), 0u);
  EXPECT_EQ(check("abcdefghijklmnopqrstuvwxyz/0123456789"), 0u);
  // A four-byte character cut short at the end, alone and after others.
  EXPECT_EQ(check("\xF0\x9F\x98"), 0u);
  EXPECT_EQ(check("abcdefg\xF0\x9F\x98"), 0u);
  EXPECT_EQ(check("报\xF0\x9F\x98"), han);
  EXPECT_EQ(check("😀\xF0\x9F"), emoji);
  // A lone continuation byte: it leads nothing, and parts a pair.
  EXPECT_EQ(check("\x80"), 0u);
  EXPECT_EQ(check("a\xA5报"), han);
  EXPECT_EQ(check("报\x80告"), han | han_after);
  EXPECT_EQ(check("报告"), han | han_after | pair);
  // A lead byte before "/": no character, and the one after it still found.
  EXPECT_EQ(check("\xE6/报"), han);
  EXPECT_EQ(check("\xF0/😀"), emoji);
  EXPECT_EQ(check("报\xE6/告"), han | han_after);
  // A four-byte character at every place against the eight-byte words,
  // across their boundary among them.
  for (size_t before = 0; before <= 17; ++before) {
    SCOPED_TRACE(before);
    const std::string ascii(before, 'a');
    EXPECT_EQ(check(ascii + "😀"), emoji);
    EXPECT_EQ(check(ascii + "😀b.txt"), emoji);
    EXPECT_EQ(check(ascii + "\xF0\x9F\x98"), 0u);
    EXPECT_EQ(check(ascii + "\xF0\x9F\x98/x"), 0u);
    EXPECT_EQ(check(ascii + "\x80" + ascii + "报告"), han | han_after | pair);
  }
  // Literals of these pieces, and of the block's characters cut anywhere.
  std::mt19937 rng(9134);
  const std::vector<std::string> pieces = {"a",        "bcdefgh",      "/",    ".",
                                           "\x80",     "\xBF",         "\xE6", "\xF0",
                                           "\xF0\x9F", "\xF0\x9F\x98", "\xFF", "\xC0"};
  for (size_t round = 0; round < 3000; ++round) {
    std::string literal;
    for (size_t k = 0, n = rng() % 9; k < n; ++k) {
      if (rng() % 2 == 0) {
        literal += pieces[rng() % pieces.size()];
      } else {
        const std::string& c = characters[rng() % characters.size()];
        literal += rng() % 4 == 0 ? c.substr(0, 1 + rng() % c.size()) : c;
      }
    }
    check(literal);
  }
}

// The words cost eight bytes a record: a full block where one name of
// thousands holds characters beyond ASCII keeps none (its gram table rules
// out the runs lacking them), while a block where one record in 64 holds a
// common one keeps them.
TEST(BlockSketch, RareCharactersGetNoWords) {
  for (const std::string rare : {"жу", "😀", "报告"}) {
    SCOPED_TRACE(rare);
    Block block;
    while (!block.full()) {
      const size_t i = block.size();
      // In a run the sketch counts (a large block counts every eighth).
      const std::string name = i == 5123 ? rare + ".txt" : "n" + std::to_string(i) + ".txt";
      ASSERT_TRUE(block.push("docs/f" + std::to_string(i / 100) + "/" + name, 1, FileTime{0, 0}));
    }
    bool whole = true;
    EXPECT_TRUE(block.sketch().char_words(0, block.size()).empty());
    EXPECT_EQ(block.sketch().char_need(rare, whole), 0u);
    EXPECT_FALSE(whole);
    // The gram table still lets the rare name's run through.
    EXPECT_TRUE(block.sketch().runs_with(GramKey(rare)).contains(5123 / 64));
    Block some;
    for (size_t i = 0; i < 64 * 8; ++i) {
      const std::string name = i % 64 == 7 ? rare + ".txt" : "n" + std::to_string(i) + ".txt";
      ASSERT_TRUE(some.push("docs/" + name, 1, FileTime{0, 0}));
    }
    EXPECT_EQ(some.sketch().char_words(0, some.size()).size(), some.size());
    EXPECT_NE(some.sketch().char_need(rare, whole), 0u);
    EXPECT_TRUE(whole);
  }
}

// The summaries stay small next to the block itself: a block of realistic
// paths costs well under sixteen bytes per record.
TEST(BlockSketch, StaysSmallPerRecord) {
  const uint32_t seed = 2718;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"Documents", "photos", "Projekt", "src", "报告", "重庆",
                                          "invoice",   "backup", "Music",   "lib", "test", "data"};
  const std::vector<std::string> extensions = {".pdf", ".jpg", ".cpp", ".h", ".txt", ".mp3", ""};
  Block block;
  while (!block.full()) {
    std::string path;
    for (size_t c = 0, n = 2 + rng() % 6; c < n; ++c) {
      path += words[rng() % words.size()] + "_" + std::to_string(rng() % 300) + "/";
    }
    path += words[rng() % words.size()] + std::to_string(block.size()) +
            extensions[rng() % extensions.size()];
    ASSERT_TRUE(block.push(path, 1, FileTime{0, 0}));
  }
  // The words of the common characters beyond ASCII (eight bytes a record
  // in a block whose names hold some) come on top of the rest.
  const BlockSketch& sketch = block.sketch();
  const size_t char_bytes = sketch.char_words(0, block.size()).size_bytes();
  EXPECT_LE(char_bytes, 8 * block.size());
  const double per_record =
      static_cast<double>(sketch.memory_bytes() - char_bytes) / static_cast<double>(block.size());
  EXPECT_LT(per_record, 16.0);
}

TEST(BlockSketch, TextPrefixNeverContradictsByteOrder) {
  const uint32_t seed = 30303;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string alphabet = std::string("ab\0\x7f\xc3\xff", 6);
  auto random_text = [&] {
    std::string s;
    for (size_t i = 0, n = rng() % 12; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = random_text(), b = random_text();
    const uint64_t pa = text_prefix(a), pb = text_prefix(b);
    if (a < b) {
      EXPECT_LE(pa, pb) << i;
    }
    if (pa < pb) {
      EXPECT_LT(a, b) << i;
    }
  }
}

// Long paths whose records share long folders and differ in names of up to
// several hundred bytes: the grams of long texts are worked out many at a
// time, and every run holding a literal cut anywhere from its records'
// strings is let in.
Block long_path_block(std::mt19937& rng, size_t records) {
  static const std::vector<std::string> pieces = {"a",  "b", "c", "d", "重",
                                                  "行", "_", ".", "-", "Q"};
  Block block;
  std::string folder = "top";
  for (size_t i = 0; i < records; ++i) {
    if (rng() % 50 == 0) {
      folder = "top";
      for (size_t c = 0, n = 1 + rng() % 4; c < n; ++c) {
        folder += "/f";  // no component begins with "."
        for (size_t k = 0, m = 1 + rng() % 90; k < m; ++k) folder += pieces[rng() % pieces.size()];
      }
    }
    std::string name = "n";
    for (size_t k = 0, m = 1 + rng() % (rng() % 4 == 0 ? 700 : 40); k < m; ++k)
      name += pieces[rng() % pieces.size()];
    EXPECT_TRUE(block.push(folder + "/" + name, 1, FileTime{0, 0}));
  }
  return block;
}

TEST(BlockSketch, LongPathsKeepEveryRunThatHoldsTheLiteral) {
  const uint32_t seed = 6029;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const Block block = long_path_block(rng, 1500);
  const BlockSketch& sketch = block.sketch();
  const size_t runs = (block.size() + kRunRecords - 1) / kRunRecords;
  for (size_t run = 0; run < runs; ++run) {
    const auto texts = searched_texts(block, run);
    for (int t = 0; t < 60; ++t) {
      const std::string_view text = texts[rng() % texts.size()];
      if (text.size() < 2) continue;
      const size_t at = rng() % (text.size() - 1);
      const std::string literal(text.substr(at, 2 + rng() % 14));
      ASSERT_TRUE(sketch.runs_with(GramKey(literal)).contains(run))
          << "run " << run << " literal " << literal;
    }
  }
}

// A block decoded for a load makes its sketch on first use, and the sketch
// works out the block's masks of runs on the way; both are exactly what a
// block and a sketch made afresh from the same strings hold.
TEST(BlockSketch, DecodedBlockMakesTheSketchOfItsStringsOnFirstUse) {
  const uint32_t seed = 3301;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Block> blocks;
  blocks.push_back(random_block(rng, 8192));
  blocks.push_back(long_path_block(rng, 700));
  blocks.push_back(random_block(rng, 65));
  blocks.push_back(Block());
  blocks.push_back(random_block(rng, 3000));
  for (const Block& original : blocks) {
    SCOPED_TRACE("records " + std::to_string(original.size()));
    auto decoded = Block::decode(original.encode());
    ASSERT_TRUE(decoded) << decoded.error().message;
    const size_t bare = decoded->memory_bytes();
    // Asking for the masks makes the sketch.
    ASSERT_TRUE(std::ranges::equal(decoded->masks(), original.masks()));
    EXPECT_GT(decoded->memory_bytes(), bare);
    ASSERT_EQ(*decoded, original);
    const BlockSketch& given = decoded->sketch();
    const BlockSketch fresh(original);
    EXPECT_TRUE(std::ranges::equal(given.run_masks(), original.masks()));
    EXPECT_TRUE(fresh.run_masks().empty());
    EXPECT_EQ(given.memory_bytes(),
              fresh.memory_bytes() + sizeof(uint32_t) * original.masks().size());
    for (size_t i = 0; i < original.size(); ++i) {
      ASSERT_EQ(given.letters(i), fresh.letters(i)) << i;
      ASSERT_EQ(given.tail(i), fresh.tail(i)) << i;
      ASSERT_EQ(given.reading_mask(i), fresh.reading_mask(i)) << i;
      ASSERT_EQ(given.name_floor(i), fresh.name_floor(i)) << i;
      ASSERT_EQ(given.extension(i), fresh.extension(i)) << i;
    }
    const size_t runs = (original.size() + kRunRecords - 1) / kRunRecords;
    for (size_t run = 0; run < runs; ++run) {
      ASSERT_EQ(given.polyphonic_records(run), fresh.polyphonic_records(run)) << run;
      const auto texts = searched_texts(original, run);
      for (int t = 0; t < 20; ++t) {
        const std::string_view text = texts[rng() % texts.size()];
        const std::string literal(text.substr(rng() % (text.size() + 1), 2 + rng() % 6));
        const RunSet a = given.runs_with(GramKey(literal));
        const RunSet b = fresh.runs_with(GramKey(literal));
        ASSERT_EQ(a.bits[0], b.bits[0]) << literal;
        ASSERT_EQ(a.bits[1], b.bits[1]) << literal;
      }
    }
  }
}

// The sketch is built once, shared by concurrent first callers, and rebuilt
// after a push changes the strings.
TEST(BlockSketch, BuiltOnceAndRebuiltAfterAPush) {
  std::mt19937 rng(17);
  Block block = random_block(rng, 100);
  std::vector<const BlockSketch*> seen(8, nullptr);
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] { seen[t] = &block.sketch(); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (const BlockSketch* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_FALSE(block.sketch().runs_with(GramKey("tamarind")).contains(1));
  ASSERT_TRUE(block.push("dir/tamarind", 1, FileTime{0, 0}));
  EXPECT_TRUE(block.sketch().runs_with(GramKey("tamarind")).contains(1));
  EXPECT_EQ(block.sketch().name_floor(100), text_prefix("tam"));
  // A copy answers the same without sharing the original's sketch.
  const Block copy = block;
  EXPECT_NE(&copy.sketch(), &block.sketch());
  EXPECT_TRUE(copy.sketch().runs_with(GramKey("tamarind")).contains(1));
}

}  // namespace
}  // namespace pw::core
