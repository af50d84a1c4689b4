// Copy-on-write insertion, deletion and in-place overwrite over stored bytes.
#include "tree_store/btree_mutator.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "messages.h"
#include "tree_store/btree.h"

namespace velk {

namespace {

constexpr u128 kPlaceholder = kPlaceholderChecksum;

template <typename T>
std::unexpected<StorageError> fail(T&& error) {
  return std::unexpected(StorageError(std::forward<T>(error)));
}

// Binary search of `key` in a leaf by the descriptor's order: (position,
// found). Corrupted when a probed key lies outside the page.
std::expected<std::pair<size_t, bool>, StorageError> find_in_leaf(const LeafAccessor& leaf,
                                                                  Bytes key,
                                                                  const TreeDescriptor& d,
                                                                  PageNumber number) {
  auto found = search_keys_by(
      key, leaf.num_pairs(), [&](size_t i) { return leaf.key(i); }, d.compare);
  if (!found) return fail(leaf_outside(number, leaf.num_pairs()));
  return *found;
}

struct ChildSlot {
  size_t index;
  PageNumber page;
  u128 checksum;
};

// The child of a branch that holds `key`: the first separator at or after the
// key, the last child when there is none.
std::expected<ChildSlot, StorageError> find_child(const BranchAccessor& branch, Bytes key,
                                                  const TreeDescriptor& d, PageNumber number) {
  auto found = search_keys_by(
      key, branch.num_keys(), [&](size_t i) { return branch.key(i); }, d.compare);
  if (!found) return fail(branch_outside(number, branch.num_keys()));
  size_t index = found->first;
  auto page = branch.child_page(index);
  auto sum = branch.child_checksum(index);
  if (!page || !sum) return fail(branch_outside(number, index));
  return ChildSlot{index, *page, *sum};
}

std::vector<uint8_t> owned(Bytes b) { return {b.begin(), b.end()}; }

// A guard over value `position` of a freshly written leaf.
AccessGuardMutInPlace value_guard(PageMut page, size_t position, size_t value_len,
                                  const TreeDescriptor& d) {
  LeafAccessor leaf(page.memory(), d.fixed_key, d.fixed_value);
  auto start = leaf.offset_of_value(position);
  PW_ASSERT(start.has_value());
  return AccessGuardMutInPlace(std::move(page), ByteRange{*start, *start + value_len});
}

// A read-only view of a page's bytes in the shape the in-place space checks
// take; it gives nothing back when dropped.
PageMut view_of(const PageImpl& page) {
  return PageMut(page.get_page_number(), page.shared_bytes());
}

// The used length of a leaf, or Corrupted.
std::expected<size_t, StorageError> used_length(const LeafAccessor& leaf, PageNumber number) {
  auto used = leaf.total_length();
  if (!used || *used > leaf.page().size()) return fail(leaf_outside(number, leaf.num_pairs()));
  return *used;
}

// Every child and key of `branch` as stored. Corrupted when one is unreadable.
std::expected<void, StorageError> push_branch_range(BranchBuilder& builder,
                                                    const BranchAccessor& branch, PageNumber number,
                                                    size_t first, size_t end) {
  for (size_t i = first; i < end; ++i) {
    auto child = branch.child_page(i);
    auto sum = branch.child_checksum(i);
    if (!child || !sum) return fail(branch_outside(number, i));
    builder.push_child(*child, *sum);
  }
  return {};
}

std::expected<Bytes, StorageError> branch_key(const BranchAccessor& branch, PageNumber number,
                                              size_t i) {
  auto key = branch.key(i);
  if (!key) return fail(branch_outside(number, i));
  return *key;
}

// The page writer of a branch rebuild that may build into the branch's own
// page: the first allocation of that page's order gets the page back, opened
// for writing, instead of a new page, so that a branch the running
// transaction already owns gains a child without an allocation and a free.
// The caller copies the old bytes aside first, since the rebuild reads the
// old keys while it writes, and drops every read handle of the page.
class ReusingWriter final : public PageWriter {
 public:
  ReusingWriter(PageWriter& pages, std::optional<PageNumber> reusable)
      : pages_(pages), reusable_(reusable) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    return pages_.get_page(page);
  }
  std::expected<PageMut, StorageError> allocate(size_t bytes, PageTracker& tracker) override {
    if (reusable_ && order_of(bytes) == reusable_->page_order) {
      PageNumber page = *reusable_;
      reusable_.reset();
      auto writable = pages_.get_page_mut(page);
      if (writable) reused_ = true;
      return writable;
    }
    return pages_.allocate(bytes, tracker);
  }
  std::expected<PageMut, StorageError> get_page_mut(PageNumber page) override {
    return pages_.get_page_mut(page);
  }
  bool free_if_uncommitted(PageNumber page, PageTracker& tracker) override {
    return pages_.free_if_uncommitted(page, tracker);
  }
  bool uncommitted(PageNumber page) const override { return pages_.uncommitted(page); }
  uint32_t get_page_size() const override { return pages_.get_page_size(); }

  // Whether the reusable page was handed out (and so must not be freed).
  bool reused() const { return reused_; }

 private:
  // The order of the smallest power-of-two run of pages holding `bytes`.
  uint8_t order_of(size_t bytes) const {
    uint8_t order = 0;
    while ((size_t(pages_.get_page_size()) << order) < bytes) ++order;
    return order;
  }

  PageWriter& pages_;
  std::optional<PageNumber> reusable_;
  bool reused_ = false;
};

// Scratch bytes of the calling thread for the old contents of a branch that
// is rebuilt into its own page. One level of a tree operation uses it at a
// time: a level rebuilds only after the levels below it have returned.
std::vector<uint8_t>& branch_scratch() {
  thread_local std::vector<uint8_t> scratch;
  return scratch;
}

// Gives a branch of `n` keys, whose bytes end at `total`, one more child at
// its end: `key` becomes key n and (child, checksum) child n + 1. The result
// is byte for byte the branch a fresh build of the n + 1 keys writes (layout
// in btree_base.h): every region moves up to its new offset, the highest
// first since each moves up, and the variable-width key ends grow by the
// shift of the keys. Requires room for the new key and its slots.
void append_last_child(std::span<uint8_t> page, OptWidth fixed_key, size_t n, size_t total,
                       Bytes key, PageNumber child, u128 checksum) {
  uint8_t* p = page.data();
  const size_t end_bytes = fixed_key ? 0 : 4;
  const size_t shift = 24 + end_bytes;  // one checksum, one page number, one key end
  const size_t keys_at = 24 * n + 32 + end_bytes * n;
  const size_t key_bytes = total - keys_at;
  const size_t new_total = total + shift + key.size();
  PW_ASSERT(total >= keys_at && new_total <= page.size());
  std::memmove(p + keys_at + shift, p + keys_at, key_bytes);
  if (!key.empty()) std::memcpy(p + keys_at + shift + key_bytes, key.data(), key.size());
  if (!fixed_key) {
    const size_t ends_at = 24 * n + 32;
    const size_t new_ends_at = ends_at + 24;
    for (size_t i = n; i-- > 0;) {
      uint32_t end = pw::load_le<uint32_t>(p + ends_at + 4 * i);
      pw::store_le<uint32_t>(p + new_ends_at + 4 * i, static_cast<uint32_t>(end + shift));
    }
    pw::store_le<uint32_t>(p + new_ends_at + 4 * n, static_cast<uint32_t>(new_total));
  }
  const size_t numbers_at = 8 + 16 * (n + 1);
  std::memmove(p + numbers_at + 16, p + numbers_at, 8 * (n + 1));
  pw::store_le<uint64_t>(p + numbers_at + 16 + 8 * (n + 1), child.to_le_bytes());
  detail::store_u128(p + numbers_at, checksum);
  pw::store_le<uint16_t>(p + 2, static_cast<uint16_t>(n + 1));
}

// Gives a leaf of `n` pairs, whose bytes end at `total`, the pair (key,
// value) at its end: byte for byte what the leaf editor's insert at n and a
// fresh build write (layout in btree_base.h), in one pass per region. Every
// region moves up to its new offset, the highest first: the values by the
// new slots and the key, the keys by the new slots; the absolute key and
// value ends grow by the same shifts. Requires room for the pair.
void append_pair(std::span<uint8_t> page, OptWidth fixed_key, OptWidth fixed_value, size_t n,
                 size_t total, Bytes key, Bytes value) {
  uint8_t* p = page.data();
  const size_t kp = fixed_key ? 0 : 4, vp = fixed_value ? 0 : 4;
  const size_t kl = key.size(), vl = value.size();
  const size_t keys_at = 4 + (kp + vp) * n;
  const size_t key_bytes =
      fixed_key ? n * *fixed_key : pw::load_le<uint32_t>(p + 4 + 4 * (n - 1)) - keys_at;
  const size_t values_at = keys_at + key_bytes;
  const size_t new_total = total + kp + vp + kl + vl;
  PW_ASSERT(n > 0 && values_at <= total && new_total <= page.size());
  std::memmove(p + values_at + kp + vp + kl, p + values_at, total - values_at);
  if (vl) std::memcpy(p + new_total - vl, value.data(), vl);
  std::memmove(p + keys_at + kp + vp, p + keys_at, key_bytes);
  if (kl) std::memcpy(p + values_at + kp + vp, key.data(), kl);
  if (vp) {
    const size_t ends_at = 4 + kp * n, new_ends_at = ends_at + kp;
    const auto shift = static_cast<uint32_t>(kp + vp + kl);
    for (size_t j = n; j-- > 0;)
      pw::store_le<uint32_t>(p + new_ends_at + 4 * j,
                             pw::load_le<uint32_t>(p + ends_at + 4 * j) + shift);
    pw::store_le<uint32_t>(p + new_ends_at + 4 * n, static_cast<uint32_t>(new_total));
  }
  if (kp) {
    const auto shift = static_cast<uint32_t>(kp + vp);
    for (size_t j = 0; j < n; ++j)
      pw::store_le<uint32_t>(p + 4 + 4 * j, pw::load_le<uint32_t>(p + 4 + 4 * j) + shift);
    pw::store_le<uint32_t>(p + 4 + 4 * n, static_cast<uint32_t>(values_at + kp + vp + kl));
  }
  pw::store_le<uint16_t>(p + 2, static_cast<uint16_t>(n + 1));
}

// Pushes every pair of `leaf` except the ascending `skip` into `builder`.
std::expected<void, StorageError> push_leaf_except(LeafBuilder& builder, const LeafAccessor& leaf,
                                                   PageNumber number,
                                                   std::span<const size_t> skip) {
  size_t next_skip = 0;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (next_skip < skip.size() && skip[next_skip] == i) {
      ++next_skip;
      continue;
    }
    auto entry = leaf.entry(i);
    if (!entry) return fail(leaf_outside(number, i));
    builder.push(entry->first, entry->second);
  }
  return {};
}

}  // namespace

// ---- insertion

std::expected<std::pair<std::optional<AccessGuard>, AccessGuardMutInPlace>, StorageError>
MutateHelper::insert(Bytes key, Bytes value) {
  using Result = std::pair<std::optional<AccessGuard>, AccessGuardMutInPlace>;
  appended_leaf_.reset();
  if (!root_) {
    LeafBuilder builder(pages_, tracker_, 1, desc_.fixed_key, desc_.fixed_value);
    builder.push(key, value);
    auto leaf = builder.build();
    if (!leaf) return std::unexpected(leaf.error());
    PageNumber number = leaf->get_page_number();
    auto guard = value_guard(std::move(*leaf), 0, value.size(), desc_);
    root_ = BtreeHeader{number, kPlaceholder, 1};
    appended_leaf_ = number;
    return Result(std::nullopt, std::move(guard));
  }
  auto page = fetch_tree_page(pages_, root_->root);
  if (!page) return std::unexpected(page.error());
  auto result = insert_helper(std::move(page->page), root_->checksum, key, value, true, 1);
  if (!result) return std::unexpected(result.error());
  uint64_t length = root_->length + (result->old ? 0 : 1);
  if (result->sibling) {
    BranchBuilder builder(pages_, tracker_, 2, desc_.fixed_key);
    builder.push_child(result->root, result->checksum);
    builder.push_key(Bytes(result->sibling->separator));
    builder.push_child(result->sibling->page, result->sibling->checksum);
    auto branch = builder.build();
    if (!branch) return std::unexpected(branch.error());
    root_ = BtreeHeader{branch->get_page_number(), kPlaceholder, length};
  } else {
    root_ = BtreeHeader{result->root, result->checksum, length};
  }
  return Result(std::move(result->old), std::move(result->inserted));
}

namespace {

// Where the regions of a leaf lie, as appending at its end needs them.
struct LeafTail {
  size_t n;            // pairs
  size_t keys_at;      // start of the keys
  size_t last_key_at;  // start of the last key
  size_t values_at;    // end of the keys, start of the values
  size_t used;         // end of the values
};

// The layout read straight off the page (this runs once per pair of an
// ascending load, or once per leaf when the appends are gathered): the pair
// count, the offset slots, where the keys end and where the values end, each
// checked against the page. None when the page is no leaf, has no pairs or
// does not hold together, or when it holds one pair of a page or more, which
// keeps its leaf to itself (see insert_into_leaf).
std::optional<LeafTail> leaf_tail(Bytes bytes, const TreeDescriptor& desc, size_t page_size) {
  const size_t size = bytes.size();
  if (size < 4 || bytes[0] != static_cast<uint8_t>(PageType::Leaf)) return std::nullopt;
  const uint8_t* p = bytes.data();
  const size_t n = pw::load_le<uint16_t>(p + 2);
  if (n == 0) return std::nullopt;
  const size_t kp = desc.fixed_key ? 0 : 4, vp = desc.fixed_value ? 0 : 4;
  const size_t keys_at = 4 + (kp + vp) * n;
  if (keys_at > size) return std::nullopt;
  auto key_end = [&](size_t i) -> size_t {
    return desc.fixed_key ? keys_at + (i + 1) * *desc.fixed_key
                          : pw::load_le<uint32_t>(p + 4 + 4 * i);
  };
  const size_t last_key_at = n == 1 ? keys_at : key_end(n - 2);
  const size_t values_at = key_end(n - 1);
  const size_t used = desc.fixed_value ? values_at + n * *desc.fixed_value
                                       : pw::load_le<uint32_t>(p + 4 + kp * n + 4 * (n - 1));
  if (last_key_at < keys_at || last_key_at > values_at || values_at > used || used > size)
    return std::nullopt;
  if (n == 1 && used >= page_size) return std::nullopt;
  return LeafTail{n, keys_at, last_key_at, values_at, used};
}

// Room as the in-place space rule of the leaf editor counts it for a pair
// at the end of a leaf of `n` pairs whose bytes end at `used` in a page of
// `size` bytes: its bytes and its two offset slots (fixed widths have
// none). Answers the bytes the pair takes, or none when it does not fit.
std::optional<size_t> room_for_pair(const TreeDescriptor& desc, size_t n, size_t used, size_t size,
                                    Bytes key, Bytes value) {
  const size_t kp = desc.fixed_key ? 0 : 4, vp = desc.fixed_value ? 0 : 4;
  const size_t required = key.size() + value.size() + kp + vp;
  if (n >= kMaxPairs || used + required > std::numeric_limits<uint32_t>::max() ||
      size - used < required)
    return std::nullopt;
  PW_ASSERT(!desc.fixed_key || key.size() == *desc.fixed_key);
  PW_ASSERT(!desc.fixed_value || value.size() == *desc.fixed_value);
  return required;
}

}  // namespace

std::optional<ByteRange> append_to_leaf(std::span<uint8_t> page, const TreeDescriptor& desc,
                                        size_t page_size, Bytes key, Bytes value) {
  const Bytes bytes = page;
  auto tail = leaf_tail(bytes, desc, page_size);
  if (!tail) return std::nullopt;
  if (desc.compare(key, bytes.subspan(tail->last_key_at, tail->values_at - tail->last_key_at)) !=
      std::strong_ordering::greater)
    return std::nullopt;
  auto required = room_for_pair(desc, tail->n, tail->used, bytes.size(), key, value);
  if (!required) return std::nullopt;
  append_pair(page, desc.fixed_key, desc.fixed_value, tail->n, tail->used, key, value);
  // The appended value ends the leaf's bytes.
  const size_t end = tail->used + *required;
  return ByteRange{end - value.size(), end};
}

std::expected<bool, StorageError> PageWriter::append_pair(PageNumber page,
                                                          const TreeDescriptor& desc, Bytes key,
                                                          Bytes value) {
  if (!uncommitted(page)) return false;
  auto writable = get_page_mut(page);
  if (!writable) return std::unexpected(writable.error());
  return append_to_leaf(writable->memory_mut(), desc, get_page_size(), key, value).has_value();
}

// ---- LeafAppends

bool LeafAppends::start(Bytes page, const TreeDescriptor& desc, size_t page_size) {
  clear();
  auto tail = leaf_tail(page, desc, page_size);
  if (!tail) return false;
  desc_ = desc;
  page_ = page;
  n_ = tail->n;
  keys_at_ = tail->keys_at;
  values_at_ = tail->values_at;
  used_ = tail->used;
  total_used_ = tail->used;
  last_key_ = page.subspan(tail->last_key_at, tail->values_at - tail->last_key_at);
  return true;
}

bool LeafAppends::append(Bytes key, Bytes value) {
  PW_ASSERT(!page_.empty());
  const size_t m = key_ends_.size();
  const Bytes last = m == 0 ? last_key_
                            : Bytes(keys_)
                                  .subspan(m == 1 ? 0 : key_ends_[m - 2])
                                  .first(key_ends_[m - 1] - (m == 1 ? 0 : key_ends_[m - 2]));
  if (desc_.compare(key, last) != std::strong_ordering::greater) return false;
  auto required = room_for_pair(desc_, n_ + m, total_used_, page_.size(), key, value);
  if (!required) return false;
  keys_.insert(keys_.end(), key.begin(), key.end());
  values_.insert(values_.end(), value.begin(), value.end());
  key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
  value_ends_.push_back(static_cast<uint32_t>(values_.size()));
  total_used_ += *required;
  return true;
}

void LeafAppends::clear() {
  page_ = {};
  last_key_ = {};
  keys_.clear();
  values_.clear();
  key_ends_.clear();
  value_ends_.clear();
}

void LeafAppends::lay_out(std::span<uint8_t> page) {
  const size_t m = key_ends_.size();
  if (m == 0) return;
  PW_ASSERT(page.data() == page_.data() && page.size() == page_.size());
  uint8_t* p = page.data();
  const size_t kp = desc_.fixed_key ? 0 : 4, vp = desc_.fixed_value ? 0 : 4;
  const size_t n = n_ + m;
  // Every region moves up to where a leaf of n pairs has it, the highest
  // first, and the gathered pairs go after each: the values, then the keys,
  // then the value ends (above the key ends, which grow into where the
  // value ends were).
  const size_t key_bytes = values_at_ - keys_at_;
  const size_t new_keys_at = 4 + (kp + vp) * n;
  const size_t new_values_at = new_keys_at + key_bytes + keys_.size();
  PW_ASSERT(new_values_at + (used_ - values_at_) + values_.size() == total_used_ &&
            total_used_ <= page.size());
  std::memmove(p + new_values_at, p + values_at_, used_ - values_at_);
  if (!values_.empty())
    std::memcpy(p + new_values_at + (used_ - values_at_), values_.data(), values_.size());
  std::memmove(p + new_keys_at, p + keys_at_, key_bytes);
  if (!keys_.empty()) std::memcpy(p + new_keys_at + key_bytes, keys_.data(), keys_.size());
  if (vp) {
    const size_t ends_at = 4 + kp * n_, new_ends_at = 4 + kp * n;
    const auto shift = static_cast<uint32_t>(new_values_at - values_at_);
    for (size_t j = n_; j-- > 0;)
      pw::store_le<uint32_t>(p + new_ends_at + 4 * j,
                             pw::load_le<uint32_t>(p + ends_at + 4 * j) + shift);
    const auto base = static_cast<uint32_t>(new_values_at + (used_ - values_at_));
    for (size_t j = 0; j < m; ++j)
      pw::store_le<uint32_t>(p + new_ends_at + 4 * (n_ + j), base + value_ends_[j]);
  }
  if (kp) {
    const auto shift = static_cast<uint32_t>(new_keys_at - keys_at_);
    for (size_t j = 0; j < n_; ++j)
      pw::store_le<uint32_t>(p + 4 + 4 * j, pw::load_le<uint32_t>(p + 4 + 4 * j) + shift);
    const auto base = static_cast<uint32_t>(new_keys_at + key_bytes);
    for (size_t j = 0; j < m; ++j)
      pw::store_le<uint32_t>(p + 4 + 4 * (n_ + j), base + key_ends_[j]);
  }
  pw::store_le<uint16_t>(p + 2, static_cast<uint16_t>(n));
  clear();
}

BtreeHeader root_after_append(const BtreeHeader& root, PageNumber leaf) {
  // The full descent would find every branch above unchanged (the leaf's
  // slot already records the placeholder) and so keep the root cell's
  // checksum, unless the leaf is the root itself.
  return BtreeHeader{root.root, root.root == leaf ? kPlaceholder : root.checksum, root.length + 1};
}

std::expected<std::optional<MutateHelper::Appended>, StorageError> MutateHelper::try_append(
    PageNumber leaf, Bytes key, Bytes value) {
  appended_leaf_.reset();
  if (!root_ || !pages_.uncommitted(leaf)) return std::nullopt;
  // The leaf is opened for writing at once: one visit to the page cache
  // instead of a read and then a write.
  auto writable = pages_.get_page_mut(leaf);
  if (!writable) return std::unexpected(writable.error());
  auto value_at = append_to_leaf(writable->memory_mut(), desc_, page_size_, key, value);
  if (!value_at) return std::nullopt;
  root_ = root_after_append(*root_, leaf);
  appended_leaf_ = leaf;
  return Appended{std::move(*writable), *value_at};
}

std::expected<InsertionResult, StorageError> MutateHelper::insert_helper(
    PageImpl page, u128 checksum, Bytes key, Bytes value, bool right_edge, size_t depth) {
  PageNumber number = page.get_page_number();
  auto type = page_type_of(page.memory(), number);
  if (!type) return std::unexpected(type.error());
  if (page.memory().size() < 4) return fail(leaf_outside(number, 0));
  if (*type == PageType::Leaf)
    return insert_into_leaf(std::move(page), checksum, key, value, right_edge);
  if (depth >= kMaxTreeDepth) return fail(StorageError::corrupted(msg::kMaxDepth));
  return insert_into_branch(std::move(page), checksum, key, value, right_edge, depth);
}

std::expected<InsertionResult, StorageError> MutateHelper::insert_into_leaf(PageImpl page,
                                                                            u128 checksum,
                                                                            Bytes key, Bytes value,
                                                                            bool right_edge) {
  const PageNumber number = page.get_page_number();
  const Bytes bytes = page.memory();
  LeafAccessor leaf(bytes, desc_.fixed_key, desc_.fixed_value);
  const size_t n = leaf.num_pairs();
  auto found_at = find_in_leaf(leaf, key, desc_, number);
  if (!found_at) return std::unexpected(found_at.error());
  const auto [position, found] = *found_at;
  auto used = used_length(leaf, number);
  if (!used) return std::unexpected(used.error());
  // The new key sorts after every key of the tree: wherever the pair lands,
  // that leaf ends the tree, and the next greater key may go straight there.
  const bool appends = !found && right_edge && position == n;
  auto note_append = [&](PageNumber holder) {
    if (appends) appended_leaf_ = holder;
  };

  // A new pair beside a leaf holding one pair of at least a page: the large
  // leaf stays as it is and the new pair gets a leaf of its own.
  auto lone_leaf = [&]() -> std::expected<PageMut, StorageError> {
    LeafBuilder builder(pages_, tracker_, 1, desc_.fixed_key, desc_.fixed_value);
    builder.push(key, value);
    return builder.build();
  };
  if (!found && n == 1 && *used >= page_size_) {
    auto stored = leaf.key(0);
    if (!stored) return fail(leaf_outside(number, 0));
    auto fresh = lone_leaf();
    if (!fresh) return std::unexpected(fresh.error());
    PageNumber fresh_number = fresh->get_page_number();
    auto guard = value_guard(std::move(*fresh), 0, value.size(), desc_);
    note_append(fresh_number);
    if (position == 0) {
      return InsertionResult{
          fresh_number, kPlaceholder,
          InsertionResult::Sibling{owned(desc_.separator(key, *stored)), number, checksum},
          std::move(guard), std::nullopt};
    }
    return InsertionResult{
        number, checksum,
        InsertionResult::Sibling{owned(desc_.separator(*stored, key)), fresh_number, kPlaceholder},
        std::move(guard), std::nullopt};
  }

  const bool uncommitted = pages_.uncommitted(number);
  std::optional<ByteRange> old_range;
  if (found) {
    old_range = leaf.value_range(position);
    if (!old_range || old_range->second > bytes.size()) return fail(leaf_outside(number, position));
  }

  // Whether the pair fits into the leaf's page as it stands.
  const bool replace_fits =
      found && LeafMutator::sufficient_replace_inplace_space(
                   view_of(page), position, desc_.fixed_key, desc_.fixed_value, value);
  const bool add_fits =
      !found && LeafMutator::sufficient_insert_inplace_space(
                    view_of(page), position, desc_.fixed_key, desc_.fixed_value, key, value);

  // Edits of the transaction's own leaf where it lies.
  if (uncommitted) {
    const bool replace = replace_fits;
    const bool add = add_fits;
    if (replace || add) {
      std::optional<AccessGuard> old;
      if (replace)
        old = AccessGuard::with_owned(
            owned(bytes.subspan(old_range->first, old_range->second - old_range->first)));
      { PageImpl released = std::move(page); }
      auto writable = pages_.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      LeafMutator editor(writable->memory_mut(), desc_.fixed_key, desc_.fixed_value);
      if (replace)
        editor.replace(position, value);
      else
        editor.insert(position, key, value);
      note_append(number);
      return InsertionResult{number, kPlaceholder, std::nullopt,
                             value_guard(std::move(*writable), position, value.size(), desc_),
                             std::move(old)};
    }
  }

  // A value of the same length in a committed leaf: copy the page whole and
  // overwrite the value bytes, without re-encoding the pairs.
  if (found && old_range->second - old_range->first == value.size()) {
    auto copy = pages_.allocate(bytes.size(), *tracker_);
    if (!copy) return std::unexpected(copy.error());
    auto out = copy->memory_mut();
    std::memcpy(out.data(), bytes.data(), bytes.size());
    if (!value.empty()) std::memcpy(out.data() + old_range->first, value.data(), value.size());
    PageNumber copy_number = copy->get_page_number();
    release(number);
    return InsertionResult{copy_number, kPlaceholder, std::nullopt,
                           AccessGuardMutInPlace(std::move(*copy), *old_range),
                           AccessGuard::with_page(std::move(page), *old_range)};
  }

  // A committed leaf of one base page that takes the change without growing:
  // copy its bytes whole and edit the copy, instead of re-encoding every
  // pair. The copy holds the same pairs in the same layout a rebuild would
  // write; only bytes past the used length may differ, which nothing reads.
  if ((replace_fits || add_fits) && bytes.size() == page_size_) {
    auto copy = pages_.allocate(bytes.size(), *tracker_);
    if (!copy) return std::unexpected(copy.error());
    auto out = copy->memory_mut();
    std::memcpy(out.data(), bytes.data(), bytes.size());
    LeafMutator editor(out, desc_.fixed_key, desc_.fixed_value);
    if (found)
      editor.replace(position, value);
    else
      editor.insert(position, key, value);
    PageNumber copy_number = copy->get_page_number();
    note_append(copy_number);
    // The leaf is committed: it is only listed for release and stays
    // readable for the old value's guard.
    release(number);
    std::optional<AccessGuard> old;
    if (found) old = AccessGuard::with_page(std::move(page), *old_range);
    return InsertionResult{copy_number, kPlaceholder, std::nullopt,
                           value_guard(std::move(*copy), position, value.size(), desc_),
                           std::move(old)};
  }

  // At the right edge a leaf that would have to split stays as it is and the
  // new pair starts the next leaf, so that ascending inserts fill leaves.
  if (!found && right_edge && position == n) {
    auto pair_bytes = leaf.length_of_pairs(0, n);
    if (!pair_bytes) return fail(leaf_outside(number, n));
    if (leaf_split_required(n + 1, *pair_bytes + key.size() + value.size(), desc_.fixed_key,
                            desc_.fixed_value, page_size_)) {
      auto last = n > 0 ? leaf.key(n - 1) : std::nullopt;
      if (!last) return fail(leaf_outside(number, n));
      auto separator = owned(desc_.separator(*last, key));
      // The full leaf is left behind as it is: a leaf of this transaction
      // gets its real checksum now, while its bytes are at hand, instead of
      // being read back at commit (an ascending load has written most of
      // its leaves out of the page cache by then). The commit's walk passes
      // a slot with a real checksum by; a later change of the leaf puts the
      // placeholder back into the slot, as every change does.
      u128 settled = checksum;
      if (uncommitted && checksum == kPlaceholder) {
        auto sum = leaf_checksum(bytes, number, desc_.fixed_key, desc_.fixed_value);
        if (!sum) return std::unexpected(sum.error());
        settled = *sum;
      }
      auto fresh = lone_leaf();
      if (!fresh) return std::unexpected(fresh.error());
      PageNumber fresh_number = fresh->get_page_number();
      note_append(fresh_number);
      return InsertionResult{
          number, settled,
          InsertionResult::Sibling{std::move(separator), fresh_number, kPlaceholder},
          value_guard(std::move(*fresh), 0, value.size(), desc_), std::nullopt};
    }
  }

  // Rebuild: the stored pairs with the new one in its place, as one leaf or
  // split in two.
  LeafBuilder builder(pages_, tracker_, found ? n : n + 1, desc_.fixed_key, desc_.fixed_value);
  for (size_t i = 0; i <= n; ++i) {
    if (i == position) builder.push(key, value);
    if (i == n || (found && i == position)) continue;
    auto entry = leaf.entry(i);
    if (!entry) return fail(leaf_outside(number, i));
    builder.push(entry->first, entry->second);
  }
  InsertionResult result{number, kPlaceholder, std::nullopt,
                         AccessGuardMutInPlace(PageMut(number, PageBytes()), ByteRange{0, 0}),
                         std::nullopt};
  if (!builder.should_split()) {
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    result.root = built->get_page_number();
    note_append(result.root);
    result.inserted = value_guard(std::move(*built), position, value.size(), desc_);
  } else {
    auto split = builder.build_split(desc_.separator);
    if (!split) return std::unexpected(split.error());
    size_t left_pairs =
        LeafAccessor(split->left.memory(), desc_.fixed_key, desc_.fixed_value).num_pairs();
    result.root = split->left.get_page_number();
    result.sibling = InsertionResult::Sibling{owned(split->separator),
                                              split->right.get_page_number(), kPlaceholder};
    note_append(split->right.get_page_number());
    if (position < left_pairs)
      result.inserted = value_guard(std::move(split->left), position, value.size(), desc_);
    else
      result.inserted =
          value_guard(std::move(split->right), position - left_pairs, value.size(), desc_);
  }
  if (found) {
    if (uncommitted) {
      PageBytes shared = page.shared_bytes();
      { PageImpl released = std::move(page); }
      pages_.free_if_uncommitted(number, *tracker_);
      result.old = AccessGuard::with_arc_page(std::move(shared), *old_range);
    } else {
      freed_.push_back(number);
      result.old = AccessGuard::with_page(std::move(page), *old_range);
    }
  } else {
    { PageImpl released = std::move(page); }
    release(number);
  }
  return result;
}

std::expected<PageNumber, StorageError> MutateHelper::rewrite_child_slot(PageImpl parent, size_t ci,
                                                                         PageNumber child,
                                                                         u128 checksum) {
  PageNumber number = parent.get_page_number();
  if (pages_.uncommitted(number)) {
    { PageImpl released = std::move(parent); }
    auto writable = pages_.get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    BranchMutator(writable->memory_mut()).write_child_page(ci, child, checksum);
    return number;
  }
  Bytes bytes = parent.memory();
  auto copy = pages_.allocate(bytes.size(), *tracker_);
  if (!copy) return std::unexpected(copy.error());
  auto out = copy->memory_mut();
  std::memcpy(out.data(), bytes.data(), bytes.size());
  BranchMutator(out).write_child_page(ci, child, checksum);
  release(number);
  return copy->get_page_number();
}

std::expected<InsertionResult, StorageError> MutateHelper::insert_into_branch(
    PageImpl page, u128 checksum, Bytes key, Bytes value, bool right_edge, size_t depth) {
  const PageNumber number = page.get_page_number();
  BranchAccessor branch(page.memory(), desc_.fixed_key);
  const size_t k = branch.num_keys();
  auto slot = find_child(branch, key, desc_, number);
  if (!slot) return std::unexpected(slot.error());
  auto child = fetch_tree_page(pages_, slot->page);
  if (!child) return std::unexpected(child.error());
  auto result = insert_helper(std::move(child->page), slot->checksum, key, value,
                              right_edge && slot->index == k, depth + 1);
  if (!result) return result;

  if (!result->sibling) {
    if (result->root == slot->page && result->checksum == slot->checksum) {
      result->root = number;
      result->checksum = checksum;
      return result;
    }
    auto rewritten =
        rewrite_child_slot(std::move(page), slot->index, result->root, result->checksum);
    if (!rewritten) return std::unexpected(rewritten.error());
    result->root = *rewritten;
    result->checksum = kPlaceholder;
    return result;
  }

  // The child split: this branch gains a child and a key. A branch of this
  // transaction is rebuilt into its own page (the left half when it splits);
  // its old bytes are read from a copy meanwhile.
  const bool reuse = pages_.uncommitted(number);
  // Its last child split (ascending inserts do this all the time) and the
  // grown branch still fits its base page: the new child is appended where
  // the branch lies, which gives the bytes of that rebuild without one.
  if (reuse && slot->index == k && number.page_order == 0 && k + 1 <= kMaxPairs) {
    const Bytes separator(result->sibling->separator);
    auto total = branch.total_length();
    if (!total || *total > page.memory().size()) return fail(branch_outside(number, k));
    const size_t keys_at = 24 * k + 32 + (desc_.fixed_key ? 0 : 4 * k);
    const size_t key_bytes = *total >= keys_at ? *total - keys_at : 0;
    const bool sound = *total >= keys_at;
    const bool width_ok = !desc_.fixed_key || separator.size() == *desc_.fixed_key;
    if (sound && width_ok &&
        branch_required_bytes(k + 1, key_bytes + separator.size(), desc_.fixed_key) <= page_size_) {
      { PageImpl released = std::move(page); }
      auto writable = pages_.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      auto bytes = writable->memory_mut();
      BranchMutator(bytes).write_child_page(k, result->root, result->checksum);
      append_last_child(bytes, desc_.fixed_key, k, *total, separator, result->sibling->page,
                        result->sibling->checksum);
      result->root = number;
      result->checksum = kPlaceholder;
      result->sibling.reset();
      return result;
    }
  }
  BranchAccessor source = branch;
  if (reuse) {
    std::vector<uint8_t>& scratch = branch_scratch();
    scratch.assign(page.memory().begin(), page.memory().end());
    source = BranchAccessor(Bytes(scratch), desc_.fixed_key);
    { PageImpl released = std::move(page); }
  }
  ReusingWriter writer(pages_, reuse ? std::optional<PageNumber>(number) : std::nullopt);
  BranchBuilder builder(writer, tracker_, k + 2, desc_.fixed_key);
  if (auto r = push_branch_range(builder, source, number, 0, slot->index); !r)
    return std::unexpected(r.error());
  builder.push_child(result->root, result->checksum);
  builder.push_child(result->sibling->page, result->sibling->checksum);
  if (auto r = push_branch_range(builder, source, number, slot->index + 1, k + 1); !r)
    return std::unexpected(r.error());
  for (size_t j = 0; j < k; ++j) {
    if (j == slot->index) builder.push_key(Bytes(result->sibling->separator));
    auto stored = branch_key(source, number, j);
    if (!stored) return std::unexpected(stored.error());
    builder.push_key(*stored);
  }
  if (slot->index == k) builder.push_key(Bytes(result->sibling->separator));

  if (builder.should_split()) {
    auto split = builder.build_split();
    if (!split) return std::unexpected(split.error());
    result->root = split->left.get_page_number();
    result->sibling = InsertionResult::Sibling{split->middle.to_owned(),
                                               split->right.get_page_number(), kPlaceholder};
  } else {
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    result->root = built->get_page_number();
    result->sibling.reset();
  }
  result->checksum = kPlaceholder;
  { PageImpl released = std::move(page); }
  if (!writer.reused()) release(number);
  return result;
}

// ---- deletion

std::expected<std::optional<AccessGuard>, StorageError> MutateHelper::delete_key(
    Bytes key, bool in_place_allowed) {
  if (!root_) return std::optional<AccessGuard>();
  auto page = fetch_tree_page(pages_, root_->root);
  if (!page) return std::unexpected(page.error());
  auto result = delete_helper(std::move(page->page), key, in_place_allowed, 1);
  if (!result) return std::unexpected(result.error());
  if (!result->second) return std::optional<AccessGuard>();
  if (root_->length == 0)
    return fail(StorageError::corrupted(
        fmt::format(msg::kTreeLengthMismatch, 0, root_->root.debug_string())));
  if (auto r = finish_deletion(std::move(result->first), root_->length - 1); !r)
    return std::unexpected(r.error());
  return std::move(result->second);
}

std::expected<std::pair<DeletionResult, std::optional<AccessGuard>>, StorageError>
MutateHelper::delete_helper(PageImpl page, Bytes key, bool in_place_allowed, size_t depth) {
  using Result = std::pair<DeletionResult, std::optional<AccessGuard>>;
  const PageNumber number = page.get_page_number();
  auto type = page_type_of(page.memory(), number);
  if (!type) return std::unexpected(type.error());
  if (page.memory().size() < 4) return fail(leaf_outside(number, 0));
  if (*type == PageType::Leaf) return delete_from_leaf(std::move(page), key, in_place_allowed);
  if (depth >= kMaxTreeDepth) return fail(StorageError::corrupted(msg::kMaxDepth));

  BranchAccessor branch(page.memory(), desc_.fixed_key);
  auto slot = find_child(branch, key, desc_, number);
  if (!slot) return std::unexpected(slot.error());
  auto child = fetch_tree_page(pages_, slot->page);
  if (!child) return std::unexpected(child.error());
  auto below = delete_helper(std::move(child->page), key, in_place_allowed, depth + 1);
  if (!below) return below;
  if (!below->second) return Result(deletion::Settled{number}, std::nullopt);
  auto applied = apply_child_deletion_result(std::move(page), slot->index, std::move(below->first));
  if (!applied) return std::unexpected(applied.error());
  return Result(std::move(*applied), std::move(below->second));
}

std::expected<std::pair<DeletionResult, std::optional<AccessGuard>>, StorageError>
MutateHelper::delete_from_leaf(PageImpl page, Bytes key, bool in_place_allowed) {
  using Result = std::pair<DeletionResult, std::optional<AccessGuard>>;
  const PageNumber number = page.get_page_number();
  LeafAccessor leaf(page.memory(), desc_.fixed_key, desc_.fixed_value);
  const size_t n = leaf.num_pairs();
  auto found_at = find_in_leaf(leaf, key, desc_, number);
  if (!found_at) return std::unexpected(found_at.error());
  if (!found_at->second) return Result(deletion::Settled{number}, std::nullopt);
  const size_t position = found_at->first;

  auto all = leaf.length_of_pairs(0, n);
  auto one = leaf.length_of_pairs(position, position + 1);
  auto range = leaf.value_range(position);
  if (!all || !one || *one > *all || !range || range->second > page.memory().size())
    return fail(leaf_outside(number, position));
  const size_t remaining = n - 1;
  const bool emptied = remaining == 0;
  const bool underfull = !emptied && leaf_required_bytes(remaining, *all - *one, desc_.fixed_key,
                                                         desc_.fixed_value) < underfull_threshold();
  const bool uncommitted = pages_.uncommitted(number);

  if (!emptied && !underfull && uncommitted && in_place_allowed) {
    { PageImpl released = std::move(page); }
    auto writable = pages_.get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    return Result(deletion::Settled{number},
                  AccessGuard::remove_on_drop(std::move(*writable), *range, position,
                                              desc_.fixed_key, desc_.fixed_value));
  }

  DeletionResult result = deletion::LeafEmptied{};
  if (underfull) {
    result = deletion::UnderfullLeaf{page.shared_bytes(), {position}};
  } else if (!emptied && page.memory().size() == page_size_) {
    // A leaf of one base page: copy it whole and take the pair out of the
    // copy, which leaves what a fresh build of the other pairs would hold.
    auto copy = pages_.allocate(page_size_, *tracker_);
    if (!copy) return std::unexpected(copy.error());
    auto out = copy->memory_mut();
    std::memcpy(out.data(), page.memory().data(), out.size());
    LeafMutator(out, desc_.fixed_key, desc_.fixed_value).remove(position);
    result = deletion::Settled{copy->get_page_number()};
  } else if (!emptied) {
    auto built = build_leaf_except(leaf, number, std::span(&position, 1));
    if (!built) return std::unexpected(built.error());
    result = deletion::Settled{built->get_page_number()};
  }
  if (uncommitted) {
    PageBytes shared = page.shared_bytes();
    { PageImpl released = std::move(page); }
    pages_.free_if_uncommitted(number, *tracker_);
    return Result(std::move(result), AccessGuard::with_arc_page(std::move(shared), *range));
  }
  freed_.push_back(number);
  return Result(std::move(result), AccessGuard::with_page(std::move(page), *range));
}

std::expected<PageMut, StorageError> MutateHelper::build_leaf_except(const LeafAccessor& leaf,
                                                                     PageNumber number,
                                                                     std::span<const size_t> skip) {
  PW_ASSERT(skip.size() < leaf.num_pairs());
  LeafBuilder builder(pages_, tracker_, leaf.num_pairs() - skip.size(), desc_.fixed_key,
                      desc_.fixed_value);
  if (auto r = push_leaf_except(builder, leaf, number, skip); !r) return std::unexpected(r.error());
  return builder.build();
}

std::expected<DeletionResult, StorageError> MutateHelper::apply_child_deletion_result(
    PageImpl parent, size_t ci, DeletionResult child) {
  const PageNumber number = parent.get_page_number();
  BranchAccessor branch(parent.memory(), desc_.fixed_key);
  const size_t n = branch.num_keys();

  if (auto* settled = std::get_if<deletion::Settled>(&child)) {
    auto stored = branch.child_page(ci);
    auto sum = branch.child_checksum(ci);
    if (!stored || !sum) return fail(branch_outside(number, ci));
    if (*stored == settled->page && *sum == kPlaceholder) return deletion::Settled{number};
    auto rewritten = rewrite_child_slot(std::move(parent), ci, settled->page, kPlaceholder);
    if (!rewritten) return std::unexpected(rewritten.error());
    return deletion::Settled{*rewritten};
  }

  // A branch without keys has no neighbour to merge with: damage.
  if (n == 0) return fail(StorageError::corrupted(fmt::format(msg::kBranchZeroKeys, number)));
  PW_ASSERT_MSG(ci <= n, msg::kAssertMergeWith);
  const size_t merge_with = ci == 0 ? 1 : ci - 1;
  const size_t low = std::min(ci, merge_with), high = std::max(ci, merge_with);
  BranchBuilder builder(pages_, tracker_, n + 2, desc_.fixed_key);

  // Children and keys of the parent outside the merged pair, in order, with
  // `merged` called where the neighbour stood.
  auto rebuild = [&](auto&& merged) -> std::expected<void, StorageError> {
    for (size_t i = 0; i <= n; ++i) {
      if (i == ci) continue;
      if (i == merge_with) {
        if (auto r = merged(); !r) return r;
        if (high < n) {
          auto key = branch_key(branch, number, high);
          if (!key) return std::unexpected(key.error());
          builder.push_key(*key);
        }
        continue;
      }
      if (auto r = push_branch_range(builder, branch, number, i, i + 1); !r) return r;
      if (i < n && i != low) {
        auto key = branch_key(branch, number, i);
        if (!key) return std::unexpected(key.error());
        builder.push_key(*key);
      }
    }
    return {};
  };

  // Pages the merge consumed, released once the parent is finalized.
  std::optional<PageImpl> neighbour;

  if (std::holds_alternative<deletion::LeafEmptied>(child)) {
    if (auto r = push_branch_range(builder, branch, number, 0, ci); !r)
      return std::unexpected(r.error());
    if (auto r = push_branch_range(builder, branch, number, ci + 1, n + 1); !r)
      return std::unexpected(r.error());
    size_t dropped = ci < n ? ci : n - 1;
    for (size_t j = 0; j < n; ++j) {
      if (j == dropped) continue;
      auto key = branch_key(branch, number, j);
      if (!key) return std::unexpected(key.error());
      builder.push_key(*key);
    }
  } else if (auto* partial = std::get_if<deletion::UnderfullLeaf>(&child)) {
    LeafAccessor old(partial->page.bytes(), desc_.fixed_key, desc_.fixed_value);
    PW_ASSERT_MSG(old.num_pairs() > 1, msg::kAssertPartialChild);
    auto other_number = branch.child_page(merge_with);
    if (!other_number) return fail(branch_outside(number, merge_with));
    auto other = fetch_tree_page(pages_, *other_number);
    if (!other) return std::unexpected(other.error());
    if (other->type != PageType::Leaf) return fail(branch_outside(number, merge_with));
    LeafAccessor other_leaf(other->page.memory(), desc_.fixed_key, desc_.fixed_value);
    auto other_used = used_length(other_leaf, *other_number);
    if (!other_used) return std::unexpected(other_used.error());
    if (other_leaf.num_pairs() == 1 && *other_used >= page_size_) {
      // Beside a single large value the leaf is rebuilt alone.
      auto built = build_leaf_except(old, number, partial->removed);
      if (!built) return std::unexpected(built.error());
      for (size_t i = 0; i <= n; ++i) {
        if (i == ci) {
          builder.push_child(built->get_page_number(), kPlaceholder);
        } else if (auto r = push_branch_range(builder, branch, number, i, i + 1); !r) {
          return std::unexpected(r.error());
        }
        if (i < n) {
          auto key = branch_key(branch, number, i);
          if (!key) return std::unexpected(key.error());
          builder.push_key(*key);
        }
      }
    } else {
      // The surviving pairs of the old leaf and all of the neighbour's, in key
      // order, as one leaf or two.
      LeafBuilder leaves(pages_, tracker_,
                         other_leaf.num_pairs() + old.num_pairs() - partial->removed.size(),
                         desc_.fixed_key, desc_.fixed_value);
      auto push_old = [&] { return push_leaf_except(leaves, old, number, partial->removed); };
      auto push_other = [&] { return push_leaf_except(leaves, other_leaf, *other_number, {}); };
      auto first = ci < merge_with ? push_old() : push_other();
      if (!first) return std::unexpected(first.error());
      auto second = ci < merge_with ? push_other() : push_old();
      if (!second) return std::unexpected(second.error());
      auto merged = [&]() -> std::expected<void, StorageError> {
        if (leaves.should_split()) {
          auto split = leaves.build_split(desc_.separator);
          if (!split) return std::unexpected(split.error());
          builder.push_child(split->left.get_page_number(), kPlaceholder);
          builder.push_key(BranchKey::owning(owned(split->separator)));
          builder.push_child(split->right.get_page_number(), kPlaceholder);
          return {};
        }
        auto built = leaves.build();
        if (!built) return std::unexpected(built.error());
        builder.push_child(built->get_page_number(), kPlaceholder);
        return {};
      };
      if (auto r = rebuild(merged); !r) return std::unexpected(r.error());
      neighbour = std::move(other->page);
    }
  } else {
    // An underfull or collapsed branch joins its neighbour branch, the
    // separator between them moving down.
    std::vector<std::pair<PageNumber, u128>> children;
    std::vector<std::vector<uint8_t>> keys;
    if (auto* under = std::get_if<deletion::UnderfullBranch>(&child)) {
      children = std::move(under->children);
      keys = std::move(under->keys);
    } else {
      auto& collapsed = std::get<deletion::BranchCollapsed>(child);
      children.emplace_back(collapsed.page, collapsed.checksum);
    }
    auto other_number = branch.child_page(merge_with);
    if (!other_number) return fail(branch_outside(number, merge_with));
    auto other = fetch_tree_page(pages_, *other_number);
    if (!other) return std::unexpected(other.error());
    if (other->type != PageType::Branch) return fail(branch_outside(number, merge_with));
    BranchAccessor other_branch(other->page.memory(), desc_.fixed_key);
    auto separator = branch_key(branch, number, low);
    if (!separator) return std::unexpected(separator.error());
    BranchBuilder inner(pages_, tracker_, children.size() + other_branch.count_children(),
                        desc_.fixed_key);
    auto push_own = [&] {
      for (auto& c : children) inner.push_child(c.first, c.second);
      for (auto& k : keys) inner.push_key(Bytes(k));
    };
    auto push_other = [&]() -> std::expected<void, StorageError> {
      if (auto r = push_branch_range(inner, other_branch, *other_number, 0,
                                     other_branch.count_children());
          !r)
        return r;
      for (size_t j = 0; j < other_branch.num_keys(); ++j) {
        auto key = branch_key(other_branch, *other_number, j);
        if (!key) return std::unexpected(key.error());
        inner.push_key(*key);
      }
      return {};
    };
    if (ci < merge_with) {
      push_own();
      inner.push_key(*separator);
      if (auto r = push_other(); !r) return std::unexpected(r.error());
    } else {
      if (auto r = push_other(); !r) return std::unexpected(r.error());
      inner.push_key(*separator);
      push_own();
    }
    auto merged = [&]() -> std::expected<void, StorageError> {
      if (inner.should_split()) {
        auto split = inner.build_split();
        if (!split) return std::unexpected(split.error());
        builder.push_child(split->left.get_page_number(), kPlaceholder);
        builder.push_key(std::move(split->middle));
        builder.push_child(split->right.get_page_number(), kPlaceholder);
        return {};
      }
      auto built = inner.build();
      if (!built) return std::unexpected(built.error());
      builder.push_child(built->get_page_number(), kPlaceholder);
      return {};
    };
    if (auto r = rebuild(merged); !r) return std::unexpected(r.error());
    neighbour = std::move(other->page);
    auto finalized = finalize_branch_builder(std::move(builder));
    if (!finalized) return finalized;
    // `keys` backed borrowed keys of `builder` until here.
    release(neighbour->get_page_number());
    { PageImpl released = std::move(parent); }
    release(number);
    return finalized;
  }

  auto finalized = finalize_branch_builder(std::move(builder));
  if (!finalized) return finalized;
  if (neighbour) release(neighbour->get_page_number());
  { PageImpl released = std::move(parent); }
  release(number);
  return finalized;
}

std::expected<DeletionResult, StorageError> MutateHelper::finalize_branch_builder(
    BranchBuilder builder) {
  PW_ASSERT_MSG(builder.num_children() > 0, msg::kEmptyBranchBuilder);
  if (builder.num_children() == 1) {
    auto [children, keys] = builder.into_parts();
    return deletion::BranchCollapsed{children[0].first, children[0].second};
  }
  if (branch_required_bytes(builder.num_keys(), builder.key_bytes(), desc_.fixed_key) <
      underfull_threshold()) {
    auto [children, keys] = builder.into_parts();
    return deletion::UnderfullBranch{std::move(children), std::move(keys)};
  }
  auto built = builder.build();
  if (!built) return std::unexpected(built.error());
  return deletion::Settled{built->get_page_number()};
}

std::expected<void, StorageError> MutateHelper::finish_deletion(DeletionResult result,
                                                                uint64_t new_length) {
  if (auto* settled = std::get_if<deletion::Settled>(&result)) {
    root_ = BtreeHeader{settled->page, kPlaceholder, new_length};
  } else if (std::holds_alternative<deletion::LeafEmptied>(result)) {
    root_.reset();
  } else if (auto* partial = std::get_if<deletion::UnderfullLeaf>(&result)) {
    LeafAccessor old(partial->page.bytes(), desc_.fixed_key, desc_.fixed_value);
    PageNumber old_number = root_ ? root_->root : PageNumber();
    size_t remaining = old.num_pairs() - partial->removed.size();
    // The length comes from a stored header: a mismatch is damage, not ours.
    if (remaining != new_length)
      return fail(StorageError::corrupted(
          fmt::format(msg::kTreeLengthMismatch, new_length, old_number.debug_string())));
    auto built = build_leaf_except(old, old_number, partial->removed);
    if (!built) return std::unexpected(built.error());
    root_ = BtreeHeader{built->get_page_number(), kPlaceholder, new_length};
  } else if (auto* under = std::get_if<deletion::UnderfullBranch>(&result)) {
    BranchBuilder builder(pages_, tracker_, under->children.size(), desc_.fixed_key);
    for (auto& c : under->children) builder.push_child(c.first, c.second);
    for (auto& k : under->keys) builder.push_key(Bytes(k));
    auto built = builder.build();
    if (!built) return std::unexpected(built.error());
    root_ = BtreeHeader{built->get_page_number(), kPlaceholder, new_length};
  } else {
    auto& collapsed = std::get<deletion::BranchCollapsed>(result);
    root_ = BtreeHeader{collapsed.page, collapsed.checksum, new_length};
  }
  return {};
}

// ---- in-place overwrite

std::expected<void, StorageError> MutateHelper::insert_inplace(Bytes key, Bytes value) {
  if (!root_) pw::internal_fault(std::string(msg::kKeyNotFoundEmptyTree));
  auto page = pages_.get_page_mut(root_->root);
  if (!page) return std::unexpected(page.error());
  if (auto r = insert_inplace_helper(std::move(*page), key, value, 1); !r) return r;
  root_->checksum = kPlaceholder;
  return {};
}

std::expected<void, StorageError> MutateHelper::insert_inplace_helper(PageMut page, Bytes key,
                                                                      Bytes value, size_t depth) {
  const PageNumber number = page.get_page_number();
  PW_ASSERT_MSG(pages_.uncommitted(number), msg::kAssertPathUncommitted);
  auto type = page_type_of(page.memory(), number);
  if (!type) return std::unexpected(type.error());
  if (page.memory().size() < 4) return fail(leaf_outside(number, 0));
  if (*type == PageType::Leaf) {
    LeafAccessor leaf(page.memory(), desc_.fixed_key, desc_.fixed_value);
    auto found_at = find_in_leaf(leaf, key, desc_, number);
    if (!found_at) return std::unexpected(found_at.error());
    PW_ASSERT_MSG(found_at->second, msg::kAssertFound);
    auto range = leaf.value_range(found_at->first);
    if (!range) return fail(leaf_outside(number, found_at->first));
    PW_ASSERT_MSG(value.size() <= range->second - range->first, msg::kAssertValueNotLonger);
    LeafMutator(page.memory_mut(), desc_.fixed_key, desc_.fixed_value)
        .replace(found_at->first, value);
    return {};
  }
  if (depth >= kMaxTreeDepth) return fail(StorageError::corrupted(msg::kMaxDepth));
  BranchAccessor branch(page.memory(), desc_.fixed_key);
  auto slot = find_child(branch, key, desc_, number);
  if (!slot) return std::unexpected(slot.error());
  auto child = pages_.get_page_mut(slot->page);
  if (!child) return std::unexpected(child.error());
  if (auto r = insert_inplace_helper(std::move(*child), key, value, depth + 1); !r) return r;
  BranchMutator(page.memory_mut()).write_child_page(slot->index, slot->page, kPlaceholder);
  return {};
}

}  // namespace velk
