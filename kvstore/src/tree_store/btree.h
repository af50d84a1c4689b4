// Read handles of one stored tree: point look-ups and the greatest entry,
// plus the walks over every page of a tree that verification, statistics and
// the allocator-state rebuild use, and the commit-time finalization of the
// checksums of pages the running transaction wrote.
//
// Trees are outside input: every descent is bounded (look-ups 128 pages, the
// greatest entry 129 pages, walks 128 pages) and every page is checked before
// it is trusted, so damaged files answer Corrupted.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "messages.h"
#include "tree_store/btree_base.h"
#include "tree_store/btree_header.h"
#include "tree_store/key_search.h"
#include "tree_store/page_memo.h"
#include "tree_store/page_source.h"

namespace velk {

// The longest path from a root to a leaf, in pages.
inline constexpr size_t kMaxTreeDepth = 128;

// The root page numbers from a tree's root down to one page, root first.
using PagePath = std::vector<PageNumber>;

// A leaf or branch page whose offsets do not hold together.
StorageError leaf_outside(PageNumber page, size_t pair);
StorageError branch_outside(PageNumber page, size_t index);

// A page of a tree with a readable header: the page and its type, Corrupted
// for an unknown type or a page shorter than its 4-byte header.
struct TreePage {
  PageImpl page;
  PageType type;
};
std::expected<TreePage, StorageError> fetch_tree_page(PageReader& pages, PageNumber number);

// The type of a tree page's bytes: Corrupted for an unknown type byte or a
// page shorter than its 4-byte header. Inline so that look-ups pay one
// compare for a sound page.
inline std::expected<PageType, StorageError> tree_page_type(Bytes page, PageNumber number) {
  if (page.size() >= 4 && (page[0] == kLeafType || page[0] == kBranchType)) [[likely]]
    return static_cast<PageType>(page[0]);
  if (page.empty()) return page_type_of(std::array<uint8_t, 1>{0}, number);
  auto type = page_type_of(page, number);
  if (type && page.size() < 4)
    return std::unexpected(*type == PageType::Leaf ? leaf_outside(number, 0)
                                                   : branch_outside(number, 0));
  return type;
}

// Reads of one tree of a snapshot. `KC` gives the key order. Cheap to copy;
// shares the page reader and, when given one, the memo of branch pages.
template <typename KC>
class Btree {
 public:
  // A tree over `root` (none for an empty tree) with the given value width.
  // `memo`, when given, keeps branch pages met by look-ups at hand; only for
  // trees whose pages cannot change while the memo lives (a read snapshot).
  Btree(std::optional<BtreeHeader> root, std::shared_ptr<PageReader> pages, OptWidth fixed_value,
        std::shared_ptr<PageMemo> memo = nullptr)
      : root_(root), pages_(std::move(pages)), fixed_value_(fixed_value), memo_(std::move(memo)) {}

  const std::optional<BtreeHeader>& root() const { return root_; }
  uint64_t len() const { return root_ ? root_->length : 0; }

  // Where a look-up found its value: the leaf and the value's bytes in it.
  struct Found {
    PageImpl page;
    ByteRange range;
    Bytes bytes() const { return page.memory().subspan(range.first, range.second - range.first); }
  };

  // The leaf and range of the value stored under `key`, or none.
  std::expected<std::optional<Found>, StorageError> find(Bytes key) const {
    if (!root_) return std::optional<Found>();
    std::optional<StorageError> error;
    PageNumber number = root_->root;
    for (size_t depth = 1;; ++depth) {
      // Branch pages the memo holds need no page-cache visit and no
      // reference of their own; every other page is held here.
      const PageImpl* memoized = memo_ ? memo_->find(number) : nullptr;
      std::optional<PageImpl> held;
      if (memoized == nullptr) {
        auto page = pages_->get_page(number);
        if (!page) return std::unexpected(page.error());
        held.emplace(std::move(*page));
      }
      Step s = step(memoized ? memoized->memory() : held->memory(), number, key, depth, error);
      switch (s.kind) {
        case Step::Child:
          if (memo_ && held) memo_->add(*held);
          number = s.child;
          continue;
        case Step::Value:
          if (!held) held.emplace(*memoized);
          return std::optional<Found>(Found{std::move(*held), s.range});
        case Step::Absent:
          return std::optional<Found>();
        default:
          return std::unexpected(std::move(*error));
      }
    }
  }

  // Calls on_value(bytes) with the value stored under `key` and answers
  // true; answers false when the key is absent. The bytes are valid only
  // during the call. Answers what `find` answers, but reads pages the reader
  // can lend (the page cache's clean pages, the file's mapping) without
  // taking a reference to them: for look-ups that copy the value out.
  // on_value may be called with bytes the reader then disowns (a lent
  // mapping that faulted): the look-up then answers the reader's error.
  template <typename OnValue>
  std::expected<bool, StorageError> find_value(Bytes key, OnValue&& on_value) const {
    if (!root_) return false;
    std::optional<StorageError> error;
    PageNumber number = root_->root;
    // The keys bounding the subtree the descent is in, (lo, hi], as far as
    // the branch pages passed so far tell.
    KeyBounds bounds;
    uint64_t query = 0;
    if constexpr (kOrderedKey) {
      if (key.size() == sizeof(IntKey)) query = ordered(detail::load_int<IntKey>(key.data()));
    }
    for (size_t depth = 1;; ++depth) {
      Step s;
      LikelySpans likely;
      if (memo_) {
        likely.search = memo_->search_span(depth);
        if constexpr (kOrderedKey) {
          if (bounds.known == KeyBounds::kBoth && key.size() == sizeof(IntKey))
            likely.value = entry_guess(memo_->entries(depth), query, bounds);
        }
      }
      if (Bytes memoized = memo_ ? memo_->find_bytes(number) : Bytes(); !memoized.empty()) {
        prefetch_span(memoized.data(), memoized.size(), likely.value);
        s = step(memoized, number, key, depth, error);
        if (s.kind == Step::Value) on_value(slice(memoized, s.range));
      } else {
        // The step runs inside the reader's call, while the page is lent.
        struct Lent {
          const Btree* tree;
          PageNumber number;
          Bytes key;
          size_t depth;
          std::optional<StorageError>* error;
          OnValue* on_value;
          Step step;
        } lent{this, number, key, depth, &error, &on_value, {}};
        auto was_lent = pages_->lend_page(
            number,
            [](void* ctx, Bytes bytes) {
              auto& l = *static_cast<Lent*>(ctx);
              l.step = l.tree->step(bytes, l.number, l.key, l.depth, *l.error);
              if (l.step.kind == Step::Value) (*l.on_value)(slice(bytes, l.step.range));
            },
            &lent, likely);
        if (!was_lent) [[unlikely]]
          return std::unexpected(was_lent.error());
        if (*was_lent) {
          s = lent.step;
          // A branch page whose memo slot is free is kept there once.
          if (s.kind == Step::Child && memo_ && memo_->has_room_for(number)) {
            if (auto page = pages_->get_page(number)) memo_->add(*page);
          }
        } else {
          auto page = pages_->get_page(number);
          if (!page) return std::unexpected(page.error());
          s = step(page->memory(), number, key, depth, error);
          if (s.kind == Step::Value) on_value(slice(page->memory(), s.range));
          if (s.kind == Step::Child && memo_) memo_->add(*page);
        }
      }
      switch (s.kind) {
        case Step::Child:
          number = s.child;
          bounds.narrow(s.bounds);
          continue;
        case Step::Value:
          return true;
        case Step::Absent:
          return false;
        default:
          return std::unexpected(std::move(*error));
      }
    }
  }

  // The value stored under `key`, or none.
  std::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<AccessGuard>();
    return std::optional<AccessGuard>(
        AccessGuard::with_page(std::move((*found)->page), (*found)->range));
  }

  // The greatest key and its value, or none for an empty tree.
  std::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError> last() const {
    using Result = std::optional<std::pair<AccessGuard, AccessGuard>>;
    if (!root_) return Result();
    PageNumber number = root_->root;
    // The root is depth 0; the rightmost path may hold 129 pages.
    for (size_t depth = 0;; ++depth) {
      if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
      auto fetched = fetch_tree_page(*pages_, number);
      if (!fetched) return std::unexpected(fetched.error());
      auto* page = &fetched->page;
      auto bytes = page->memory();
      if (fetched->type == PageType::Leaf) {
        LeafAccessor leaf(bytes, KC::fixed_width, fixed_value_);
        if (leaf.num_pairs() == 0)
          return std::unexpected(StorageError::corrupted(fmt::format(msg::kLeafZeroPairs, number)));
        auto ranges = leaf.entry_ranges(leaf.num_pairs() - 1);
        if (!ranges) return std::unexpected(leaf_outside(number, leaf.num_pairs() - 1));
        PageImpl again = *page;
        return Result(std::pair{AccessGuard::with_page(std::move(*page), ranges->first),
                                AccessGuard::with_page(std::move(again), ranges->second)});
      }
      BranchAccessor branch(bytes, KC::fixed_width);
      auto child = branch.child_page(branch.num_keys());
      if (!child) return std::unexpected(branch_outside(number, branch.num_keys()));
      number = *child;
    }
  }

 private:
  // The integer of integer keys of up to 64 bits (others: void).
  using IntKey = typename IntKeyOf<KC>::type;
  // Keys whose place between two other keys a descent can estimate.
  static constexpr bool kOrderedKey = [] {
    if constexpr (kIntKey<KC>) return sizeof(IntKey) <= 8;
    return false;
  }();

  // An integer key as an unsigned integer of the same order.
  template <typename T>
  static uint64_t ordered(T k) {
    if constexpr (std::is_signed_v<T>)
      return uint64_t(int64_t(k)) ^ (uint64_t(1) << 63);
    else
      return uint64_t(k);
  }

  // The keys bounding a subtree, (lo, hi], as ordered integers; `known`
  // tells which of the two a branch page gave.
  struct KeyBounds {
    static constexpr uint8_t kLo = 1, kHi = 2, kBoth = 3;
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint8_t known = 0;
    // Takes the bounds of a child, which lie inside the parent's.
    void narrow(const KeyBounds& child) {
      if (child.known & kLo) lo = child.lo;
      if (child.known & kHi) hi = child.hi;
      known |= child.known;
    }
  };

  // One step of a descent: the child to go to, the value's range, no such
  // key, or a failure (its error in the caller's slot). Inside the
  // fixed-width steps also a leaf whose value `at` lies outside it, or a
  // page the checked accessors must look at.
  struct Step {
    enum Kind : uint8_t { Child, Value, Absent, Failed, Corrupt, Unchecked } kind = Failed;
    PageNumber child{};
    ByteRange range{};
    size_t at = 0;
    // For Child: the keys bounding the child's subtree.
    KeyBounds bounds{};
  };

  // Where in a page whose keys lie in `bounds` the entry `query` leads to
  // (a leaf's value, a branch page's child number) is likely to be, from
  // the layout of the last page at this depth: its entries taken as
  // spread evenly over its block, and its keys over the bounds. Exact for
  // dense keys with values of one size; none when nothing is known or the
  // query lies outside the bounds.
  static std::pair<uint32_t, uint32_t> entry_guess(PageMemo::Entries page, uint64_t query,
                                                   const KeyBounds& bounds) {
    if (page.count == 0 || query <= bounds.lo || query > bounds.hi) return {0, 0};
    uint64_t width = bounds.hi - bounds.lo, below = query - bounds.lo - 1;
    // In floating point, which divides several times faster than the
    // integer unit: below * count stays under 2^48 for bounds less than
    // 2^32 apart, so an index that is a whole number comes out exact.
    double share = width >> 32 == 0
                       ? static_cast<double>(below * page.count) / static_cast<double>(width)
                       : static_cast<double>(below) / static_cast<double>(width) * page.count;
    uint64_t index = std::min<uint64_t>(static_cast<uint64_t>(share), page.count - 1);
    uint32_t each = (page.end - page.start) / page.count;
    uint32_t at = page.start + static_cast<uint32_t>(index) * each;
    // Narrow entries (child numbers): the line around the guess, as the
    // guess is seldom exact there.
    if (each < 32) return {at >= 32 ? at - 32 : 0, 64 + each};
    return {at, each};
  }

  static Bytes slice(Bytes page, ByteRange range) {
    return page.subspan(range.first, range.second - range.first);
  }

  // One level of a look-up of `key` over the bytes of page `number` at
  // `depth` (the root is 1): Child, Value, Absent, or Failed with the error
  // stored in `error`.
  // Inlined into each caller, so that the step's result stays in registers;
  // anything but a sound fixed-width page goes to checked_step.
  [[gnu::always_inline]] Step step(Bytes bytes, PageNumber number, Bytes key, size_t depth,
                                   std::optional<StorageError>& error) const {
    if (memo_) {
      // The lines the last look-up at this depth searched, asked for
      // together with the header's.
      auto [start, len] = memo_->search_span(depth);
      prefetch_line(bytes.data());
      if (len != 0 && start < bytes.size())
        prefetch_lines(bytes.data() + start, std::min<size_t>(len, bytes.size() - start));
    }
    if constexpr (KC::fixed_width.has_value()) {
      // Fixed-width keys: the step reads the page's raw bytes. A page whose
      // key block does not fit goes to the checked accessors, which tell
      // what is wrong.
      if (key.size() == *KC::fixed_width && bytes.size() >= 4 &&
          (bytes[0] == kLeafType || bytes[0] == kBranchType)) [[likely]] {
        Step s =
            bytes[0] == kLeafType ? leaf_step(bytes, key, depth) : branch_step(bytes, key, depth);
        if ((s.kind == Step::Child && depth < kMaxTreeDepth) || s.kind == Step::Value ||
            s.kind == Step::Absent) [[likely]]
          return s;
        if (s.kind == Step::Corrupt) {
          fail_leaf_outside(number, s.at, error);
          return {Step::Failed};
        }
      }
    }
    return checked_step(bytes, number, key, depth, error);
  }

  [[gnu::noinline, gnu::cold]] static void fail_leaf_outside(PageNumber number, size_t at,
                                                             std::optional<StorageError>& error) {
    error = leaf_outside(number, at);
  }

  // The step through the checked accessors: for keys of other widths, and
  // for pages the raw-byte steps do not trust.
  [[gnu::noinline]] Step checked_step(Bytes bytes, PageNumber number, Bytes key, size_t depth,
                                      std::optional<StorageError>& error) const {
    auto type = tree_page_type(bytes, number);
    if (!type) {
      error = type.error();
      return {Step::Failed};
    }
    if constexpr (KC::fixed_width.has_value()) {
      if (key.size() == *KC::fixed_width) {
        // A fixed-width step that stopped at the depth bound: the bound
        // answers, as it does for the plain descent.
        Step s =
            *type == PageType::Leaf ? leaf_step(bytes, key, depth) : branch_step(bytes, key, depth);
        if (s.kind == Step::Child) {
          error = StorageError::corrupted(msg::kMaxDepth);
          return {Step::Failed};
        }
        if (s.kind != Step::Unchecked) return s;
      }
    }
    if (*type == PageType::Leaf) {
      LeafAccessor leaf(bytes, KC::fixed_width, fixed_value_);
      auto pos = leaf.template position<KC>(key);
      if (!pos) {
        error = leaf_outside(number, leaf.num_pairs());
        return {Step::Failed};
      }
      if (!pos->second) return {Step::Absent};
      auto range = leaf.value_range(pos->first);
      if (!range) {
        error = leaf_outside(number, pos->first);
        return {Step::Failed};
      }
      return {Step::Value, {}, *range};
    }
    if (depth >= kMaxTreeDepth) {
      error = StorageError::corrupted(msg::kMaxDepth);
      return {Step::Failed};
    }
    BranchAccessor branch(bytes, KC::fixed_width);
    auto child = branch.template child_for_key<KC>(key);
    if (!child) {
      error = branch_outside(number, branch.num_keys());
      return {Step::Failed};
    }
    return {Step::Child, child->second};
  }

  // The child of a branch page that holds `key`; Unchecked when the key
  // block or the child slots do not fit in the page.
  Step branch_step(Bytes page, Bytes key, size_t depth) const {
    constexpr size_t w = *KC::fixed_width;
    size_t n = pw::load_le<uint16_t>(page.data() + 2);
    // Child slots end where the keys start, at 24n + 32.
    size_t keys_start = 24 * n + 32;
    if (keys_start > page.size() || n * w > page.size() - keys_start) return {Step::Unchecked};
    const uint8_t* keys = page.data() + keys_start;
    // Unless the step asked for these lines already, as the span recorded.
    if (!memo_ || !memo_->note_search_span(depth, keys_start, n * w)) prefetch_lines(keys, n * w);
    size_t index = search_fixed<KC>(keys, n, w, key).first;
    size_t children = 8 + 16 * (n + 1);
    if (memo_) memo_->note_entries(depth, n + 1, children, children + 8 * (n + 1));
    uint64_t child = pw::load_le<uint64_t>(page.data() + children + 8 * index);
    Step s{Step::Child, PageNumber::from_le_bytes(child)};
    if constexpr (kOrderedKey) {
      // Child i holds the keys after key i - 1 up to key i.
      if (index > 0) {
        s.bounds.lo = ordered(detail::load_int<IntKey>(keys + (index - 1) * w));
        s.bounds.known |= KeyBounds::kLo;
      }
      if (index < n) {
        s.bounds.hi = ordered(detail::load_int<IntKey>(keys + index * w));
        s.bounds.known |= KeyBounds::kHi;
      }
    }
    return s;
  }

  // The range of `key`'s value in a leaf page, or Absent; Unchecked when the
  // key block does not fit in the page.
  Step leaf_step(Bytes page, Bytes key, size_t depth) const {
    constexpr size_t w = *KC::fixed_width;
    size_t n = pw::load_le<uint16_t>(page.data() + 2);
    size_t keys_start = 4 + (fixed_value_ ? 0 : 4 * n);
    if (keys_start > page.size() || n * w > page.size() - keys_start) return {Step::Unchecked};
    // The value ends come along: a hit reads its value's end next.
    if (!memo_ || !memo_->note_search_span(depth, 0, keys_start + n * w))
      prefetch_lines(page.data(), keys_start + n * w);
    auto [index, found] = search_fixed<KC>(page.data() + keys_start, n, w, key);
    size_t values_start = keys_start + n * w;
    if (memo_ && n > 0) {
      // Lets the next look-up at this depth guess where its value lies.
      size_t values_end = fixed_value_ ? values_start + n * *fixed_value_
                                       : pw::load_le<uint32_t>(page.data() + 4 * n);
      memo_->note_entries(depth, n, values_start, values_end);
    }
    if (!found) return {Step::Absent};
    size_t start, end;
    if (fixed_value_) {
      start = values_start + index * *fixed_value_;
      end = start + *fixed_value_;
    } else {
      start = index == 0 ? values_start : pw::load_le<uint32_t>(page.data() + 4 * index);
      end = pw::load_le<uint32_t>(page.data() + 4 + 4 * index);
    }
    if (start > end || end > page.size()) return {Step::Corrupt, {}, {}, index};
    return {Step::Value, {}, {start, end}};
  }

  std::optional<BtreeHeader> root_;
  std::shared_ptr<PageReader> pages_;
  OptWidth fixed_value_;
  std::shared_ptr<PageMemo> memo_;
};

// Called with the path of each page of a walk, root first, before the walk
// descends into it. An error ends the walk and is returned.
using PageVisitor = std::function<std::expected<void, StorageError>(const PagePath&)>;

// Depth-first pre-order walk over every page under `root`, children in
// ascending order. A child already on the path is Corrupted "Cycle detected in
// Btree pages"; a path over 128 pages is Corrupted "Btree exceeded maximum
// depth". Only the widths matter, not the key order.
std::expected<void, StorageError> visit_all_pages(PageReader& pages,
                                                  const std::optional<BtreeHeader>& root,
                                                  OptWidth fixed_key, const PageVisitor& visitor);

// Whether every page under `root` matches the checksum its parent (or the
// header) records. A mismatch, a cycle, a path over 128 pages, an exhausted
// budget of `page_budget` visited pages or an unreadable page layout answers
// false; only read failures are errors. An empty tree verifies.
std::expected<bool, StorageError> verify_checksum(PageReader& pages,
                                                  const std::optional<BtreeHeader>& root,
                                                  OptWidth fixed_key, OptWidth fixed_value,
                                                  uint64_t page_budget);

// Bytes and pages of one tree.
struct BtreeStats {
  uint32_t tree_height = 0;
  uint64_t leaf_pages = 0;
  uint64_t branch_pages = 0;
  uint64_t stored_leaf_bytes = 0;
  uint64_t metadata_bytes = 0;
  uint64_t fragmented_bytes = 0;
  friend bool operator==(const BtreeStats&, const BtreeStats&) = default;
};

// Adds the page and byte counts of `s` into `into` (not the height).
void add_stats(BtreeStats& into, const BtreeStats& s);

// The statistics of a branch page and, through `child_stats` (page number ->
// statistics or error), of its children.
template <typename ChildStats>
std::expected<BtreeStats, StorageError> branch_stats(const TreePage& page, OptWidth fixed_key,
                                                     ChildStats&& child_stats) {
  PageNumber number = page.page.get_page_number();
  BranchAccessor branch(page.page.memory(), fixed_key);
  auto used = branch.total_length();
  if (!used) return std::unexpected(branch_outside(number, branch.num_keys()));
  BtreeStats s;
  s.branch_pages = 1;
  s.metadata_bytes = *used;
  s.fragmented_bytes = page.page.memory().size() - *used;
  uint32_t highest = 0;
  for (size_t i = 0; i < branch.count_children(); ++i) {
    auto child = branch.child_page(i);
    if (!child) return std::unexpected(branch_outside(number, i));
    std::expected<BtreeStats, StorageError> c = child_stats(*child);
    if (!c) return c;
    highest = std::max(highest, c->tree_height);
    add_stats(s, *c);
  }
  s.tree_height = highest + 1;
  return s;
}

// The statistics of the tree under `root`; all zero for an empty tree.
std::expected<BtreeStats, StorageError> btree_stats(PageReader& pages,
                                                    const std::optional<BtreeHeader>& root,
                                                    OptWidth fixed_key, OptWidth fixed_value);

// Computes, bottom-up, the checksum of every page under `root` that the
// running transaction wrote, stores each in its parent's child slot and
// answers the root with its real checksum. Pages of earlier commits keep the
// checksums their parents record.
std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums(
    PageWriter& pages, const std::optional<BtreeHeader>& root, OptWidth fixed_key,
    OptWidth fixed_value);

// A writable leaf of the running transaction together with its widths.
// Moves; dropping it hands the page back.
class LeafPageMut {
 public:
  // Requires a leaf page (type byte 1) the running transaction allocated.
  LeafPageMut(PageMut page, OptWidth fixed_key, OptWidth fixed_value)
      : page_(std::move(page)), fixed_key_(fixed_key), fixed_value_(fixed_value) {}

  LeafAccessor accessor() const { return LeafAccessor(page_.memory(), fixed_key_, fixed_value_); }
  // Replaces value i in place (LeafMutator::replace). Requires i below the
  // pair count and room for any growth.
  void replace_value(size_t i, Bytes value) {
    LeafMutator(page_.memory_mut(), fixed_key_, fixed_value_).replace(i, value);
  }
  PageNumber get_page_number() const { return page_.get_page_number(); }
  OptWidth fixed_key() const { return fixed_key_; }
  OptWidth fixed_value() const { return fixed_value_; }

 private:
  PageMut page_;
  OptWidth fixed_key_;
  OptWidth fixed_value_;
};

// Called with each leaf the running transaction wrote, opened for writing.
using DirtyLeafVisitor = std::function<std::expected<void, StorageError>(LeafPageMut&)>;

// Calls `visitor` on every leaf under `root` that the running transaction
// allocated, left to right, skipping clean subtrees unread. Nothing is
// visited without a root or with a committed root. Dirty pages are our own:
// a dirty page that is neither leaf nor branch, or a dirty child under a
// clean parent reached here, is an internal fault. The first error (reading,
// a path over 128 pages, or the visitor's) ends the walk.
std::expected<void, StorageError> dirty_leaf_visitor(PageWriter& pages,
                                                     const std::optional<BtreeHeader>& root,
                                                     OptWidth fixed_key, OptWidth fixed_value,
                                                     const DirtyLeafVisitor& visitor);

// Old page -> new page of the same order, already allocated by the running
// transaction.
using RelocationMap = std::unordered_map<PageNumber, PageNumber, PageNumberHash>;

// A page about to move: the old page and the writable copy of its bytes at
// its new place.
struct RelocatedPage {
  TreePage old;
  PageMut copy;
};
// Reads `number` and, when `map` moves it, copies its bytes whole into its
// new page (same length). None when the page stays.
std::expected<std::optional<RelocatedPage>, StorageError> copy_relocated_page(
    PageWriter& pages, PageNumber number, const RelocationMap& map);

// Copies every page of the tree under `root` that `map` names to its new
// page and points the parents at the copies (placeholder checksums, to be
// finalized at commit). Pages not in the map, and their subtrees, are not
// read. Each old page is freed at once when this transaction allocated it,
// otherwise appended to `freed`. True when the root moved; `root` then holds
// the new page and the placeholder checksum. On an error the root is kept.
std::expected<bool, StorageError> relocate(PageWriter& pages, std::optional<BtreeHeader>& root,
                                           const RelocationMap& map, PageTracker& tracker,
                                           std::vector<PageNumber>& freed);

}  // namespace velk
