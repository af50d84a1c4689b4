#include "core/block_sketch.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/block.h"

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

std::string_view run_text(const Block& block, size_t run) {
  const auto records = block.records();
  const size_t first = run * kRunRecords;
  const size_t last = std::min(records.size(), first + kRunRecords);
  const uint32_t begin = records[first].path_start;
  return block.pool().substr(begin, records[last - 1].initials_end - begin);
}

// Every run whose text holds a literal is among the runs the gram table
// gives for it; absent literals are ruled out in most runs.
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
      // Half of the literals are cut from a run's text, half are made up.
      std::string literal;
      if (t % 2 == 0) {
        const std::string_view text = run_text(block, rng() % runs);
        const size_t at = rng() % text.size();
        literal = std::string(text.substr(at, 1 + rng() % 9));
      } else {
        literal = random_path(rng);
      }
      const RunSet set = sketch.runs_with(GramKey(literal));
      for (size_t run = 0; run < runs; ++run) {
        if (run_text(block, run).find(literal) != std::string_view::npos) {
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
  EXPECT_GT(ruled_out * 2, absent);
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
// reading mask of the name; the name's first eight bytes. Worked out here
// from the record's strings without the sketch's code.
TEST(BlockSketch, PerRecordFactsAgreeWithTheRecordStrings) {
  const uint32_t seed = 991;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const Block block = random_block(rng, 500);
  const BlockSketch& sketch = block.sketch();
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
    const std::string_view own_name = name(r, block.pool());
    EXPECT_EQ(sketch.reading_mask(i), reading_mask(own_name)) << own_name;
    uint64_t prefix = 0;
    for (size_t b = 0; b < 8; ++b) {
      prefix = prefix << 8 | (b < own_name.size() ? static_cast<unsigned char>(own_name[b]) : 0);
    }
    EXPECT_EQ(sketch.name_prefix(i), prefix) << own_name;
    uint64_t prefix2 = 0;
    for (size_t b = 8; b < 16; ++b) {
      prefix2 = prefix2 << 8 | (b < own_name.size() ? static_cast<unsigned char>(own_name[b]) : 0);
    }
    EXPECT_EQ(sketch.name_prefix2(i), prefix2) << own_name;
    // The extension, four bytes at most, lowest byte first; 0 for folders.
    const std::string_view ext = r.is_folder() ? std::string_view() : extension(r, block.pool());
    uint32_t ext_code = ext.size() > 4 ? kLongExtension : 0;
    for (size_t b = 0; ext.size() <= 4 && b < ext.size(); ++b) {
      ext_code |= uint32_t{static_cast<unsigned char>(ext[b])} << (8 * b);
    }
    EXPECT_EQ(sketch.extension(i), ext_code) << ext;
    // The last four bytes of the normalised path, the last one highest;
    // nothing for a path with a line feed.
    const std::string_view normal = normalized(r, block.pool());
    if (normal.find('\n') != std::string_view::npos) {
      EXPECT_FALSE(sketch.tail(i).has_value());
    } else {
      uint32_t tail = 0;
      for (size_t b = 0; b < 4; ++b) {
        const size_t from_end = 4 - b;  // byte b holds the from_end-th byte from the end
        if (from_end <= normal.size()) {
          tail |= uint32_t{static_cast<unsigned char>(normal[normal.size() - from_end])} << (8 * b);
        }
      }
      EXPECT_EQ(sketch.tail(i), std::optional<uint32_t>(tail)) << normal;
    }
  }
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
  EXPECT_EQ(block.sketch().name_prefix(100), text_prefix("tamarind"));
  // A copy answers the same without sharing the original's sketch.
  const Block copy = block;
  EXPECT_NE(&copy.sketch(), &block.sketch());
  EXPECT_TRUE(copy.sketch().runs_with(GramKey("tamarind")).contains(1));
}

}  // namespace
}  // namespace pw::core
