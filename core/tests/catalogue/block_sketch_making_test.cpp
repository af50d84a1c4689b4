// The sketch of a block is made as it was: the making the search uses gives,
// field for field, the sketch whose digests are kept below, over blocks of
// every kind of string the sketch treats apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/sketch_fields.h"
#include "core/catalogue/block.h"
#include "core/catalogue/block_sketch.h"

namespace pw::core {
namespace {

// What block_of passes as the second argument of `push` for a folder: the greatest 64-bit value,
// which sets folders apart from the 7 given to files.
constexpr uint64_t kFolder = ~uint64_t{0};

// Only the path and the kind vary between entries. block_of fills in the rest with fixed values,
// so a block is settled by its entries and their order.
struct Entry {
  std::string path;
  bool folder = false;
};

// A block of the entries in the order given.
Block block_of(const std::vector<Entry>& entries) {
  Block block;
  for (const Entry& entry : entries) {
    // EXPECT and not ASSERT, because a fatal assertion of GoogleTest can stand only in a function
    // that returns void. A refused push is therefore reported and the loop goes on; the golden
    // test then stops at the differing sizes.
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
  // The queue of a breadth-first walk: `next` is the folder being listed and new folders go to the
  // end, which puts their entries after those of the folders already waiting. Each is kept with
  // its trailing slash, so a path is simply folder + name; the first one, "", is the top.
  std::vector<std::string> folders = {""};
  // The queue runs dry when no listed folder had a subfolder left to visit. If the top has only
  // files, `next` becomes 1 while the queue holds one folder, and "tree1/" is added. Such a folder
  // gets no entry of its own; it shows only as the beginning of paths.
  for (size_t next = 0; entries.size() < records; ++next) {
    // A tree that ends before `records` entries is followed by another.
    if (next == folders.size()) folders.push_back("tree" + std::to_string(next) + "/");
    // A copy, since adding to `folders` further down may move its strings while this one is still
    // in use.
    const std::string folder = folders[next];
    // The slashes give the level: "" is 0 and "ab0/x3/" is 2. With a depth of 6, folders are made
    // at levels 0 to 5, and a folder at level 6 holds files alone.
    const size_t level = static_cast<size_t>(std::count(folder.begin(), folder.end(), '/'));
    for (size_t k = 0, n = 1 + rng() % 12; k < n && entries.size() < records; ++k) {
      std::string name;
      for (size_t p = 0, m = 1 + rng() % 3; p < m; ++p) name += pieces[rng() % pieces.size()];
      // The entry's number keeps siblings apart when they draw the same pieces.
      name += std::to_string(k);
      // At the depth limit no number is drawn, because && stops at its first false operand.
      // Swapping the operands would use up one more number there and shift the draws that follow,
      // which changes the paths and so the golden digests. The same goes for the ending, which is
      // drawn for files alone.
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
  // The shuffle draws from the generator it shares with the trees, so it affects the cases drawn
  // after it as well as this order.
  std::shuffle(entries.begin(), entries.end(), rng);
  return entries;
}

// The label ties a case to its two entries in kGolden and names it in the messages of a failure.
struct Case {
  std::string label;
  std::vector<Entry> entries;
};

std::vector<Case> cases() {
  // One generator with a fixed seed feeds the cases in turn, so a drawn case depends on the draws
  // before it. Adding, removing or moving one changes the later drawn cases and calls for new
  // digests. Cases written out without draws, such as "one record" or "extensions", leave the
  // others as they are, but their entries in kGolden must still stand in the same order.
  std::mt19937 rng(4711);
  // These pieces have no capitals, so in the cases built from them the capitals come from the
  // ending ".JPG" alone.
  const std::vector<std::string> ascii = {"ab", "rep", "ort", "x", "no", "tes", "q1", "_", "-"};
  const std::vector<std::string> capitals = {"AB", "Rep", "ORT", "X", "nO", "TeS", "Kk", "ss"};
  // Two-byte (accents, Greek, Cyrillic), three-byte (Han, kana, a
  // decomposed accent), four-byte (emoji, a Han character of the
  // supplementary planes) characters, and polyphones with their readings.
  const std::vector<std::string> wide = {"é",    "ü",       "Ω",  "жд", "项目", "报告", "照片",
                                         "カナ", "😀",       "𠀀", "重", "庆",   "行",   "乐",
                                         "长",   "e\u0301", "a",  "b",  "数据"};
  // Nothing but polyphones, so that each name drawn from this list has at least one, whereas
  // `wide` mixes them with other characters.
  const std::vector<std::string> polyphones = {"重", "庆", "行", "乐", "长", "还", "觉", "便"};
  // The endings reach the edges of what is kept of a path's end: "docx" fills the four bytes of an
  // extension code, "重" takes three bytes in UTF-8, ".tar.gz" has two dots, "trailing." ends in a
  // bare dot, and ".x\ny" puts a line feed into the path, for which a sketch gives no tail.
  const std::vector<std::string> endings = {".pdf", ".txt",  ".JPG",  ".tar.gz", "",
                                            ".重",  ".docx", ".x\ny", ".7z",     "trailing."};
  // The same endings without ".重", which would bring a wide character into the cases meant to be
  // pure ASCII.
  const std::vector<std::string> ascii_endings = {".pdf",  ".txt",  ".JPG", ".tar.gz",  "",
                                                  ".docx", ".x\ny", ".7z",  "trailing."};
  std::vector<Case> all;
  // With no records, both settings of the masks give the same digests; in the other cases they
  // differ.
  all.push_back({"empty", {}});
  all.push_back({"one record", {{"a/b/c.txt"}}});
  // The path is a single character of three UTF-8 bytes, shorter than the four bytes of a tail,
  // and a folder counts as having no extension.
  all.push_back({"one folder", {{"只", true}}});
  // The sizes given as plain numbers are not multiples of 64, so the last run is a short one: 2000
  // records make 31 full runs and 16 records more.
  all.push_back({"ascii", walked_tree(rng, 2000, ascii, ascii_endings, 6)});
  all.push_back({"capitals", walked_tree(rng, 1500, capitals, ascii_endings, 6)});
  all.push_back({"wide", walked_tree(rng, 3000, wide, endings, 8)});
  all.push_back({"polyphones", walked_tree(rng, 1200, polyphones, {"", ".txt"}, 4)});
  // Drawn with the same settings as "wide", but from a generator that has moved on, so this is
  // another tree and not the same one in another order.
  all.push_back({"wide shuffled", shuffled(walked_tree(rng, 3000, wide, endings, 8), rng)});
  all.push_back({"full", walked_tree(rng, kBlockRecords, wide, endings, 10)});
  all.push_back({"full ascii", walked_tree(rng, kBlockRecords, ascii, ascii_endings, 10)});
  all.push_back(
      {"full shuffled", shuffled(walked_tree(rng, kBlockRecords, wide, endings, 6), rng)});
  {
    // Deep folders of long names, so that paths share far more than the
    // sketch counts, across the ends of runs of 64.
    std::vector<std::string> long_pieces;
    // "项目", six bytes, becomes 18 bytes and "_long", 23 in all. A few levels of such folders are
    // enough for neighbouring paths to begin with the same long text. The depth of 24 below is a
    // limit, not a level the tree is sure to reach.
    for (const std::string& piece : wide) long_pieces.push_back(piece + piece + piece + "_long");
    all.push_back({"deep", walked_tree(rng, 5000, long_pieces, endings, 24)});
  }
  {
    // Many extensions, more than the sketch has slots for.
    std::vector<Entry> entries;
    // The extensions run from "x0" to "x699", two to four bytes long. None is too long for a code
    // of four bytes, so what this case strains is the number of different extensions, 700, and not
    // their length.
    for (size_t i = 0; i < 700; ++i)
      entries.push_back({"d/e" + std::to_string(i) + ".x" + std::to_string(i)});
    all.push_back({"extensions", entries});
  }
  {
    // A lone wide character among ASCII names: too rare for words of its own.
    std::vector<Entry> entries = walked_tree(rng, 4000, ascii, ascii_endings, 5);
    // Entry 4000 / 3 = 1333 lies in run 20, away from both ends of the block. Only its path is
    // replaced: the kind stays as drawn, and so does the number of entries.
    entries[entries.size() / 3].path = "ab/照片.png";
    all.push_back({"rare wide", entries});
  }
  {
    // Paths whose folders begin right at and across the ends of runs of 64,
    // and names made of one character of every length in a row.
    std::vector<Entry> entries;
    for (size_t i = 0; i < 300; ++i) {
      // The g folder changes every 7 records and the f folder every 50. Records 63 to 69 are in
      // g9, which therefore lies across the end of the first run at 64. Records 49 and 50 are both
      // in a g7, but under f0é and f1é, so there the paths part early.
      const std::string folder = "f" + std::to_string(i / 50) + "é/g" + std::to_string(i / 7) + "/";
      // The first four characters take 2, 3, 4 and 1 bytes in UTF-8. Every third entry, from the
      // first on, has the wide extension.
      entries.push_back({folder + "é項😀z" + std::to_string(i) + (i % 3 == 0 ? ".重" : ".md")});
    }
    all.push_back({"across runs", entries});
  }
  return all;
}

// The fields of a sketch, in the order BlockSketchFields::of gives them.
constexpr std::array<std::string_view, 14> kFields = {
    "buckets",  "table",     "letters",    "keys",  "shared",     "fresh", "readings_by_run",
    "readings", "run_masks", "char_codes", "chars", "extensions", "tails", "memory_bytes"};

// In kGolden the digest of "run_masks" is the same for all cases under this setting, whatever the
// records are, while under kWorkedOut it varies with the blocks. Testing both shows that the
// choice leaves the other contents of a sketch alone.
constexpr auto kOfBlock = BlockSketch::RunMasks::OfBlock;
constexpr auto kWorkedOut = BlockSketch::RunMasks::WorkedOut;

// The digest of each field of a case's sketch (in the order of kFields), and
// of all of them together (BlockSketchFields::bytes_of).
struct Golden {
  std::string_view label;
  // A case has one entry for each setting. Between the two, only the digests of "run_masks" and
  // "memory_bytes" and the digest of the whole may differ; new digests that break this pattern
  // mean that the setting has begun to affect something else.
  BlockSketch::RunMasks masks;
  // Digest k belongs to kFields[k]; nothing but the position links them. When a name is added to
  // kFields the array grows with it, and an entry that is not extended gets 0 in its last place.
  std::array<uint64_t, kFields.size()> fields;
  uint64_t all;
};

// The digests of the sketches of the cases' blocks, computed once from the
// making of the sketch as it was before it was made faster, which these
// tests kept beside them as their reference until then (the faster making
// gave the very same sketches). They change only with a change that is meant
// to change what a sketch holds. The blocks are drawn from fixed seeds, so
// they are the same on every run (the order std::shuffle gives is that of
// the standard library the tests are built with).
constexpr Golden kGolden[] = {
    {"empty",
     kOfBlock,
     {0x6779ba74e3ecc205ull, 0x51d88627df287325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xaf0f6d10cdd03325ull,
      0x6ab05ef9aa8b9b25ull, 0x937e0a08e0caee59ull},
     0x168e137c7688c5afull},
    {"empty",
     kWorkedOut,
     {0x6779ba74e3ecc205ull, 0x51d88627df287325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xaf0f6d10cdd03325ull,
      0x6ab05ef9aa8b9b25ull, 0x937e0a08e0caee59ull},
     0x168e137c7688c5afull},
    {"one record",
     kOfBlock,
     {0x6779ba74e3ecc205ull, 0x9064d0b664373da4ull, 0x6f0382669cb555aaull, 0x8b552f7e9f33cf6aull,
      0xaf63bd4c8601b7dfull, 0xcbf29ce484222325ull, 0x5467b0da1d106495ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x40df903865936f4dull,
      0xd85b8d072bc463b7ull, 0x5c05ebd8dc4a9750ull},
     0xd9fced990c354da6ull},
    {"one record",
     kWorkedOut,
     {0x6779ba74e3ecc205ull, 0x9064d0b664373da4ull, 0x6f0382669cb555aaull, 0x8b552f7e9f33cf6aull,
      0xaf63bd4c8601b7dfull, 0xcbf29ce484222325ull, 0x5467b0da1d106495ull, 0xcbf29ce484222325ull,
      0x4d25767f9dce13f5ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x40df903865936f4dull,
      0xd85b8d072bc463b7ull, 0x0aaeac073f2c05a4ull},
     0x48f6b52e3d71dfe6ull},
    {"one folder",
     kOfBlock,
     {0x6779ba74e3ecc205ull, 0xec7a4ae3b7414d25ull, 0x41d23daab3c4c724ull, 0xb511f37d9420b5dfull,
      0xaf63bd4c8601b7dfull, 0xcbf29ce484222325ull, 0x5467b0da1d106495ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0x9a2c83e931885b1full, 0x89cd31291d2aefa4ull, 0x768530effc699725ull,
      0x6ab05ef9aa8b9b25ull, 0x8d009a26cf6cb120ull},
     0xda18116d79dd169dull},
    {"one folder",
     kWorkedOut,
     {0x6779ba74e3ecc205ull, 0xec7a4ae3b7414d25ull, 0x41d23daab3c4c724ull, 0xb511f37d9420b5dfull,
      0xaf63bd4c8601b7dfull, 0xcbf29ce484222325ull, 0x5467b0da1d106495ull, 0xcbf29ce484222325ull,
      0x4d25767f9dce13f5ull, 0x9a2c83e931885b1full, 0x89cd31291d2aefa4ull, 0x768530effc699725ull,
      0x6ab05ef9aa8b9b25ull, 0x3ba95a55324e1f74ull},
     0x04d8f206e83dcd05ull},
    {"ascii",
     kOfBlock,
     {0x6c3631e2a8b2e7deull, 0x61602c6db2a89947ull, 0x8a3ee00942971358ull, 0x68ea92fc6c959093ull,
      0xcbbee0b1a8c4f2cdull, 0xcccb09bcf668780aull, 0xc86ec345c0ee8125ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x9cc3e5ebbcbbc533ull,
      0xeaf7358a4e3543abull, 0x3178d51153a2c26aull},
     0xcdc97e2d8537c30cull},
    {"ascii",
     kWorkedOut,
     {0x6c3631e2a8b2e7deull, 0x61602c6db2a89947ull, 0x8a3ee00942971358ull, 0x68ea92fc6c959093ull,
      0xcbbee0b1a8c4f2cdull, 0xcccb09bcf668780aull, 0xc86ec345c0ee8125ull, 0xcbf29ce484222325ull,
      0x8421ae126c7ced25ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x9cc3e5ebbcbbc533ull,
      0xeaf7358a4e3543abull, 0x413e5f535dfcba0full},
     0x056eb5269a03de9dull},
    {"capitals",
     kOfBlock,
     {0xa55aa7e8445ab0a6ull, 0x2a2921cc9ac8ef3cull, 0xd4c52461820326e8ull, 0xf771f3b42fe797a1ull,
      0xeb8ec86676a64b8dull, 0xb6733231710bbc27ull, 0x66e368127e9e89a5ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x6affe9648e59a253ull,
      0xe21849e59b50e89full, 0xd25ffd8ecb2d4e79ull},
     0x664cf4d79d6b20a5ull},
    {"capitals",
     kWorkedOut,
     {0xa55aa7e8445ab0a6ull, 0x2a2921cc9ac8ef3cull, 0xd4c52461820326e8ull, 0xf771f3b42fe797a1ull,
      0xeb8ec86676a64b8dull, 0xb6733231710bbc27ull, 0x66e368127e9e89a5ull, 0xcbf29ce484222325ull,
      0x0243cfa845185aa5ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x6affe9648e59a253ull,
      0xe21849e59b50e89full, 0x2f1c6335a0bba319ull},
     0x014704389578a2a5ull},
    {"wide",
     kOfBlock,
     {0xff02f366fd7627ecull, 0x39597a34f427317dull, 0xdc71471cecb2d78cull, 0xea67652551d349cdull,
      0xb1acea5b58e707f5ull, 0xba3934089931e5c5ull, 0x2c8b10989cbc0170ull, 0xff1af313d1595c78ull,
      0xcbf29ce484222325ull, 0xb7a399b90b1d304bull, 0xf95b7de838bdd38bull, 0xc3cd96ac83568f1aull,
      0x9d73422b0b8cc466ull, 0x95ebd32098952591ull},
     0x1f1228fca78b0797ull},
    {"wide",
     kWorkedOut,
     {0xff02f366fd7627ecull, 0x39597a34f427317dull, 0xdc71471cecb2d78cull, 0xea67652551d349cdull,
      0xb1acea5b58e707f5ull, 0xba3934089931e5c5ull, 0x2c8b10989cbc0170ull, 0xff1af313d1595c78ull,
      0x50ffc86c80b999a8ull, 0xb7a399b90b1d304bull, 0xf95b7de838bdd38bull, 0xc3cd96ac83568f1aull,
      0x9d73422b0b8cc466ull, 0x45620bcef224881dull},
     0x9abbc5f80d1440deull},
    {"polyphones",
     kOfBlock,
     {0x03d20e2b8042dec6ull, 0x1fb9afb4ae055059ull, 0x7cba781bfd54b1b8ull, 0x73a960849626c757ull,
      0x8e19f90744798af1ull, 0xcbf29ce484222325ull, 0xa081c7d85b79f47full, 0x6241fb77ae896fe8ull,
      0xcbf29ce484222325ull, 0xd7d216733ecb63e5ull, 0xb3b99c5e4d608b41ull, 0x188bd233e95b0f2dull,
      0xfcf0f011c37eda07ull, 0x3e5933ece43f0c5aull},
     0xee1f662507180a9dull},
    {"polyphones",
     kWorkedOut,
     {0x03d20e2b8042dec6ull, 0x1fb9afb4ae055059ull, 0x7cba781bfd54b1b8ull, 0x73a960849626c757ull,
      0x8e19f90744798af1ull, 0xcbf29ce484222325ull, 0xa081c7d85b79f47full, 0x6241fb77ae896fe8ull,
      0x039d8fd4a044e833ull, 0xd7d216733ecb63e5ull, 0xb3b99c5e4d608b41ull, 0x188bd233e95b0f2dull,
      0xfcf0f011c37eda07ull, 0xe4d82c639e9acbb6ull},
     0xba0ffe14f08dd337ull},
    {"wide shuffled",
     kOfBlock,
     {0x53a03f8d0add0c15ull, 0x2c1c64528bcce07bull, 0xd4fb7beb30642cbaull, 0x9f570444fb85e394ull,
      0x60fcb3493cc1a813ull, 0xcbf29ce484222325ull, 0xc96e8f984f783a35ull, 0xbd14ee3d7d46f66aull,
      0xcbf29ce484222325ull, 0xc13ddceb839d5ca0ull, 0x0346c50bd4e46705ull, 0xc89340f00b4ce08eull,
      0x47067a75502a189eull, 0x4f121bf36def384dull},
     0xf98d75289cd62e80ull},
    {"wide shuffled",
     kWorkedOut,
     {0x53a03f8d0add0c15ull, 0x2c1c64528bcce07bull, 0xd4fb7beb30642cbaull, 0x9f570444fb85e394ull,
      0x60fcb3493cc1a813ull, 0xcbf29ce484222325ull, 0xc96e8f984f783a35ull, 0xbd14ee3d7d46f66aull,
      0x7cc655fd461f3cd8ull, 0xc13ddceb839d5ca0ull, 0x0346c50bd4e46705ull, 0xc89340f00b4ce08eull,
      0x47067a75502a189eull, 0x1d52803b04c124ccull},
     0xdca0dc6e91a77038ull},
    {"full",
     kOfBlock,
     {0x53e01eb122991198ull, 0x032dd0153d1cd372ull, 0x7987d9237cb6dee8ull, 0x4d79d405d0d23e5full,
      0x1b008be84b540337ull, 0x3d639d29c2484d5dull, 0xca35660f9a3275f8ull, 0xa2ac9ef7278dd5d9ull,
      0xcbf29ce484222325ull, 0xa0320c2a6eb8676full, 0xf067e4f399655eeeull, 0xad841f5ad903546aull,
      0xa07e0d33ba9aa4deull, 0xcf1ed10b73005c4dull},
     0xbb0a38c308541cd5ull},
    {"full",
     kWorkedOut,
     {0x53e01eb122991198ull, 0x032dd0153d1cd372ull, 0x7987d9237cb6dee8ull, 0x4d79d405d0d23e5full,
      0x1b008be84b540337ull, 0x3d639d29c2484d5dull, 0xca35660f9a3275f8ull, 0xa2ac9ef7278dd5d9ull,
      0x9d1bdd89c8f6c0e6ull, 0xa0320c2a6eb8676full, 0xf067e4f399655eeeull, 0xad841f5ad903546aull,
      0xa07e0d33ba9aa4deull, 0xb6d36ac2871fcf7bull},
     0x459fe1abe64f98eeull},
    {"full ascii",
     kOfBlock,
     {0xeed4aaa52877ebfeull, 0xf9fd4c32369e9cf7ull, 0x069a2d88e93043feull, 0x73229072b0860539ull,
      0x4d4be6b997c049d1ull, 0x656c606ffaec593eull, 0x6ab05ef9aa8b9b25ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x8fa77fe5fd9ac60bull,
      0xde02f73d92a2b42bull, 0x83011cd6436c5c9bull},
     0xe740651cf6577f71ull},
    {"full ascii",
     kWorkedOut,
     {0xeed4aaa52877ebfeull, 0xf9fd4c32369e9cf7ull, 0x069a2d88e93043feull, 0x73229072b0860539ull,
      0x4d4be6b997c049d1ull, 0x656c606ffaec593eull, 0x6ab05ef9aa8b9b25ull, 0xcbf29ce484222325ull,
      0x7da144b97d054b25ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x8fa77fe5fd9ac60bull,
      0xde02f73d92a2b42bull, 0xf85c25c19fc4b6e5ull},
     0x5d918d493cc30b09ull},
    {"full shuffled",
     kOfBlock,
     {0x86d3af779c66f5cbull, 0xa3048d99a61eb9afull, 0x3590950b771e9a5full, 0xc110fbed6a227d94ull,
      0xa9ef4682bce52bd2ull, 0xcbf29ce484222325ull, 0x97e685fb722343fdull, 0xba00ac82ee1c8e30ull,
      0xcbf29ce484222325ull, 0xca7e18c9cd68211dull, 0x1ef7a0e2ceca2781ull, 0xbe8d762878c88846ull,
      0xb8b8113a66a146a2ull, 0x8942790818c55793ull},
     0xa3f76cf3a7f7ce85ull},
    {"full shuffled",
     kWorkedOut,
     {0x86d3af779c66f5cbull, 0xa3048d99a61eb9afull, 0x3590950b771e9a5full, 0xc110fbed6a227d94ull,
      0xa9ef4682bce52bd2ull, 0xcbf29ce484222325ull, 0x97e685fb722343fdull, 0xba00ac82ee1c8e30ull,
      0x1abdd64ec1847087ull, 0xca7e18c9cd68211dull, 0x1ef7a0e2ceca2781ull, 0xbe8d762878c88846ull,
      0xb8b8113a66a146a2ull, 0x8c43f127bd5698f9ull},
     0x9cecdd7951fb24d7ull},
    {"deep",
     kOfBlock,
     {0x629bf6e991eda36aull, 0x45e547f3c33b6ed6ull, 0x169cd97e56a66af1ull, 0x7533296401a541e7ull,
      0x4ac92f6aca5def38ull, 0xdb09aa353de2097dull, 0x9112cf3456ea8b1dull, 0x35e07ad0d4c10d6bull,
      0xcbf29ce484222325ull, 0xed913341fb8600a8ull, 0x5f675eed1b6b8128ull, 0xe51859395aa09566ull,
      0x33d7df7ea9f7ffaaull, 0x7dfb96ede48b1256ull},
     0xa00c04560fc90b80ull},
    {"deep",
     kWorkedOut,
     {0x629bf6e991eda36aull, 0x45e547f3c33b6ed6ull, 0x169cd97e56a66af1ull, 0x7533296401a541e7ull,
      0x4ac92f6aca5def38ull, 0xdb09aa353de2097dull, 0x9112cf3456ea8b1dull, 0x35e07ad0d4c10d6bull,
      0x7a0cebaa3618e730ull, 0xed913341fb8600a8ull, 0x5f675eed1b6b8128ull, 0xe51859395aa09566ull,
      0x33d7df7ea9f7ffaaull, 0x3050bdcefb12c0c7ull},
     0x7f11c20fc9c7fefbull},
    {"extensions",
     kOfBlock,
     {0xf54371c06aa3c176ull, 0xfda0350d9f901f2full, 0xf6b834262664a865ull, 0x61711e59c3aaf47bull,
      0x606f777cf2875acbull, 0xcbf29ce484222325ull, 0xb189d2cab7927df5ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x9e448cb718ed8877ull,
      0xc157ac9444e81ad5ull, 0x0276a262575030f4ull},
     0x316021bf08e01435ull},
    {"extensions",
     kWorkedOut,
     {0xf54371c06aa3c176ull, 0xfda0350d9f901f2full, 0xf6b834262664a865ull, 0x61711e59c3aaf47bull,
      0x606f777cf2875acbull, 0xcbf29ce484222325ull, 0xb189d2cab7927df5ull, 0xcbf29ce484222325ull,
      0x6b54ea71af95ef15ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x9e448cb718ed8877ull,
      0xc157ac9444e81ad5ull, 0xcc10f90eeb361650ull},
     0xe15a8def8ed13a65ull},
    {"rare wide",
     kOfBlock,
     {0xe9e443c318723c62ull, 0x07524b83cc6248deull, 0x317609fb8ea13f65ull, 0x177cbc2c9db0e8efull,
      0x75fbfd929875ad53ull, 0x4c123684e07f0650ull, 0x84f2628e45ffeab5ull, 0xcbf29ce484222325ull,
      0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x776ebadaf246e3a6ull,
      0x85f78a9cac40e652ull, 0x85247518e48e385bull},
     0x66851e1de99797e5ull},
    {"rare wide",
     kWorkedOut,
     {0xe9e443c318723c62ull, 0x07524b83cc6248deull, 0x317609fb8ea13f65ull, 0x177cbc2c9db0e8efull,
      0x75fbfd929875ad53ull, 0x4c123684e07f0650ull, 0x84f2628e45ffeab5ull, 0xcbf29ce484222325ull,
      0x2fba1332b14beb55ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0x776ebadaf246e3a6ull,
      0x85f78a9cac40e652ull, 0x92e3dcbc339f5f82ull},
     0x565092b00929bc94ull},
    {"across runs",
     kOfBlock,
     {0x09259d972ca7a147ull, 0x7a20f6282aa73c2dull, 0x91b84972cfb4c7e5ull, 0xbb40c0e0816b82fdull,
      0xca1861a8dad0c66aull, 0xcbf29ce484222325ull, 0x29ab41a708a2396dull, 0x20e1903dd65cf64dull,
      0xcbf29ce484222325ull, 0xff53171c3c6579cdull, 0x7ae97c61911e4465ull, 0x1ff57046eecdb3b5ull,
      0x5f94c538e25c661cull, 0x907775fef8625f56ull},
     0x3a8f0d3a938ecc0full},
    {"across runs",
     kWorkedOut,
     {0x09259d972ca7a147ull, 0x7a20f6282aa73c2dull, 0x91b84972cfb4c7e5ull, 0xbb40c0e0816b82fdull,
      0xca1861a8dad0c66aull, 0xcbf29ce484222325ull, 0x29ab41a708a2396dull, 0x20e1903dd65cf64dull,
      0x6d2b4b74da5bc211ull, 0xff53171c3c6579cdull, 0x7ae97c61911e4465ull, 0x1ff57046eecdb3b5ull,
      0x5f94c538e25c661cull, 0x493fb380bb59a1d7ull},
     0x9cc5a0f92cf372eeull},
};

// Where a sketch first differs from its golden digests: a field's name, or
// empty when it has them in every field.
std::string first_difference(const BlockSketch& made, const Golden& golden) {
  const auto fields = BlockSketchFields::of(made);
  // Checked first, because the loop indexes kFields and the golden digests by the position in
  // `fields`.
  if (fields.size() != kFields.size()) return "the number of fields";
  for (size_t k = 0; k < fields.size(); ++k) {
    // The name comes before the digest: if fields were merely reordered, comparing digests alone
    // would report changed contents in a field that is in fact the same.
    if (fields[k].first != kFields[k]) return "the field named " + fields[k].first;
    if (BlockSketchFields::digest_of(fields[k].second) != golden.fields[k]) return fields[k].first;
  }
  // Reached only when each field has matched by itself. A difference here means that the bytes
  // taken as a whole changed although no single field did.
  if (BlockSketchFields::digest_of(BlockSketchFields::bytes_of(made)) != golden.all)
    return "all the fields";
  return {};
}

// Goes through the cases and kGolden in step, two entries per case with kOfBlock first, so the 15
// cases use up 30 entries. The order in both places must agree; the assertions on label and
// setting stop the test where it does not.
TEST(BlockSketchMaking, GivesTheGoldenSketchInEveryField) {
  size_t next = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const Block block = block_of(c.entries);
    // A block that lost a record would differ in many digests without showing why, so the test
    // stops here instead.
    ASSERT_EQ(block.size(), c.entries.size());
    for (const auto masks : {kOfBlock, kWorkedOut}) {
      SCOPED_TRACE(masks == kOfBlock ? "masks of the block" : "masks worked out");
      // Must come before the lookup: with a case too many, `next` would otherwise index past the
      // end of kGolden.
      ASSERT_LT(next, std::size(kGolden));
      const Golden& golden = kGolden[next++];
      // Fatal, because once the two lists are out of step each further comparison would be made
      // against the digests of another case.
      ASSERT_EQ(golden.label, c.label);
      ASSERT_EQ(golden.masks, masks);
      // Built directly and not through block.sketch(), so that the test itself chooses the
      // setting. Both sketches of a case come from the same block.
      const BlockSketch made(block, masks);
      // An empty string means no difference; otherwise the failure message shows the name of the
      // field that differs first, under the label and setting traced above.
      EXPECT_EQ(first_difference(made, golden), "");
    }
  }
  // The counterpart of the check inside the loop: that one catches too few golden entries, this
  // one catches entries left over after a case was removed.
  EXPECT_EQ(next, std::size(kGolden));
}

// The table holds what the cases are there for: blocks with and without the
// words of common characters and the letters past the shared bytes, and
// polyphonic names.
TEST(BlockSketchMaking, CasesCoverWhatTheSketchTreatsApart) {
  size_t with_chars = 0, without_chars = 0, with_fresh = 0, without_fresh = 0, polyphonic = 0;
  for (const Case& c : cases()) {
    const Block block = block_of(c.entries);
    const BlockSketch sketch(block);
    // An empty block would be counted among those without common characters and without fresh
    // letters, though it shows nothing about how a sketch leaves them out.
    if (block.size() == 0) continue;
    (sketch.char_words(0, 1).empty() ? without_chars : with_chars) += 1;
    (sketch.has_fresh_letters() ? with_fresh : without_fresh) += 1;
    // This counts records and not blocks, over all the cases together, unlike the other four
    // counters, which each block raises in pairs: one of the two for characters and one of the two
    // for fresh letters.
    for (size_t i = 0; i < block.size(); ++i) polyphonic += sketch.reading_mask(i) != 0 ? 1 : 0;
  }
  // The golden digests would go on matching even if the cases exercised just one side of each
  // choice. These lower bounds ask for several blocks on both sides, so new cases or new limits in
  // the sketch cannot quietly leave one side with hardly a block.
  EXPECT_GE(with_chars, 3u);
  EXPECT_GE(without_chars, 3u);
  EXPECT_GE(with_fresh, 3u);
  EXPECT_GE(without_fresh, 2u);
  EXPECT_GT(polyphonic, 100u);
}

}  // namespace
}  // namespace pw::core
