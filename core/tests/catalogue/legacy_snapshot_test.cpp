/*
 * Checks how Index::load_legacy reads a snapshot file: what it imports, what it rejects and which
 * error it returns. The tests turn blocks into raw bytes, lay out a whole file around them, write
 * it to a per-test directory and load it back. A golden file computed outside this code anchors
 * the layout, so the hand-written builder and snapshot::header are both held to the same bytes.
 * Damaged files come from changing the raw block before the CRC is taken, or the finished file
 * after it, which decides whether the CRC still matches.
 */
#include "core/catalogue/legacy_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/byte_io.h"
#include "core/catalogue/snapshot.h"
#include "hex_bytes.h"

namespace pw::core {
namespace {

using testing::from_hex;

const std::atomic<bool> kNotCancelled{false};
// Its 22 bytes are spelled out in the golden hex along with their length and covered by its CRC,
// so changing the root means computing the hex again.
constexpr std::string_view kRoot = "/Volumes/Data/Projects";

// Golden file computed with python3: b"PARRO\x01\x00\x00\x01" +
// struct.pack("<Q", 22) + root + struct.pack("<Q", 7), then
// struct.pack("<I", zlib.crc32(...)) of all of it.
constexpr std::string_view kEmptyFileHex =
    "504152524f0100000116000000000000002f566f6c756d65732f446174612f50726f6a656374730700000000000000"
    "6d48afa8";

// The counts stand apart from the body, so a test can claim more records or pool bytes than it
// supplies.
struct RawBlock {
  uint32_t count;
  uint32_t pool_length;
  std::vector<uint8_t> body;  // records and pool as they go into the file
};

// Copies the records as they lie in memory, so the result matches the file only while Record's
// memory layout equals its stored layout.
RawBlock raw_of(const Block& b) {
  RawBlock raw{static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.pool().size()), {}};
  const auto* r = reinterpret_cast<const uint8_t*>(b.records().data());
  raw.body.assign(r, r + b.size() * sizeof(Record));
  raw.body.insert(raw.body.end(), b.pool().begin(), b.pool().end());
  return raw;
}

// Record i gets the path prefix + i, size i and a time of i seconds: block_of(3) holds r0, r1 and
// r2.
Block block_of(size_t records, std::string_view prefix = "r") {
  Block b;
  for (size_t i = 0; i < records; ++i)
    EXPECT_TRUE(b.push(std::string(prefix) + std::to_string(i), i, FileTime{int64_t(i), 0}));
  return b;
}

// The file laid out by hand (header written here, CRC by zlib).
std::vector<uint8_t> legacy_file(std::string_view root, uint64_t skipped,
                                 const std::vector<RawBlock>& blocks) {
  std::vector<uint8_t> out = {'P', 'A', 'R', 'R', 'O', 1, 0, 0, 1};
  ByteWriter w(out);
  w.le<uint64_t>(root.size());
  out.insert(out.end(), root.begin(), root.end());
  w.le<uint64_t>(skipped);
  for (const auto& b : blocks) {
    w.le<uint32_t>(b.count);
    w.le<uint32_t>(b.pool_length);
    out.insert(out.end(), b.body.begin(), b.body.end());
  }
  // The CRC is computed before its own four bytes are appended, so it covers everything ahead of
  // it, including whatever damage a RawBlock carries.
  w.le<uint32_t>(static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size()))));
  return out;
}

class LegacySnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's directory,
    // which TearDown deletes whole.
    dir_ = std::filesystem::temp_directory_path() /
           ("pw-legacy-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::vector<uint8_t>& bytes) {
    std::string path = (dir_ / ("f" + std::to_string(files_++))).string();
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path reaches the loader.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // `root` is the root asked for, independent of the one stored in `bytes`; passing a different
  // one produces a mismatch.
  std::expected<Index, CatalogError> import(const std::vector<uint8_t>& bytes,
                                            std::string_view root = kRoot) {
    return Index::load_legacy(root, write(bytes), kNotCancelled);
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(LegacySnapshot, HeaderMatchesTheGoldenFile) {
  auto golden = from_hex(kEmptyFileHex);
  auto header = snapshot::header(kRoot);
  ASSERT_LE(header.size(), golden.size());
  EXPECT_EQ(header, std::vector<uint8_t>(golden.begin(), golden.begin() + header.size()));
  EXPECT_EQ(legacy_file(kRoot, 7, {}), golden);
}

TEST_F(LegacySnapshot, EmptyCatalogueWithSkippedCounter) {
  auto index = import(from_hex(kEmptyFileHex));
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->count(), 0u);
  EXPECT_EQ(index->block_count(), 0u);
  EXPECT_EQ(index->skipped, 7u);
  // The layout has no place for a cursor, revision or these flags, so an import must leave them
  // unset.
  EXPECT_FALSE(index->crawl_cursor.has_value());
  EXPECT_EQ(index->revision, 0u);
  EXPECT_FALSE(index->with_text || index->extended || index->discard);
}

TEST_F(LegacySnapshot, ImportsBlocksInFileOrderAndCanGrow) {
  // The partly filled block comes first, so the test also shows that a block with room left may
  // precede a full one.
  Block small = block_of(5, "s");
  Block full = block_of(8192, "f");
  auto index = import(legacy_file(kRoot, 0, {raw_of(small), raw_of(full)}));
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->block_count(), 2u);
  EXPECT_EQ(index->block(0), small);
  EXPECT_EQ(index->block(1), full);
  EXPECT_EQ(index->count(), 8197u);
  // The imported blocks are ordinary blocks: the first has room left.
  Block& first = index->mutable_block(0);
  EXPECT_TRUE(first.push("added", 1, {}));
  EXPECT_EQ(index->count(), 8198u);
}

TEST_F(LegacySnapshot, FormatFailuresAreInvalidData) {
  const CatalogError invalid = CatalogError::invalid_data();
  const RawBlock good = raw_of(block_of(3));
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string root = std::string(kRoot);
  };
  std::vector<Case> cases;
  cases.push_back(
      {"trailing slash on the root", from_hex(kEmptyFileHex), std::string(kRoot) + "/"});
  // One byte shorter than the stored root and a prefix of it, so matching only the beginning would
  // not be enough.
  cases.push_back({"another root", from_hex(kEmptyFileHex), "/Volumes/Data/Project"});
  {
    auto b = from_hex(kEmptyFileHex);
    b.pop_back();
    cases.push_back({"short file", b});
  }
  // Byte 0 turns from 'P' into 'Q'; bytes 5 and 8 turn from 1 into 0.
  for (size_t at : {size_t{0}, size_t{5}, size_t{8}}) {
    auto b = legacy_file(kRoot, 7, {});
    b[at] ^= 0x01;
    cases.push_back({"header byte " + std::to_string(at), b});
  }
  {
    auto b = from_hex(kEmptyFileHex);
    b.back() ^= 0x80;
    cases.push_back({"crc", b});
  }
  // Counts that fail before anything of the block is read: the bodies are
  // far shorter than the counts claim.
  cases.push_back({"8193 records", legacy_file(kRoot, 0, {{8193, 0, good.body}})});
  cases.push_back({"pool of 512 MiB + 1", legacy_file(kRoot, 0, {{1, 536'870'913, good.body}})});
  // An empty catalogue is a file with no blocks; a block that counts zero records is an error.
  cases.push_back({"no records", legacy_file(kRoot, 0, {{0, 0, {}}})});
  // With one pool byte too many claimed, the block reaches into the CRC and leaves only three
  // bytes after it.
  cases.push_back({"block longer than the file",
                   legacy_file(kRoot, 0, {{good.count, good.pool_length + 1, good.body}})});
  {
    Block one = block_of(1);
    RawBlock raw = raw_of(one);
    // 0xFF occurs nowhere in valid UTF-8. The CRC is taken after this change and matches, so the
    // rejection has to come from checking the pool itself.
    raw.body.back() = 0xFF;  // the pool's last byte
    cases.push_back({"pool not utf-8", legacy_file(kRoot, 0, {raw})});
  }
  {
    RawBlock raw = raw_of(block_of(2));
    raw.body[sizeof(Record) + 20] = 1;  // second record's path_start off by one
    cases.push_back({"block fails to load", legacy_file(kRoot, 0, {raw})});
  }
  for (auto& c : cases) {
    auto result = import(c.bytes, c.root);
    // Must be an ASSERT: error() may not be called on a result that holds an index.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), invalid) << c.what;
  }
}

TEST_F(LegacySnapshot, EveryFlippedRecordByteFailsTheImport) {
  const RawBlock raw = raw_of(block_of(2));
  const auto file = legacy_file(kRoot, 0, {raw});
  // Skips the header, the u64 skipped counter and the block's two u32 counts: 39 + 8 + 8 = 55 for
  // this root.
  const size_t records_at = snapshot::header(kRoot).size() + 8 + 8;
  for (size_t i = 0; i < 2 * sizeof(Record); ++i) {
    // Each round starts from the intact file, so exactly one bit differs. The CRC stays that of
    // the undamaged bytes, so even a flip that leaves a plausible record must fail.
    auto damaged = file;
    damaged[records_at + i] ^= 0x01;
    auto result = import(damaged);
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(result.error().kind, CatalogErrorKind::InvalidData) << "byte " << i;
  }
}

TEST_F(LegacySnapshot, ReadErrorsCarryTheSystemsMessage) {
  // The last block ends 3 bytes before the CRC: the next counts run past the end.
  auto file = legacy_file(kRoot, 0, {raw_of(block_of(1))});
  // The three bytes and the four of the CRC leave seven after the block, one short of the two u32
  // counts.
  file.insert(file.end() - 4, {1, 2, 3});
  auto result = import(file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CatalogErrorKind::Other);
  EXPECT_NE(result.error().message, kInvalidDataMessage);

  auto missing = Index::load_legacy(kRoot, (dir_ / "absent").string(), kNotCancelled);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CatalogErrorKind::Other);
  // Error 2 is ENOENT, so the system's own code must survive into the message.
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos)
      << missing.error().message;

  auto directory = Index::load_legacy(kRoot, dir_.string(), kNotCancelled);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, CatalogErrorKind::Other);
}

TEST_F(LegacySnapshot, CancelledImportReturnsNothing) {
  std::atomic<bool> cancel{true};
  // The file is valid and imports elsewhere, so the flag, set before the call, is the only reason
  // to fail.
  auto result = Index::load_legacy(kRoot, write(from_hex(kEmptyFileHex)), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CatalogError::cancelled());
}

}  // namespace
}  // namespace pw::core
