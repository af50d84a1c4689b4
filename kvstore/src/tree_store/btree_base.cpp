// Leaf and branch pages; the layouts are drawn in btree_base.h.
#include "tree_store/btree_base.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "messages.h"
#include "tree_store/page_store/xxh3.h"

namespace velk {

namespace {

// Ends of keys and values are stored as 4-byte offsets from the start of the page. The writers
// below assert against this bound before they narrow a size to `uint32_t`, since a larger one
// would wrap silently.
constexpr size_t kMaxOffset = std::numeric_limits<uint32_t>::max();

// The u32 at `at`, or none when it does not lie inside `page`.
std::optional<size_t> u32_at(Bytes page, size_t at) {
  // Testing `at` against the size first keeps the subtraction from wrapping. In a 10-byte page,
  // `at` 6 is the last that fits; 7 leaves only 3 bytes and answers none.
  if (at > page.size() || page.size() - at < 4) return std::nullopt;
  return pw::load_le<uint32_t>(page.data() + at);
}

// The size of one entry in a table of ends. Fixed-width keys or values have no table, so a 0 here
// lets the same layout formulas serve all four mixes of fixed and variable widths.
size_t pointer_bytes(OptWidth fixed) { return fixed ? 0 : 4; }

StorageError corrupted(std::string text) { return StorageError::corrupted(std::move(text)); }

}  // namespace

// Looks at the first byte alone, so a type in the answer does not mean that the 4-byte header is
// there. Callers rule out an empty page beforehand and check the length themselves.
std::expected<PageType, StorageError> page_type_of(Bytes page, PageNumber number) {
  PW_ASSERT(!page.empty());
  switch (page[0]) {
    case kLeafType:
      return PageType::Leaf;
    case kBranchType:
      return PageType::Branch;
    default:
      return std::unexpected(corrupted(fmt::format(msg::kInvalidPageType, page[0], number)));
  }
}

// ---- LeafAccessor

LeafAccessor::LeafAccessor(Bytes page, OptWidth fixed_key, OptWidth fixed_value)
    : page_(page), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  PW_ASSERT(page.size() >= 4);
  // Only the pair count is read here; nothing yet says that the tables or pairs fit in the page.
  // The accessors check what they touch and answer none when it does not fit. With 3 pairs of
  // variable keys and values the keys start at 4 + 8 * 3 = 28; with both widths fixed they start
  // at 4.
  num_pairs_ = pw::load_le<uint16_t>(page.data() + 2);
  pairs_start_ = 4 + (pointer_bytes(fixed_key) + pointer_bytes(fixed_value)) * num_pairs_;
}

// The end of key i as the page states it, or as the width implies it. It is not compared with the
// page size or with the previous end; `key_range` does that.
std::optional<size_t> LeafAccessor::key_end(size_t i) const {
  if (fixed_key_) return pairs_start_ + (i + 1) * *fixed_key_;
  return u32_at(page_, 4 + 4 * i);
}

// Fixed-width values have no table, so their ends are counted from the end of the key block. With
// variable keys that in turn depends on the last key's stored end, and damage there makes every
// value end unavailable.
std::optional<size_t> LeafAccessor::value_end(size_t i) const {
  if (fixed_value_) {
    auto first = offset_of_first_value();
    if (!first) return std::nullopt;
    return *first + (i + 1) * *fixed_value_;
  }
  return u32_at(page_, 4 + pointer_bytes(fixed_key_) * num_pairs_ + 4 * i);
}

// Only ends are stored, so a key starts where its predecessor ends and key 0 starts right after
// the tables. Two variable pairs with keys of 2 and 3 bytes have `pairs_start_` 20 and key ends 22
// and 25, so key 1 is {22, 25}.
std::optional<ByteRange> LeafAccessor::key_range(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  std::optional<size_t> start = i == 0 ? std::optional<size_t>(pairs_start_) : key_end(i - 1);
  auto end = key_end(i);
  if (!start || !end || *start > *end || *end > page_.size()) return std::nullopt;
  return ByteRange{*start, *end};
}

std::optional<size_t> LeafAccessor::offset_of_first_value() const {
  if (num_pairs_ == 0) return std::nullopt;
  auto end = fixed_key_ ? std::optional<size_t>(pairs_start_ + num_pairs_ * *fixed_key_)
                        : key_end(num_pairs_ - 1);
  // An end before `pairs_start_` would place the values inside the header or the tables, so it is
  // refused as firmly as one past the page.
  if (!end || *end > page_.size() || *end < pairs_start_) return std::nullopt;
  return end;
}

std::optional<ByteRange> LeafAccessor::value_range(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  std::optional<size_t> start = i == 0 ? offset_of_first_value() : value_end(i - 1);
  auto end = value_end(i);
  if (!start || !end || *start > *end || *end > page_.size()) return std::nullopt;
  return ByteRange{*start, *end};
}

std::optional<std::pair<ByteRange, ByteRange>> LeafAccessor::entry_ranges(size_t i) const {
  auto k = key_range(i);
  if (!k) return std::nullopt;
  auto v = value_range(i);
  if (!v) return std::nullopt;
  return std::pair{*k, *v};
}

std::optional<Bytes> LeafAccessor::key(size_t i) const {
  auto r = key_range(i);
  if (!r) return std::nullopt;
  return page_.subspan(r->first, r->second - r->first);
}

std::optional<std::pair<Bytes, Bytes>> LeafAccessor::entry(size_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{page_.subspan(r->first.first, r->first.second - r->first.first),
                   page_.subspan(r->second.first, r->second.second - r->second.first)};
}

// The range is still checked here; what differs from `key` is that a key that does not fit trips
// the assertion instead of answering none. Use it only where the pair is known to be readable.
Bytes LeafAccessor::key_unchecked(size_t i) const {
  auto k = key(i);
  PW_ASSERT(k.has_value());
  return *k;
}

std::optional<size_t> LeafAccessor::offset_of_value(size_t i) const {
  if (num_pairs_ == 0 || i > num_pairs_) return std::nullopt;
  // One past the last pair is a legal question and gives the end of the used bytes. `insert`
  // relies on this to find the place of an appended value.
  if (i == num_pairs_) return total_length();
  auto r = value_range(i);
  if (!r) return std::nullopt;
  return r->first;
}

// Values are the last block of the page, so the last value's end is also the number of bytes in
// use. None stands both for an empty leaf and for one whose last value does not fit, so callers
// that may hold an empty leaf must handle that case first.
std::optional<size_t> LeafAccessor::total_length() const {
  if (num_pairs_ == 0) return std::nullopt;
  auto r = value_range(num_pairs_ - 1);
  if (!r) return std::nullopt;
  return r->second;
}

// Covers the half-open range [start, end); an empty range is 0 bytes. Keys lie back to back, so
// the distance between the outer two is enough, and damaged ends in between go unnoticed. An `end`
// beyond the pair count answers none.
std::optional<size_t> LeafAccessor::length_of_keys(size_t start, size_t end) const {
  if (end == 0 || start >= end) return 0;
  auto first = key_range(start);
  auto last = key_range(end - 1);
  if (!first || !last || last->second < first->first) return std::nullopt;
  return last->second - first->first;
}

// Counts key and value bytes only, without the table entries the pairs occupy. That is the figure
// `leaf_required_bytes` expects as `pair_bytes`, which adds header and tables itself.
std::optional<size_t> LeafAccessor::length_of_pairs(size_t start, size_t end) const {
  if (end == 0 || start >= end) return 0;
  auto keys = length_of_keys(start, end);
  auto first = value_range(start);
  auto last = value_range(end - 1);
  if (!keys || !first || !last || last->second < first->first) return std::nullopt;
  return *keys + (last->second - first->first);
}

// ---- SoundLeaf

std::optional<SoundLeaf> SoundLeaf::of(const LeafAccessor& leaf) {
  // Checks all pairs of a leaf in one pass, where `LeafAccessor` checks them one at a time. The
  // result keeps a pointer into the leaf's page, so the page must outlive it and stay unchanged,
  // or the check no longer holds.
  Bytes page = leaf.page();
  size_t size = page.size();
  size_t n = leaf.num_pairs();
  OptWidth kw = leaf.fixed_key(), vw = leaf.fixed_value();
  SoundLeaf out;
  out.data_ = page.data();
  out.num_pairs_ = n;
  out.key_width_ = kw;
  out.value_width_ = vw;
  out.keys_start_ = 4 + (pointer_bytes(kw) + pointer_bytes(vw)) * n;
  out.value_table_ = 4 + pointer_bytes(kw) * n;
  // An empty leaf counts as sound and is answered before `values_start_` and `used_` are worked
  // out.
  if (n == 0) return out;
  // Must come before `chain_ok` and the subtractions below: the tables end at `keys_start_`, so
  // this one test makes the raw table reads stay in the page and keeps `size - out.keys_start_`
  // from wrapping.
  if (out.keys_start_ > size) return std::nullopt;
  // Each run of ends must climb from where the previous block ended and stay
  // inside the page; the tables themselves lie before keys_start_.
  auto chain_ok = [&](size_t table, size_t from, size_t& last) {
    size_t prev = from;
    for (size_t i = 0; i < n; ++i) {
      size_t e = pw::load_le<uint32_t>(page.data() + table + 4 * i);
      // Equal neighbours pass, as an empty key or value has the same start and end. From 20, the
      // ends 22 and 25 are accepted, while 25 and then 22 are refused.
      if (e < prev || e > size) return false;
      prev = e;
    }
    last = prev;
    return true;
  };
  size_t keys_end;
  if (kw) {
    if (n * *kw > size - out.keys_start_) return std::nullopt;
    keys_end = out.keys_start_ + n * *kw;
  } else if (!chain_ok(4, out.keys_start_, keys_end)) {
    return std::nullopt;
  }
  out.values_start_ = keys_end;
  if (vw) {
    // Both ways of finding `keys_end` have shown that it is at most `size`, so this subtraction
    // cannot wrap.
    if (n * *vw > size - keys_end) return std::nullopt;
    out.used_ = keys_end + n * *vw;
  } else if (!chain_ok(out.value_table_, keys_end, out.used_)) {
    return std::nullopt;
  }
  return out;
}

// ---- leaf size rules

size_t leaf_required_bytes(size_t num_pairs, size_t pair_bytes, OptWidth fixed_key,
                           OptWidth fixed_value) {
  // The bytes a leaf takes with header and tables. Three variable pairs holding 30 bytes need 4 +
  // 8 * 3 + 30 = 58.
  return 4 + (pointer_bytes(fixed_key) + pointer_bytes(fixed_value)) * num_pairs + pair_bytes;
}

bool leaf_split_required(size_t num_pairs, size_t pair_bytes, OptWidth fixed_key,
                         OptWidth fixed_value, size_t page_size) {
  // A leaf of one pair cannot be divided, however large the pair is. Such a pair gets a page of
  // its own size instead, because `build_range` asks the allocator for the bytes needed and not
  // for a standard page.
  if (num_pairs < 2) return false;
  return num_pairs > kMaxPairs ||
         leaf_required_bytes(num_pairs, pair_bytes, fixed_key, fixed_value) > page_size;
}

bool is_single_large_value(const LeafAccessor& leaf, size_t threshold) {
  if (leaf.num_pairs() != 1) return false;
  auto total = leaf.total_length();
  PW_ASSERT(total.has_value());
  // The threshold is compared with the whole used length, so header, offsets and key count along
  // with the value.
  return *total >= threshold;
}

// Answers the pairs left and their key and value bytes, in the form `leaf_split_required` takes,
// without touching the page. The indexes may come in any order but must be distinct, as one given
// twice would be subtracted twice.
std::pair<size_t, size_t> retained_after_removals(const LeafAccessor& leaf,
                                                  std::span<const size_t> indexes) {
  size_t n = leaf.num_pairs();
  auto all = leaf.length_of_pairs(0, n);
  PW_ASSERT(all.has_value() && indexes.size() <= n);
  size_t bytes = *all;
  for (size_t i : indexes) {
    auto one = leaf.length_of_pairs(i, i + 1);
    PW_ASSERT(i < n && one.has_value());
    bytes -= *one;
  }
  return {n - indexes.size(), bytes};
}

// ---- writing leaves

void write_leaf(std::span<uint8_t> page, std::span<const std::pair<Bytes, Bytes>> pairs,
                OptWidth fixed_key, OptWidth fixed_value) {
  size_t n = pairs.size();
  // Zero pairs are refused because an empty leaf is not a valid stored page: `leaf_checksum`
  // reports it as Corrupted.
  PW_ASSERT(n >= 1 && n <= kMaxPairs);
  size_t key_bytes = 0, value_bytes = 0;
  for (const auto& [k, v] : pairs) {
    PW_ASSERT(!fixed_key || k.size() == *fixed_key);
    PW_ASSERT(!fixed_value || v.size() == *fixed_value);
    key_bytes += k.size();
    value_bytes += v.size();
  }
  size_t start = 4 + (pointer_bytes(fixed_key) + pointer_bytes(fixed_value)) * n;
  size_t total = start + key_bytes + value_bytes;
  PW_ASSERT(total <= page.size() && total <= kMaxOffset);
  // Byte 1 and the tail past `total` are not written below, so clearing keeps old page contents
  // out of them. It also means that the pairs must not point into this page, as they would be
  // wiped before they are copied.
  std::memset(page.data(), 0, page.size());
  page[0] = kLeafType;
  pw::store_le<uint16_t>(page.data() + 2, static_cast<uint16_t>(n));
  size_t value_table = 4 + pointer_bytes(fixed_key) * n;
  // Keys and values are laid down by two cursors in one pass. For the variable pairs ("ab", "x")
  // and ("cde", "yz"), `start` is 20 and the values begin at 25; the key ends become 22 and 25,
  // the value ends 26 and 28, and `total` is 28.
  size_t key_at = start;
  size_t value_at = start + key_bytes;
  for (size_t i = 0; i < n; ++i) {
    const auto& [k, v] = pairs[i];
    // An empty span may carry a null pointer, which `memcpy` must not be given even for zero
    // bytes.
    if (!k.empty()) std::memcpy(page.data() + key_at, k.data(), k.size());
    key_at += k.size();
    if (!fixed_key) pw::store_le<uint32_t>(page.data() + 4 + 4 * i, uint32_t(key_at));
    if (!v.empty()) std::memcpy(page.data() + value_at, v.data(), v.size());
    value_at += v.size();
    if (!fixed_value) pw::store_le<uint32_t>(page.data() + value_table + 4 * i, uint32_t(value_at));
  }
  PW_ASSERT(key_at == start + key_bytes && value_at == total);
}

// ---- LeafBuilder

LeafBuilder::LeafBuilder(PageWriter& allocator, std::shared_ptr<PageTracker> tracker,
                         size_t capacity, OptWidth fixed_key, OptWidth fixed_value)
    : allocator_(allocator),
      tracker_(std::move(tracker)),
      fixed_key_(fixed_key),
      fixed_value_(fixed_value) {
  pairs_.reserve(capacity);
}

// Keeps views and copies no bytes. The memory behind `key` and `value` must stay alive and
// unchanged until the pages are built, so a source leaf may not be edited or released before then.
void LeafBuilder::push(Bytes key, Bytes value) {
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
  pairs_.emplace_back(key, value);
}

void LeafBuilder::push_all_except(const LeafAccessor& leaf, std::optional<size_t> skip) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (skip && *skip == i) continue;
    auto e = leaf.entry(i);
    PW_ASSERT(e.has_value());
    push(e->first, e->second);
  }
}

// `skip` must be strictly ascending, since a single cursor walks it alongside the leaf. On five
// pairs, {1, 3} pushes 0, 2 and 4; given as {3, 1} the cursor would wait at 3 and then never meet
// 1, so pair 1 would be kept.
void LeafBuilder::push_all_except_indexes(const LeafAccessor& leaf, std::span<const size_t> skip) {
  size_t s = 0;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (s < skip.size() && skip[s] == i) {
      ++s;
      continue;
    }
    auto e = leaf.entry(i);
    PW_ASSERT(e.has_value());
    push(e->first, e->second);
  }
}

bool LeafBuilder::should_split() const {
  return leaf_split_required(pairs_.size(), total_key_bytes_ + total_value_bytes_, fixed_key_,
                             fixed_value_, allocator_.get_page_size());
}

// The caller supplies the byte totals of the range because the page must be allocated before
// anything is written. A total that is too small shows up as a failed assertion in `write_leaf`.
std::expected<PageMut, StorageError> LeafBuilder::build_range(size_t start, size_t end,
                                                              size_t key_bytes,
                                                              size_t value_bytes) {
  size_t n = end - start;
  PW_ASSERT(n >= 1 && n <= kMaxPairs);
  auto page = allocator_.allocate(
      leaf_required_bytes(n, key_bytes + value_bytes, fixed_key_, fixed_value_), *tracker_);
  if (!page) return std::unexpected(page.error());
  write_leaf(page->memory_mut(), std::span(pairs_).subspan(start, n), fixed_key_, fixed_value_);
  return page;
}

std::expected<PageMut, StorageError> LeafBuilder::build() {
  return build_range(0, pairs_.size(), total_key_bytes_, total_value_bytes_);
}

size_t LeafBuilder::split_point() const {
  size_t n = pairs_.size();
  PW_ASSERT(n >= 2 && n <= 2 * kMaxPairs);
  size_t half = (total_key_bytes_ + total_value_bytes_) / 2;
  size_t sum = 0;
  size_t division = 0;
  // Stops at the first pair that brings the left side to half of the bytes, and before the last
  // pair, so the right side keeps at least one. Pairs of 10, 10, 40 and 10 bytes have a half of
  // 35; the sums 10, 20, 60 give a division of 3.
  for (size_t k = 0; k + 1 < n; ++k) {
    sum += pairs_[k].first.size() + pairs_[k].second.size();
    division = k + 1;
    if (sum >= half) break;
  }
  // A split by bytes can leave too many small pairs on one side. At least `n - kMaxPairs` must go
  // left so that the right side holds no more than `kMaxPairs`. The bound on `n` asserted above
  // keeps `low` from passing the upper limit, which `std::clamp` requires.
  size_t low = n > kMaxPairs ? n - kMaxPairs : 0;
  size_t clamped = std::clamp(division, low, kMaxPairs);
  division = clamped;
  PW_ASSERT(division > 0 && division < n);
  return division;
}

// `division` is the number of pairs going left and must leave at least one on either side, which
// `build_range` asserts. The right side's totals are the builder's totals less the left's, so only
// the left pairs are summed.
std::expected<LeafBuilder::Split, StorageError> LeafBuilder::build_halves(size_t division,
                                                                          Bytes separator) {
  size_t left_keys = 0, left_values = 0;
  for (size_t k = 0; k < division; ++k) {
    left_keys += pairs_[k].first.size();
    left_values += pairs_[k].second.size();
  }
  auto left = build_range(0, division, left_keys, left_values);
  if (!left) return std::unexpected(left.error());
  auto right = build_range(division, pairs_.size(), total_key_bytes_ - left_keys,
                           total_value_bytes_ - left_values);
  if (!right) return std::unexpected(right.error());
  return Split{std::move(*left), separator, std::move(*right)};
}

// ---- LeafMutator

LeafMutator::LeafMutator(std::span<uint8_t> page, OptWidth fixed_key, OptWidth fixed_value)
    : page_(page), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  PW_ASSERT(page.size() >= 4);
  PW_ASSERT(page[0] == kLeafType);
}

// Tells whether `insert` may be used on this page. The leaf must already hold a pair, as an empty
// one has no `total_length` and trips the assertion. With 4080 of 4096 bytes used, a variable
// 3-byte key and 5-byte value need 3 + 5 + 8 = 16 and just fit.
bool LeafMutator::sufficient_insert_inplace_space(const PageMut& page, size_t position,
                                                  OptWidth fixed_key, OptWidth fixed_value,
                                                  Bytes key, Bytes value) {
  LeafAccessor leaf(page.memory(), fixed_key, fixed_value);
  if (leaf.num_pairs() >= kMaxPairs) return false;
  // On pages of an order above 0 only an append qualifies; any earlier position is refused no
  // matter how much room is left.
  if (position < leaf.num_pairs() && page.get_page_number().page_order > 0) return false;
  size_t required =
      key.size() + value.size() + pointer_bytes(fixed_key) + pointer_bytes(fixed_value);
  auto total = leaf.total_length();
  PW_ASSERT(total.has_value());
  if (*total + required > kMaxOffset) return false;
  return page.memory().size() - *total >= required;
}

bool LeafMutator::sufficient_replace_inplace_space(const PageMut& page, size_t position,
                                                   OptWidth fixed_key, OptWidth fixed_value,
                                                   Bytes new_value) {
  LeafAccessor leaf(page.memory(), fixed_key, fixed_value);
  auto total = leaf.total_length();
  PW_ASSERT(total.has_value());
  // Signed, because a shorter value frees room: 4 bytes in place of 10 give -6, which fits in any
  // page. If the old value's range cannot be read, nothing is subtracted and the full new length
  // must fit.
  int64_t delta = int64_t(new_value.size());
  if (auto r = leaf.value_range(position)) delta -= int64_t(r->second - r->first);
  if (int64_t(*total) + delta > int64_t(kMaxOffset)) return false;
  return int64_t(page.memory().size() - *total) >= delta;
}

// The count decides where the accessors look for the value table and the pairs. `insert` and
// `remove` therefore change it last, once the bytes match the new count.
void LeafMutator::set_num_pairs(size_t n) {
  PW_ASSERT(n <= kMaxPairs);
  pw::store_le<uint16_t>(page_.data() + 2, static_cast<uint16_t>(n));
}

// Works in 64-bit signed arithmetic so that negative deltas are possible and a result outside the
// stored 4 bytes is caught instead of wrapping.
void LeafMutator::add_to_offset(size_t at, int64_t delta) {
  int64_t v = int64_t(pw::load_le<uint32_t>(page_.data() + at)) + delta;
  PW_ASSERT(v >= 0 && v <= int64_t(kMaxOffset));
  pw::store_le<uint32_t>(page_.data() + at, static_cast<uint32_t>(v));
}

// Makes room for one pair inside the page by shifting each block by the amount of new data placed
// before it. `key` and `value` must not lie in this page, since the moves below could overwrite
// them before they are copied in. The caller makes sure of the room, for instance with
// `sufficient_insert_inplace_space`.
void LeafMutator::insert(size_t i, Bytes key, Bytes value) {
  LeafAccessor leaf = view();
  size_t n = leaf.num_pairs();
  PW_ASSERT(i <= n && n < kMaxPairs);
  PW_ASSERT(!fixed_key_ || key.size() == *fixed_key_);
  PW_ASSERT(!fixed_value_ || value.size() == *fixed_value_);
  size_t kp = pointer_bytes(fixed_key_), vp = pointer_bytes(fixed_value_);
  size_t kl = key.size(), vl = value.size();
  size_t required = kp + vp + kl + vl;
  // Old positions, taken before anything moves.
  size_t start = 4 + (kp + vp) * n;
  size_t total = n == 0 ? start : leaf.total_length().value();
  PW_ASSERT(total + required <= page_.size() && total + required <= kMaxOffset);
  // The new key goes where key i starts now, or behind the last key for an append.
  size_t key_at =
      n == 0 ? start : (i < n ? leaf.key_range(i)->first : leaf.key_range(n - 1)->second);
  size_t value_at = n == 0 ? start : leaf.offset_of_value(i).value();
  // Where key end i and value end i sit in the old tables.
  size_t key_slot = 4 + kp * i;
  size_t value_slot = 4 + kp * n + vp * i;
  // Offsets in their old slots: every pair gains the new table slots, pairs
  // at and after i also the new key, their values also the new value.
  for (size_t j = 0; j < n; ++j) {
    // Take the leaf with key ends 22, 25 and value ends 26, 28, and insert ("b", "w") at 1. Key
    // ends become 22 + 8 = 30 and 25 + 9 = 34, value ends 26 + 9 = 35 and 28 + 10 = 38. The new
    // pair's own ends are 31 and 36, which fall between their neighbours.
    if (kp) add_to_offset(4 + 4 * j, int64_t(kp + vp + (j >= i ? kl : 0)));
    if (vp) add_to_offset(4 + kp * n + 4 * j, int64_t(kp + vp + kl + (j >= i ? vl : 0)));
  }
  uint8_t* p = page_.data();
  // Move from the back so that nothing is overwritten before it has moved.
  std::memmove(p + value_at + required, p + value_at, total - value_at);
  if (vl) std::memcpy(p + value_at + kp + vp + kl, value.data(), vl);
  // This block holds the keys from i on and the values before i; both have the new table slots and
  // the new key in front of them, but not the new value.
  std::memmove(p + key_at + kp + vp + kl, p + key_at, value_at - key_at);
  if (kl) std::memcpy(p + key_at + kp + vp, key.data(), kl);
  // Moves the value ends from i on together with the keys before i, which gain only the two table
  // slots.
  std::memmove(p + value_slot + kp + vp, p + value_slot, key_at - value_slot);
  // The slot lies `kp` further than in the old table, because the key table in front of it has
  // grown by one entry.
  if (vp) pw::store_le<uint32_t>(p + value_slot + kp, uint32_t(value_at + kp + vp + kl + vl));
  if (kp) {
    // The key ends from i on and the value ends before i have only the new key end in front of
    // them. With fixed-width keys they stay where they are.
    std::memmove(p + key_slot + kp, p + key_slot, value_slot - key_slot);
    pw::store_le<uint32_t>(p + key_slot, uint32_t(key_at + kp + vp + kl));
  }
  set_num_pairs(n + 1);
}

// Swaps a value without touching keys or the pair count. `new_value` must not lie in this page, as
// the tail is moved before it is copied.
void LeafMutator::replace(size_t i, Bytes new_value) {
  LeafAccessor leaf = view();
  size_t n = leaf.num_pairs();
  PW_ASSERT(i < n);
  PW_ASSERT(!fixed_value_ || new_value.size() == *fixed_value_);
  // Range and total must be read before the offsets are changed, because both are derived from
  // those offsets.
  auto range = leaf.value_range(i).value();
  size_t total = leaf.total_length().value();
  int64_t delta = int64_t(new_value.size()) - int64_t(range.second - range.first);
  PW_ASSERT(int64_t(total) + delta <= int64_t(page_.size()));
  if (!fixed_value_) {
    size_t table = 4 + pointer_bytes(fixed_key_) * n;
    // The start of value i stays, so only ends from i on change. With values of 2, 3 and 4 bytes,
    // putting 5 bytes at index 1 adds 2 to the ends of values 1 and 2.
    for (size_t j = i; j < n; ++j) add_to_offset(table + 4 * j, delta);
  }
  uint8_t* p = page_.data();
  // The tail has to move first: a longer value written now would overwrite the start of the next
  // one.
  std::memmove(p + range.first + new_value.size(), p + range.second, total - range.second);
  if (!new_value.empty()) std::memcpy(p + range.first, new_value.data(), new_value.size());
}

void LeafMutator::remove(size_t i) {
  LeafAccessor leaf = view();
  size_t n = leaf.num_pairs();
  if (!(i < n)) pw::internal_fault("assertion failed: i < num_pairs");
  // The last pair cannot be removed here, since a leaf without pairs would be Corrupted to its
  // readers. A caller left with nothing has to drop the page instead.
  if (!(n > 1)) pw::internal_fault("assertion failed: num_pairs > 1");
  size_t kp = pointer_bytes(fixed_key_), vp = pointer_bytes(fixed_value_);
  auto [key_range, value_range] = leaf.entry_ranges(i).value();
  size_t kl = key_range.second - key_range.first;
  size_t vl = value_range.second - value_range.first;
  size_t total = leaf.total_length().value();
  size_t key_slot = 4 + kp * i;
  size_t value_slot = 4 + kp * n + vp * i;
  for (size_t j = 0; j < n; ++j) {
    if (j == i) continue;
    // The reverse of the shifts in `insert`. Removing pair 1 from key ends 30, 31, 34 and value
    // ends 35, 36, 38 leaves 30 - 8 = 22 and 34 - 9 = 25 for the keys, and 35 - 9 = 26 and 38 - 10
    // = 28 for the values.
    if (kp) add_to_offset(4 + 4 * j, -int64_t(kp + vp + (j > i ? kl : 0)));
    if (vp) add_to_offset(4 + kp * n + 4 * j, -int64_t(kp + vp + kl + (j > i ? vl : 0)));
  }
  uint8_t* p = page_.data();
  // Close the gaps from the front.
  std::memmove(p + key_slot, p + key_slot + kp, value_slot - key_slot - kp);
  // Going from front to back, each block moves down into space whose contents have already been
  // moved or dropped; another order would overwrite bytes still needed.
  std::memmove(p + value_slot - kp, p + value_slot + vp, key_range.first - value_slot - vp);
  std::memmove(p + key_range.first - kp - vp, p + key_range.second,
               value_range.first - key_range.second);
  std::memmove(p + value_range.first - kp - vp - kl, p + value_range.second,
               total - value_range.second);
  // Bytes past the new end keep their old contents. They do no harm to the checksum, which hashes
  // only up to the last value's end.
  set_num_pairs(n - 1);
}

void LeafMutator::remove_indices(std::span<const size_t> indexes) {
  size_t n = view().num_pairs();
  // At least one pair must remain, as in `remove`. The strict order asserted next makes the check
  // of `back()` enough to bound all indexes, and it rules out duplicates, which would remove a
  // neighbour.
  PW_ASSERT(!indexes.empty() && indexes.size() < n && indexes.back() < n);
  for (size_t k = 1; k < indexes.size(); ++k) PW_ASSERT(indexes[k - 1] < indexes[k]);
  // From the back, so that the positions still to remove do not move.
  for (size_t k = indexes.size(); k-- > 0;) remove(indexes[k]);
}

// ---- OwnedEntryBuffer

OwnedEntryBuffer::Entry OwnedEntryBuffer::append(Bytes key, Bytes value) {
  // Entries record offsets and not views, because growing `bytes_` may move its storage. `key` and
  // `value` must not point into this buffer themselves, for the same reason.
  size_t at = bytes_.size();
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  pair_bytes_ += key.size() + value.size();
  return Entry{{at, at + key.size()}, {at + key.size(), bytes_.size()}};
}

// The views answered here, and through `front`, `back` and `at`, last only until the next append,
// which may reallocate `bytes_`.
std::pair<Bytes, Bytes> OwnedEntryBuffer::view(const Entry& e) const {
  PW_ASSERT(e.value.second <= bytes_.size());
  Bytes all(bytes_);
  return {all.subspan(e.key.first, e.key.second - e.key.first),
          all.subspan(e.value.first, e.value.second - e.value.first)};
}

void OwnedEntryBuffer::push_back(Bytes key, Bytes value) { entries_.push_back(append(key, value)); }

// Only the entry goes to the front; its bytes are appended like any others. The order of the pairs
// thus lives in `entries_` alone and no bytes are shifted.
void OwnedEntryBuffer::push_front(Bytes key, Bytes value) {
  entries_.push_front(append(key, value));
}

std::optional<std::pair<Bytes, Bytes>> OwnedEntryBuffer::front() const {
  if (entries_.empty()) return std::nullopt;
  return view(entries_.front());
}

std::optional<std::pair<Bytes, Bytes>> OwnedEntryBuffer::back() const {
  if (entries_.empty()) return std::nullopt;
  return view(entries_.back());
}

std::pair<Bytes, Bytes> OwnedEntryBuffer::at(size_t i) const {
  PW_ASSERT(i < entries_.size());
  return view(entries_[i]);
}

void OwnedEntryBuffer::push_entry(const LeafAccessor& leaf, size_t i, bool at_back) {
  auto e = leaf.entry(i);
  PW_ASSERT(e.has_value());
  if (at_back) {
    push_back(e->first, e->second);
  } else {
    push_front(e->first, e->second);
  }
}

// Copies the pairs of a leaf to the back, or to the front when `forward` is false. `skip` must be
// ascending, as it is matched by one cursor.
void OwnedEntryBuffer::extend_from_leaf(const LeafAccessor& leaf, std::span<const size_t> skip,
                                        bool forward) {
  size_t n = leaf.num_pairs();
  auto all = leaf.length_of_pairs(0, n);
  PW_ASSERT(all.has_value());
  bytes_.reserve(bytes_.size() + *all);
  std::vector<size_t> kept;
  kept.reserve(n);
  size_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s < skip.size() && skip[s] == i) {
      ++s;
      continue;
    }
    kept.push_back(i);
  }
  if (forward) {
    for (size_t i : kept) push_entry(leaf, i, true);
  } else {
    // Pushing to the front in reverse keeps the leaf's order. With pairs 0 and 2 kept and x
    // already in the buffer, 2 and then 0 are pushed, giving 0, 2, x.
    for (size_t k = kept.size(); k-- > 0;) push_entry(leaf, kept[k], false);
  }
}

void OwnedEntryBuffer::extend_from_leaf_range(const LeafAccessor& leaf, size_t start, size_t end,
                                              bool forward) {
  if (end <= start) return;
  PW_ASSERT(end <= leaf.num_pairs());
  for (size_t k = 0; k < end - start; ++k) {
    // For the range 2 to 5, forward appends 2, 3, 4, and backward puts 4, 3, 2 at the front, so
    // both leave them ascending.
    push_entry(leaf, forward ? start + k : end - 1 - k, forward);
  }
}

// ---- BranchAccessor

BranchAccessor::BranchAccessor(Bytes page, OptWidth fixed_key)
    : page_(page), fixed_key_(fixed_key) {
  PW_ASSERT(page.size() >= 4);
  // As with leaves, only the count is read here and the accessors check the rest. After 8 header
  // bytes come n + 1 checksums of 16 bytes and n + 1 child numbers of 8, so the key part starts at
  // 24n + 32.
  num_keys_ = pw::load_le<uint16_t>(page.data() + 2);
}

std::optional<Bytes> BranchAccessor::key(size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  size_t n = num_keys_;
  size_t start, end;
  if (fixed_key_) {
    start = 24 * n + 32 + i * *fixed_key_;
    end = start + *fixed_key_;
  } else {
    // Variable keys have a table of n ends in front, so the first key starts at 28n + 32. With 2
    // keys, the ends lie at 80 and 84 and the first key at 88.
    auto s = i == 0 ? std::optional<size_t>(28 * n + 32) : u32_at(page_, 24 * n + 32 + 4 * (i - 1));
    auto e = u32_at(page_, 24 * n + 32 + 4 * i);
    if (!s || !e) return std::nullopt;
    start = *s;
    end = *e;
  }
  if (start > end || end > page_.size()) return std::nullopt;
  return page_.subspan(start, end - start);
}

std::optional<PageNumber> BranchAccessor::child_page(size_t i) const {
  // There is one more child than keys, so `i` equal to `num_keys_` is the last child and is
  // allowed.
  if (i > num_keys_) return std::nullopt;
  size_t at = 8 + 16 * (num_keys_ + 1) + 8 * i;
  if (at + 8 > page_.size()) return std::nullopt;
  return PageNumber::from_le_bytes(pw::load_le<uint64_t>(page_.data() + at));
}

std::optional<u128> BranchAccessor::child_checksum(size_t i) const {
  if (i > num_keys_) return std::nullopt;
  size_t at = 8 + 16 * i;
  if (at + 16 > page_.size()) return std::nullopt;
  return detail::load_u128(page_.data() + at);
}

std::optional<size_t> BranchAccessor::total_length() const {
  if (num_keys_ == 0) return std::nullopt;
  size_t n = num_keys_;
  size_t end;
  if (fixed_key_) {
    end = n * (*fixed_key_ + 24) + 32;
  } else {
    // The last key's end sits at 24n + 32 + 4(n - 1) = 28n + 28. Keys are the final block, so that
    // end is the used length.
    auto e = u32_at(page_, 28 * n + 28);
    if (!e) return std::nullopt;
    end = *e;
  }
  if (end > page_.size()) return std::nullopt;
  return end;
}

// ---- BranchBuilder

size_t branch_required_bytes(size_t num_keys, size_t key_bytes, OptWidth fixed_key) {
  // Three variable keys of 30 bytes in all need 32 + 28 * 3 + 30 = 146 bytes. The 32 takes in the
  // header and the one child beyond the number of keys.
  return 32 + (24 + pointer_bytes(fixed_key)) * num_keys + key_bytes;
}

void write_branch(std::span<uint8_t> page, std::span<const std::pair<PageNumber, u128>> children,
                  std::span<const BranchKey> keys, OptWidth fixed_key) {
  size_t n = keys.size();
  PW_ASSERT(n >= 1 && n <= kMaxPairs);
  PW_ASSERT(children.size() == n + 1);
  size_t key_bytes = 0;
  for (const auto& k : keys) {
    PW_ASSERT(!fixed_key || k.bytes().size() == *fixed_key);
    key_bytes += k.bytes().size();
  }
  size_t total = branch_required_bytes(n, key_bytes, fixed_key);
  PW_ASSERT(total <= page.size() && total <= kMaxOffset);
  // Clears the header bytes the code below leaves alone and the tail past `total`. Keys must not
  // point into this page, as this would wipe them.
  std::memset(page.data(), 0, page.size());
  uint8_t* p = page.data();
  p[0] = kBranchType;
  pw::store_le<uint16_t>(p + 2, static_cast<uint16_t>(n));
  for (size_t i = 0; i <= n; ++i) {
    detail::store_u128(p + 8 + 16 * i, children[i].second);
    pw::store_le<uint64_t>(p + 8 + 16 * (n + 1) + 8 * i, children[i].first.to_le_bytes());
  }
  size_t at = 24 * n + 32 + pointer_bytes(fixed_key) * n;
  for (size_t i = 0; i < n; ++i) {
    Bytes k = keys[i].bytes();
    if (!k.empty()) std::memcpy(p + at, k.data(), k.size());
    at += k.size();
    if (!fixed_key) pw::store_le<uint32_t>(p + 24 * n + 32 + 4 * i, uint32_t(at));
  }
  PW_ASSERT(at == total);
}

BranchBuilder::BranchBuilder(PageWriter& allocator, std::shared_ptr<PageTracker> tracker,
                             size_t child_capacity, OptWidth fixed_key)
    : allocator_(allocator), tracker_(std::move(tracker)), fixed_key_(fixed_key) {
  children_.reserve(child_capacity);
  keys_.reserve(child_capacity > 0 ? child_capacity - 1 : 0);
}

void BranchBuilder::push_child(PageNumber page, u128 checksum) {
  children_.emplace_back(page, checksum);
}

void BranchBuilder::push_key(Bytes key) { push_key(BranchKey::borrowed(key)); }

void BranchBuilder::push_key(BranchKey key) {
  total_key_bytes_ += key.bytes().size();
  keys_.push_back(std::move(key));
}

// Adds one child more than keys. When the builder already holds children, the caller must push the
// separating key first, or `build` finds the two counts out of step.
void BranchBuilder::push_all(const BranchAccessor& branch) {
  for (size_t i = 0; i < branch.count_children(); ++i) {
    auto page = branch.child_page(i);
    auto checksum = branch.child_checksum(i);
    PW_ASSERT(page.has_value() && checksum.has_value());
    push_child(*page, *checksum);
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) {
    auto k = branch.key(i);
    PW_ASSERT(k.has_value());
    push_key(*k);
  }
}

bool BranchBuilder::should_split() const {
  size_t n = keys_.size();
  // A split uses up the middle key and each half needs at least one, so 3 keys are the least that
  // can be split. A smaller branch that exceeds the page size is built as it is, in a page
  // allocated to fit.
  if (n < 3) return false;
  return n > kMaxPairs ||
         branch_required_bytes(n, total_key_bytes_, fixed_key_) > allocator_.get_page_size();
}

// Keys [first_key, end_key) go with the children from `first_key` through `end_key`, one more than
// the keys.
std::expected<PageMut, StorageError> BranchBuilder::build_range(size_t first_key, size_t end_key,
                                                                size_t key_bytes) {
  size_t n = end_key - first_key;
  auto page = allocator_.allocate(branch_required_bytes(n, key_bytes, fixed_key_), *tracker_);
  if (!page) return std::unexpected(page.error());
  write_branch(page->memory_mut(), std::span(children_).subspan(first_key, n + 1),
               std::span(keys_).subspan(first_key, n), fixed_key_);
  return page;
}

std::expected<PageMut, StorageError> BranchBuilder::build() {
  PW_ASSERT(children_.size() == keys_.size() + 1);
  PW_ASSERT(!keys_.empty());
  return build_range(0, keys_.size(), total_key_bytes_);
}

std::expected<BranchBuilder::Split, StorageError> BranchBuilder::build_split() {
  size_t n = keys_.size();
  PW_ASSERT(children_.size() == n + 1);
  PW_ASSERT(n >= 3);
  // Divides by the number of keys, not by bytes. With 5 keys, d is 2: keys 0 and 1 with children 0
  // to 2 go left, keys 3 and 4 with children 3 to 5 go right, and key 2 is answered for the parent
  // and stored in neither half.
  size_t d = n / 2;
  size_t left_bytes = 0;
  for (size_t k = 0; k < d; ++k) left_bytes += keys_[k].bytes().size();
  size_t middle_len = keys_[d].bytes().size();
  auto left = build_range(0, d, left_bytes);
  if (!left) return std::unexpected(left.error());
  auto right = build_range(d + 1, n, total_key_bytes_ - left_bytes - middle_len);
  if (!right) return std::unexpected(right.error());
  return Split{std::move(*left), keys_[d], std::move(*right)};
}

// The children are moved out while the keys are copied, so the builder is spent afterwards and
// must not build again.
std::pair<std::vector<std::pair<PageNumber, u128>>, std::vector<std::vector<uint8_t>>>
BranchBuilder::into_parts() {
  std::vector<std::vector<uint8_t>> keys;
  keys.reserve(keys_.size());
  for (const auto& k : keys_) keys.push_back(k.to_owned());
  return {std::move(children_), std::move(keys)};
}

// ---- BranchMutator

BranchMutator::BranchMutator(std::span<uint8_t> page) : page_(page) {
  PW_ASSERT(page.size() >= 4);
  PW_ASSERT(page[0] == kBranchType);
}

// Overwrites a child's number and checksum where they stand. Both have fixed sizes, so no other
// byte moves and the keys stay valid; the new child must cover the same key range as the old one.
void BranchMutator::write_child_page(size_t i, PageNumber page, u128 checksum) {
  size_t n = pw::load_le<uint16_t>(page_.data() + 2);
  PW_ASSERT(i <= n);
  // Child numbers come after all the checksums, so a number slot that fits implies that the
  // checksum slot does too.
  PW_ASSERT(8 + 16 * (n + 1) + 8 * (i + 1) <= page_.size());
  detail::store_u128(page_.data() + 8 + 16 * i, checksum);
  pw::store_le<uint64_t>(page_.data() + 8 + 16 * (n + 1) + 8 * i, page.to_le_bytes());
}

// ---- checksums

std::expected<u128, StorageError> leaf_checksum(Bytes page, PageNumber number, OptWidth fixed_key,
                                                OptWidth fixed_value) {
  PW_ASSERT(page.size() >= 4);
  size_t n = pw::load_le<uint16_t>(page.data() + 2);
  if (n == 0) return std::unexpected(corrupted(fmt::format(msg::kLeafZeroPairs, number)));
  size_t end;
  if (!fixed_value) {
    // The last value's end is at 4 + 4n + 4(n - 1) = 8n when keys have a table as well, and at 4n
    // when they do not. For 3 fully variable pairs it is read at 24.
    auto e = u32_at(page, (fixed_key ? 4 : 8) * n);
    if (!e) return std::unexpected(corrupted(fmt::format(msg::kLeafNoOffset, number, n - 1)));
    end = *e;
  } else if (fixed_key) {
    end = n * (*fixed_key + *fixed_value) + 4;
  } else {
    auto e = u32_at(page, 4 * n);
    if (!e) return std::unexpected(corrupted(fmt::format(msg::kLeafNoOffset, number, n - 1)));
    end = *e + n * *fixed_value;
  }
  if (end > page.size())
    return std::unexpected(corrupted(fmt::format(msg::kLeafBeyondEnd, number, end, page.size())));
  // Only the used bytes are hashed. The spare room behind them can differ without changing the
  // checksum, which lets in-place edits leave old bytes there.
  return hash128_with_seed(page.first(end), 0);
}

std::expected<u128, StorageError> branch_checksum(Bytes page, PageNumber number,
                                                  OptWidth fixed_key) {
  PW_ASSERT(page.size() >= 4);
  size_t n = pw::load_le<uint16_t>(page.data() + 2);
  if (n == 0) return std::unexpected(corrupted(fmt::format(msg::kBranchZeroKeys, number)));
  size_t end;
  if (fixed_key) {
    end = n * (*fixed_key + 24) + 32;
  } else {
    // The table of key ends finishes at 28n + 32, so this test covers the raw read of its last
    // entry below.
    if (28 * n + 32 > page.size())
      return std::unexpected(corrupted(fmt::format(msg::kBranchNoOffset, number, n - 1)));
    end = pw::load_le<uint32_t>(page.data() + 28 * n + 28);
  }
  if (end > page.size())
    return std::unexpected(corrupted(fmt::format(msg::kBranchBeyondEnd, number, end, page.size())));
  return hash128_with_seed(page.first(end), 0);
}

std::expected<u128, StorageError> page_checksum(Bytes page, PageNumber number, OptWidth fixed_key,
                                                OptWidth fixed_value) {
  auto type = page_type_of(page, number);
  if (!type) return std::unexpected(type.error());
  // Has to come before the calls below, which assert a 4-byte header; a short page is thus
  // answered as Corrupted and not as a fault.
  if (page.size() < 4)
    return std::unexpected(corrupted(fmt::format(msg::kLeafNoOffset, number, 0)));
  return *type == PageType::Leaf ? leaf_checksum(page, number, fixed_key, fixed_value)
                                 : branch_checksum(page, number, fixed_key);
}

// ---- AccessGuard

AccessGuard AccessGuard::with_page(PageImpl page, ByteRange range) {
  // The view is taken before the page is moved into the guard, while `page` can still be asked for
  // its bytes.
  Bytes all = page.memory();
  return holding(std::move(page), range, all);
}

AccessGuard AccessGuard::with_arc_page(PageBytes bytes, ByteRange range) {
  Bytes all = bytes.bytes();
  return holding(std::move(bytes), range, all);
}

AccessGuard AccessGuard::with_owned(std::vector<uint8_t> bytes) {
  size_t n = bytes.size();
  // Moving a vector hands over its storage, so this view still points at the right bytes once the
  // guard owns them.
  Bytes all = bytes;
  return holding(std::move(bytes), ByteRange{0, n}, all);
}

// The pair stays readable in the page for as long as the guard lives and is removed when the guard
// is destroyed, released or assigned over. Until then the leaf must keep the pair at `position`,
// and it must hold another pair as well, because `remove` refuses the last one.
AccessGuard AccessGuard::remove_on_drop(PageMut page, ByteRange range, size_t position,
                                        OptWidth fixed_key, OptWidth fixed_value) {
  Bytes all = page.memory();
  AccessGuard g = holding(std::move(page), range, all);
  g.remove_ = RemovePair{position, fixed_key, fixed_value};
  return g;
}

void AccessGuard::remove_reserved() noexcept {
  if (!remove_) return;
  RemovePair r = *remove_;
  // Cleared before the removal so that it runs at most once. The view goes too, as removing shifts
  // the bytes it points at.
  remove_.reset();
  view_ = {};
  if (auto* page = std::get_if<PageMut>(&holder_)) {
    // The function is `noexcept` and also runs from the destructor, so a fault must not leave it;
    // it is turned into an abort that keeps the message.
    try {
      LeafMutator(page->memory_mut(), r.fixed_key, r.fixed_value).remove(r.position);
    } catch (const pw::InternalFault& f) {
      pw::abort_with_fault(f.message());
    }
  } else if (!pw::panicking()) {
    pw::abort_with_fault("internal error: entered unreachable code");
  }
}

void AccessGuard::release() noexcept {
  // The removal needs the page, so it comes before the holder is emptied.
  remove_reserved();
  view_ = {};
  holder_ = std::monostate{};
}

// A moved-from holder is empty (shared bytes let go, a writable page without
// owner, a vector without storage), so it is left in place rather than
// reset: the move costs no second visit of the variant.
AccessGuard::AccessGuard(AccessGuard&& other) noexcept
    : holder_(std::move(other.holder_)), view_(other.view_), remove_(other.remove_) {
  // Copying an optional leaves the source set, so without this reset both guards would remove a
  // pair.
  other.remove_.reset();
  other.view_ = {};
}

AccessGuard& AccessGuard::operator=(AccessGuard&& other) noexcept {
  if (this != &other) {
    // A removal pending in the target is carried out now, before its page is replaced. The
    // self-assignment test above keeps this from dropping the guard's own page.
    release();
    holder_ = std::move(other.holder_);
    view_ = other.view_;
    remove_ = other.remove_;
    other.remove_.reset();
    other.view_ = {};
  }
  return *this;
}

// The holder itself goes with the members.
AccessGuard::~AccessGuard() { remove_reserved(); }

std::span<uint8_t> AccessGuardMutInPlace::as_mut() {
  auto bytes = page_.memory_mut();
  // The range is checked against the page on each call. The span has the value's stored length, so
  // bytes can be changed through it but the value cannot grow or shrink.
  PW_ASSERT(range_.first <= range_.second && range_.second <= bytes.size());
  return bytes.subspan(range_.first, range_.second - range_.first);
}

}  // namespace velk
