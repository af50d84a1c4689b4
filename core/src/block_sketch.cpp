// The gram table and per-record letters of a block.
#include "core/block_sketch.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/block.h"

namespace pw::core {
namespace {

// One gram (two or three bytes, tagged by its length) as a 32-bit hash whose
// top bits pick the bucket.
constexpr uint32_t pair_hash(unsigned char a, unsigned char b) {
  // The multiplier is odd, so multiplying modulo 2^32 maps different tagged grams to different
  // hashes: equal hashes mean the same gram, and collisions arise only once the hash is shifted
  // down to a bucket.
  return (uint32_t{a} | uint32_t{b} << 8 | uint32_t{2} << 24) * 0x9E3779B1u;
}
constexpr uint32_t triple_hash(unsigned char a, unsigned char b, unsigned char c) {
  return (uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{3} << 24) * 0x9E3779B1u;
}

// Buckets: one to two bits per run for every byte of the run's text, within
// fixed bounds, so that a run's bits stay sparse whatever the length of its
// paths.
constexpr size_t kMinBuckets = 512;
constexpr size_t kMaxBuckets = 16384;

}  // namespace

// The first byte lands highest and short text is padded with zeros, so comparing two values as
// integers orders them as their first eight bytes: "ab" gives 0x6162000000000000.
uint64_t text_prefix(std::string_view text) {
  unsigned char bytes[8] = {};
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(bytes, text.data(), std::min<size_t>(8, text.size()));
  uint64_t value = 0;
  for (const unsigned char b : bytes) value = value << 8 | b;
  return value;
}

uint32_t extension_code(std::string_view extension) {
  if (extension.size() > 4) return kLongExtension;
  uint32_t code = 0;
  for (size_t i = 0; i < extension.size(); ++i) {
    code |= uint32_t{static_cast<unsigned char>(extension[i])} << (8 * i);
  }
  return code;
}

// Aligned to the end: the last byte is always the highest, and text under four bytes leaves the
// low ones zero. "ab" gives 0x62610000, so a suffix can be compared through the top bytes alone.
uint32_t tail_code(std::string_view text) {
  uint32_t code = 0;
  const size_t n = std::min<size_t>(4, text.size());
  for (size_t i = 0; i < n; ++i) {
    code |= uint32_t{static_cast<unsigned char>(text[text.size() - n + i])} << (8 * (4 - n + i));
  }
  return code;
}

// A literal under two bytes yields no hash and so rules out no run. Repeated triples are kept once
// ("aaaa" gives one), and those past kMaxGrams are dropped, which only makes the filter looser.
GramKey::GramKey(std::string_view literal) {
  const auto* s = reinterpret_cast<const unsigned char*>(literal.data());
  if (literal.size() == 2) {
    hashes_[count_++] = pair_hash(s[0], s[1]);
    return;
  }
  for (size_t i = 0; i + 3 <= literal.size() && count_ < kMaxGrams; ++i) {
    const uint32_t h = triple_hash(s[i], s[i + 1], s[i + 2]);
    if (std::find(hashes_, hashes_ + count_, h) == hashes_ + count_) hashes_[count_++] = h;
  }
}

BlockSketch::BlockSketch(const Block& block) {
  const std::span<const Record> records = block.records();
  const std::string_view pool = block.pool();
  const size_t runs = (records.size() + kRunRecords - 1) / kRunRecords;
  const size_t run_text = pool.size() / std::max<size_t>(1, runs);
  const size_t buckets =
      std::clamp(std::bit_ceil(std::max<size_t>(1, run_text)), kMinBuckets, kMaxBuckets);
  // 16384 buckets give a shift of 18, leaving the hash's top 14 bits as the index.
  shift_ = 32 - static_cast<unsigned>(std::countr_zero(buckets));
  runs_.assign(2 * buckets, 0);
  const auto* s = reinterpret_cast<const unsigned char*>(pool.data());
  for (size_t run = 0; run < runs; ++run) {
    const size_t first = run * kRunRecords;
    const size_t last = std::min(records.size(), first + kRunRecords);
    // Records lie back to back in the pool, so one range covers the run. Grams straddling two
    // strings are set too, which can only add false candidates.
    const size_t begin = records[first].path_start, end = records[last - 1].initials_end;
    const uint64_t bit = uint64_t{1} << (run & 63);
    // Each bucket has two words: run 70 uses bit 6 of the second. A run number of 128 or more
    // would spill into the next bucket.
    uint64_t* const word = runs_.data() + (run >> 6);
    for (size_t i = begin; i + 1 < end; ++i) {
      word[2 * (pair_hash(s[i], s[i + 1]) >> shift_)] |= bit;
      if (i + 2 < end) word[2 * (triple_hash(s[i], s[i + 1], s[i + 2]) >> shift_)] |= bit;
    }
  }
  records_.reserve(records.size());
  for (const Record& r : records) {
    const std::string_view normal = normalized(r, pool);
    uint32_t letters =
        letter_mask(normal) |
        letter_mask(pool.substr(r.normalized_end, r.initials_end - r.normalized_end));
    if (normal.find('\n') != std::string_view::npos) letters |= kLineFeedBit;
    const std::string_view own_name = name(r, pool);
    const uint32_t ext = r.is_folder() ? 0 : extension_code(core::extension(r, pool));
    records_.push_back(PerRecord{letters, tail_code(normal), core::reading_mask(own_name), ext,
                                 text_prefix(own_name),
                                 own_name.size() > 8 ? text_prefix(own_name.substr(8)) : 0});
  }
}

// A clear bit proves the run lacks some gram of the key; a set bit only makes it a candidate,
// since grams share buckets and may come from different records.
RunSet BlockSketch::runs_with(const GramKey& key) const {
  RunSet set = RunSet::all();
  for (const uint32_t h : key.hashes()) {
    const uint64_t* word = runs_.data() + 2 * (h >> shift_);
    set.bits[0] &= word[0];
    set.bits[1] &= word[1];
  }
  return set;
}

size_t BlockSketch::memory_bytes() const {
  return runs_.capacity() * sizeof(uint64_t) + records_.capacity() * sizeof(PerRecord);
}

}  // namespace pw::core
