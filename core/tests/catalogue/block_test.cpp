#include "core/catalogue/block.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/byte_io.h"
#include "core/text/normalize.h"
#include "core/text/pinyin.h"
#include "hex_bytes.h"

namespace pw::core {
namespace {

using testing::from_hex;

// An LZ4 block holding the data as one run of literals (no matches): the
// simplest valid stream, written here without any compressor.
std::vector<uint8_t> stored_literally(std::span<const uint8_t> payload, uint32_t declared) {
  std::vector<uint8_t> out(4);
  store_le<uint32_t>(out.data(), declared);
  size_t n = payload.size();
  if (n < 15) {
    out.push_back(static_cast<uint8_t>(n << 4));
  } else {
    out.push_back(0xF0);
    size_t rest = n - 15;
    for (; rest >= 255; rest -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(rest));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A payload of the given records and pool with a correct CRC (zlib's crc32).
std::vector<uint8_t> payload_of(std::span<const Record> records, std::string_view pool,
                                std::optional<uint32_t> count = std::nullopt) {
  std::vector<uint8_t> p(4);
  store_le<uint32_t>(p.data(), count.value_or(static_cast<uint32_t>(records.size())));
  const auto* r = reinterpret_cast<const uint8_t*>(records.data());
  p.insert(p.end(), r, r + records.size() * sizeof(Record));
  p.insert(p.end(), pool.begin(), pool.end());
  uint32_t crc = static_cast<uint32_t>(crc32(0, p.data(), static_cast<uInt>(p.size())));
  p.resize(p.size() + 4);
  store_le<uint32_t>(p.data() + p.size() - 4, crc);
  return p;
}

std::vector<uint8_t> stored_of(std::span<const Record> records, std::string_view pool) {
  auto p = payload_of(records, pool);
  return stored_literally(p, static_cast<uint32_t>(p.size()));
}

Record record_at(uint32_t start, uint32_t path_end, uint32_t normalized_end, uint32_t pinyin_end,
                 uint32_t initials_end) {
  Record r;
  r.size = 1;
  r.path_start = start;
  r.path_end = path_end;
  r.normalized_end = normalized_end;
  r.pinyin_end = pinyin_end;
  r.initials_end = initials_end;
  return r;
}

// Golden vector computed with python3 (struct.pack("<QqIIIIII", 5, -1,
// 750000000, 0, 9, 18, 18, 18), zlib.crc32 over count + record + pool, and a
// hand-written literal-only LZ4 block).
constexpr std::string_view kNotesPayload =
    "010000000500000000000000ffffffffffffffff8017b42c0000000009000000120000001200000012000000"
    "4e6f7465732e5458546e6f7465732e74787415b1f2ad";
constexpr std::string_view kNotesStored =
    "42000000f033010000000500000000000000ffffffffffffffff8017b42c000000000900000012000000120000"
    "00120000004e6f7465732e5458546e6f7465732e74787415b1f2ad";

TEST(Block, EncodesOneRecordAsTheGoldenPayload) {
  Block block;
  ASSERT_TRUE(block.push("Notes.TXT", 5, FileTime::from_nanos(-250'000'000)));
  const Record& r = block.record(0);
  EXPECT_EQ(r.modified_secs, -1);
  EXPECT_EQ(r.modified_nanos, 750'000'000u);

  std::vector<uint8_t> stored = block.encode();
  ASSERT_GE(stored.size(), 4u);
  EXPECT_EQ(load_le<uint32_t>(stored.data()), 66u);
  std::vector<char> payload(66);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4), payload.data(),
                              static_cast<int>(stored.size() - 4), 66);
  ASSERT_EQ(n, 66);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), from_hex(kNotesPayload));

  auto decoded = Block::decode(from_hex(kNotesStored));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, block);
  auto again = Block::decode(stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, block);
}

TEST(Block, DerivedValuesOfRecords) {
  const FileTime t{1'700'000'000, 5};
  const struct {
    std::string_view path;
    uint64_t size;
    std::string_view normalized, pinyin, initials, extension;
    FileKind kind;
    uint64_t bytes;
    bool stores_copy;
  } cases[] = {
      {"Notes.TXT", 5, "notes.txt", "", "", "txt", FileKind::Document, 5, true},
      {"docs/report.pdf", 7, "docs/report.pdf", "", "", "pdf", FileKind::Document, 7, false},
      {"Photos/IMG.JPG", 9, "photos/img.jpg", "", "", "jpg", FileKind::Image, 9, true},
      {"music.d/a.flac", 1, "music.d/a.flac", "", "", "flac", FileKind::Audio, 1, false},
      {"Archive.tar.gz", 3, "archive.tar.gz", "", "", "gz", FileKind::Archive, 3, true},
      {"Pictures.jpg", kFolderSize, "pictures.jpg", "", "", "", FileKind::Folder, 0, true},
      {"name.", 0, "name.", "", "", "", FileKind::Document, 0, false},
      {"项目/项目报告 v2.docx", 2, "项目/项目报告 v2.docx", "xiangmubaogaov2docx", "xmbgv2docx",
       "docx", FileKind::Document, 2, false},
      {"週報/報告ABC.PNG", 4, "周报/报告abc.png", "baogaoabcpng", "bgabcpng", "png",
       FileKind::Image, 4, true},
      {"é①.txt", 4, "é①.txt", "é①txt", "é①txt", "txt", FileKind::Document, 4, false},
  };
  Block block;
  for (const auto& c : cases) ASSERT_TRUE(block.push(c.path, c.size, t)) << c.path;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path);
    const Record& r = block.record(i);
    std::string_view pool = block.pool();
    EXPECT_EQ(relative(r, pool), c.path);
    EXPECT_EQ(normalized(r, pool), c.normalized);
    EXPECT_EQ(r.normalized_end != r.path_end, c.stores_copy);
    EXPECT_EQ(pinyin(r, pool), c.pinyin);
    EXPECT_EQ(initials(r, pool), c.initials);
    EXPECT_EQ(extension(r, pool), c.extension);
    EXPECT_EQ(kind(r, pool), c.kind);
    EXPECT_EQ(bytes(r), c.bytes);
    EXPECT_EQ(modified(r), t);
    Entry e = block.entry(i, "SRC");
    EXPECT_EQ(e, (Entry{"SRC", std::string(c.path), c.bytes, t, c.kind, std::nullopt, 0.0f}));
  }
  auto decoded = Block::decode(block.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, block);
}

// A decoded block keeps its records and pool where they were decompressed
// to; every change, copy and move treats it as the block it was encoded
// from, and the two stay equal through the same changes.
TEST(Block, DecodedBlockChangesCopiesAndMovesLikeItsOriginal) {
  const FileTime t{1700000000, 5};
  const FileTime later{1800000000, 7};
  Block original;
  for (std::string_view path : {"Docs", "Docs/行程.txt", "Docs/a.pdf", "Music/x.mp3"})
    ASSERT_TRUE(original.push(path, 10, t)) << path;
  const std::vector<uint8_t> stored = original.encode();
  const auto decode = [&] {
    auto decoded = Block::decode(stored);
    EXPECT_TRUE(decoded) << decoded.error().message;
    return std::move(*decoded);
  };

  {
    // Records and pool together, with no room to spare beyond the last page.
    const Block decoded = decode();
    EXPECT_EQ(decoded, original);
    EXPECT_EQ(decoded.masks().size(), original.masks().size());
    EXPECT_NE(decoded.masks()[0], 0u);  // 行 is a polyphone
    EXPECT_GE(decoded.memory_bytes(), sizeof(Record) * decoded.size() + decoded.pool().size());
    // As much as a copy holding the same in a vector and a string of their
    // exact sizes, but for the rest of the last page and the count and check
    // words around them.
    Block copy = decoded;
    copy.shrink_to_fit();
    (void)copy.sketch();
    EXPECT_LE(decoded.memory_bytes(), copy.memory_bytes() + 4096 + 8);
  }
  const struct {
    const char* change;
    std::function<void(Block&)> apply;
  } changes[] = {
      {"metadata", [&](Block& b) { b.set_metadata(2, 99, later); }},
      {"push", [&](Block& b) { ASSERT_TRUE(b.push("Docs/新.md", 5, later)); }},
      {"push of a prepared record",
       [&](Block& b) {
         std::string strings;
         auto prepared = Block::prepare(strings, "Music/y.flac", 6, later);
         ASSERT_TRUE(prepared);
         ASSERT_TRUE(b.push(*prepared, strings));
       }},
      {"refused push", [&](Block& b) { ASSERT_FALSE(b.push("Docs//bad", 1, later)); }},
      {"shrink", [&](Block& b) { b.shrink_to_fit(); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    Block expected = original;
    c.apply(expected);
    Block decoded = decode();
    c.apply(decoded);
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(decoded.encode(), expected.encode());
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(decoded.entry(i, "S"), expected.entry(i, "S")) << i;
  }

  // A copy is a block of its own; the decoded one is unchanged by the
  // copy's changes, and a move leaves it empty.
  Block decoded = decode();
  Block copy = decoded;
  copy.set_metadata(0, 1, later);
  EXPECT_EQ(decoded, original);
  EXPECT_NE(copy, original);
  Block assigned;
  assigned = decoded;
  EXPECT_EQ(assigned, original);
  Block moved = std::move(decoded);
  EXPECT_EQ(moved, original);
  EXPECT_TRUE(decoded.empty());
  EXPECT_TRUE(decoded.pool().empty());
  Block move_assigned;
  move_assigned = std::move(moved);
  EXPECT_EQ(move_assigned, original);
  EXPECT_EQ(Block::decode(move_assigned.encode()).value(), original);
}

// The room past a full growing block's strings goes back in a child process
// forked after the thread that gives it back started, as in the parent:
// the child has none of the parent's threads, and a full block would keep
// the whole room it was mapped with.
TEST(Block, AFullGrowingBlockGivesBackItsRoomInAForkedChild) {
  const FileTime t{1700000000, 5};
  const auto mapped_bytes = [] {
    size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  };
  // Fills a growing block; answers whether it filled, and the mapped bytes
  // just before its last record (while its whole room is mapped) and after.
  const auto fill = [&](size_t& before, size_t& after) {
    Block b;
    b.grow_in_place();
    if (!b.grows_in_place()) return false;
    for (size_t i = 0; i + 1 < kBlockRecords; ++i)
      if (!b.push("folder/file " + std::to_string(i), i, t)) return false;
    before = mapped_bytes();
    if (!b.push("folder/last", 1, t) || !b.full()) return false;
    after = mapped_bytes();
    return true;
  };
  size_t before = 0;
  size_t after = 0;
  // From here on the parent has the thread.
  ASSERT_TRUE(fill(before, after));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!fill(before, after)) ::_exit(2);
    // The strings take well under a megabyte of the room's 64 MiB.
    ::_exit(after + (size_t{32} << 20) < before ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A block that grows in place: its copies share its pages, each reads the
// records it had when made, and one holding every record written appends
// where it lies; any other change gives the copy records of its own. At
// every point each copy equals, stored form included, a plain block given
// the same pushes, and a full one keeps its records once the room past
// them goes back.
TEST(Block, GrowingBlockCopiesReadTheirOwnRecordsAndAppendInPlace) {
  const FileTime t{1700000000, 5};
  const FileTime later{1800000000, 7};
  const auto path_of = [](size_t i) {
    return (i % 3 == 0 ? "文件夹" + std::to_string(i / 7) : "dir" + std::to_string(i / 5)) +
           "/名前 " + std::to_string(i) + ".txt";
  };
  // A plain block given the first `n` pushes, with record `changed` (if
  // any) given size 99 and `later`.
  const auto plain = [&](size_t n, std::optional<size_t> changed = std::nullopt) {
    Block b;
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(b.push(path_of(i), i, t));
    if (changed) b.set_metadata(*changed, 99, later);
    return b;
  };
  const auto same_as = [](const Block& got, const Block& want) {
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.encode(), want.encode());
    EXPECT_EQ(got.masks().size(), want.masks().size());
  };

  Block a;
  a.grow_in_place();
  ASSERT_TRUE(a.grows_in_place());
  for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(a.push(path_of(i), i, t));
  same_as(a, plain(100));

  // A copy shares the pages and appends at their end; the original still
  // reads its own 100.
  Block b = a;
  EXPECT_EQ(b.records().data(), a.records().data());
  EXPECT_EQ(b.pool().data(), a.pool().data());
  for (size_t i = 100; i < 200; ++i) ASSERT_TRUE(b.push(path_of(i), i, t));
  EXPECT_EQ(b.records().data(), a.records().data());
  same_as(a, plain(100));
  same_as(b, plain(200));

  // The original no longer holds every record written: its push moves it
  // into memory of its own, where it goes on as a plain block does.
  Block c = a;
  ASSERT_TRUE(a.push(path_of(100), 100, t));
  EXPECT_FALSE(a.grows_in_place());
  same_as(a, plain(101));
  same_as(b, plain(200));
  same_as(c, plain(100));

  // Changes other than appends leave the shared pages as they are.
  Block d = b;
  d.set_metadata(7, 99, later);
  same_as(d, plain(200, 7));
  same_as(b, plain(200));
  // A block alone with its pages changes them where they lie.
  Block e = plain(0);
  e.grow_in_place();
  for (size_t i = 0; i < 50; ++i) ASSERT_TRUE(e.push(path_of(i), i, t));
  e.set_metadata(3, 99, later);
  EXPECT_TRUE(e.grows_in_place());
  same_as(e, plain(50, 3));

  // Refused pushes change nothing, and the copy may still append after them.
  ASSERT_FALSE(b.push("bad//path", 1, t));
  ASSERT_FALSE(b.push(".hidden", 1, t));
  same_as(b, plain(200));

  // Assignment and moves.
  Block assigned;
  assigned = b;
  same_as(assigned, plain(200));
  EXPECT_EQ(assigned.records().data(), b.records().data());
  Block moved = std::move(assigned);
  same_as(moved, plain(200));
  EXPECT_TRUE(assigned.empty());

  // Filled up by copies in turn, as crawl steps fill the last block; a copy
  // made at each step and the original of each stay as they were.
  std::vector<std::pair<Block, size_t>> kept;
  Block step = b;
  size_t n = 200;
  while (!step.full()) {
    kept.emplace_back(step, n);
    Block next = step;
    for (size_t i = 0; i < 1000 && !next.full(); ++i, ++n) ASSERT_TRUE(next.push(path_of(n), n, t));
    step = std::move(next);
  }
  ASSERT_EQ(n, kBlockRecords);
  EXPECT_TRUE(step.grows_in_place());
  EXPECT_FALSE(step.push(path_of(n), n, t));
  same_as(step, plain(kBlockRecords));
  for (const auto& [block, count] : kept) same_as(block, plain(count));
  EXPECT_EQ(Block::decode(step.encode()).value(), plain(kBlockRecords));

  // A decoded block moves into growing pages with its records.
  Block decoded = Block::decode(plain(300).encode()).value();
  decoded.grow_in_place();
  EXPECT_TRUE(decoded.grows_in_place());
  same_as(decoded, plain(300));
  for (size_t i = 300; i < 310; ++i) ASSERT_TRUE(decoded.push(path_of(i), i, t));
  same_as(decoded, plain(310));
}

// A growing block that is not full gives back its pages when shrunk: it
// moves into memory of its own, as large as a plain block of its records,
// and a copy that shared the pages still reads its own.
TEST(Block, ShrinkingAGrowingBlockMakesItPlain) {
  const FileTime t{1700000000, 5};
  Block plain;
  Block growing;
  growing.grow_in_place();
  ASSERT_TRUE(growing.grows_in_place());
  for (size_t i = 0; i < 10; ++i) {
    const std::string path = "folder/file " + std::to_string(i) + ".txt";
    ASSERT_TRUE(plain.push(path, i, t));
    ASSERT_TRUE(growing.push(path, i, t));
  }
  const Block copy = growing;
  growing.shrink_to_fit();
  plain.shrink_to_fit();
  EXPECT_FALSE(growing.grows_in_place());
  EXPECT_NE(growing.records().data(), copy.records().data());
  EXPECT_EQ(growing, plain);
  EXPECT_EQ(growing.encode(), plain.encode());
  EXPECT_EQ(growing.memory_bytes(), plain.memory_bytes());
  EXPECT_EQ(growing.heap_bytes(), plain.heap_bytes());
  EXPECT_TRUE(copy.grows_in_place());
  EXPECT_EQ(copy, plain);
  // It goes on as a plain block does.
  ASSERT_TRUE(growing.push("folder/more", 1, t));
  ASSERT_TRUE(plain.push("folder/more", 1, t));
  EXPECT_EQ(growing, plain);
}

// Copies of a growing block kept on one thread read their records while
// another thread appends to the pages through a later copy (for the thread
// checker: the appends touch nothing a kept copy reads).
TEST(Block, KeptCopiesOfAGrowingBlockReadTheirOwnWhileItGrows) {
  const FileTime t{1700000000, 5};
  const auto path_of = [](size_t i) {
    return "dir" + std::to_string(i / 9) + "/f" + std::to_string(i);
  };
  Block step;
  step.grow_in_place();
  ASSERT_TRUE(step.grows_in_place());
  std::vector<std::pair<Block, Block>> kept;  // a copy sharing the pages, and a plain one
  size_t n = 0;
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i < 100; ++i, ++n) ASSERT_TRUE(step.push(path_of(n), n, t));
    Block plain = Block::load(std::vector<Record>(step.records().begin(), step.records().end()),
                              std::string(step.pool()))
                      .value();
    kept.emplace_back(step, std::move(plain));
  }
  std::atomic<bool> done{false};
  std::atomic<size_t> differing{0};
  std::atomic<size_t> checks{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire) || checks.load() == 0) {
      for (const auto& [copy, plain] : kept)
        if (!(copy == plain)) differing.fetch_add(1);
      checks.fetch_add(1);
    }
  });
  bool pushed = true;
  while (n < 4000 && pushed) {
    Block next = step;
    for (size_t i = 0; i < 100 && pushed; ++i, ++n)
      pushed = next.push(path_of(n), n, t).has_value();
    step = std::move(next);
  }
  done.store(true, std::memory_order_release);
  reader.join();
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(step.grows_in_place());
  EXPECT_EQ(step.size(), 4000u);
  EXPECT_EQ(differing.load(), 0u);
  EXPECT_GT(checks.load(), 0u);
}

// The blocks of one load share the pages it maps. Each is whole and stays
// readable whatever goes before it: the load's pages, blocks beside it, or
// the block it was copied or moved from; a block too large for a shared
// piece maps its own.
TEST(Block, BlocksDecodedFromTheSamePagesStayWholeAndApart) {
  const FileTime t{1700000000, 5};
  std::vector<Block> originals;
  std::mt19937 random(7);
  for (size_t b = 0; b < 40; ++b) {
    Block block;
    // Up to a full block of long paths (some 20 MB): the large ones take
    // pages of their own.
    const size_t count = b % 13 == 12 ? kBlockRecords : 1 + random() % 900;
    const std::string folder(b % 13 == 12 ? 2000 : 1 + random() % 120, 'f');
    for (size_t i = 0; i < count; ++i) {
      const std::string path = folder + std::to_string(b) + "/Name " + std::to_string(i) + ".txt";
      ASSERT_TRUE(block.push(path, i, t));
    }
    originals.push_back(std::move(block));
  }
  std::vector<std::vector<uint8_t>> stored;
  for (const Block& b : originals) stored.push_back(b.encode());

  std::vector<std::optional<Block>> decoded(originals.size());
  {
    BlockPages pages;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (size_t b = t; b < stored.size(); b += 4) {
          auto block = Block::decode(stored[b], &pages);
          ASSERT_TRUE(block) << b;
          decoded[b] = std::move(*block);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }  // the load's pages go; the blocks keep theirs
  // Every other block goes, and one is moved and one copied away.
  for (size_t b = 0; b < decoded.size(); b += 2) decoded[b].reset();
  Block moved = std::move(*decoded[1]);
  decoded[1].reset();
  const Block copied = *decoded[3];
  decoded[3].reset();
  EXPECT_EQ(moved, originals[1]);
  EXPECT_EQ(copied, originals[3]);
  for (size_t b = 5; b < decoded.size(); b += 2) {
    ASSERT_TRUE(decoded[b]);
    EXPECT_EQ(*decoded[b], originals[b]) << b;
    EXPECT_EQ(decoded[b]->sketch().letters(0), originals[b].sketch().letters(0)) << b;
    // A change moves the block out of the shared pages.
    if (decoded[b]->full()) continue;
    ASSERT_TRUE(decoded[b]->push("z/new.md", 1, t));
    Block expected = originals[b];
    ASSERT_TRUE(expected.push("z/new.md", 1, t));
    EXPECT_EQ(*decoded[b], expected) << b;
  }
}

TEST(Block, MasksCoverPolyphonesOnly) {
  // 行 reads xing, hang, heng; 女 only nv (both from the Han readings file).
  ASSERT_TRUE(is_polyphone(U'行'));
  ASSERT_FALSE(is_polyphone(U'女'));
  const struct {
    std::string_view name;
    std::string_view letters;  // the letters the mask must hold; empty for 0
  } cases[] = {
      {"plain.txt", ""},
      {"女.txt", ""},
      {"行.txt", "txinghangheng"},
      {"Q行b", "bxinghangheng"},  // only lower-case letters count
  };
  for (const auto& c : cases) {
    uint32_t expected = 0;
    for (char ch : c.letters) expected |= uint32_t{1} << (ch - 'a');
    EXPECT_EQ(reading_mask(c.name), expected) << c.name;
  }
  // The letters as written out, for texts of even and odd length whose
  // letters sit at even and odd offsets, beside bytes that are no letter
  // (upper case, digits, "`" and "{" just outside the range, UTF-8).
  const struct {
    std::string_view text;
    std::string_view letters;
  } texts[] = {
      {"", ""},
      {"a", "a"},
      {"z", "z"},
      {"`{", ""},
      {"aZz9-", "az"},
      {"Ba", "a"},
      {"aB", "a"},
      {"xYq", "qx"},
      {"行b", "b"},
      {"\xffm", "m"},
      {"ABCDEFGHIJ", ""},
      {"the quick brown fox jumps over a lazy dog", "abcdefghijklmnopqrstuvwxyz"},
  };
  for (const auto& t : texts) {
    uint32_t expected = 0;
    for (char ch : t.letters) expected |= uint32_t{1} << (ch - 'a');
    EXPECT_EQ(letter_mask(t.text), expected) << t.text;
  }

  Block block;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(block.push("f" + std::to_string(i), 1, {}));
  ASSERT_EQ(block.masks().size(), 1u);
  EXPECT_EQ(block.masks()[0], 0u);
  ASSERT_TRUE(block.push("dir/行.txt", 1, {}));  // the 65th record opens the second run
  ASSERT_EQ(block.masks().size(), 2u);
  EXPECT_EQ(block.masks()[1], reading_mask("行.txt"));
  ASSERT_TRUE(block.push("女", 1, {}));
  EXPECT_EQ(block.masks()[1], reading_mask("行.txt"));
}

TEST(Block, FullBlockHas128MasksAndRefusesMore) {
  Block block;
  for (size_t i = 0; i < kBlockRecords; ++i) ASSERT_TRUE(block.push("f", 1, {}));
  EXPECT_EQ(block.masks().size(), 128u);
  EXPECT_TRUE(block.full());
  EXPECT_EQ(block.push("g", 1, {}).error(), PushRefusal::BlockFull);
  auto decoded = Block::decode(block.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, block);
}

TEST(Block, PushRefusesWhatWouldBreakTheBlock) {
  const struct {
    std::string_view path;
    FileTime time;
    PushRefusal refusal;
  } cases[] = {
      {"", {}, PushRefusal::EmptyPath},
      {std::string_view("a\0b", 3), {}, PushRefusal::NulByte},
      {"a//b", {}, PushRefusal::EmptyComponent},
      {"/a", {}, PushRefusal::EmptyComponent},
      {"a/", {}, PushRefusal::EmptyComponent},
      {"/", {}, PushRefusal::EmptyComponent},
      {".a", {}, PushRefusal::HiddenComponent},
      {"a/.b", {}, PushRefusal::HiddenComponent},
      {"a/..", {}, PushRefusal::HiddenComponent},
      {"a/./b", {}, PushRefusal::HiddenComponent},
      {"a\xFF", {}, PushRefusal::NotUtf8},
      {"報\xE5\xA0", {}, PushRefusal::NotUtf8},
      {"a", {0, 1'000'000'000}, PushRefusal::InvalidTime},
  };
  Block block;
  ASSERT_TRUE(block.push("kept", 1, {}));
  const Block before = block;
  for (const auto& c : cases) {
    auto result = block.push(c.path, 1, c.time);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.refusal) << c.path;
    EXPECT_EQ(block, before) << c.path;
  }
}

TEST(Block, PreparedRecordsAreRefusedAsPushRefusesThem) {
  const struct {
    std::string_view path;
    FileTime time;
  } cases[] = {
      {"", {}},           {std::string_view("a\0b", 3), {}},
      {"a//b", {}},       {"a/", {}},
      {"a/.b", {}},       {"a\xFF", {}},
      {"報\xE5\xA0", {}}, {"a", {0, 1'000'000'000}},
  };
  for (const auto& c : cases) {
    std::string strings = "earlier";
    auto prepared = Block::prepare(strings, c.path, 1, c.time);
    Block block;
    auto pushed = block.push(c.path, 1, c.time);
    ASSERT_FALSE(prepared) << c.path;
    ASSERT_FALSE(pushed) << c.path;
    EXPECT_EQ(prepared.error(), pushed.error()) << c.path;
    EXPECT_EQ(strings, "earlier") << c.path;
  }
  // A full block refuses a prepared record as it refuses a pushed one.
  Block full;
  std::string strings;
  auto prepared = Block::prepare(strings, "x", 1, {});
  ASSERT_TRUE(prepared);
  for (size_t i = 0; i < kBlockRecords; ++i) ASSERT_TRUE(full.push(*prepared, strings));
  const Block before = full;
  auto refused = full.push(*prepared, strings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PushRefusal::BlockFull);
  EXPECT_EQ(full, before);
}

// Records prepared on other threads and appended in order give the block
// that pushing the same records one by one gives: records, pool, masks and
// stored bytes, whatever mix of ASCII, upper-case, traditional and
// polyphonic names, and whatever the block already held.
TEST(Block, PreparedRecordsBuildTheBlocksThatPushBuilds) {
  const unsigned seed = 6111;
  std::mt19937 rng(seed);
  const std::string_view parts[] = {
      "a",      "B",  "報告", "行", "重庆", "x.TXT", "é",      "Ως",      "file 1.jpg", "项目",
      "README", "週", "İx",   "ß",  "發票", "ΟΔΟΣ",  "ΑΣ.TXT", "e\u0301", "\u0301x"};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    struct Pushed {
      std::string path;
      uint64_t size;
      FileTime time;
    };
    std::vector<Pushed> model;
    const size_t n = 1 + rng() % 9000;
    for (size_t i = 0; i < n; ++i) {
      std::string path;
      for (size_t k = 0, depth = 1 + rng() % 4; k < depth; ++k) {
        if (k) path += '/';
        path += parts[rng() % std::size(parts)];
        if (rng() % 2) path += std::to_string(rng() % 1000);
      }
      const uint64_t size = rng() % 5 == 0 ? kFolderSize : rng();
      model.push_back(
          {path, size, FileTime::from_nanos(static_cast<int64_t>(rng()) * 997 - (1ll << 40))});
    }
    // Prepared on four threads, each into a buffer of its own, then appended
    // in order into blocks of at most 8192 records.
    struct Ready {
      PreparedRecord record;
      size_t offset;
    };
    constexpr size_t kThreads = 4;
    std::vector<std::string> strings(kThreads);
    std::vector<std::vector<Ready>> ready(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = t; i < model.size(); i += kThreads) {
          const size_t offset = strings[t].size();
          // Every other record with its parent's normalised path given, so
          // that only its name is normalised.
          const std::string_view path = model[i].path;
          const size_t slash = path.rfind('/');
          const std::string parent =
              normalize(slash == std::string_view::npos ? "" : path.substr(0, slash));
          auto prepared =
              Block::prepare(strings[t], path, model[i].size, model[i].time,
                             i % 2 ? std::optional<std::string_view>(parent) : std::nullopt);
          ASSERT_TRUE(prepared);
          ASSERT_EQ(strings[t].size() - offset, prepared->initials_end);
          ready[t].push_back({*prepared, offset});
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<Block> pushed(1);
    std::vector<Block> appended(1);
    for (size_t i = 0; i < model.size(); ++i) {
      if (pushed.back().full()) {
        pushed.emplace_back();
        appended.emplace_back();
      }
      ASSERT_TRUE(pushed.back().push(model[i].path, model[i].size, model[i].time));
      const Ready& r = ready[i % kThreads][i / kThreads];
      ASSERT_TRUE(appended.back().push(
          r.record,
          std::string_view(strings[i % kThreads]).substr(r.offset, r.record.initials_end)));
    }
    ASSERT_EQ(appended.size(), pushed.size());
    for (size_t k = 0; k < pushed.size(); ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      EXPECT_EQ(appended[k], pushed[k]);
      EXPECT_EQ(appended[k].encode(), pushed[k].encode());
      auto decoded = Block::decode(appended[k].encode());
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, pushed[k]);
    }
  }
}

// A name prepared in its folder (`prepare_name`) gives exactly what preparing
// its whole path gives: the same strings after what the buffer held, the
// same record, or the same refusal with the buffer as it was. Parents ASCII
// or not, with capitals, normalising to themselves or not, and with faults
// of their own (then the first fault may be the parent's); names with every
// fault a listing can hand over, and a path one byte over the limit.
TEST(Block, NamesPreparedInTheirFolderAreTheirWholePathsPrepared) {
  const std::string_view parents[] = {
      "",          "Music",      "music/2024", "Fotos/Ürlaub", "報告/重庆",
      "a/ΟΔΟΣ",    "e\u0301/x",  "x/ＡＢ",     "a\uFF0Fb",     "a//b",
      ".hidden/x", "a/.b",       "a/",         "/a",           std::string_view("a\0b", 3),
      "bad\xFF",   "報\xE5\xA0",
  };
  const std::string_view names[] = {
      "a",
      "README.TXT",
      "file 1.jpg",
      "行",
      "重庆 發票.pdf",
      "İx",
      "ß",
      "e\u0301",
      "\u0301x",
      "ＡＢ",
      "a\uFF0Fb",
      "",
      ".",
      "..",
      ".hidden",
      std::string_view("n\0ul", 4),
      std::string_view("a longer name\0 with a nul", 26),
      "a longer name/with a slash",
      ".a longer hidden name",
      "a longer name ending in 重",
      "tab\there",
      "\x01",
      "a\xFF",
      "報\xE5\xA0",
      "\xC0\xAF",
      "a/b",
      "a/.b",
      "a/",
  };
  const FileTime times[] = {FileTime::from_nanos(1'700'000'000'123'456'789), {0, 1'000'000'000}};
  for (const std::string_view relative : parents) {
    const std::string normalized_parent = normalize(relative);
    // The parent's normalised path as the crawl keeps it, and one that is
    // not (only the whole-path form decides what is stored then).
    for (const std::string_view normalized : {std::string_view(normalized_parent), relative}) {
      const PreparedParent parent(relative, normalized);
      for (const std::string_view name : names) {
        for (const FileTime time : times) {
          std::string path(relative);
          if (!relative.empty()) path += '/';
          path += name;
          SCOPED_TRACE(::testing::Message() << "path \"" << path << "\" normalized \"" << normalized
                                            << "\" nanos " << time.nanos);
          std::string whole = "earlier";
          std::string by_name = "earlier";
          const auto expected = Block::prepare(whole, path, 7, time, normalized);
          const auto got = Block::prepare_name(by_name, parent, name, 7, time);
          EXPECT_EQ(by_name, whole);
          ASSERT_EQ(got.has_value(), expected.has_value());
          if (!expected) {
            EXPECT_EQ(got.error(), expected.error());
            continue;
          }
          EXPECT_EQ(got->size, expected->size);
          EXPECT_EQ(got->time, expected->time);
          EXPECT_EQ(got->path_end, expected->path_end);
          EXPECT_EQ(got->normalized_end, expected->normalized_end);
          EXPECT_EQ(got->pinyin_end, expected->pinyin_end);
          EXPECT_EQ(got->initials_end, expected->initials_end);
          EXPECT_EQ(got->mask, expected->mask);
        }
      }
    }
  }
  // One byte over the longest path a block takes: refused before the path
  // is copied, whether the parent or the name makes it too long. The one
  // path is split at `slash` into a folder and a name in it.
  std::string longest(kMaxPoolBytes + 1, 'a');
  const auto refused_split_at = [&](size_t slash) {
    longest[slash] = '/';
    std::string strings = "earlier";
    const std::string_view path = longest;
    const auto named = Block::prepare_name(strings, PreparedParent(path.substr(0, slash), ""),
                                           path.substr(slash + 1), 7, times[0]);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), PushRefusal::TooLarge);
    const auto whole = Block::prepare(strings, longest, 7, times[0], "");
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), PushRefusal::TooLarge);
    EXPECT_EQ(strings, "earlier");
    longest[slash] = 'a';
  };
  refused_split_at(kMaxPoolBytes - 2);  // the folder makes it too long
  refused_split_at(1);                  // the name does
}

// The readings, initials and mask of a prepared record are those worked out
// character by character from the normalised name: the principal reading of
// each character that has one, other letters and digits (in the Unicode
// sense) as themselves, everything else skipped; the mask `reading_mask` of
// the name. Names of ASCII only, of every ASCII character beside a Chinese
// one, mixed case, traditional characters, polyphones, combining marks,
// names whose normal form is longer or shorter, other scripts; under a
// parent of ASCII and one that is not.
TEST(Block, PreparedReadingsAreThoseOfEveryCharacterOfTheName) {
  std::vector<std::string> names = {
      "README.TXT",
      "報告ABC.PDF",
      "重庆 發票.pdf",
      "行长_会议2024",
      "週報 x",
      "e\u0301報",
      "報\u0301",
      "İx報",
      "ẞ重",
      "ΟΔΟΣ行",
      "Ⅻ①²報",
      "ＡＢ１報",
      "日本語のファイル",
      "한국어 문서",
      "\U00020000長",
      "行行行行行行行行行行行行行行行行行行行行",
      "é①.txt",
  };
  // Longer than the initials' room on the stack.
  std::string longest;
  for (int i = 0; i < 100; ++i) longest += "行a";
  names.push_back(longest);
  for (int c = 0; c < 0x80; ++c) {
    const char ascii = static_cast<char>(c);
    if (ascii == '/' || ascii == 0) continue;
    names.push_back(std::string("重") + ascii + "x");
  }
  const auto reference = [](std::string_view name, std::string& pinyin, std::string& initials) {
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
      const int32_t at = i;
      UChar32 c;
      U8_NEXT(s, i, length, c);
      ASSERT_GE(c, 0);
      const std::string_view reading = principal_reading(static_cast<char32_t>(c));
      const int8_t type = u_charType(c);
      if (!reading.empty()) {
        pinyin += reading;
        initials += reading.front();
      } else if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                 type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
        pinyin.append(name.substr(at, i - at));
        initials.append(name.substr(at, i - at));
      }
    }
  };
  const FileTime time = FileTime::from_nanos(1'700'000'000'000'000'000);
  int masked = 0;
  for (const std::string_view folder : {"Docs", "項目/Docs"}) {
    const std::string normalized_folder = normalize(folder);
    const PreparedParent parent(folder, normalized_folder);
    for (const std::string& name : names) {
      SCOPED_TRACE(::testing::Message() << "folder " << folder << " name " << name);
      const std::string normal_name = normalize(name);
      std::string pinyin;
      std::string initials;
      if (!is_ascii(normal_name)) reference(normal_name, pinyin, initials);
      std::string strings;
      const auto prepared = Block::prepare_name(strings, parent, name, 1, time);
      ASSERT_TRUE(prepared);
      EXPECT_EQ(
          strings.substr(prepared->normalized_end, prepared->pinyin_end - prepared->normalized_end),
          pinyin);
      EXPECT_EQ(strings.substr(prepared->pinyin_end), initials);
      EXPECT_EQ(prepared->mask, reading_mask(normal_name));
      masked += prepared->mask != 0;
    }
  }
  // Polyphones were among the names: the masks were not all left empty.
  EXPECT_GT(masked, 0);
}

// A parent borrows its paths: it cannot be made of a temporary string.
static_assert(!std::is_constructible_v<PreparedParent, std::string, std::string_view>);
static_assert(!std::is_constructible_v<PreparedParent, std::string_view, std::string>);
static_assert(!std::is_constructible_v<PreparedParent, std::string, std::string>);
static_assert(std::is_constructible_v<PreparedParent, const std::string&, const std::string&>);
static_assert(std::is_constructible_v<PreparedParent, std::string_view, const char*>);

// Prepared records appended as runs (`push_run`) give the blocks that
// pushing them one by one gives, whether the block is plain or grows in
// place, whether another copy of a growing block appended first (the run
// then goes in record by record), and however the runs fall across the ends
// of blocks: a run is cut where its block is full.
TEST(Block, RunsOfPreparedRecordsBuildTheBlocksThatPushBuilds) {
  const unsigned seed = 6104;
  std::mt19937 rng(seed);
  const std::string_view parts[] = {"a", "B", "報告", "行", "重庆", "x.TXT", "é", "项目", "ΟΔΟΣ"};
  enum class Kind { Plain, Growing, GrowingCopied };
  for (const Kind kind : {Kind::Plain, Kind::Growing, Kind::GrowingCopied}) {
    SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
    struct Model {
      std::string path;
      uint64_t size;
      FileTime time;
    };
    std::vector<Model> model;
    const size_t n = kBlockRecords + 1 + rng() % 9000;
    for (size_t i = 0; i < n; ++i) {
      std::string path;
      for (size_t k = 0, depth = 1 + rng() % 3; k < depth; ++k) {
        if (k) path += '/';
        path += parts[rng() % std::size(parts)];
        path += std::to_string(rng() % 100);
      }
      model.push_back({path, rng() % 4 == 0 ? kFolderSize : rng(),
                       FileTime::from_nanos(static_cast<int64_t>(rng()) * 991)});
    }
    std::vector<PreparedRecord> prepared;
    std::string strings;
    for (const Model& m : model) {
      auto record = Block::prepare(strings, m.path, m.size, m.time);
      ASSERT_TRUE(record);
      prepared.push_back(*record);
    }
    std::vector<Block> pushed(1);
    for (const Model& m : model) {
      if (pushed.back().full()) pushed.emplace_back();
      ASSERT_TRUE(pushed.back().push(m.path, m.size, m.time));
    }
    // Runs of 1 to 700 records, block after block.
    std::vector<Block> appended(1);
    std::vector<Block> copies;  // copies of growing blocks, kept alive as a step keeps them
    const auto start_block = [&](Block& block) {
      if (kind == Kind::Plain) return;
      block.grow_in_place();
      ASSERT_TRUE(block.grows_in_place());
    };
    start_block(appended.back());
    std::span<const PreparedRecord> rest = prepared;
    std::string_view rest_strings = strings;
    while (!rest.empty()) {
      if (appended.back().full()) {
        appended.emplace_back();
        start_block(appended.back());
      }
      Block& block = appended.back();
      const size_t length = std::min<size_t>(rest.size(), 1 + rng() % 700);
      if (kind == Kind::GrowingCopied && rng() % 3 == 0 && block.size() > 0) {
        // Another copy takes the next place first: the run does not go in
        // where the pages hold it, and the copy reads only its own records.
        Block& copy = copies.emplace_back(block);
        const Block before = copy;
        ASSERT_TRUE(copy.push(rest.front(), rest_strings.substr(0, rest.front().initials_end)));
        ASSERT_EQ(copy.size(), before.size() + 1);
      }
      auto run = block.push_run(rest.first(length), rest_strings);
      ASSERT_TRUE(run);
      ASSERT_GT(*run, 0u);
      ASSERT_LE(*run, length);
      if (*run < length) ASSERT_TRUE(block.full());
      size_t bytes = 0;
      for (const PreparedRecord& r : rest.first(*run)) bytes += r.initials_end;
      rest = rest.subspan(*run);
      rest_strings.remove_prefix(bytes);
    }
    EXPECT_TRUE(rest_strings.empty());
    ASSERT_EQ(appended.size(), pushed.size());
    for (size_t k = 0; k < pushed.size(); ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      EXPECT_EQ(appended[k], pushed[k]);
      EXPECT_EQ(appended[k].encode(), pushed[k].encode());
    }
  }
  // A full block takes nothing; an empty run is nothing to take.
  Block full = [] {
    Block b;
    for (size_t i = 0; i < kBlockRecords; ++i) EXPECT_TRUE(b.push("x" + std::to_string(i), 1, {}));
    return b;
  }();
  std::string strings;
  auto one = Block::prepare(strings, "y", 1, {});
  ASSERT_TRUE(one);
  const PreparedRecord run[] = {*one};
  auto refused = full.push_run(run, strings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PushRefusal::BlockFull);
  Block empty;
  auto nothing = empty.push_run({}, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
  EXPECT_TRUE(empty.empty());
}

TEST(FileTime, ConversionsAroundTheEpoch) {
  const struct {
    std::optional<FileTime> got;
    FileTime expected;
  } cases[] = {
      {FileTime::from_nanos(-250'000'000), {-1, 750'000'000}},
      {FileTime::before_epoch(0, 250'000'000), {-1, 750'000'000}},
      {FileTime::before_epoch(3, 0), {-3, 0}},
      {FileTime::before_epoch(3, 1), {-4, 999'999'999}},
      {FileTime::from_nanos(1'500'000'000), {1, 500'000'000}},
      {FileTime::from_nanos(-1'000'000'000), {-1, 0}},
      {FileTime::after_epoch(7, 9), {7, 9}},
      {FileTime::before_epoch(uint64_t{1} << 63, 0), {INT64_MIN, 0}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << i;
  EXPECT_EQ(FileTime::after_epoch(uint64_t{1} << 63, 0), std::nullopt);
  EXPECT_EQ(FileTime::before_epoch(uint64_t{1} << 63, 1), std::nullopt);
  EXPECT_EQ(FileTime::after_epoch(1, 1'000'000'000), std::nullopt);
}

TEST(BlockDecode, RejectsDamagedRows) {
  const std::vector<uint8_t> good = from_hex(kNotesStored);
  const std::vector<uint8_t> good_payload = from_hex(kNotesPayload);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> rows;
  rows.emplace_back("empty", std::vector<uint8_t>{});
  rows.emplace_back("three bytes", std::vector<uint8_t>{1, 0, 0});
  {
    auto row = good;
    store_le<uint32_t>(row.data(), 537'198'601);
    rows.emplace_back("size prefix past the limit", row);
  }
  {
    auto p = good_payload;
    p[p.size() - 1] ^= 0x01;
    rows.emplace_back("crc off by one bit", stored_literally(p, static_cast<uint32_t>(p.size())));
  }
  {
    auto p = good_payload;
    p[30] ^= 0x10;  // inside the record; the CRC no longer matches
    rows.emplace_back("record bit flipped", stored_literally(p, static_cast<uint32_t>(p.size())));
  }
  rows.emplace_back("declared length shorter than the stream",
                    stored_literally(good_payload, static_cast<uint32_t>(good_payload.size() - 1)));
  {
    auto row = good;
    row.resize(row.size() - 10);  // the literal run ends past the input
    rows.emplace_back("truncated stream", row);
  }
  rows.emplace_back("payload of 7 bytes", stored_literally(std::vector<uint8_t>(7, 0), 7));
  rows.emplace_back("count above 8192", stored_literally(payload_of({}, "", 8193), 8));
  rows.emplace_back("records past the payload", stored_literally(payload_of({}, "", 1), 8));
  {
    Record r = record_at(0, 2, 2, 2, 2);
    rows.emplace_back("pool not utf-8", stored_of(std::span(&r, 1), "a\xFF"));
  }
  const struct {
    std::string_view pool;
    Record record;
  } bad_loads[] = {
      {"a//b", record_at(0, 4, 4, 4, 4)},
      {"a/.b", record_at(0, 4, 4, 4, 4)},
      {"a/b/", record_at(0, 4, 4, 4, 4)},
      {"/a/b", record_at(0, 4, 4, 4, 4)},  // the path's ends, in a pool free of "//" and "/."
      {".a/b", record_at(0, 4, 4, 4, 4)},
      {"ab", record_at(0, 1, 1, 1, 1)},                        // a trailing byte of no record
      {"ab", record_at(1, 2, 2, 2, 2)},                        // does not start at 0
      {"ab", record_at(0, 0, 2, 2, 2)},                        // empty relative path
      {"ab", record_at(0, 2, 1, 2, 2)},                        // ends out of order
      {"ab", record_at(0, 2, 2, 2, 3)},                        // past the pool
      {"é", record_at(0, 1, 2, 2, 2)},                         // inside a character
      {std::string_view("a\0", 2), record_at(0, 2, 2, 2, 2)},  // NUL
  };
  for (const auto& b : bad_loads)
    rows.emplace_back("load: " + std::string(b.pool), stored_of(std::span(&b.record, 1), b.pool));
  {
    Record r = record_at(0, 1, 1, 1, 1);
    r.modified_nanos = 1'000'000'000;
    rows.emplace_back("nanoseconds out of range", stored_of(std::span(&r, 1), "a"));
  }

  // Alike with pages of their own and with the pages of a load.
  BlockPages pages;
  for (const auto& [what, row] : rows) {
    for (BlockPages* from : {static_cast<BlockPages*>(nullptr), &pages}) {
      auto result = Block::decode(row, from);
      ASSERT_FALSE(result) << what;
      EXPECT_EQ(result.error(), CatalogError::invalid_data()) << what;
    }
  }
  // The untouched row and a hand-made two-record row decode.
  EXPECT_TRUE(Block::decode(good));
  Record two[] = {record_at(0, 1, 1, 1, 1), record_at(1, 3, 3, 3, 3)};
  auto ok = Block::decode(stored_of(two, "ab/"));
  EXPECT_FALSE(ok);  // "b/" has a trailing "/"
  Record fine[] = {record_at(0, 1, 1, 1, 1), record_at(1, 4, 4, 4, 4)};
  EXPECT_TRUE(Block::decode(stored_of(fine, "ab/c")));
  // A "/." outside every relative path (here a reading's bytes) has the
  // paths checked one by one, and they are sound.
  Record read[] = {record_at(0, 1, 1, 3, 3)};
  EXPECT_TRUE(Block::decode(stored_of(read, "a/.")));
}

// A doubled "/", a hidden component or a trailing "/" is found wherever in a
// long path it stands (paths are checked 32 or eight bytes at a time, the
// rest byte by byte: lengths on both sides of those steps), by push and by
// the load of a stored block alike; the same path without the fault is taken
// by both.
TEST(Block, ComponentFaultsAreFoundAtEveryOffset) {
  const struct {
    std::string_view fault;
    std::optional<PushRefusal> refusal;
  } faults[] = {
      {"//", PushRefusal::EmptyComponent},
      {"/.", PushRefusal::HiddenComponent},
      {"/./", PushRefusal::HiddenComponent},
      {"/..", PushRefusal::HiddenComponent},
      {"/x", std::nullopt},
      {"./", std::nullopt},
      {"x.", std::nullopt},
  };
  for (const auto& f : faults) {
    for (const size_t length : {32, 33, 41, 65, 100}) {
      for (size_t at = 1; at + 2 < length; ++at) {
        std::string path(length, 'a');
        path.replace(at, f.fault.size(), f.fault);
        if (path.back() == '/' || path.back() == '.') path += 'z';
        Block block;
        const auto pushed = block.push(path, 1, {});
        const Record r =
            record_at(0, static_cast<uint32_t>(path.size()), static_cast<uint32_t>(path.size()),
                      static_cast<uint32_t>(path.size()), static_cast<uint32_t>(path.size()));
        const auto loaded = Block::decode(stored_of(std::span(&r, 1), path));
        if (f.refusal) {
          ASSERT_FALSE(pushed) << path;
          EXPECT_EQ(pushed.error(), *f.refusal) << path;
          EXPECT_FALSE(loaded) << path;
        } else {
          EXPECT_TRUE(pushed) << path;
          EXPECT_TRUE(loaded) << path;
        }
      }
    }
  }
  for (size_t length = 1; length < 20; ++length) {
    const std::string trailing = std::string(length, 'b') + "/";
    const std::string leading_dot = "." + std::string(length, 'b');
    Block block;
    EXPECT_EQ(block.push(trailing, 1, {}).error(), PushRefusal::EmptyComponent) << trailing;
    EXPECT_EQ(block.push(leading_dot, 1, {}).error(), PushRefusal::HiddenComponent) << leading_dot;
    EXPECT_EQ(block.push("/" + trailing, 1, {}).error(), PushRefusal::EmptyComponent);
  }
}

// Random pushes against a plain list of what went in; the block must give
// every value back, before and after a round trip through its stored form,
// and any damage to the stored form must fail cleanly or decode to a block.
TEST(Block, ModelAndMutationRoundTrips) {
  const unsigned seed = 7101;
  std::mt19937 rng(seed);
  const std::string_view parts[] = {"a", "B",  "報告",       "行",   "女",     "x.TXT",
                                    "é", "Ως", "file 1.jpg", "项目", "README", "週"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    Block block;
    struct Pushed {
      std::string path;
      uint64_t size;
      FileTime time;
    };
    std::vector<Pushed> model;
    size_t n = rng() % 300;
    for (size_t i = 0; i < n; ++i) {
      std::string path;
      for (size_t k = 0, depth = 1 + rng() % 3; k < depth; ++k) {
        if (k) path += '/';
        path += parts[rng() % std::size(parts)];
        if (rng() % 2) path += std::to_string(rng() % 100);
      }
      uint64_t size = rng() % 5 == 0 ? kFolderSize : rng();
      FileTime time = FileTime::from_nanos(static_cast<int64_t>(rng()) * 1000 - (1ll << 40));
      ASSERT_TRUE(block.push(path, size, time)) << path;
      model.push_back({path, size, time});
    }
    ASSERT_EQ(block.size(), model.size());
    ASSERT_EQ(block.masks().size(), (model.size() + 63) / 64);
    for (size_t i = 0; i < model.size(); ++i) {
      const Record& r = block.record(i);
      ASSERT_EQ(relative(r, block.pool()), model[i].path);
      ASSERT_EQ(normalized(r, block.pool()), normalize(model[i].path));
      ASSERT_EQ(r.size, model[i].size);
      ASSERT_EQ(modified(r), model[i].time);
    }
    std::vector<uint8_t> stored = block.encode();
    auto decoded = Block::decode(stored);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(*decoded, block);
    for (int m = 0; m < 50 && !stored.empty(); ++m) {
      auto damaged = stored;
      damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
      auto result = Block::decode(damaged);
      if (result) {
        auto re = Block::decode(result->encode());
        ASSERT_TRUE(re);
        EXPECT_EQ(*re, *result);
      } else {
        EXPECT_EQ(result.error(), CatalogError::invalid_data());
      }
    }
  }
}

TEST(Block, DigestIsComputedOnceAndClearedByChanges) {
  Block block;
  ASSERT_TRUE(block.push("a", 1, {}));
  std::atomic<int> computed{0};
  auto compute = [&](const Block& b) {
    ++computed;
    std::array<uint8_t, 32> d{};
    d[0] = static_cast<uint8_t>(b.size());
    return d;
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { EXPECT_EQ(block.digest(compute)[0], 1); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(computed.load(), 1);
  Block copy = block;
  EXPECT_EQ(copy.digest(compute)[0], 1);  // a copy starts without a digest
  EXPECT_EQ(computed.load(), 2);
  ASSERT_TRUE(block.push("b", 1, {}));
  EXPECT_EQ(block.digest(compute)[0], 2);
  block.set_metadata(0, 9, {1, 2});
  EXPECT_EQ(block.digest(compute)[0], 2);
  EXPECT_EQ(computed.load(), 4);
  EXPECT_EQ(block.record(0).size, 9u);
}

}  // namespace
}  // namespace pw::core

namespace pw::core {
namespace {

// Both compressions give an LZ4 block that the library itself expands to the
// payload built here independently (records, pool, zlib's CRC), and the
// decoder reads back the same block; encoding into buffers reused from block
// to block (larger, smaller, larger again) writes exactly what a fresh
// encoding does.
TEST(Block, QuickAndNormalFormsHoldTheSamePayload) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const size_t sizes[] = {kBlockRecords, 1, 300, 0, kBlockRecords / 2};
  std::vector<uint8_t> out, payload;
  for (const size_t records : sizes) {
    SCOPED_TRACE(std::to_string(records) + " records");
    Block block;
    for (size_t i = 0; i < records; ++i) {
      std::string path = "dir" + std::to_string(rng() % 40) + "/项目-" + std::to_string(rng());
      ASSERT_TRUE(block.push(path, rng() % 100000, FileTime{int64_t(rng() % 2'000'000'000), 7}));
    }
    const std::vector<uint8_t> expected = payload_of(block.records(), block.pool());
    for (const auto compression : {Block::Compression::Normal, Block::Compression::Fast}) {
      const std::vector<uint8_t> stored = block.encode(compression);
      ASSERT_GE(stored.size(), 4u);
      ASSERT_EQ(load_le<uint32_t>(stored.data()), expected.size());
      std::vector<char> expanded(expected.size());
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                        expanded.data(), static_cast<int>(stored.size() - 4),
                                        static_cast<int>(expanded.size()));
      ASSERT_EQ(n, static_cast<int>(expected.size()));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                             reinterpret_cast<const uint8_t*>(expanded.data())));
      auto decoded = Block::decode(stored);
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(*decoded, block);
      const size_t size = block.encode_into(out, payload, compression);
      EXPECT_TRUE(std::ranges::equal(std::span(out).first(size), stored));
    }
  }
}

// The quick form of a full block of the paths a real tree gives (folders
// nested a few levels under a handful of top folders, names from a small
// set of syllables, some Chinese) stays close to the normal form in size:
// the first build writes it again at every step and the file keeps what a
// step replaced until a commit that waits for the disk, so a quick form
// twice the size (a compressor that skips most matches) doubles what the
// build writes and the file it leaves.
TEST(Block, QuickFormStaysCloseToTheNormalForm) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  static const char* const syllables[] = {"ka", "ro", "mi", "te", "sun", "lo", "an", "ve",
                                          "do", "pi", "qu", "ex", "ba",  "ze", "fi", "ul"};
  static const char* const han[] = {"项目", "报告", "会议", "记录", "照片", "合同"};
  static const char* const extensions[] = {".pdf", ".docx", ".JPG", ".txt", ".cpp", ""};
  std::vector<std::string> folders{"top"};
  const auto name = [&] {
    std::string out;
    if (rng() % 7 == 0) {
      out += han[rng() % std::size(han)];
    } else {
      for (size_t s = 0, n = 2 + rng() % 3; s < n; ++s)
        out += syllables[rng() % std::size(syllables)];
    }
    return out + "_" + std::to_string(rng() % 100000);
  };
  Block block;
  while (!block.full()) {
    if (rng() % 10 == 0) {
      std::string folder = folders[rng() % folders.size()] + "/" + name();
      ASSERT_TRUE(block.push(folder, 0, FileTime{1'700'000'000, 0}));
      folders.push_back(std::move(folder));
    } else {
      const std::string file = folders[rng() % folders.size()] + "/" + name() +
                               extensions[rng() % std::size(extensions)];
      ASSERT_TRUE(block.push(
          file, rng() % 1'000'000,
          FileTime{int64_t(1'700'000'000 + rng() % 100'000), uint32_t(rng() % 1'000'000'000)}));
    }
  }
  const std::vector<uint8_t> normal = block.encode(Block::Compression::Normal);
  const std::vector<uint8_t> quick = block.encode(Block::Compression::Fast);
  std::printf("payload %u bytes: normal %zu, quick %zu\n", load_le<uint32_t>(normal.data()),
              normal.size(), quick.size());
  EXPECT_LT(normal.size(), load_le<uint32_t>(normal.data()) / 2);  // the payload compresses
  EXPECT_LE(quick.size(), normal.size() * 5 / 4);
  auto decoded = Block::decode(quick);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, block);
}

// The checksum a block stores is zlib's CRC-32 of its payload at every
// length, whichever routine computes it. Golden values computed with python3:
// for n records, record i is struct.pack("<QqIIIIII", i, 1700000000 + i,
// 7 * i, start, end, end, end, end) for the path b"f%05d" % i at
// [start, end) of the pool, and the value is zlib.crc32 of
// struct.pack("<I", n) + records + pool. Lengths from 54 bytes to 368 KiB
// take the short, the folded and the long paths of a fast CRC routine.
TEST(Block, StoredChecksumIsZlibsCrcAtEveryLength) {
  const struct {
    size_t records;
    size_t payload_bytes;
    uint32_t crc;
  } cases[] = {
      {1, 54, 0x18aedf72},      {3, 146, 0xb55059e8},       {50, 2308, 0x7239293a},
      {409, 18822, 0xdd2eab3c}, {8192, 376840, 0x30614db5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records");
    Block block;
    for (size_t i = 0; i < c.records; ++i) {
      char path[32];
      std::snprintf(path, sizeof path, "f%05zu", i);
      ASSERT_TRUE(
          block.push(path, i, FileTime{int64_t{1'700'000'000} + int64_t(i), uint32_t(7 * i)}));
    }
    for (const auto compression : {Block::Compression::Normal, Block::Compression::Fast}) {
      const std::vector<uint8_t> stored = block.encode(compression);
      ASSERT_GE(stored.size(), 4u);
      ASSERT_EQ(load_le<uint32_t>(stored.data()), c.payload_bytes);
      std::vector<uint8_t> payload(c.payload_bytes);
      const int n = LZ4_decompress_safe(
          reinterpret_cast<const char*>(stored.data() + 4), reinterpret_cast<char*>(payload.data()),
          static_cast<int>(stored.size() - 4), static_cast<int>(payload.size()));
      ASSERT_EQ(n, static_cast<int>(c.payload_bytes));
      const uint32_t stored_crc = load_le<uint32_t>(payload.data() + payload.size() - 4);
      EXPECT_EQ(stored_crc, c.crc);
      // zlib's own routine over the same bytes agrees.
      EXPECT_EQ(crc32_z(0, payload.data(), payload.size() - 4), c.crc);
      // The same payload stored literally reads back; with one bit of the
      // first record's size flipped (which only the checksum can tell) the
      // decoder refuses the row.
      EXPECT_TRUE(Block::decode(stored_literally(payload, static_cast<uint32_t>(payload.size()))));
      payload[4] ^= 0x10;
      EXPECT_FALSE(Block::decode(stored_literally(payload, static_cast<uint32_t>(payload.size()))));
    }
  }
}

}  // namespace
}  // namespace pw::core
