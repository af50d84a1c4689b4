// The sketch of a block is made the same whichever way: the making the
// search uses gives, field for field, what the reference making kept beside
// these tests (sketch_reference.cpp) gives, over blocks of every kind of
// string the sketch treats apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/catalogue/block.h"
#include "core/search/block_sketch.h"
#include "search/sketch_fields.h"

namespace pw::core {
namespace {

constexpr uint64_t kFolder = ~uint64_t{0};

struct Entry {
  std::string path;
  bool folder = false;
};

// A block of the entries in the order given.
Block block_of(const std::vector<Entry>& entries) {
  Block block;
  for (const Entry& entry : entries) {
    EXPECT_TRUE(block.push(entry.path, entry.folder ? kFolder : 7, FileTime{0, 0})) << entry.path;
  }
  return block;
}

// A tree walked as the crawl lists it: each folder's entries together, its
// subfolders' later, with the names drawn from `pieces` (a few per name) and
// an extension from `endings`, folders down to `depth` levels. Gives
// `records` entries.
std::vector<Entry> walked_tree(std::mt19937& rng, size_t records,
                               const std::vector<std::string>& pieces,
                               const std::vector<std::string>& endings, size_t depth) {
  std::vector<Entry> entries;
  std::vector<std::string> folders = {""};
  for (size_t next = 0; entries.size() < records; ++next) {
    // A tree that ends before `records` entries is followed by another.
    if (next == folders.size()) folders.push_back("tree" + std::to_string(next) + "/");
    const std::string folder = folders[next];
    const size_t level = static_cast<size_t>(std::count(folder.begin(), folder.end(), '/'));
    for (size_t k = 0, n = 1 + rng() % 12; k < n && entries.size() < records; ++k) {
      std::string name;
      for (size_t p = 0, m = 1 + rng() % 3; p < m; ++p) name += pieces[rng() % pieces.size()];
      name += std::to_string(k);
      const bool is_folder = level < depth && rng() % 4 == 0;
      if (!is_folder) name += endings[rng() % endings.size()];
      entries.push_back({folder + name, is_folder});
      if (is_folder) folders.push_back(folder + name + "/");
    }
  }
  return entries;
}

// Entries in a random order: paths that share little with the one before.
std::vector<Entry> shuffled(std::vector<Entry> entries, std::mt19937& rng) {
  std::shuffle(entries.begin(), entries.end(), rng);
  return entries;
}

// Where two sketches first differ: a field's name, or empty when they are
// the same in every field.
std::string first_difference(const BlockSketch& made, const BlockSketch& reference) {
  const auto a = BlockSketchFields::of(made);
  const auto b = BlockSketchFields::of(reference);
  if (a.size() != b.size()) return "the number of fields";
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return a[k].first;
  }
  return {};
}

struct Case {
  std::string label;
  std::vector<Entry> entries;
};

std::vector<Case> cases() {
  std::mt19937 rng(4711);
  const std::vector<std::string> ascii = {"ab", "rep", "ort", "x", "no", "tes", "q1", "_", "-"};
  const std::vector<std::string> capitals = {"AB", "Rep", "ORT", "X", "nO", "TeS", "Kk", "ss"};
  // Two-byte (accents, Greek, Cyrillic), three-byte (Han, kana, a
  // decomposed accent), four-byte (emoji, a Han character of the
  // supplementary planes) characters, and polyphones with their readings.
  const std::vector<std::string> wide = {"é",    "ü",       "Ω",  "жд", "项目", "报告", "照片",
                                         "カナ", "😀",       "𠀀", "重", "庆",   "行",   "乐",
                                         "长",   "e\u0301", "a",  "b",  "数据"};
  const std::vector<std::string> polyphones = {"重", "庆", "行", "乐", "长", "还", "觉", "便"};
  const std::vector<std::string> endings = {".pdf", ".txt",  ".JPG",  ".tar.gz", "",
                                            ".重",  ".docx", ".x\ny", ".7z",     "trailing."};
  const std::vector<std::string> ascii_endings = {".pdf",  ".txt",  ".JPG", ".tar.gz",  "",
                                                  ".docx", ".x\ny", ".7z",  "trailing."};
  std::vector<Case> all;
  all.push_back({"empty", {}});
  all.push_back({"one record", {{"a/b/c.txt"}}});
  all.push_back({"one folder", {{"只", true}}});
  all.push_back({"ascii", walked_tree(rng, 2000, ascii, ascii_endings, 6)});
  all.push_back({"capitals", walked_tree(rng, 1500, capitals, ascii_endings, 6)});
  all.push_back({"wide", walked_tree(rng, 3000, wide, endings, 8)});
  all.push_back({"polyphones", walked_tree(rng, 1200, polyphones, {"", ".txt"}, 4)});
  all.push_back({"wide shuffled", shuffled(walked_tree(rng, 3000, wide, endings, 8), rng)});
  all.push_back({"full", walked_tree(rng, kBlockRecords, wide, endings, 10)});
  all.push_back({"full ascii", walked_tree(rng, kBlockRecords, ascii, ascii_endings, 10)});
  all.push_back(
      {"full shuffled", shuffled(walked_tree(rng, kBlockRecords, wide, endings, 6), rng)});
  {
    // Deep folders of long names, so that paths share far more than the
    // sketch counts, across the ends of runs of 64.
    std::vector<std::string> long_pieces;
    for (const std::string& piece : wide) long_pieces.push_back(piece + piece + piece + "_long");
    all.push_back({"deep", walked_tree(rng, 5000, long_pieces, endings, 24)});
  }
  {
    // Many extensions, more than the sketch has slots for.
    std::vector<Entry> entries;
    for (size_t i = 0; i < 700; ++i)
      entries.push_back({"d/e" + std::to_string(i) + ".x" + std::to_string(i)});
    all.push_back({"extensions", entries});
  }
  {
    // A lone wide character among ASCII names: too rare for words of its own.
    std::vector<Entry> entries = walked_tree(rng, 4000, ascii, ascii_endings, 5);
    entries[entries.size() / 3].path = "ab/照片.png";
    all.push_back({"rare wide", entries});
  }
  {
    // Paths whose folders begin right at and across the ends of runs of 64,
    // and names made of one character of every length in a row.
    std::vector<Entry> entries;
    for (size_t i = 0; i < 300; ++i) {
      const std::string folder = "f" + std::to_string(i / 50) + "é/g" + std::to_string(i / 7) + "/";
      entries.push_back({folder + "é項😀z" + std::to_string(i) + (i % 3 == 0 ? ".重" : ".md")});
    }
    all.push_back({"across runs", entries});
  }
  return all;
}

TEST(BlockSketchMaking, GivesTheReferenceSketchInEveryField) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const Block block = block_of(c.entries);
    ASSERT_EQ(block.size(), c.entries.size());
    for (const auto masks : {BlockSketch::RunMasks::OfBlock, BlockSketch::RunMasks::WorkedOut}) {
      SCOPED_TRACE(masks == BlockSketch::RunMasks::OfBlock ? "masks of the block"
                                                           : "masks worked out");
      const BlockSketch made(block, masks);
      const auto reference = BlockSketchFields::reference(block, masks);
      EXPECT_EQ(first_difference(made, *reference), "");
    }
  }
}

// The table holds what the cases are there for: blocks with and without the
// words of common characters and the letters past the shared bytes, and
// polyphonic names.
TEST(BlockSketchMaking, CasesCoverWhatTheSketchTreatsApart) {
  size_t with_chars = 0, without_chars = 0, with_fresh = 0, without_fresh = 0, polyphonic = 0;
  for (const Case& c : cases()) {
    const Block block = block_of(c.entries);
    const BlockSketch sketch(block);
    if (block.size() == 0) continue;
    (sketch.char_words(0, 1).empty() ? without_chars : with_chars) += 1;
    (sketch.has_fresh_letters() ? with_fresh : without_fresh) += 1;
    for (size_t i = 0; i < block.size(); ++i) polyphonic += sketch.reading_mask(i) != 0 ? 1 : 0;
  }
  EXPECT_GE(with_chars, 3u);
  EXPECT_GE(without_chars, 3u);
  EXPECT_GE(with_fresh, 3u);
  EXPECT_GE(without_fresh, 2u);
  EXPECT_GT(polyphonic, 100u);
}

}  // namespace
}  // namespace pw::core
