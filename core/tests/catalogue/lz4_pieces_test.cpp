// The stored form a growing block is joined into from pieces compressed
// apart: liblz4 itself expands it to exactly the payload built here (zlib's
// CRC-32 at its end) over a table of shapes and histories of appends, it is
// the same bytes whoever encodes it and in whatever order, the block reads
// back from it, and a change other than an append drops the pieces.
#include "catalogue/lz4_pieces.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_io.h"
#include "core/catalogue/block.h"

namespace pw::core {
namespace {

using Bytes = std::vector<uint8_t>;

// The payload: head, both regions, zlib's CRC-32 of all three.
Bytes payload_of(uint32_t head, std::span<const uint8_t> first, std::span<const uint8_t> second) {
  Bytes p(4);
  store_le<uint32_t>(p.data(), head);
  p.insert(p.end(), first.begin(), first.end());
  p.insert(p.end(), second.begin(), second.end());
  const auto crc = static_cast<uint32_t>(crc32_z(0, p.data(), p.size()));
  p.resize(p.size() + 4);
  store_le<uint32_t>(p.data() + p.size() - 4, crc);
  return p;
}

// What liblz4 makes of an LZ4 block that should expand to `size` bytes:
// those bytes, or nothing when it refuses the block or it expands to
// another length.
std::optional<Bytes> expand_block(std::span<const uint8_t> block, size_t size) {
  Bytes out(size);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(out.size()));
  if (n != static_cast<int>(out.size())) return std::nullopt;
  return out;
}

// What liblz4 makes of a stored form (u32 length, LZ4 block): the payload,
// or nothing when it refuses the block or it expands to another length.
std::optional<Bytes> expand(std::span<const uint8_t> stored) {
  if (stored.size() < 4) return std::nullopt;
  return expand_block(stored.subspan(4), load_le<uint32_t>(stored.data()));
}

Bytes encode(GrowingForm& form, uint32_t head, std::span<const uint8_t> first,
             std::span<const uint8_t> second) {
  Bytes out;
  out.resize(form.encode(head, first, second, out));
  return out;
}

// Bytes of a few kinds, appended to a region.
enum class Fill { Text, Noise, Zeros };
void append(Bytes& to, size_t n, Fill fill, std::mt19937& rng) {
  static const char* const words[] = {"docs/", "2024/", "report_", "项目", ".pdf", "ka", "ro"};
  for (size_t i = 0; i < n;) {
    if (fill == Fill::Noise) {
      to.push_back(static_cast<uint8_t>(rng()));
      ++i;
    } else if (fill == Fill::Zeros) {
      to.push_back(0);
      ++i;
    } else {
      const std::string word = words[rng() % std::size(words)];
      for (size_t k = 0; k < word.size() && i < n; ++k, ++i)
        to.push_back(static_cast<uint8_t>(word[k]));
    }
  }
}

// One append of a history: bytes added to each region.
struct Add {
  size_t first = 0;
  Fill first_fill = Fill::Text;
  size_t second = 0;
  Fill second_fill = Fill::Text;
};

constexpr size_t kFirst = GrowingForm::kPieceBytes[0];
constexpr size_t kSecond = GrowingForm::kPieceBytes[1];

TEST(BlockPieces, JoinedFormExpandsToThePayloadOverShapesAndHistories) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const struct {
    const char* name;
    std::vector<Add> steps;
  } cases[] = {
      {"both regions empty", {{}, {}}},
      {"second region empty", {{100}, {kFirst}, {kFirst + 7}, {}}},
      {"first region empty", {{0, Fill::Text, 5000}, {0, Fill::Text, kSecond * 2 + 3}}},
      {"pieces of fewer than 13 bytes",
       {{1, Fill::Text, 1}, {3, Fill::Noise, 12}, {12, Fill::Text, 5}, {9, Fill::Noise, 0}}},
      {"pieces all literals",
       {{kFirst + 500, Fill::Noise, kSecond + 500, Fill::Noise},
        {kFirst, Fill::Noise, kSecond * 2, Fill::Noise}}},
      // The head's 4 bytes and 11 more make a run of literals of 15 (a
      // length byte of 0); 266 more make one of 270 (a byte of 255 and one
      // of 0 after the code), then one past 510.
      {"literal runs of 15 and 270",
       {{11, Fill::Noise, 266, Fill::Noise}, {kFirst * 2, Fill::Text, kSecond, Fill::Text}}},
      {"literal runs of 270 and 520",
       {{266, Fill::Noise, 520, Fill::Noise}, {kFirst * 2, Fill::Text, kSecond * 2, Fill::Text}}},
      {"runs of zeros (long matches)",
       {{kFirst * 3 + 1, Fill::Zeros, kSecond * 2 + 1, Fill::Zeros}}},
      {"pieces ending where a piece fills",
       {{kFirst, Fill::Text, kSecond, Fill::Text},
        {kFirst - 1, Fill::Text, kSecond - 1, Fill::Text},
        {1, Fill::Noise, 1, Fill::Noise},
        {kFirst, Fill::Text, kSecond, Fill::Text}}},
      {"one byte per step across the end of a piece",
       {{kFirst - 3, Fill::Text, kSecond - 3, Fill::Text},
        {1},
        {1, Fill::Text, 1},
        {1, Fill::Noise, 1, Fill::Noise},
        {1, Fill::Text, 1},
        {1, Fill::Text, 1}}},
      {"a step of many pieces after small ones",
       {{40, Fill::Text, 300}, {40, Fill::Text, 300}, {kFirst * 4 + 40, Fill::Text, kSecond * 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed);
    GrowingForm form;
    // Regions whose bytes never move once written, as a growing block's.
    Bytes first, second;
    size_t total_first = 0, total_second = 0;
    for (const Add& add : c.steps) {
      total_first += add.first;
      total_second += add.second;
    }
    first.reserve(total_first);
    second.reserve(total_second);
    size_t step = 0;
    for (const Add& add : c.steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      append(first, add.first, add.first_fill, rng);
      append(second, add.second, add.second_fill, rng);
      const uint32_t head = static_cast<uint32_t>(first.size() / 3);
      const Bytes stored = encode(form, head, first, second);
      const std::optional<Bytes> expanded = expand(stored);
      ASSERT_TRUE(expanded) << "liblz4 refused the joined block";
      EXPECT_EQ(*expanded, payload_of(head, first, second));
      // The same bytes from kept pieces, and from none.
      EXPECT_EQ(encode(form, head, first, second), stored);
      GrowingForm fresh;
      EXPECT_EQ(encode(fresh, head, first, second), stored);
      EXPECT_EQ(form.kept(), first.size() / kFirst + second.size() / kSecond);
    }
  }
}

// Regions grown by many small appends of uneven lengths across several
// pieces, each encoding continuing the stream of the pieces kept from the
// ones before: every stored form expands to the payload and is the form a
// fresh encoding of the same bytes gives. The same bytes lying elsewhere
// start the stream again, and give the same form.
TEST(BlockPieces, PiecesCompressedOverManyAppendsGiveTheFormOfAFreshEncoding) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  GrowingForm form;
  Bytes first, second;
  first.reserve(kFirst * 5);
  second.reserve(kSecond * 5);
  // Until each region holds four complete pieces.
  while (first.size() < kFirst * 4 || second.size() < kSecond * 4) {
    if (first.size() < kFirst * 4)
      append(first, rng() % 3000, rng() % 5 == 0 ? Fill::Noise : Fill::Text, rng);
    if (second.size() < kSecond * 4)
      append(second, rng() % 5000, rng() % 7 == 0 ? Fill::Zeros : Fill::Text, rng);
    SCOPED_TRACE(std::to_string(first.size()) + " and " + std::to_string(second.size()) + " bytes");
    const uint32_t head = static_cast<uint32_t>(first.size() + second.size());
    const Bytes stored = encode(form, head, first, second);
    ASSERT_EQ(expand(stored), payload_of(head, first, second));
    GrowingForm fresh;
    ASSERT_EQ(encode(fresh, head, first, second), stored);
    ASSERT_EQ(form.kept(), first.size() / kFirst + second.size() / kSecond);
  }
  ASSERT_GE(form.kept(), 8u);
  const Bytes here = encode(form, 1, first, second);
  const Bytes first_elsewhere = first, second_elsewhere = second;
  EXPECT_EQ(encode(form, 1, first_elsewhere, second_elsewhere), here);
  // Back where the bytes were first: compressed again from their start.
  EXPECT_EQ(encode(form, 1, first, second), here);
  EXPECT_EQ(expand(here), payload_of(1, first, second));
}

// Literals merged into the first sequence of a piece, of every length about
// those where the length takes another byte (15, 15 + 255, 15 + 510): a
// piece of zeros opens with one literal and a match, so `n` bytes given as
// literals before it make a run of n + 1. Then a piece that is all literals
// and a piece that opens with a match right after them.
TEST(BlockPieces, MergedLiteralRunsOfEveryLengthAboutTheLengthBytes) {
  std::mt19937 rng(9);
  Bytes zeros, noise;
  append(zeros, 300, Fill::Zeros, rng);
  append(noise, 12, Fill::Noise, rng);
  const Lz4Piece of_zeros(zeros, 0, 1);
  const Lz4Piece of_noise(noise, 0, 1);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 20; ++n) lengths.push_back(n);
  for (size_t n = 250; n <= 275; ++n) lengths.push_back(n);
  for (size_t n = 505; n <= 530; ++n) lengths.push_back(n);
  for (const size_t n : lengths) {
    SCOPED_TRACE(std::to_string(n) + " literals");
    Bytes before;
    append(before, n, Fill::Noise, rng);
    Bytes out(Lz4Join::bound(3, 2 * of_zeros.compressed().size() + of_noise.compressed().size(), 2,
                             before.size() + 4));
    Lz4Join join(out.data());
    join.literals(before);
    join.piece(of_zeros);
    join.piece(of_noise);
    join.piece(of_zeros);
    const uint8_t end[4] = {1, 2, 3, 4};
    join.literals(end);
    out.resize(join.finish());
    Bytes want = before;
    want.insert(want.end(), zeros.begin(), zeros.end());
    want.insert(want.end(), noise.begin(), noise.end());
    want.insert(want.end(), zeros.begin(), zeros.end());
    want.insert(want.end(), std::begin(end), std::end(end));
    EXPECT_EQ(expand_block(out, want.size()), want);
  }
}

// Pieces joined after others whose last bytes read as well as the true end
// as the last sequence of another count of literals (a byte k << 4 that
// many bytes before the end), whose end did not compress (a long run of
// literals), and whose end is a long match: the join finds each one's last
// sequence, and liblz4 expands it to the bytes.
TEST(BlockPieces, PiecesWhoseEndsReadAsSeveralLastSequencesJoinToTheirBytes) {
  std::mt19937 rng(21);
  std::vector<std::pair<std::string, Bytes>> ends;
  for (size_t k = 1; k < 15; ++k) {
    Bytes end;
    append(end, 3000, Fill::Text, rng);
    end.push_back(static_cast<uint8_t>(k << 4));
    append(end, k, Fill::Noise, rng);
    ends.emplace_back("a byte " + std::to_string(k << 4) + " before the last " + std::to_string(k),
                      std::move(end));
  }
  for (const size_t noise : {511, 512, 513, 2000}) {
    Bytes end;
    append(end, 3000, Fill::Text, rng);
    append(end, noise, Fill::Noise, rng);
    ends.emplace_back(std::to_string(noise) + " bytes of noise at the end", std::move(end));
  }
  Bytes zeros;
  append(zeros, 3000, Fill::Text, rng);
  append(zeros, 5000, Fill::Zeros, rng);
  ends.emplace_back("a long match at the end", std::move(zeros));
  for (const auto& [name, bytes] : ends) {
    SCOPED_TRACE(name);
    const Lz4Piece piece(bytes, 0, 1);
    Bytes out(Lz4Join::bound(2, 2 * piece.compressed().size(), 0, 0));
    Lz4Join join(out.data());
    join.piece(piece);
    join.piece(piece);
    out.resize(join.finish());
    Bytes want = bytes;
    want.insert(want.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(expand_block(out, want.size()), want);
  }
}

// A form that is complete drops its pieces and keeps none after, and still
// joins the same bytes.
TEST(BlockPieces, AFormEncodedForTheLastTimeKeepsNoPieces) {
  std::mt19937 rng(5);
  Bytes first, second;
  append(first, kFirst * 2 + 10, Fill::Text, rng);
  append(second, kSecond * 3 + 10, Fill::Text, rng);
  GrowingForm form;
  const Bytes kept = encode(form, 7, first, second);
  EXPECT_EQ(form.kept(), 5u);
  Bytes last;
  last.resize(form.encode(7, first, second, last, false));
  EXPECT_EQ(last, kept);
  EXPECT_EQ(form.kept(), 0u);
  EXPECT_EQ(encode(form, 7, first, second), kept);
  EXPECT_EQ(form.kept(), 0u);
}

// Threads that encode prefixes of the same growing regions at once, later
// ones before earlier ones, while the pieces are now and then dropped, each
// get exactly what a form of their own gives.
TEST(BlockPieces, ThreadsEncodingAtOnceGetTheFormOfTheirOwnBytes) {
  std::mt19937 rng(11);
  Bytes first, second;
  append(first, kFirst * 6 + 123, Fill::Text, rng);
  append(second, kSecond * 6 + 45, Fill::Text, rng);
  constexpr size_t kThreads = 6;
  std::vector<Bytes> expected(kThreads);
  const auto prefix = [&](size_t t) {
    return std::pair(std::span<const uint8_t>(first).first(first.size() * (t + 1) / kThreads),
                     std::span<const uint8_t>(second).first(second.size() * (t + 1) / kThreads));
  };
  for (size_t t = 0; t < kThreads; ++t) {
    GrowingForm own;
    const auto [a, b] = prefix(t);
    expected[t] = encode(own, static_cast<uint32_t>(t), a, b);
  }
  for (const bool clearing : {false, true}) {
    SCOPED_TRACE(clearing ? "pieces dropped meanwhile" : "pieces kept");
    GrowingForm form;
    std::vector<Bytes> got(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t t = kThreads; t-- > 0;) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        const auto [a, b] = prefix(t);
        for (int round = 0; round < 3; ++round) {
          Bytes out = encode(form, static_cast<uint32_t>(t), a, b);
          if (round == 0)
            got[t] = std::move(out);
          else if (out != got[t])
            got[t].clear();
        }
      });
    }
    if (clearing) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          form.clear();
          std::this_thread::yield();
        }
      });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected[t]) << "thread " << t;
  }
}

// A path of the kind a crawl gives, `i` making it unique.
std::string path_of(size_t i, std::mt19937& rng) {
  static const char* const names[] = {"报告", "photo", "Notes", "项目计划", "a", "x.TXT"};
  std::string out = "top" + std::to_string(i / 700) + "/" + names[rng() % std::size(names)];
  if (rng() % 9 == 0) out += std::string(300, static_cast<char>('a' + rng() % 26));
  return out + "_" + std::to_string(i);
}

Bytes payload_of(const Block& block) {
  return payload_of(
      static_cast<uint32_t>(block.size()),
      std::span(reinterpret_cast<const uint8_t*>(block.records().data()),
                block.records().size_bytes()),
      std::span(reinterpret_cast<const uint8_t*>(block.pool().data()), block.pool().size()));
}

// A block growing in place, copied at every step as a crawl copies it, each
// copy stored quickly: liblz4 expands the stored form to the payload, the
// block decodes from it, and the full block's joined form does the same.
// Steps of one record, of runs across the end of a piece and up to full.
TEST(BlockPieces, QuickFormsOfABlockGrowingInPlaceHoldItsPayload) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Block block;
  block.grow_in_place();
  ASSERT_TRUE(block.grows_in_place());
  const size_t steps[] = {1, 1, 1, 700, 1, 2048 - 704, 1, 2047, 1, 3000, 1, 0};
  size_t pushed = 0;
  std::vector<Block> copies;
  for (const size_t records : steps) {
    const size_t run = records == 0 ? kBlockRecords - block.size() : records;
    for (size_t i = 0; i < run; ++i, ++pushed)
      ASSERT_TRUE(block.push(path_of(pushed, rng), pushed, FileTime{1'700'000'000, 3}));
    ASSERT_TRUE(block.grows_in_place());
    copies.push_back(block);
    const Block& copy = copies.back();
    SCOPED_TRACE(std::to_string(copy.size()) + " records");
    const auto compression = copy.full() ? Block::Compression::Joined : Block::Compression::Fast;
    const std::vector<uint8_t> stored = copy.encode(compression);
    const std::optional<Bytes> expanded = expand(stored);
    ASSERT_TRUE(expanded) << "liblz4 refused the joined block";
    EXPECT_EQ(*expanded, payload_of(copy));
    // The very payload the block's normal form compresses.
    const std::vector<uint8_t> normal = copy.encode(Block::Compression::Normal);
    EXPECT_EQ(expand(normal), expanded);
    auto decoded = Block::decode(stored);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, copy);
  }
  ASSERT_TRUE(block.full());
  // Every earlier copy still stores what it holds.
  for (const Block& copy : copies) {
    const std::optional<Bytes> expanded = expand(copy.encode(Block::Compression::Fast));
    ASSERT_TRUE(expanded);
    EXPECT_EQ(*expanded, payload_of(copy));
  }
}

// A record changed where it lies drops the pieces: the stored form holds
// the new metadata. A copy that changes moves into memory of its own and
// stores its own records, the block it was copied from still its own.
TEST(BlockPieces, AChangeOtherThanAnAppendDropsThePieces) {
  std::mt19937 rng(3);
  Block block;
  block.grow_in_place();
  ASSERT_TRUE(block.grows_in_place());
  for (size_t i = 0; i < 5000; ++i)
    ASSERT_TRUE(block.push(path_of(i, rng), i, FileTime{1'700'000'000, 3}));
  // Pieces of the first 4096 records (two of them) are kept now.
  ASSERT_TRUE(Block::decode(block.encode(Block::Compression::Fast)));
  block.set_metadata(5, 123456, FileTime{1'600'000'000, 9});
  ASSERT_TRUE(block.grows_in_place());  // changed where it lies
  auto decoded = Block::decode(block.encode(Block::Compression::Fast));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->record(5).size, 123456u);
  EXPECT_EQ(*decoded, block);

  Block copy = block;
  copy.set_metadata(7, 42, FileTime{1'500'000'000, 0});
  EXPECT_FALSE(copy.grows_in_place());
  auto of_copy = Block::decode(copy.encode(Block::Compression::Fast));
  ASSERT_TRUE(of_copy);
  EXPECT_EQ(*of_copy, copy);
  auto of_block = Block::decode(block.encode(Block::Compression::Fast));
  ASSERT_TRUE(of_block);
  EXPECT_EQ(*of_block, block);
  EXPECT_EQ(of_block->record(7).size, 7u);
}

}  // namespace
}  // namespace pw::core
