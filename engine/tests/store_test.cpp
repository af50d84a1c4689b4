/*
 * Writes document stores into memory and reads them back, checking exact bytes, block boundaries,
 * cache counts and error texts. Documents go through a StoreWriter into a MemoryFile, which
 * appends to a byte vector the test keeps hold of. The store must be closed before those bytes are
 * opened, because the skip index and footer end the file. A StoreReader then finds documents by
 * id, which is their position in writing order from 0. Other tests skip part of that path and feed
 * hand-made footers, damaged files, single LZ4 blocks or bare checkpoints straight to the reading
 * code.
 */
#include <gtest/gtest.h>

#include "schema_test_support.h"

#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "schema/messages.h"
#include "tessivo/index/index_settings.h"
#include "tessivo/schema/json_writer.h"
#include "tessivo/store/store_reader.h"
#include "tessivo/store/store_writer.h"

namespace tessivo {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::hex;

// A file that collects what is written, and can be told to fail once it
// holds `fail_after` bytes (fault injection).
class MemoryFile final : public TerminatingWrite {
 public:
  // The default limit of SIZE_MAX is out of reach for a test, so such a file never reports a full
  // disk.
  MemoryFile(std::shared_ptr<Bytes> out, size_t fail_after = SIZE_MAX)
      : out_(std::move(out)), fail_after_(fail_after) {}
  // A write is all or nothing: one that would pass the limit appends none of its bytes, and one
  // that ends exactly on the limit still succeeds. With a limit of 500 and 480 bytes held, 20 more
  // are taken and 21 are refused.
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    if (out_->size() + b.size() > fail_after_) return io_fail(IoErrorKind::Other, "disk full");
    out_->insert(out_->end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(AntiCallToken) override {
    terminated = true;
    return {};
  }
  bool terminated = false;

 private:
  // Shared with the test, because the writer takes ownership of the file itself and the test still
  // needs the bytes after the writer is done with it.
  std::shared_ptr<Bytes> out_;
  size_t fail_after_;
};

struct Written {
  Bytes file;
  // Opens the stored bytes anew on each call, with a cache of up to 100 blocks, so cache counts
  // from one reader do not carry into the next.
  StoreReader reader() const {
    auto r = StoreReader::open(FileSlice(file), 100);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return std::move(*r);
  }
};

// Runs a whole store through the writer and returns a copy of the bytes. The copy has to come
// after close, which writes the last partly filled block, the skip index and the footer; with a
// dedicated thread, earlier blocks may also still be under way until then.
Written write_store(const std::vector<Bytes>& docs, Compressor c, size_t block_size,
                    bool dedicated) {
  auto out = std::make_shared<Bytes>();
  auto w = StoreWriter::create(std::make_unique<MemoryFile>(out), c, block_size, dedicated);
  EXPECT_TRUE(w.has_value());
  for (const auto& d : docs) EXPECT_TRUE(w->store_bytes(d).has_value());
  EXPECT_TRUE(w->close().has_value());
  return {*out};
}

// Byte k of document i is (i * 31 + k) mod 256, so document 2 starts 62, 63, 64. Neighbouring ids
// start 31 apart, which makes a swapped or shifted document show up in a comparison. The pattern
// repeats after 256 ids: documents 0 and 256 of equal length are the same.
Bytes doc_bytes(size_t i, size_t len) {
  Bytes b(len);
  for (size_t k = 0; k < len; ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
  return b;
}

TEST(StoreDocStore, EmptyStoreIsTheSkipIndexAndTheFooter) {
  for (bool dedicated : {false, true}) {
    auto w = write_store({}, Compressor::Lz4, 16384, dedicated);
    // 0x80 (no layers), then u32 2, u64 0, u8 1 and 15 zero bytes (python struct).
    EXPECT_EQ(w.file, hex("8002000000000000000000000001000000000000000000000000000000"));
    EXPECT_EQ(w.file.size(), 29u);
    auto r = w.reader();
    EXPECT_TRUE(r.checkpoints()->empty());
    EXPECT_FALSE(r.get_document_bytes(0).has_value());
    // The empty skip index seeks to an empty byte range, which holds no block.
    EXPECT_FALSE(r.get(42).has_value());
    // A store with one document has a block to search, yet id 42 lies past its end. The kind and
    // text are checked here because callers see this message for an unknown id.
    auto missing =
        write_store({doc_bytes(0, 5)}, Compressor::Lz4, 16384, dedicated).reader().get(42);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(missing.error().text(), "Failed to lookup Doc #42.");
    int calls = 0;
    // A null alive set means no document is filtered out, so zero calls shows that the store
    // itself is empty.
    r.iter_raw(nullptr, [&](uint32_t, auto) { ++calls; });
    EXPECT_EQ(calls, 0);
  }
}

TEST(StoreDocStore, BlocksCloseWhenTheBudgetIsExceeded) {
  std::vector<Bytes> docs;
  for (size_t i = 0; i < 400; ++i) docs.push_back(doc_bytes(i, 100));
  auto r = write_store(docs, Compressor::Lz4, 16384, false).reader();
  auto cps = *r.checkpoints();
  // Stops the test before cps[1] is read if the blocks were not split.
  ASSERT_GE(cps.size(), 2u);
  EXPECT_EQ(cps[0].doc_start, 0u);
  EXPECT_EQ(cps[0].doc_end, 152u);  // 15200 + 8 x 152 > 16384, 151 docs fit
  EXPECT_EQ(cps[1].doc_end, 304u);
  // The last 96 documents, 304 to 399, stay under the budget, so it is close that writes them as a
  // shorter final block.
  EXPECT_EQ(cps.back().doc_end, 400u);
  // Byte ranges are contiguous from 0 to the data area's end.
  EXPECT_EQ(cps[0].byte_start, 0u);
  for (size_t i = 1; i < cps.size(); ++i) EXPECT_TRUE(cps[i].follows(cps[i - 1]));
  EXPECT_EQ(cps.back().byte_end, r.data_bytes());
  // A document larger than the budget closes its block right after it.
  auto big = write_store({doc_bytes(0, 10), doc_bytes(1, 500), doc_bytes(2, 10)}, Compressor::None,
                         100, false)
                 .reader();
  // Document 0 counts 10 + 8 = 18 bytes, within the budget of 100. Document 1 brings the sum to
  // 526 and closes the block with both inside, which leaves document 2 alone in the second block.
  auto big_cps = *big.checkpoints();
  ASSERT_EQ(big_cps.size(), 2u);
  EXPECT_EQ(big_cps[0].doc_end, 2u);
  EXPECT_EQ(*big.get_document_bytes(2), OwnedBytes(doc_bytes(2, 10)));
}

TEST(StoreDocStore, SkipIndexLayers) {
  struct Case {
    size_t blocks;
    size_t layers;
  };
  // The expected layer count goes up at powers of 8: 8 blocks need 2 layers, 64 need 3, and 600
  // need 4 since 600 is at least 512. The sizes 9 and 65 check that one block past such a step
  // adds no further layer.
  for (const Case c :
       {Case{1, 1}, Case{8, 2}, Case{9, 2}, Case{64, 3}, Case{65, 3}, Case{600, 4}}) {
    SkipIndexBuilder b;
    uint64_t byte = 0;
    for (uint32_t i = 0; i < c.blocks; ++i) {
      // Checkpoint i covers three documents and 10 + i bytes, each range starting where the last
      // one ended. Checkpoint 2, for example, is documents 6..9 and bytes 21..33. The growing
      // lengths keep a wrong neighbour from comparing equal.
      b.insert({i * 3, i * 3 + 3, byte, byte + 10 + i});
      byte += 10 + i;
    }
    Bytes out;
    b.serialize_into(out);
    auto index = SkipIndex::open(OwnedBytes(out));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->layer_count(), c.layers) << c.blocks;
    auto cps = *index->checkpoints();
    ASSERT_EQ(cps.size(), c.blocks);
    // Seeks each id, including the first and last of a block, because ranges exclude their end:
    // document 8 belongs to checkpoint 2 and document 9 to checkpoint 3.
    for (uint32_t d = 0; d < c.blocks * 3; ++d) {
      auto found = index->seek(d);
      ASSERT_TRUE(found.has_value()) << c.blocks << " doc " << d;
      EXPECT_EQ(*found, cps[d / 3]);
    }
    // The id equal to the last doc_end is the first one outside the index and must find nothing.
    EXPECT_FALSE(index->seek(static_cast<uint32_t>(c.blocks * 3)).has_value());
  }
  // One block: one layer with one checkpoint block of one checkpoint.
  SkipIndexBuilder one;
  one.insert({0, 12, 0, 5210});
  Bytes out;
  one.serialize_into(out);
  // Computed by hand from the layout: VInt 1 layer, its end at 6 bytes; the
  // block: n=1, doc start 0, byte start 0, 12 docs, 5210 bytes (5210 =
  // 0x145A: groups 0x5A then 0x28, the last one marked -> 5A A8).
  EXPECT_EQ(out, hex("8186"
                     "818080"
                     "8c"
                     "5aa8"));
  EXPECT_EQ(Checkpoint({0, 12, 0, 5210}).debug_string(), "(doc=0..12, bytes=0..5210)");
}

// Random stores written and read back in every configuration.
TEST(StoreDocStore, RandomStoresReadBack) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // can be run again. The failure messages carry the seed and round for that purpose.
  const uint32_t seed = 777;
  std::mt19937 rng(seed);
  for (int round = 0; round < 24; ++round) {
    // The count can be 0, which also sends an empty store through the checks below. Document
    // lengths can be 0 as well.
    const size_t n = rng() % 300;
    std::vector<Bytes> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back(doc_bytes(i, rng() % 120));
    // Compressor follows round % 2 and the dedicated thread follows round % 3, so any six rounds
    // in a row cover the four combinations.
    const auto compressor = round % 2 ? Compressor::Lz4 : Compressor::None;
    // The 1 + keeps the block size above zero. At a size of 1 the 8 bytes counted per document
    // already exceed the budget, so each document gets its own block.
    const size_t block_size = 1 + rng() % 3000;
    auto w = write_store(docs, compressor, block_size, round % 3 == 0);
    auto r = w.reader();
    EXPECT_EQ(r.decompressor(), decompressor_of(compressor));
    for (size_t i = 0; i < n; ++i) {
      auto got = r.get_document_bytes(static_cast<uint32_t>(i));
      ASSERT_TRUE(got.has_value()) << "seed " << seed << " round " << round << " doc " << i;
      ASSERT_EQ(*got, OwnedBytes(docs[i])) << "seed " << seed << " round " << round << " doc " << i;
    }
    auto missing = r.get_document_bytes(static_cast<uint32_t>(n + 42));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(
        missing.error().to_string(),
        "An invalid argument was passed: 'Failed to lookup Doc #" + std::to_string(n + 42) + ".'");
    // Every third document deleted.
    BitSet bits = BitSet::with_max_value_and_full(static_cast<uint32_t>(n));
    // Deletes ids 0, 3, 6 and so on. With n = 7 the iteration should visit 1, 2, 4 and 5.
    for (uint32_t d = 0; d < n; d += 3) bits.remove(d);
    AliveBitSet alive = AliveBitSet::from(bits);
    std::vector<uint32_t> seen;
    r.iter_raw(&alive, [&](uint32_t d, std::expected<OwnedBytes, TessivoError> b) {
      // A failed ASSERT leaves only this callback, not the test. The id is then not added to the
      // list, so the comparison after the loop fails too.
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(*b, OwnedBytes(docs[d]));
      seen.push_back(d);
    });
    std::vector<uint32_t> expected;
    for (uint32_t d = 0; d < n; ++d)
      if (d % 3 != 0) expected.push_back(d);
    // Comparing whole lists checks the order and the absence of duplicates, not just which ids
    // were visited.
    EXPECT_EQ(seen, expected) << "seed " << seed << " round " << round;
  }
}

TEST(StoreDocStore, StoredDocumentsAndTheBlockCache) {
  SchemaBuilder sb;
  sb.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  sb.add_text_field("body", TOKENIZED_TEXT);
  const Field excerpt = sb.add_text_field("excerpt", STORED_FLAG);
  const Schema schema = sb.build();
  auto out = std::make_shared<Bytes>();
  // The small block size of 64 spreads 400 short records over more than a hundred blocks, which
  // the eviction check needs with a cache of 100.
  auto w = StoreWriter::create(std::make_unique<MemoryFile>(out), Compressor::Lz4, 64, true);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 400; ++i) {
    CompactDoc doc;
    // Field ids follow the order of the add calls in the schema, so 0 is "relative" and 1 is
    // "body". Neither is marked as stored, so the store drops their values; the check for Field{0}
    // below relies on this.
    doc.add_text(Field{0}, "dir/file" + std::to_string(i));
    doc.add_text(Field{1}, "long body text that is not stored");
    doc.add_text(excerpt, "excerpt " + std::to_string(i));
    ASSERT_TRUE(w->store(doc, schema).has_value());
  }
  ASSERT_TRUE(w->close().has_value());
  auto r = StoreReader::open(FileSlice(*out), 100);
  ASSERT_TRUE(r.has_value());
  auto doc = r->get(7);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->get_first(excerpt)->as_str(), "excerpt 7");
  EXPECT_FALSE(doc->get_first(Field{0}).has_value());
  // The numbers are entries, hits and misses. The first read of document 7 loads its block, and
  // the second one finds it there and adds only a hit.
  EXPECT_EQ(r->cache_stats(), (CacheStats{1, 0, 1}));
  ASSERT_TRUE(r->get(7).has_value());
  EXPECT_EQ(r->cache_stats(), (CacheStats{1, 1, 1}));
  // More distinct blocks than the cache holds: the least recently used goes.
  const auto cps = *r->checkpoints();
  ASSERT_GT(cps.size(), 101u);
  // Reads 101 distinct blocks into 100 places. The block of document 7 was cached earlier, and
  // reading it again here makes it recent, so block 0 is the oldest when block 100 arrives.
  // Eviction by age of insertion would drop document 7's block instead and fail the next check.
  for (size_t i = 0; i < 101; ++i) ASSERT_TRUE(r->read_block(cps[i]).has_value());
  const CacheStats after = r->cache_stats();
  EXPECT_EQ(after.entries, 100u);
  ASSERT_TRUE(r->read_block(cps[0]).has_value());  // evicted by now: a miss
  EXPECT_EQ(r->cache_stats().misses, after.misses + 1);
  ASSERT_TRUE(r->read_block(cps[100]).has_value());  // still cached: a hit
  EXPECT_EQ(r->cache_stats().hits, after.hits + 1);
  // Without a cache every read misses.
  auto uncached = StoreReader::open(FileSlice(*out), 0);
  ASSERT_TRUE(uncached->get(3).has_value());
  ASSERT_TRUE(uncached->get(3).has_value());
  EXPECT_EQ(uncached->cache_stats(), (CacheStats{0, 0, 2}));
}

// The first text value of a field read in place from hand-made records
// (VInt value count; per value u32 field id, type byte, payload), and the
// full decoder taking over for any other value before it or damaged bytes.
TEST(StoreDocStore, FirstTextOfAFieldReadInPlace) {
  // Numbers are little-endian, and a VInt marks its last byte with the high bit: 83 is 3, while
  // 4881 is 0x48 + 1 * 128 = 200. The id bytes 00000100 in record 5 give 65536, the first value
  // that does not fit 16 bits.
  const std::vector<Bytes> records = {
      // 0: field 0 "abc", field 2 "hello"
      hex("82"
          "00000000"
          "00"
          "83"
          "616263"
          "02000000"
          "00"
          "85"
          "68656c6c6f"),
      // 1: field 1 the U64 7, then field 2 "xyz"
      hex("82"
          "01000000"
          "01"
          "0700000000000000"
          "02000000"
          "00"
          "83"
          "78797a"),
      // 2: no values
      hex("80"),
      // 3: field 2 says 200 bytes, holds 3
      hex("81"
          "02000000"
          "00"
          "4881"
          "616263"),
      // 4: field 2 with bytes that are not UTF-8, read as they are
      hex("81"
          "02000000"
          "00"
          "82"
          "ff41"),
      // 5: a field id past 0xFFFF
      hex("81"
          "00000100"
          "00"
          "81"
          "61"),
      // 6: field 2 twice: the first counts
      hex("82"
          "02000000"
          "00"
          "81"
          "61"
          "02000000"
          "00"
          "81"
          "62"),
  };
  // The records are stored as raw bytes without a schema, so malformed ones get in too. Their
  // place in the list is their document id.
  auto r = write_store(records, Compressor::Lz4, 16384, false).reader();
  struct Case {
    uint32_t doc;
    uint32_t field;
    std::optional<std::string> text;  // nothing: no text value
    bool fails = false;
  };
  // A missing field and a field holding another type both give no text without an error, as
  // documents 0 and 1 show for field 1. Document 5 must fail: cut to 16 bits, its id 65536 would
  // become 0 and wrongly match the field asked for. The literal "\xff" "A" is split because A is a
  // hex digit and would otherwise join the escape.
  const Case cases[] = {
      {0, 2, "hello"},
      {0, 0, "abc"},
      {0, 1, std::nullopt},
      {1, 2, "xyz"},
      {1, 1, std::nullopt},
      {2, 2, std::nullopt},
      {3, 2, {}, true},
      {4, 2,
       "\xff"
       "A"},
      {5, 0, {}, true},
      {6, 2, "a"},
      {7, 2, {}, true},  // beyond the store
  };
  for (const Case& c : cases) {
    // The result has two levels: the outer one says whether the read worked, the inner one whether
    // the field has a text value.
    auto got = r.get_first_text(c.doc, Field{c.field});
    const std::string where = "doc " + std::to_string(c.doc) + " field " + std::to_string(c.field);
    if (c.fails) {
      EXPECT_FALSE(got.has_value()) << where;
      // The same failure as the full decoder's.
      auto full = r.get(c.doc);
      ASSERT_FALSE(full.has_value()) << where;
      // The check above does not stop the test, so this guard keeps error() from being called on a
      // result that holds a value.
      if (!got) {
        EXPECT_EQ(got.error().to_string(), full.error().to_string()) << where;
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().to_string();
    ASSERT_EQ(got->has_value(), c.text.has_value()) << where;
    if (c.text) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->len()), *c.text)
          << where;
    }
  }

  // Stored documents over many blocks: each read in place as the decoder
  // reads it, the blocks through the cache.
  SchemaBuilder sb;
  const Field path = sb.add_text_field("path", STORED_FLAG);
  sb.add_text_field("body", TOKENIZED_TEXT);
  const Field excerpt = sb.add_text_field("excerpt", STORED_FLAG);
  const Schema schema = sb.build();
  auto out = std::make_shared<Bytes>();
  auto w = StoreWriter::create(std::make_unique<MemoryFile>(out), Compressor::Lz4, 256, false);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 300; ++i) {
    CompactDoc doc;
    doc.add_text(path, "dir/" + std::to_string(i));
    doc.add_text(Field{1}, "not stored");
    // Every fifth document has no excerpt, which tests the "no text" answer among real records.
    // The prefix takes 7 bytes in UTF-8, so lengths run from 8 bytes for document 1 to 46 for
    // document 39, counted in bytes and not characters.
    if (i % 5 != 0) doc.add_text(excerpt, "文本 " + std::string(size_t(i % 40), 'x'));
    ASSERT_TRUE(w->store(doc, schema).has_value());
  }
  ASSERT_TRUE(w->close().has_value());
  // The cache holds 4 blocks while the store has more than 8, so blocks are replaced during the
  // loop and in-place reads work on both cached and freshly loaded ones.
  auto stored = StoreReader::open(FileSlice(*out), 4);
  ASSERT_TRUE(stored.has_value());
  ASSERT_GT(stored->checkpoints()->size(), 8u);
  for (uint32_t d = 0; d < 300; ++d) {
    auto doc = stored->get(d);
    ASSERT_TRUE(doc.has_value());
    for (const Field f : {path, excerpt}) {
      auto text = stored->get_first_text(d, f);
      ASSERT_TRUE(text.has_value()) << d;
      auto value = doc->get_first(f);
      ASSERT_EQ(text->has_value(), value.has_value()) << d;
      if (value) {
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>((*text)->data()), (*text)->len()),
                  *value->as_str())
            << d;
      }
    }
  }
  EXPECT_FALSE(stored->get_first_text(300, excerpt).has_value());
  // The cache is full at its capacity, and the failed lookup of document 300 has not changed that.
  EXPECT_EQ(stored->cache_stats().entries, 4u);
}

TEST(StoreDocStore, StackingContinuesIdsAndOffsets) {
  std::vector<Bytes> a, b;
  for (size_t i = 0; i < 40; ++i) a.push_back(doc_bytes(i, 30));
  // Ids start at 100 and the length differs, so a document of b read in place of one of a cannot
  // compare equal.
  for (size_t i = 0; i < 25; ++i) b.push_back(doc_bytes(100 + i, 50));
  for (bool dedicated : {false, true}) {
    // The sources are cut with their own block sizes, and each ends in a partly filled block: a
    // has six blocks of 6 documents and one of 4. Stacking therefore has to cope with short blocks
    // in the middle of the result.
    auto ra = write_store(a, Compressor::Lz4, 200, false);
    auto rb = write_store(b, Compressor::Lz4, 300, false);
    auto out = std::make_shared<Bytes>();
    auto w =
        StoreWriter::create(std::make_unique<MemoryFile>(out), Compressor::Lz4, 200, dedicated);
    // These 10 bytes stay far below the block size, so the document is still buffered when stack
    // is called. It has to be written before the copied blocks, or the ids after it would no
    // longer match their contents.
    ASSERT_TRUE(w->store_bytes(doc_bytes(999, 10)).has_value());  // a pending block first
    ASSERT_TRUE(w->stack(ra.reader()).has_value());
    ASSERT_TRUE(w->stack(rb.reader()).has_value());
    ASSERT_TRUE(w->close().has_value());
    auto r = StoreReader::open(FileSlice(*out), 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->get_document_bytes(0), OwnedBytes(doc_bytes(999, 10)));
    // The pending document takes id 0, so the 40 documents of a become 1 to 40 and the 25 of b
    // become 41 to 65, which makes the final doc_end 66.
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_EQ(*r->get_document_bytes(static_cast<uint32_t>(1 + i)), OwnedBytes(a[i]));
    for (size_t i = 0; i < b.size(); ++i)
      EXPECT_EQ(*r->get_document_bytes(static_cast<uint32_t>(41 + i)), OwnedBytes(b[i]));
    EXPECT_EQ(r->checkpoints()->back().doc_end, 66u);
  }
}

TEST(StoreDocStore, FootersAndVersions) {
  struct Case {
    Bytes file;
    std::string error;
  };
  // These files are the 29-byte empty store with one footer value changed: the version, the
  // compressor id, or the offset. An offset of 5 is out of range because just 1 byte comes before
  // the 28-byte footer.
  Bytes v3 = hex("8003000000000000000000000001000000000000000000000000000000");
  Bytes bad_id = hex("8002000000000000000000000007000000000000000000000000000000");
  Bytes far = hex("8002000000050000000000000001000000000000000000000000000000");
  const Case cases[] = {
      {Bytes(12, 0), "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=12)."},
      {v3, "Invalid doc store version 3"},
      {bad_id, "unknown compressor id 7"},
      {far, "doc store footer offset beyond the file"},
  };
  for (const auto& c : cases) {
    auto r = StoreReader::open(FileSlice(c.file), 1);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // A version-1 store: dates are read as microseconds.
  SchemaBuilder sb;
  NumericOptions stored_date_opts;
  (void)stored_date_opts;
  // The seconds precision does not touch the stored value: a time of 5 nanoseconds cut to seconds
  // would be 0, and the check at the end would not see 5000.
  const Field f = sb.add_field(FieldEntry::new_date(
      "d", DateOptions{false, false, false, true, DateTimePrecision::Seconds}));
  const Schema schema = sb.build();
  CompactDoc doc;
  doc.add_date(f, DateTime::from_timestamp_nanos(5));
  auto w = write_store({}, Compressor::None, 100, false);
  auto out = std::make_shared<Bytes>();
  auto sw = StoreWriter::create(std::make_unique<MemoryFile>(out), Compressor::None, 100, false);
  ASSERT_TRUE(sw->store(doc, schema).has_value());
  ASSERT_TRUE(sw->close().has_value());
  (*out)[out->size() - 28] = 1;  // the footer's version
  auto r1 = StoreReader::open(FileSlice(*out), 1);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->version(), DocStoreVersion::V1);
  // The record holds the plain number 5, written as nanoseconds. Under version 1 the same number
  // counts microseconds, and 5 microseconds are 5000 nanoseconds.
  EXPECT_EQ(to_owned_value(*r1->get(0)->get_first(f)),
            OwnedValue::date(DateTime::from_timestamp_nanos(5000)));
}

// Every truncation and every single-byte change of a valid store either
// opens and reads or fails with an error value; nothing crashes.
TEST(StoreDocStore, DamagedFilesNeverCrash) {
  std::vector<Bytes> docs;
  for (size_t i = 0; i < 30; ++i) docs.push_back(doc_bytes(i, 20));
  for (auto c : {Compressor::None, Compressor::Lz4}) {
    const Bytes good = write_store(docs, c, 150, false).file;
    // Results are dropped on purpose, since changed document bytes may well read back as a
    // different document without an error. The test only asks that each call returns. Ids 30 and
    // 31 lie past the end even of the undamaged store.
    auto try_all = [&](const Bytes& file) {
      auto r = StoreReader::open(FileSlice(file), 4);
      if (!r) return;
      for (uint32_t d = 0; d < 32; ++d) (void)r->get_document_bytes(d);
      r->iter_raw(nullptr, [](uint32_t, auto) {});
    };
    for (size_t cut = 0; cut < good.size(); ++cut) try_all(Bytes(good.begin(), good.begin() + cut));
    for (size_t i = 0; i < good.size(); ++i) {
      // None of the masks is zero, so each file really differs from the good one. 0x01 changes a
      // number by one, 0x80 flips the bit that ends a VInt, and 0xFF inverts the whole byte.
      for (uint8_t x : {0x01, 0x80, 0xFF}) {
        Bytes bad = good;
        bad[i] ^= x;
        try_all(bad);
      }
    }
  }
}

// A stored LZ4 block is its stated length and the LZ4 block (made here by
// the LZ4 library itself): it reads back only when the block decodes to
// exactly that many bytes.
TEST(StoreDocStore, Lz4BlocksDecodeToExactlyTheirStatedLength) {
  // The phrase repeats every 10 bytes and shifts by one value every 700, so the text compresses
  // well without being one endless match.
  Bytes text(5000);
  for (size_t k = 0; k < text.size(); ++k)
    text[k] = static_cast<uint8_t>("parrowind "[k % 10] + k / 700);
  // Builds a block as the store keeps it: 4 bytes of little-endian length, then the LZ4 data. The
  // buffer is sized with LZ4_compressBound, so compression cannot run out of room. Empty input
  // still yields one byte, which is why n is above 0 there too.
  auto stored_block = [](const Bytes& plain, int64_t stated_change) {
    Bytes out(4 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    const int n = LZ4_compress_default(
        reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(out.data() + 4),
        static_cast<int>(plain.size()), static_cast<int>(out.size() - 4));
    EXPECT_GT(n, 0);
    out.resize(4 + static_cast<size_t>(n));
    // Added as signed numbers so that -1 works: 5000 becomes 4999. The unchanged length 5000 is
    // 0x1388 and is written as 88 13 00 00.
    const auto stated = static_cast<uint32_t>(static_cast<int64_t>(plain.size()) + stated_change);
    for (int b = 0; b < 4; ++b)
      out[static_cast<size_t>(b)] = static_cast<uint8_t>(stated >> (8 * b));
    return out;
  };
  struct Case {
    const char* name;
    Bytes plain;
    int64_t stated_change;  // added to the real length in the header
    const char* error;      // empty: reads back whole
  };
  // A length stated too high leaves part of the output unfilled, and one stated too low leaves the
  // decoder without room, so the two give different errors. In the last case a single byte claims
  // 1048577 bytes, while LZ4 can expand its input by a factor of only about 255.
  const Case cases[] = {
      {"exact", text, 0, ""},
      {"empty", {}, 0, ""},
      {"one byte", {0x41}, 0, ""},
      {"stated one more", text, 1, messages::kNotCompletelyDecompressed},
      {"stated far more", text, 3000, messages::kNotCompletelyDecompressed},
      {"stated one less", text, -1, messages::kLz4Corrupt},
      {"stated beyond any expansion", {0x41}, 1 << 20, messages::kLz4TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stored = stored_block(c.plain, c.stated_change);
    auto block = decompress_block(Decompressor::Lz4, OwnedBytes(stored));
    if (*c.error == 0) {
      ASSERT_TRUE(block.has_value()) << block.error().to_string();
      EXPECT_EQ(Bytes(block->data(), block->data() + block->len()), c.plain);
    } else {
      ASSERT_FALSE(block.has_value());
      EXPECT_NE(block.error().to_string().find(c.error), std::string::npos)
          << block.error().to_string();
    }
  }
  // A stored block shorter than its length field.
  auto shortened = decompress_block(Decompressor::Lz4, OwnedBytes(Bytes{1, 0}));
  EXPECT_FALSE(shortened.has_value());
  // A cut LZ4 block.
  Bytes cut = stored_block(text, 0);
  // The header still states 5000 bytes, but the last literals of the LZ4 data are now incomplete.
  cut.resize(cut.size() - 3);
  auto truncated = decompress_block(Decompressor::Lz4, OwnedBytes(cut));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_NE(truncated.error().to_string().find(messages::kLz4Corrupt), std::string::npos);
}

TEST(StoreDocStore, WriteErrorsAreReported) {
  std::vector<Bytes> docs;
  for (size_t i = 0; i < 200; ++i) docs.push_back(doc_bytes(i, 100));
  for (bool dedicated : {false, true}) {
    // The 200 uncompressed documents come to 20000 bytes, so each of these limits is passed: on
    // the first data written, early on, and after several blocks.
    for (size_t fail_after : {size_t{0}, size_t{500}, size_t{5000}}) {
      auto out = std::make_shared<Bytes>();
      auto w = StoreWriter::create(std::make_unique<MemoryFile>(out, fail_after), Compressor::None,
                                   1000, dedicated);
      ASSERT_TRUE(w.has_value());
      std::optional<IoError> error;
      // Stops at the first failed store call. With the dedicated thread a write error may surface
      // in a later call or only in close.
      for (const auto& d : docs) {
        if (auto r = w->store_bytes(d); !r) {
          error = r.error();
          break;
        }
      }
      // Close runs even after a failure, but its error counts only if none came before. The
      // message must be the file's own "disk full" in both modes, not some notice that the thread
      // has stopped.
      if (auto r = w->close(); !r && !error) error = r.error();
      ASSERT_TRUE(error.has_value()) << dedicated << " " << fail_after;
      EXPECT_EQ(error->message, "disk full") << dedicated << " " << fail_after;
    }
  }
}

// The settings' document-store choices read from JSON, written back, and
// carried into the store that a writer made from them.
TEST(StoreDocStore, SettingsChooseTheCompressor) {
  struct Case {
    std::string json;
    std::optional<IndexSettings> settings;  // nothing: the error below
    std::string error;
    std::string written;  // compact JSON written back
  };
  const std::string zstd =
      "unsupported variant `zstd`, please enable Tessivo's `zstd-compression` feature";
  // Unknown keys such as "other" are ignored, names are case-sensitive, and a repeated key is an
  // error. The thread setting is written back only when it is false, and the output order does not
  // depend on the input order. One literal uses the delimiter x because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"{}", IndexSettings{}, "", R"({"docstore_compression":"lz4","docstore_blocksize":16384})"},
      {R"({"docstore_blocksize":100,"docstore_compression":"none",)"
       R"("docstore_compress_dedicated_thread":false,"other":[1]})",
       IndexSettings{Compressor::None, false, 100}, "",
       R"({"docstore_compression":"none","docstore_compress_dedicated_thread":false,)"
       R"("docstore_blocksize":100})"},
      {R"({"docstore_compress_dedicated_thread":true,"docstore_blocksize":300})",
       IndexSettings{Compressor::Lz4, true, 300}, "",
       R"({"docstore_compression":"lz4","docstore_blocksize":300})"},
      {R"({"docstore_compression":"zstd"})", {}, zstd, ""},
      {R"x({"docstore_compression":"zstd(compression_level=5)"})x", {}, zstd, ""},
      {R"({"docstore_compression":"zst"})",
       {},
       "unknown variant `zst`, expected one of `none`, `lz4`",
       ""},
      {R"({"docstore_compression":"LZ4"})",
       {},
       "unknown variant `LZ4`, expected one of `none`, `lz4`",
       ""},
      {R"({"docstore_compression":1})", {}, "invalid type: integer `1`, expected a string", ""},
      {R"({"docstore_compress_dedicated_thread":"no"})",
       {},
       R"(invalid type: string "no", expected a boolean)",
       ""},
      {R"({"docstore_blocksize":-1})", {}, "invalid value: integer `-1`, expected usize", ""},
      {R"({"docstore_blocksize":1,"docstore_blocksize":2})",
       {},
       "duplicate field `docstore_blocksize`",
       ""},
      {"[]", {}, "invalid type: sequence, expected struct IndexSettings", ""},
  };
  for (const auto& c : cases) {
    auto parsed = pw::json::parse(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json;
    auto settings = IndexSettings::from_json(*parsed);
    // Without expected settings, the case is about the error alone, and there is nothing to build
    // a store from.
    if (!c.settings) {
      ASSERT_FALSE(settings.has_value()) << c.json;
      EXPECT_EQ(settings.error().message, c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << c.json << ": " << settings.error().to_string();
    EXPECT_EQ(*settings, *c.settings) << c.json;
    EXPECT_EQ(jsonw::to_text(settings->to_json()), c.written) << c.json;

    // A store written with these settings names their compressor in its
    // footer (id byte at 12 of the 28) and reads back every document.
    auto out = std::make_shared<Bytes>();
    auto w = StoreWriter::create(std::make_unique<MemoryFile>(out), *settings);
    ASSERT_TRUE(w.has_value());
    std::vector<Bytes> docs;
    for (size_t i = 0; i < 60; ++i) docs.push_back(doc_bytes(i, 40));
    for (const auto& d : docs) ASSERT_TRUE(w->store_bytes(d).has_value());
    ASSERT_TRUE(w->close().has_value());
    EXPECT_EQ((*out)[out->size() - 16], compressor_id(settings->docstore_compression));
    auto r = StoreReader::open(FileSlice(*out), 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->decompressor(), decompressor_of(settings->docstore_compression));
    for (uint32_t d = 0; d < docs.size(); ++d)
      EXPECT_EQ(*r->get_document_bytes(d), OwnedBytes(docs[d])) << c.json << " doc " << d;
    // 40-byte documents and 8 bytes each: a block takes the documents until
    // their sum first exceeds the block size.
    const size_t per_block = settings->docstore_blocksize / 48 + 1;
    EXPECT_EQ(r->checkpoints()->front().doc_end, std::min(per_block, docs.size())) << c.json;
  }
}

TEST(StoreDocStore, CompressorNamesAndIds) {
  // Each compressor goes through its JSON name and its footer id and must come back as itself. A
  // new compressor has to be added to this list to be covered.
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    const pw::json::Value j = compressor_to_json(c);
    EXPECT_EQ(j.string, compressor_name(c));
    EXPECT_EQ(compressor_from_json(j), c);
    EXPECT_EQ(decompressor_from_id(compressor_id(c)), decompressor_of(c));
    EXPECT_EQ(decompressor_from_json(decompressor_to_json(decompressor_of(c))), decompressor_of(c));
  }
  EXPECT_EQ(compressor_name(Compressor::None), "none");
  EXPECT_EQ(compressor_name(Compressor::Lz4), "lz4");
  EXPECT_FALSE(decompressor_from_id(2).has_value());
  auto wrong = decompressor_from_json(*pw::json::parse("1"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid type: integer `1`, expected enum Decompressor");
}

// Stacking copies blocks as they are: a source compressed otherwise is
// refused instead of producing blocks the footer misnames.
TEST(StoreDocStore, StackingRefusesAnotherCompressor) {
  const auto source = write_store({doc_bytes(1, 10)}, Compressor::None, 100, false);
  for (bool dedicated : {false, true}) {
    auto out = std::make_shared<Bytes>();
    auto w =
        StoreWriter::create(std::make_unique<MemoryFile>(out), Compressor::Lz4, 100, dedicated);
    ASSERT_TRUE(w.has_value());
    auto stacked = w->stack(source.reader());
    // Close is called whatever stack returned, since with the thread a stack call may look
    // successful and the refusal appear only here.
    auto closed = w->close();
    // With the thread the refusal comes back from the send or from close.
    const IoResult<void>& failed = stacked ? closed : stacked;
    ASSERT_FALSE(failed.has_value()) << dedicated;
    EXPECT_EQ(failed.error().message,
              "cannot stack a doc store compressed with another compressor");
  }
}

}  // namespace
}  // namespace tessivo
