// Leaf and branch pages of the B-tree: their read views, builders and in-place
// editors, the size rules that decide between editing, rebuilding and
// splitting, the per-page checksums, and the guards through which stored
// values are handed out without copying.
//
// Leaf page (n pairs; every offset absolute from the start of the page):
//   offset                 width    field
//   0                      u8       type, 1
//   1                      u8       reserved, never read
//   2                      u16      n, the pair count
//   4                      n x u32  key ends (variable-width keys only)
//   4 [+ 4n]               n x u32  value ends (variable-width values only)
//   P                      K bytes  keys 0 .. n-1, packed
//   P + K                  V bytes  values 0 .. n-1, packed; total_length = P + K + V
// where P = 4 + (keys variable ? 4n : 0) + (values variable ? 4n : 0).
//
// Branch page (n keys, n + 1 children):
//   offset                 width          field
//   0                      u8             type, 2
//   1                      u8             reserved
//   2                      u16            n, the key count
//   4                      4              reserved
//   8                      (n+1) x 16     child checksums (u128, low half first)
//   8 + 16(n+1)            (n+1) x u64    child page numbers (stored form)
//   24n + 32               n x u32        key ends (variable-width keys only)
//   24n + 32 [+ 4n]        keys           keys 0 .. n-1, packed; total_length ends them
// Every key under child i (i < n) sorts at or before key i; every key under
// child i + 1 sorts after it.
//
// All integers little-endian. The layouts are canonical: a pair set has one
// leaf form, and every in-place edit leaves exactly that form. Builders zero
// their pages first, so reserved and unused bytes are zero in fresh pages.
//
// Pages read from the file are outside input: every read view checks each
// offset before use and reports a page that does not hold together as
// `Corrupted`. Builders and editors work on our own pages; a broken
// precondition there is an internal fault.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "tree_store/key_search.h"
#include "tree_store/page_source.h"
#include "tree_store/page_store/base.h"
#include "velk/error.h"
#include "velk/types.h"

namespace velk {

using OptWidth = std::optional<size_t>;
using ByteRange = std::pair<size_t, size_t>;  // [first, second)

inline constexpr uint8_t kLeafType = 1;
inline constexpr uint8_t kBranchType = 2;
inline constexpr size_t kMaxPairs = 65535;

enum class PageType : uint8_t { Leaf = 1, Branch = 2 };

// Byte 0 of a B-tree page: leaf or branch, anything else Corrupted.
// Requires a non-empty page.
std::expected<PageType, StorageError> page_type_of(Bytes page, PageNumber number);

// Binary search over `count` sorted keys by `compare` (query, key):
// (index, found); not found gives the index of the first key after the query.
// None when `key_at` finds a key outside its page.
template <typename KeyAt, typename Compare>
std::optional<std::pair<size_t, bool>> search_keys_by(Bytes query, size_t count, KeyAt key_at,
                                                      Compare compare) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::optional<Bytes> k = key_at(mid);
    if (!k) return std::nullopt;
    auto c = compare(query, *k);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return std::pair{mid, true};
    }
  }
  return std::pair{lo, false};
}

// The same by the key order of `KC`.
template <typename KC, typename KeyAt>
std::optional<std::pair<size_t, bool>> search_keys(Bytes query, size_t count, KeyAt key_at) {
  return search_keys_by(query, count, key_at, [](Bytes a, Bytes b) { return KC::compare(a, b); });
}

// ---- leaf pages

// Read view of a leaf page; borrows the bytes. Every accessor answers none
// for an index past the end or an offset outside the page.
class LeafAccessor {
 public:
  // Requires a page of at least 4 bytes.
  LeafAccessor(Bytes page, OptWidth fixed_key, OptWidth fixed_value);

  size_t num_pairs() const { return num_pairs_; }
  Bytes page() const { return page_; }
  OptWidth fixed_key() const { return fixed_key_; }
  OptWidth fixed_value() const { return fixed_value_; }

  std::optional<ByteRange> key_range(size_t i) const;
  std::optional<ByteRange> value_range(size_t i) const;
  std::optional<std::pair<ByteRange, ByteRange>> entry_ranges(size_t i) const;
  std::optional<Bytes> key(size_t i) const;
  std::optional<std::pair<Bytes, Bytes>> entry(size_t i) const;
  // Start of value i; for i = n the end of the last value.
  std::optional<size_t> offset_of_value(size_t i) const;
  // Where value 0 starts (the end of the keys).
  std::optional<size_t> offset_of_first_value() const;
  // The end of the last value: the bytes the checksum covers.
  std::optional<size_t> total_length() const;
  // Key bytes, and key plus value bytes, of the pairs [start, end).
  std::optional<size_t> length_of_keys(size_t start, size_t end) const;
  std::optional<size_t> length_of_pairs(size_t start, size_t end) const;

  // Like key(i) for pages known to be sound; anything else is an internal fault.
  Bytes key_unchecked(size_t i) const;

  // Binary search by the key order of `KC`: (index, found). Not found: the
  // index where the key would go. None when a key lies outside the page.
  template <typename KC>
  std::optional<std::pair<size_t, bool>> position(Bytes query) const {
    if (fixed_key_) {
      // Fixed-width keys sit packed in one block: once the block lies inside
      // the page, every probe is a plain slice of it.
      size_t w = *fixed_key_;
      if (pairs_start_ <= page_.size() && num_pairs_ * w <= page_.size() - pairs_start_) {
        const uint8_t* keys = page_.data() + pairs_start_;
        if (w == query.size()) {
          // The end tables come along: a hit reads its value's end next.
          prefetch_lines(page_.data(), pairs_start_ + num_pairs_ * w);
          return search_fixed<KC>(keys, num_pairs_, w, query);
        }
        return search_keys<KC>(query, num_pairs_, [keys, w](size_t i) {
          return std::optional<Bytes>(Bytes(keys + i * w, w));
        });
      }
    }
    return search_keys<KC>(query, num_pairs_, [this](size_t i) { return key(i); });
  }

 private:
  // Start of key 0: past the header and the end tables.
  size_t pairs_start() const { return pairs_start_; }
  std::optional<size_t> key_end(size_t i) const;
  std::optional<size_t> value_end(size_t i) const;

  Bytes page_;
  OptWidth fixed_key_;
  OptWidth fixed_value_;
  size_t num_pairs_;
  size_t pairs_start_;
};

// A leaf whose every key and value offset was checked once to lie inside the
// page, in order: entry ranges then need no further checks. Borrows the
// page's bytes. Scans build one per leaf instead of checking per entry.
class SoundLeaf {
 public:
  // None when some entry of the leaf is out of order or outside the page
  // (the per-entry accessors of LeafAccessor then tell which).
  static std::optional<SoundLeaf> of(const LeafAccessor& leaf);

  size_t num_pairs() const { return num_pairs_; }
  // Asks the processor to start loading every cache line of the leaf's
  // pairs, so that a walk through them does not wait on one line at a time.
  void prefetch() const {
    for (size_t at = keys_start_ & ~size_t(63); at < used_; at += 64)
      __builtin_prefetch(data_ + at);
  }
  // The key and value ranges of pair i. Requires i < num_pairs().
  std::pair<ByteRange, ByteRange> entry_ranges(size_t i) const {
    PW_ASSERT(i < num_pairs_);
    ByteRange key, value;
    if (key_width_) {
      key.first = keys_start_ + i * *key_width_;
      key.second = key.first + *key_width_;
    } else {
      key.second = bounded_end(4 + 4 * i);
      key.first = std::min<size_t>(i == 0 ? keys_start_ : end_at(4 + 4 * (i - 1)), key.second);
    }
    if (value_width_) {
      value.first = values_start_ + i * *value_width_;
      value.second = value.first + *value_width_;
    } else {
      value.second = bounded_end(value_table_ + 4 * i);
      value.first = std::min<size_t>(i == 0 ? values_start_ : end_at(value_table_ + 4 * (i - 1)),
                                     value.second);
    }
    return {key, value};
  }

 private:
  SoundLeaf() = default;
  size_t end_at(size_t at) const { return pw::load_le<uint32_t>(data_ + at); }
  // An end read again from the page, kept inside the bytes `of` checked:
  // the page may be bytes lent in place, which another process can change
  // after the check. For a leaf that stayed as checked this is the end.
  size_t bounded_end(size_t at) const { return std::min(end_at(at), used_); }

  const uint8_t* data_ = nullptr;
  size_t num_pairs_ = 0;
  OptWidth key_width_;
  OptWidth value_width_;
  size_t keys_start_ = 0;
  size_t values_start_ = 0;
  size_t value_table_ = 0;
  size_t used_ = 0;  // the end of the last value
};

// Bytes a leaf of `num_pairs` pairs with `pair_bytes` key and value bytes needs.
size_t leaf_required_bytes(size_t num_pairs, size_t pair_bytes, OptWidth fixed_key,
                           OptWidth fixed_value);

// Whether a leaf of that many pairs and bytes must split: at least two pairs,
// and more than 65,535 pairs or more than `page_size` bytes.
bool leaf_split_required(size_t num_pairs, size_t pair_bytes, OptWidth fixed_key,
                         OptWidth fixed_value, size_t page_size);

// True when the leaf holds one pair whose used bytes reach `threshold`.
// Requires a sound leaf.
bool is_single_large_value(const LeafAccessor& leaf, size_t threshold);

// (pairs left, pair bytes left) after removing the ascending `indexes`.
// Requires a sound leaf and indexes below its pair count.
std::pair<size_t, size_t> retained_after_removals(const LeafAccessor& leaf,
                                                  std::span<const size_t> indexes);

// Collects pairs in key order and writes them as one leaf or two. Pair bytes
// are borrowed: the caller keeps them alive until the build.
class LeafBuilder {
 public:
  LeafBuilder(PageWriter& allocator, std::shared_ptr<PageTracker> tracker, size_t capacity,
              OptWidth fixed_key, OptWidth fixed_value);

  // Appends one pair. Requires: key sorts after every key pushed so far.
  void push(Bytes key, Bytes value);
  // Every pair of `leaf` except the one at `skip`. Requires a sound leaf.
  void push_all_except(const LeafAccessor& leaf, std::optional<size_t> skip);
  // Every pair of `leaf` except those at the strictly ascending `skip`.
  void push_all_except_indexes(const LeafAccessor& leaf, std::span<const size_t> skip);

  size_t num_pairs() const { return pairs_.size(); }
  bool should_split() const;

  // One leaf at exactly the needed size. More than 65,535 pairs or none is
  // an internal fault.
  std::expected<PageMut, StorageError> build();

  struct Split {
    PageMut left;
    Bytes separator;  // borrowed from the pushed keys
    PageMut right;
  };
  // Two leaves split near the byte midpoint, and the separator the parent
  // stores. Requires at least 2 and at most 131,070 pairs.
  template <typename KC>
  std::expected<Split, StorageError> build_split() {
    return build_split(&KC::separator);
  }
  // The same with the key type's separator passed at run time.
  std::expected<Split, StorageError> build_split(Bytes (*separator)(Bytes, Bytes)) {
    size_t d = split_point();
    return build_halves(d, separator(pairs_[d - 1].first, pairs_[d].first));
  }

 private:
  // The number of pairs the first leaf takes.
  size_t split_point() const;
  std::expected<Split, StorageError> build_halves(size_t division, Bytes separator);
  std::expected<PageMut, StorageError> build_range(size_t start, size_t end, size_t key_bytes,
                                                   size_t value_bytes);

  PageWriter& allocator_;
  std::shared_ptr<PageTracker> tracker_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  OptWidth fixed_key_;
  OptWidth fixed_value_;
  size_t total_key_bytes_ = 0;
  size_t total_value_bytes_ = 0;
};

// Writes `pairs` as a leaf into `page`, which must be exactly their required
// size or larger; bytes past the leaf are zeroed, byte 1 is zero.
void write_leaf(std::span<uint8_t> page, std::span<const std::pair<Bytes, Bytes>> pairs,
                OptWidth fixed_key, OptWidth fixed_value);

// In-place editor of a writable leaf of the running transaction. Each edit
// leaves the bytes a fresh build of the new pair set would have (bytes past
// the new end keep old contents).
class LeafMutator {
 public:
  // Requires byte 0 to be the leaf type.
  LeafMutator(std::span<uint8_t> page, OptWidth fixed_key, OptWidth fixed_value);

  static bool sufficient_insert_inplace_space(const PageMut& page, size_t position,
                                              OptWidth fixed_key, OptWidth fixed_value, Bytes key,
                                              Bytes value);
  static bool sufficient_replace_inplace_space(const PageMut& page, size_t position,
                                               OptWidth fixed_key, OptWidth fixed_value,
                                               Bytes new_value);

  // Inserts before pair i (at the end when i = n). Requires room.
  void insert(size_t i, Bytes key, Bytes value);
  // Replaces value i. Requires room for the growth.
  void replace(size_t i, Bytes new_value);
  // Removes pair i. Requires i < n and n > 1.
  void remove(size_t i);
  // Removes the strictly ascending pairs `indexes`, leaving at least one.
  void remove_indices(std::span<const size_t> indexes);

 private:
  LeafAccessor view() const { return LeafAccessor(page_, fixed_key_, fixed_value_); }
  void set_num_pairs(size_t n);
  void add_to_offset(size_t at, int64_t delta);

  std::span<uint8_t> page_;
  OptWidth fixed_key_;
  OptWidth fixed_value_;
};

// Owned copies of pairs that leave their pages, in key order, extendable at
// both ends. Bytes are only ever appended to one buffer, so a recorded
// entry's ranges never move.
class OwnedEntryBuffer {
 public:
  void push_back(Bytes key, Bytes value);
  void push_front(Bytes key, Bytes value);
  std::optional<std::pair<Bytes, Bytes>> front() const;
  std::optional<std::pair<Bytes, Bytes>> back() const;
  size_t size() const { return entries_.size(); }
  // Key plus value bytes of all entries.
  size_t pair_bytes() const { return pair_bytes_; }
  // Entry i from the front.
  std::pair<Bytes, Bytes> at(size_t i) const;

  // Copies every pair of `leaf` except the ascending `skip`, in leaf order;
  // forward adds them at the back, backward at the front, so that the front
  // still reads in leaf order. Requires a sound leaf.
  void extend_from_leaf(const LeafAccessor& leaf, std::span<const size_t> skip, bool forward);
  // The same for pairs [start, end) with no skips.
  void extend_from_leaf_range(const LeafAccessor& leaf, size_t start, size_t end, bool forward);

 private:
  struct Entry {
    ByteRange key, value;
  };
  Entry append(Bytes key, Bytes value);
  void push_entry(const LeafAccessor& leaf, size_t i, bool at_back);
  std::pair<Bytes, Bytes> view(const Entry& e) const;

  std::deque<Entry> entries_;
  std::vector<uint8_t> bytes_;
  size_t pair_bytes_ = 0;
};

// ---- branch pages

// Read view of a branch page; borrows the bytes. Accessors answer none for an
// index past the end or an offset outside the page.
class BranchAccessor {
 public:
  // Requires a page of at least 4 bytes.
  BranchAccessor(Bytes page, OptWidth fixed_key);

  size_t num_keys() const { return num_keys_; }
  size_t count_children() const { return num_keys_ + 1; }
  Bytes page() const { return page_; }

  std::optional<Bytes> key(size_t i) const;
  std::optional<PageNumber> child_page(size_t i) const;
  std::optional<u128> child_checksum(size_t i) const;
  // The end of the last key: the bytes the checksum covers.
  std::optional<size_t> total_length() const;

  // The child that holds `query` by the key order of `KC`: the first
  // separator at or after the query, the last child when none is. None when
  // a key or the child slot lies outside the page.
  template <typename KC>
  std::optional<std::pair<size_t, PageNumber>> child_for_key(Bytes query) const {
    std::optional<std::pair<size_t, bool>> found;
    size_t keys_start = 24 * num_keys_ + 32;
    if (fixed_key_ && keys_start <= page_.size() &&
        num_keys_ * *fixed_key_ <= page_.size() - keys_start) {
      // Fixed-width keys sit packed in one block inside the page: every probe
      // is a plain slice of it.
      size_t w = *fixed_key_;
      const uint8_t* keys = page_.data() + keys_start;
      if (w == query.size()) {
        prefetch_lines(keys, num_keys_ * w);
        found = search_fixed<KC>(keys, num_keys_, w, query);
      } else {
        found = search_keys<KC>(query, num_keys_, [keys, w](size_t i) {
          return std::optional<Bytes>(Bytes(keys + i * w, w));
        });
      }
    } else {
      found = search_keys<KC>(query, num_keys_, [this](size_t i) { return key(i); });
    }
    if (!found) return std::nullopt;
    auto child = child_page(found->first);
    if (!child) return std::nullopt;
    return std::pair{found->first, *child};
  }

 private:
  Bytes page_;
  OptWidth fixed_key_;
  size_t num_keys_;
};

// A key a branch builder holds: a view of bytes someone else keeps alive, or
// owned bytes. Copies of an owning key own their copy.
class BranchKey {
 public:
  static BranchKey borrowed(Bytes b) {
    BranchKey k;
    k.view_ = b;
    return k;
  }
  static BranchKey owning(std::vector<uint8_t> v) {
    BranchKey k;
    k.owned_ = std::move(v);
    return k;
  }
  Bytes bytes() const { return owned_ ? Bytes(*owned_) : view_; }
  bool is_owned() const { return owned_.has_value(); }
  std::vector<uint8_t> to_owned() const { return {bytes().begin(), bytes().end()}; }

 private:
  Bytes view_;
  std::optional<std::vector<uint8_t>> owned_;
};

// Collects children and separator keys and writes one branch page or two.
class BranchBuilder {
 public:
  BranchBuilder(PageWriter& allocator, std::shared_ptr<PageTracker> tracker, size_t child_capacity,
                OptWidth fixed_key);

  void push_child(PageNumber page, u128 checksum);
  // A borrowed key; the caller keeps its bytes alive until the build.
  void push_key(Bytes key);
  void push_key(BranchKey key);
  // Every child and key of `branch`, keys borrowed from it.
  void push_all(const BranchAccessor& branch);

  size_t num_children() const { return children_.size(); }
  size_t num_keys() const { return keys_.size(); }
  // Bytes of all keys pushed so far.
  size_t key_bytes() const { return total_key_bytes_; }

  bool should_split() const;
  // One branch page. Requires children = keys + 1 and at least one key.
  std::expected<PageMut, StorageError> build();

  struct Split {
    PageMut left;
    BranchKey middle;
    PageMut right;
  };
  // Splits by key count around the middle key, which moves up. Requires at
  // least 3 keys.
  std::expected<Split, StorageError> build_split();

  // The children and the keys as owned byte strings, without building.
  std::pair<std::vector<std::pair<PageNumber, u128>>, std::vector<std::vector<uint8_t>>>
  into_parts();

 private:
  std::expected<PageMut, StorageError> build_range(size_t first_key, size_t end_key,
                                                   size_t key_bytes);

  PageWriter& allocator_;
  std::shared_ptr<PageTracker> tracker_;
  std::vector<std::pair<PageNumber, u128>> children_;
  std::vector<BranchKey> keys_;
  OptWidth fixed_key_;
  size_t total_key_bytes_ = 0;
};

// Bytes a branch of `num_keys` keys with `key_bytes` key bytes needs.
size_t branch_required_bytes(size_t num_keys, size_t key_bytes, OptWidth fixed_key);

// Writes a branch of `children` (one more than `keys`) into `page`, zeroing
// every byte it does not write.
void write_branch(std::span<uint8_t> page, std::span<const std::pair<PageNumber, u128>> children,
                  std::span<const BranchKey> keys, OptWidth fixed_key);

// Overwrites child slots of a writable branch page in place.
class BranchMutator {
 public:
  // Requires byte 0 to be the branch type.
  explicit BranchMutator(std::span<uint8_t> page);
  // Requires i to be a child index of the page.
  void write_child_page(size_t i, PageNumber page, u128 checksum);

 private:
  std::span<uint8_t> page_;
};

// ---- checksums

// XXH3-128 (seed 0) of the leaf's used bytes, or Corrupted when the leaf has
// no pairs or its last offset is unreadable or past the page.
std::expected<u128, StorageError> leaf_checksum(Bytes page, PageNumber number, OptWidth fixed_key,
                                                OptWidth fixed_value);
// The same for a branch page.
std::expected<u128, StorageError> branch_checksum(Bytes page, PageNumber number,
                                                  OptWidth fixed_key);
// The checksum of either kind, chosen by the type byte.
std::expected<u128, StorageError> page_checksum(Bytes page, PageNumber number, OptWidth fixed_key,
                                                OptWidth fixed_value);

// ---- access guards

// A stored value handed out without copying: the holder of its bytes and
// their range. Moves, never copies. A guard made to remove its pair removes
// it from its writable leaf when destroyed.
class AccessGuard {
 public:
  static AccessGuard with_page(PageImpl page, ByteRange range);
  static AccessGuard with_arc_page(PageBytes bytes, ByteRange range);
  static AccessGuard with_owned(std::vector<uint8_t> bytes);
  // Over a writable leaf; removes pair `position` on destruction.
  static AccessGuard remove_on_drop(PageMut page, ByteRange range, size_t position,
                                    OptWidth fixed_key, OptWidth fixed_value);

  AccessGuard(AccessGuard&& other) noexcept;
  AccessGuard& operator=(AccessGuard&& other) noexcept;
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  ~AccessGuard();

  // The value's bytes; they stay where they are when the guard moves.
  Bytes bytes() const { return view_; }
  // The value decoded by `V`'s codec; Corrupted when the stored bytes break
  // the encoding.
  template <typename V>
  auto value() const {
    return Codec<V>::from_bytes(bytes());
  }

 private:
  struct RemovePair {
    size_t position;
    OptWidth fixed_key;
    OptWidth fixed_value;
  };
  using Holder = std::variant<std::monostate, PageImpl, PageMut, std::vector<uint8_t>, PageBytes>;

  AccessGuard() = default;
  // Every holder keeps its bytes in one heap buffer that moving the holder
  // does not move, so the view taken here stays valid for the guard's life.
  template <typename H>
  static AccessGuard holding(H&& holder, ByteRange range, Bytes all) {
    PW_ASSERT(range.first <= range.second && range.second <= all.size());
    AccessGuard g;
    g.holder_.emplace<std::decay_t<H>>(std::forward<H>(holder));
    g.view_ = all.subspan(range.first, range.second - range.first);
    return g;
  }
  // Removes the reserved pair, if any; the holder stays.
  void remove_reserved() noexcept;
  void release() noexcept;

  Holder holder_;
  Bytes view_;
  std::optional<RemovePair> remove_;
};

// A value reserved in a writable leaf, to be written in place.
class AccessGuardMutInPlace {
 public:
  AccessGuardMutInPlace(PageMut page, ByteRange range) : page_(std::move(page)), range_(range) {}
  // The value's bytes, writable. Requires the only reference to the page.
  std::span<uint8_t> as_mut();

 private:
  PageMut page_;
  ByteRange range_;
};

}  // namespace velk
