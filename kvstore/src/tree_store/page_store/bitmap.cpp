/*
 * Tracks used and free slots in a tree of 64-way bitmaps, where a set bit means used and a clear
 * bit means free. The last level holds one bit per slot; a bit in a level above is set when its
 * 64-bit word in the level below is all ones. A change is made in the leaf and then carried up to
 * the root, while the search for a free slot goes down from the root, reading one word per level.
 * Both rely on the bits past a level's length being ones, so that a partly used last word can
 * still count as full.
 */
#include "tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/page_store/xxh3.h"

namespace velk {

namespace {

constexpr uint64_t kFull = ~uint64_t(0);

// Adds in 64 bits, since bits + 63 would wrap near the 32-bit maximum. 65 bits take 2 words, 0
// bits take none.
uint32_t words_for(uint32_t bits) { return static_cast<uint32_t>((uint64_t(bits) + 63) / 64); }

// Bits of the last used word that lie past the length.
uint64_t padding_mask(uint32_t len) {
  // For a length of 70, used is 6 and bits 6 to 63 of the second word are padding. A multiple of
  // 64 has none.
  uint32_t used = len % 64;
  return used == 0 ? 0 : (kFull << used);
}

// Levels a bitmap of `bits` bits needs: one for up to 64, one more per
// further factor of 64.
uint32_t height_for(uint64_t bits) {
  // 64 bits give 1 level, 65 and 4096 give 2, 4097 gives 3.
  uint32_t h = 1;
  uint64_t reach = 64;
  while (reach < bits) {
    reach *= 64;
    ++h;
  }
  return h;
}

}  // namespace

std::optional<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t offset) {
  // The offset is compared first, so that the subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  return pw::load_le<uint32_t>(bytes.data() + offset);
}

// ---- U64GroupedBitmap

U64GroupedBitmap U64GroupedBitmap::new_full(uint32_t length, uint32_t capacity) {
  U64GroupedBitmap b;
  b.len_ = length;
  // Words beyond the length are spare room that resize can grow into without reallocating.
  b.data_.assign(std::max(words_for(capacity), words_for(length)), kFull);
  return b;
}

bool U64GroupedBitmap::get(uint32_t i) const {
  PW_ASSERT_MSG(i < len_, msg::kBitOutOfRange, i, len_);
  return (data_[i / 64] >> (i % 64)) & 1;
}

void U64GroupedBitmap::set(uint32_t i) {
  PW_ASSERT_MSG(i < len_, msg::kBitOutOfRange, i, len_);
  data_[i / 64] |= uint64_t(1) << (i % 64);
}

void U64GroupedBitmap::clear(uint32_t i) {
  // The range check also protects the padding: a cleared padding bit would make a full last word
  // look free.
  PW_ASSERT_MSG(i < len_, msg::kBitOutOfRange, i, len_);
  data_[i / 64] &= ~(uint64_t(1) << (i % 64));
}

void U64GroupedBitmap::resize(uint32_t new_len) {
  uint32_t need = words_for(new_len);
  if (data_.size() < need) data_.resize(need, kFull);
  uint32_t old = len_;
  len_ = new_len;
  // Grown bits come up used. Words already in memory need this too, because shrinking only lowers
  // len_ and leaves their bits as they were.
  for (uint32_t i = old; i < new_len; ++i) set(i);
}

// Writes the used words only, so spare capacity does not survive a round trip.
void U64GroupedBitmap::append_to(std::vector<uint8_t>& out) const {
  pw::ByteWriter w(out);
  w.le<uint32_t>(len_);
  for (uint32_t i = 0; i < used_words(); ++i) w.le<uint64_t>(data_[i]);
}

std::optional<U64GroupedBitmap> U64GroupedBitmap::from_bytes(std::span<const uint8_t> bytes) {
  auto len = read_u32(bytes, 0);
  if (!len) return std::nullopt;
  size_t rest = bytes.size() - 4;
  if (rest % 8 != 0) return std::nullopt;
  size_t words = rest / 8;
  if (words < words_for(*len)) return std::nullopt;
  U64GroupedBitmap b;
  b.len_ = *len;
  b.data_.resize(words);
  for (size_t i = 0; i < words; ++i) b.data_[i] = pw::load_le<uint64_t>(bytes.data() + 4 + 8 * i);
  // Padding and spare words must not look free.
  uint32_t used = b.used_words();
  if (used > 0 && (b.data_[used - 1] & padding_mask(*len)) != padding_mask(*len))
    return std::nullopt;
  for (size_t i = used; i < words; ++i)
    if (b.data_[i] != kFull) return std::nullopt;
  return b;
}

u128 U64GroupedBitmap::xxh3_hash() const {
  std::vector<uint8_t> canonical;
  canonical.reserve(4 + 8 * used_words());
  pw::ByteWriter w(canonical);
  w.le<uint32_t>(len_);
  for (uint32_t i = 0; i < used_words(); ++i) {
    uint64_t word = data_[i];
    // Padding is hashed as zeros, so the result depends only on the length and the bits inside it,
    // not on capacity.
    if (i + 1 == used_words()) word &= ~padding_mask(len_);
    w.le<uint64_t>(word);
  }
  return hash128_with_seed(canonical, 0);
}

// ---- BtreeBitmap

BtreeBitmap BtreeBitmap::new_padded(uint32_t length, uint32_t capacity, uint32_t padded_length) {
  // Builds from the leaf up, then reverses so that the root comes first. Length 100, capacity 1000
  // and padded length 5000 give a leaf of 100 bits and a summary of 2; 5000 needs three levels, so
  // a root of 1 bit goes on top.
  BtreeBitmap b;
  b.levels_.push_back(U64GroupedBitmap::new_full(length, capacity));
  uint32_t len = length;
  uint32_t cap = capacity;
  while (cap > 64) {
    len = words_for(len);
    cap = words_for(cap);
    b.levels_.push_back(U64GroupedBitmap::new_full(len, cap));
  }
  std::reverse(b.levels_.begin(), b.levels_.end());
  uint32_t height = height_for(padded_length);
  while (b.levels_.size() < height) {
    uint32_t root_len = words_for(b.levels_.front().len());
    b.levels_.insert(b.levels_.begin(), U64GroupedBitmap::new_full(root_len, root_len));
  }
  return b;
}

bool BtreeBitmap::get(uint32_t i) const { return levels_.back().get(i); }

void BtreeBitmap::set(uint32_t i) {
  U64GroupedBitmap& leaf = levels_.back();
  leaf.set(i);
  update_to_root(i, leaf.word(i / 64) == kFull);
}

void BtreeBitmap::clear(uint32_t i) {
  levels_.back().clear(i);
  update_to_root(i, false);
}

// Expects the leaf to be changed already; `full` says whether the word holding bit i is now all
// ones. Clearing leaf bit 130 clears bit 2 one level up, then bit 0 above that. With a single
// level the loop does not run.
void BtreeBitmap::update_to_root(uint32_t i, bool full) {
  for (size_t level = levels_.size() - 1; level-- > 0;) {
    i /= 64;
    U64GroupedBitmap& l = levels_[level];
    if (full) {
      l.set(i);
      full = l.word(i / 64) == kFull;
    } else {
      l.clear(i);
    }
  }
}

std::optional<uint32_t> BtreeBitmap::find_first_unset() const {
  const U64GroupedBitmap& root = levels_.front();
  if (root.len() == 0 || root.word_count() == 0 || root.word(0) == kFull) return std::nullopt;
  // The count of trailing ones is the position of the lowest clear bit, which names the word to
  // read one level down. Root bit 3 and then bit 5 of leaf word 3 give slot 3 * 64 + 5 = 197.
  uint32_t index = static_cast<uint32_t>(std::countr_one(root.word(0)));
  for (size_t level = 1; level < levels_.size(); ++level) {
    const U64GroupedBitmap& l = levels_[level];
    PW_ASSERT(index < l.word_count() && l.word(index) != kFull);
    index = index * 64 + static_cast<uint32_t>(std::countr_one(l.word(index)));
  }
  PW_ASSERT(index < len());
  return index;
}

std::optional<uint32_t> BtreeBitmap::alloc() {
  auto i = find_first_unset();
  if (i) set(*i);
  return i;
}

bool BtreeBitmap::has_unset() const {
  const U64GroupedBitmap& leaf = levels_.back();
  for (uint32_t w = 0; w < leaf.used_words(); ++w)
    if (leaf.word(w) != kFull) return true;
  return false;
}

// Reads the leaf alone; padding bits are ones and so add nothing to the count.
uint32_t BtreeBitmap::count_unset() const {
  const U64GroupedBitmap& leaf = levels_.back();
  uint32_t n = 0;
  for (uint32_t w = 0; w < leaf.used_words(); ++w) n += std::popcount(~leaf.word(w));
  return n;
}

// The number of levels stays fixed, so two levels reach 4096 slots and 4097 would trip the
// assertion on the root; can_hold answers this beforehand. Growing needs no summary update, since
// the added bits are all set and a full word stays full.
void BtreeBitmap::resize(uint32_t new_len) {
  uint32_t len = new_len;
  for (size_t level = levels_.size(); level-- > 0;) {
    levels_[level].resize(len);
    len = words_for(len);
  }
  PW_ASSERT(levels_.front().len() <= 64);
}

bool BtreeBitmap::can_hold(uint32_t length) const {
  uint64_t reach = 1;
  // Stops once reach passes the length, which keeps the product well inside 64 bits.
  for (size_t i = 0; i < levels_.size() && reach <= length; ++i) reach *= 64;
  return reach >= length;
}

void BtreeBitmap::append_to(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  pw::ByteWriter w(out);
  w.le<uint32_t>(height());
  // Room for the end offsets is reserved here and filled in as each level is written. They count
  // from this bitmap's own start, so it may follow other data in `out`. A single level of 64 bits
  // ends at 8 + 12 = 20.
  size_t offsets_at = out.size();
  out.resize(out.size() + 4 * levels_.size());
  PW_ASSERT(out.size() - start == 4 + 4 * levels_.size());
  for (size_t i = 0; i < levels_.size(); ++i) {
    levels_[i].append_to(out);
    size_t end = out.size() - start;
    PW_ASSERT(end <= std::numeric_limits<uint32_t>::max());
    pw::store_le<uint32_t>(out.data() + offsets_at + 4 * i, static_cast<uint32_t>(end));
  }
}

std::vector<uint8_t> BtreeBitmap::to_vec() const {
  std::vector<uint8_t> out;
  append_to(out);
  return out;
}

std::optional<BtreeBitmap> BtreeBitmap::from_bytes(std::span<const uint8_t> bytes) {
  auto height = read_u32(bytes, 0);
  if (!height || *height == 0) return std::nullopt;
  // Each level takes at least 4 bytes, which bounds a plausible height.
  if (*height > bytes.size() / 8) return std::nullopt;
  BtreeBitmap b;
  size_t start = 4 + 4 * size_t(*height);
  for (uint32_t i = 0; i < *height; ++i) {
    auto end = read_u32(bytes, 4 + 4 * size_t(i));
    // Each level begins where the previous one ended, so ends may not go backwards. Bytes after
    // the last level are ignored.
    if (!end || *end < start || *end > bytes.size()) return std::nullopt;
    auto level = U64GroupedBitmap::from_bytes(bytes.subspan(start, *end - start));
    if (!level) return std::nullopt;
    b.levels_.push_back(std::move(*level));
    start = *end;
  }
  // The levels must agree: lengths chained by 64, a root of at most 64 bits,
  // and a summary bit set exactly when the word below is all ones.
  if (b.levels_.front().len() > 64) return std::nullopt;
  for (size_t i = 0; i + 1 < b.levels_.size(); ++i) {
    const U64GroupedBitmap& above = b.levels_[i];
    const U64GroupedBitmap& below = b.levels_[i + 1];
    // Must come before the bit comparison, as it keeps below.word(j) within the words that level
    // has.
    if (above.len() != words_for(below.len())) return std::nullopt;
    for (uint32_t j = 0; j < above.len(); ++j)
      if (above.get(j) != (below.word(j) == kFull)) return std::nullopt;
  }
  return b;
}

u128 BtreeBitmap::xxh3_hash() const {
  u128 h = 0;
  for (const auto& level : levels_)
    if (level.len() > 0) h ^= level.xxh3_hash();
  return h;
}

}  // namespace velk
