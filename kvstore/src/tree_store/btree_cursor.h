// Read cursors over one tree of a snapshot, and the two-ended range built
// from two of them.
//
// A cursor rests in a gap between two neighbouring entries of a leaf: `next`
// hands out the entry after the gap and moves past it, `prev` the entry
// before it. It keeps the branch pages from the root down to the leaf so that
// it can step to the neighbouring leaf. A leaf lies at most 128 branch levels
// below the root; deeper trees answer Corrupted. Entries hold their page, so
// they stay readable after the cursor moves on.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/mapping_faults.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"

namespace velk {

enum class Direction : uint8_t { Forward, Backward };

// Where `seek_to` puts a cursor: before the first entry, after the last, in
// the gap before the first key at or after `key`, or after the last key at
// or before `key`. Keys are borrowed.
struct SeekTarget {
  enum class Kind : uint8_t { Start, End, BeforeKey, AfterKey };
  Kind kind;
  Bytes key;

  static SeekTarget start() { return {Kind::Start, {}}; }
  static SeekTarget end() { return {Kind::End, {}}; }
  static SeekTarget before_key(Bytes k) { return {Kind::BeforeKey, k}; }
  static SeekTarget after_key(Bytes k) { return {Kind::AfterKey, k}; }
};

// One entry handed out by a cursor: a reference to its leaf page and the
// byte ranges of its key and value there.
class EntryRef {
 public:
  EntryRef(PageImpl page, ByteRange key, ByteRange value)
      : page_(std::move(page)), key_(key), value_(value) {}

  Bytes key() const { return page_.memory().subspan(key_.first, key_.second - key_.first); }
  Bytes value() const { return page_.memory().subspan(value_.first, value_.second - value_.first); }
  const PageImpl& page() const { return page_; }
  ByteRange key_range() const { return key_; }
  ByteRange value_range() const { return value_; }
  AccessGuard key_guard() const { return AccessGuard::with_page(page_, key_); }
  AccessGuard value_guard() const { return AccessGuard::with_page(page_, value_); }

 private:
  PageImpl page_;
  ByteRange key_;
  ByteRange value_;
};

// One entry as a view into the leaf a cursor stands on: valid until that
// cursor (or the range holding it) takes its next step.
struct EntryView {
  Bytes key;
  Bytes value;
};

// Whether a row read in place from a mapping that `mark` watches is the
// file's: the row's last byte (a leaf holds its keys first, then its
// values, so the value's last byte, or the key's for an empty value) is
// read first, so that a page the file no longer has faults now (and sets
// the mark), then the mark is read. A file cut short loses a tail, so the
// rest of the row was there too. Checked for every row handed out of a leaf
// lent in place; should the file be cut while the caller reads the row, the
// next step reports it.
inline bool lent_row_sound(Bytes key, Bytes value, const std::atomic<bool>& mark) {
  const Bytes last = value.empty() ? key : value;
  if (last.empty()) return !pw::mapping_failed(mark);
  return !pw::mapping_failed_at(&last.back(), mark);
}

// A copy of the key bytes of pair `index` of `leaf`, for remembering where a
// cursor stood before the leaf is rewritten. A pair the leaf does not have
// is the internal fault "cursor entry must exist".
inline std::vector<uint8_t> key_data(const PageImpl& leaf, size_t index, OptWidth fixed_key,
                                     OptWidth fixed_value) {
  auto key = LeafAccessor(leaf.memory(), fixed_key, fixed_value).key(index);
  if (!key) pw::internal_fault("cursor entry must exist");
  return {key->begin(), key->end()};
}

template <typename KC>
class Cursor {
 public:
  Cursor(PageNumber root, std::shared_ptr<PageReader> pages, OptWidth fixed_value)
      : root_(root), pages_(std::move(pages)), fixed_value_(fixed_value) {}

  // Positions the cursor at `target` from the root. Clears a failed state.
  std::expected<void, StorageError> seek_to(const SeekTarget& target) {
    failed_ = false;
    path_.clear();
    leaf_.reset();
    sound_.reset();
    lent_mark_ = nullptr;
    ahead_.reset();
    drop_run();
    PageNumber number = root_;
    for (;;) {
      auto page = fetch(number);
      if (!page) return fail(page.error());
      if (page->memory()[0] == kLeafType) {
        LeafAccessor leaf(page->memory(), KC::fixed_width, fixed_value_);
        size_t gap = 0;
        switch (target.kind) {
          case SeekTarget::Kind::Start:
            gap = 0;
            break;
          case SeekTarget::Kind::End:
            gap = leaf.num_pairs();
            break;
          case SeekTarget::Kind::BeforeKey:
          case SeekTarget::Kind::AfterKey: {
            auto pos = leaf.template position<KC>(target.key);
            if (!pos) return fail(leaf_outside(number, leaf.num_pairs()));
            gap = pos->first + (pos->second && target.kind == SeekTarget::Kind::AfterKey ? 1 : 0);
            break;
          }
        }
        set_leaf(std::move(*page), gap);
        if (target.kind != SeekTarget::Kind::End) read_ahead();
        return {};
      }
      BranchAccessor branch(page->memory(), KC::fixed_width);
      size_t child = 0;
      switch (target.kind) {
        case SeekTarget::Kind::Start:
          child = 0;
          break;
        case SeekTarget::Kind::End:
          child = branch.num_keys();
          break;
        default: {
          auto c = branch.template child_for_key<KC>(target.key);
          if (!c) return fail(branch_outside(number, branch.num_keys()));
          child = c->first;
        }
      }
      auto next = push_branch(std::move(*page), child);
      if (!next) return fail(next.error());
      number = *next;
    }
  }

  // The entry after the gap, moving past it; none at the end of the tree.
  std::expected<std::optional<EntryRef>, StorageError> next() {
    auto has = ensure_has_entry(Direction::Forward);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<EntryRef>();
    auto entry = entry_at(index_);
    if (!entry) return std::unexpected(entry.error());
    ++index_;
    return std::optional<EntryRef>(std::move(*entry));
  }

  // The entry after the gap as a view into the leaf, valid until the
  // cursor's next step, moving past it; none at the end of the tree. A
  // leaf lent in place stays lent.
  std::expected<std::optional<EntryView>, StorageError> next_as_view() {
    auto has = ensure_has_entry(Direction::Forward);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<EntryView>();
    if (sound_) {
      if (auto view = next_sound_view()) [[likely]]
        return std::optional<EntryView>(*view);
      // The leaf is lent and its mapping failed: the error it reads.
      if (auto sound = check_lent(); !sound) return std::unexpected(sound.error());
      pw::internal_fault("a failed mapping passes its check");
    }
    // A leaf with a damaged entry: the checked path (which holds a leaf of
    // its own copy from then on).
    auto entry = entry_at(index_);
    if (!entry) return std::unexpected(entry.error());
    ++index_;
    return std::optional<EntryView>(EntryView{entry->key(), entry->value()});
  }

  // The entry before the gap, moving before it; none at the start.
  std::expected<std::optional<EntryRef>, StorageError> prev() {
    auto has = ensure_has_entry(Direction::Backward);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<EntryRef>();
    auto entry = entry_at(index_ - 1);
    if (!entry) return std::unexpected(entry.error());
    --index_;
    return std::optional<EntryRef>(std::move(*entry));
  }

  // Moves a cursor resting at the end gap of a leaf to gap 0 of the next
  // leaf, when there is one, so that equal places compare equal.
  std::expected<void, StorageError> normalize_forward_gap() {
    if (!leaf_ || index_ < leaf_len_) return {};
    auto moved = step_leaf(Direction::Forward);
    if (!moved) return std::unexpected(moved.error());
    return {};
  }

  // Orders two positioned cursors of one tree by their gaps. Paths of
  // different lengths (only in a damaged tree) are ordered by their common
  // levels; a tie there counts as the same place, which ends a range.
  std::strong_ordering compare_position(const Cursor& other) const {
    if (!leaf_ || !other.leaf_) pw::internal_fault("cursor must be positioned");
    if (leaf_->get_page_number() == other.leaf_->get_page_number()) return index_ <=> other.index_;
    size_t common = std::min(path_.size(), other.path_.size());
    for (size_t i = 0; i < common; ++i) {
      auto c = path_[i].child <=> other.path_[i].child;
      if (c != 0) return c;
    }
    if (path_.size() != other.path_.size()) return std::strong_ordering::equal;
    pw::internal_fault("distinct cursor pages must diverge in their branch path");
  }

  bool failed() const { return failed_; }

  // The bytes of the leaf the cursor will step to next, when it has them
  // at hand already (read ahead); empty otherwise. For prefetching: valid
  // until the cursor's next step.
  Bytes ahead_bytes() const {
    if (ahead_) return ahead_->memory();
    if (run_at_ < run_.size()) return run_[run_at_].memory();
    return {};
  }

  // An error, which fails the cursor, when it stands on a leaf lent in
  // place and some read of lent bytes faulted: the entries handed out from
  // it may not have been the file's. Nothing otherwise.
  std::expected<void, StorageError> check_lent() {
    if (!leaf_ || !leaf_->is_lent()) [[likely]]
      return {};
    if (auto sound = pages_->check_lent(); !sound) return fail(sound.error());
    return {};
  }

  // How many entries after the gap, in this leaf and before `bound`'s gap,
  // `next_sound_view` may hand out without further checks: none unless every
  // entry of the leaf was checked when the cursor came to it.
  size_t sound_run_before(const Cursor& bound) const {
    if (!sound_ || !leaf_ || !bound.leaf_) return 0;
    size_t end = leaf_->get_page_number() == bound.leaf_->get_page_number()
                     ? std::min(bound.index_, leaf_len_)
                     : leaf_len_;
    return end > index_ ? end - index_ : 0;
  }
  // The entry after the gap as a view into the leaf, moving past it; where
  // the leaf is lent in place only a row that is the file's
  // (lent_row_sound): nothing, and no move, once its mapping failed.
  // Requires sound_run_before(...) > 0.
  std::optional<EntryView> next_sound_view() {
    EntryView view = view_at(index_);
    if (lent_mark_ != nullptr && !lent_row_sound(view.key, view.value, *lent_mark_)) [[unlikely]]
      return std::nullopt;
    ++index_;
    return view;
  }
  // The mark of the mapping the current leaf is lent from; null when the
  // cursor holds the leaf's bytes (or no leaf).
  const std::atomic<bool>* lent_mark() const { return lent_mark_; }

 private:
  struct Branch {
    PageImpl page;
    size_t child;
  };

  EntryView view_at(size_t i) const {
    auto [key, value] = sound_->entry_ranges(i);
    Bytes page = leaf_->memory();
    return {page.subspan(key.first, key.second - key.first),
            page.subspan(value.first, value.second - value.first)};
  }

  std::unexpected<StorageError> fail(StorageError e) {
    failed_ = true;
    return std::unexpected(std::move(e));
  }

  // A page of the tree with a readable header and, for a leaf, pairs.
  std::expected<PageImpl, StorageError> fetch(PageNumber number) {
    auto page = fetch_tree_page(*pages_, number);
    if (!page) return std::unexpected(page.error());
    return with_pairs(std::move(*page));
  }
  // The page read ahead when it is `number` and plainly a tree page, else
  // a fetch (which also reports whatever is wrong with the page).
  std::expected<PageImpl, StorageError> take_ahead_or_fetch(PageNumber number) {
    std::optional<PageImpl> ahead = std::move(ahead_);
    ahead_.reset();
    if (!ahead && run_at_ < run_.size() && run_[run_at_].get_page_number() == number)
      ahead = std::move(run_[run_at_++]);
    if (ahead && ahead->get_page_number() == number) {
      auto bytes = ahead->memory();
      const uint8_t type = bytes.size() >= 4 ? bytes[0] : 0;
      // A branch page stays on the path for long: it is read through the
      // page cache, not kept lent.
      const bool lent = ahead->is_lent();
      if (type == kLeafType || (type == kBranchType && !lent)) {
        auto page = with_pairs(TreePage{std::move(*ahead), static_cast<PageType>(type)});
        // What the check read of lent bytes must have been the file's.
        if (lent)
          if (auto sound = pages_->check_lent(); !sound) return std::unexpected(sound.error());
        return page;
      }
    }
    drop_run();
    return fetch(number);
  }
  void drop_run() {
    run_.clear();
    run_at_ = 0;
  }
  static std::expected<PageImpl, StorageError> with_pairs(TreePage page) {
    if (page.type == PageType::Leaf && pw::load_le<uint16_t>(page.page.memory().data() + 2) == 0)
      return std::unexpected(
          StorageError::corrupted(fmt::format(msg::kLeafZeroPairs, page.page.get_page_number())));
    return std::move(page.page);
  }

  // Starts on the leaf after the current one: its lines are loading while
  // the current leaf is walked. Only pages under the same parent. Where the
  // file is mapped, the leaf is lent in place from there: no copy, no call
  // to the system. Otherwise a leaf the cache holds is taken from it, and
  // failing that the next leaves of the parent that lie side by side in the
  // file (as an ascending load writes them) are read in one piece, instead
  // of one read per leaf.
  void read_ahead() {
    ahead_.reset();
    if (path_.empty()) return;
    const Branch& parent = path_.back();
    BranchAccessor branch(parent.page.memory(), KC::fixed_width);
    const size_t children = branch.count_children();
    if (parent.child + 1 >= children) return;
    auto number = branch.child_page(parent.child + 1);
    if (!number) return;
    const PageImpl* next = nullptr;
    if (run_at_ < run_.size() && run_[run_at_].get_page_number() == *number) {
      next = &run_[run_at_];
    } else if ((ahead_ = pages_->lend_in_place(*number))) {
      next = &*ahead_;
    } else if ((ahead_ = pages_->get_cached_page(*number))) {
      next = &*ahead_;
    } else {
      // The children after the next one that follow it page by page.
      size_t count = 1;
      while (count < kRunPages && parent.child + 1 + count < children) {
        auto later = branch.child_page(parent.child + 1 + count);
        if (!later || later->page_order != 0 || later->region != number->region ||
            later->page_index != number->page_index + count)
          break;
        ++count;
      }
      run_ = pages_->read_run(*number, count);
      run_at_ = 0;
      if (run_.empty()) return;
      next = &run_[0];
    }
    // Only the head of the next leaf (its counts, offsets and first keys,
    // which checking it on arrival reads first): asking for every line of
    // the page at once fills the processor's line-fill buffers, and the
    // walk of the current leaf then waits on them. The rest of the leaf is
    // asked for when the cursor gets there.
    auto bytes = next->memory();
    size_t lines = std::min<size_t>(bytes.size(), kAheadBytes);
    for (size_t at = 0; at < lines; at += 64) __builtin_prefetch(bytes.data() + at);
  }
  static constexpr size_t kAheadBytes = 512;
  // At most this many leaves are read in one piece (64 KiB of 4 KiB pages).
  static constexpr size_t kRunPages = 16;

  // Pushes a branch and answers the page number of its child `child`.
  std::expected<PageNumber, StorageError> push_branch(PageImpl page, size_t child) {
    if (path_.size() >= kMaxTreeDepth)
      return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
    BranchAccessor branch(page.memory(), KC::fixed_width);
    auto number = branch.child_page(child);
    if (!number) return std::unexpected(branch_outside(page.get_page_number(), child));
    path_.push_back(Branch{std::move(page), child});
    return *number;
  }

  void set_leaf(PageImpl page, size_t gap) {
    LeafAccessor leaf(page.memory(), KC::fixed_width, fixed_value_);
    leaf_len_ = leaf.num_pairs();
    // Checked once here, so that stepping through the leaf needs no checks;
    // the page's bytes do not move when the handle does.
    sound_ = SoundLeaf::of(leaf);
    // A leaf lent in place is read from memory, not from a cache: asking
    // for all its lines at once would stall on the processor's line-fill
    // buffers, while the walk through it in order is what the processor's
    // own prefetcher follows.
    if (sound_ && !page.is_lent()) sound_->prefetch();
    lent_mark_ = page.is_lent() ? pages_->lent_fault_mark() : nullptr;
    leaf_ = std::move(page);
    index_ = gap;
  }

  // An entry handed out may outlive the snapshot, so it never holds lent
  // bytes: a leaf lent in place is first replaced by a copy of its own
  // (once per leaf), as the copying read would have made.
  std::expected<EntryRef, StorageError> entry_at(size_t i) {
    if (leaf_->is_lent()) [[unlikely]] {
      PageImpl copy(leaf_->get_page_number(), PageBytes::copy_of(leaf_->memory()));
      if (auto sound = pages_->check_lent(); !sound) return fail(sound.error());
      const size_t at = index_;
      set_leaf(std::move(copy), at);
      // Lent bytes another process changed after they were checked.
      if (i >= leaf_len_ || at > leaf_len_) return fail(leaf_outside(leaf_->get_page_number(), i));
    }
    if (sound_) {
      auto [key, value] = sound_->entry_ranges(i);
      return EntryRef(*leaf_, key, value);
    }
    // A leaf with a damaged entry: check each entry as it is reached, so
    // the sound ones before it are still handed out.
    LeafAccessor leaf(leaf_->memory(), KC::fixed_width, fixed_value_);
    auto ranges = leaf.entry_ranges(i);
    if (!ranges) return fail(leaf_outside(leaf_->get_page_number(), i));
    return EntryRef(*leaf_, ranges->first, ranges->second);
  }

  // True when an entry lies in `direction` from the gap, stepping to the
  // neighbouring leaf when this one is used up.
  std::expected<bool, StorageError> ensure_has_entry(Direction direction) {
    if (!leaf_) pw::internal_fault("cursor must be positioned");
    if (direction == Direction::Forward ? index_ < leaf_len_ : index_ > 0) return true;
    return step_leaf(direction);
  }

  // Moves to the first (Forward) or last (Backward) gap of the neighbouring
  // leaf. False at the edge of the tree, where the cursor stays.
  std::expected<bool, StorageError> step_leaf(Direction direction) {
    // The entries handed out from a lent leaf were the file's only if no
    // read of the mapping faulted since.
    if (auto sound = check_lent(); !sound) return fail(sound.error());
    size_t level = path_.size();
    while (level > 0) {
      Branch& b = path_[level - 1];
      size_t children = BranchAccessor(b.page.memory(), KC::fixed_width).count_children();
      if (direction == Direction::Forward ? b.child + 1 < children : b.child > 0) break;
      --level;
    }
    if (level == 0) return false;
    path_.erase(path_.begin() + level, path_.end());
    Branch& b = path_.back();
    b.child += direction == Direction::Forward ? 1 : -1;
    auto number = BranchAccessor(b.page.memory(), KC::fixed_width).child_page(b.child);
    if (!number) return fail(branch_outside(b.page.get_page_number(), b.child));
    PageNumber at = *number;
    for (;;) {
      auto page = take_ahead_or_fetch(at);
      if (!page) return fail(page.error());
      if (page->memory()[0] == kLeafType) {
        size_t n = LeafAccessor(page->memory(), KC::fixed_width, fixed_value_).num_pairs();
        set_leaf(std::move(*page), direction == Direction::Forward ? 0 : n);
        // Its checks read a lent leaf's tables just now.
        if (auto sound = check_lent(); !sound) return fail(sound.error());
        if (direction == Direction::Forward) read_ahead();
        return true;
      }
      size_t child = direction == Direction::Forward
                         ? 0
                         : BranchAccessor(page->memory(), KC::fixed_width).num_keys();
      auto next = push_branch(std::move(*page), child);
      if (!next) return fail(next.error());
      at = *next;
    }
  }

  PageNumber root_;
  std::shared_ptr<PageReader> pages_;
  OptWidth fixed_value_;
  std::vector<Branch> path_;
  std::optional<PageImpl> leaf_;
  // The current leaf when all its entries hold together.
  std::optional<SoundLeaf> sound_;
  // Where leaf_ is lent in place: the mark of its mapping (see lent_mark).
  const std::atomic<bool>* lent_mark_ = nullptr;
  // The next leaf, taken from the cache ahead of time.
  std::optional<PageImpl> ahead_;
  // Leaves read ahead in one piece; the next to be taken is at run_at_.
  std::vector<PageImpl> run_;
  size_t run_at_ = 0;
  size_t leaf_len_ = 0;
  size_t index_ = 0;
  bool failed_ = false;
};

// One end of a key range.
struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;  // owned encoded key

  static Bound included(Bytes k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static Bound excluded(Bytes k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
  static Bound unbounded() { return {}; }
};

// Entries of a tree between two bounds, from either end: `next` from the
// front, `next_back` from the back, each entry exactly once. Each cursor is
// positioned on its first use. After an error every later step answers
// PreviousIo.
template <typename KC>
class BtreeCursorRange {
 public:
  // Every entry of the tree under `root` (none: an empty range).
  BtreeCursorRange(std::optional<PageNumber> root, std::shared_ptr<PageReader> pages,
                   OptWidth fixed_value)
      : BtreeCursorRange(root, std::move(pages), fixed_value, Bound::unbounded(),
                         Bound::unbounded()) {}

  BtreeCursorRange(std::optional<PageNumber> root, std::shared_ptr<PageReader> pages,
                   OptWidth fixed_value, Bound start, Bound end)
      : start_(std::move(start)), end_(std::move(end)) {
    if (root) {
      front_.emplace(*root, pages, fixed_value);
      back_.emplace(*root, std::move(pages), fixed_value);
    }
  }

  // The next entry from the front, none when the ends have met.
  std::expected<std::optional<EntryRef>, StorageError> next() {
    return next_from_inner(Direction::Forward);
  }
  // The next entry from the back.
  std::expected<std::optional<EntryRef>, StorageError> next_back() {
    return next_from_inner(Direction::Backward);
  }

  // The next entry from the front as a view into its leaf, valid until the
  // next step of this range; none when the ends have met. The same entries
  // and errors as `next`. Inside a leaf that was checked whole, a step is a
  // count and two slices: no page reference, no comparison of the ends.
  std::expected<std::optional<EntryView>, StorageError> next_view() {
    if (run_ > 0) [[likely]] {
      if (auto view = front_->next_sound_view()) [[likely]] {
        --run_;
        return std::optional<EntryView>(*view);
      }
      // A row of a lent leaf whose mapping failed: the step below answers
      // the mapping's error.
      run_ = 0;
    }
    // A step as next_from_inner takes it, but the entry stays a view: a
    // leaf lent in place is not copied for it.
    auto entry = guarded_step<EntryView>([&] { return front_->next_as_view(); });
    // The front cursor still holds the entry's leaf.
    if (entry && *entry) run_ = front_->sound_run_before(*back_);
    return entry;
  }

  // Up to out.size() further entries of the front cursor's leaf as views,
  // the ones next_view would hand out next, without a step to another leaf:
  // none when the next entry needs one (or after an error). They stay valid
  // until the range's next step. `View` is built from {key, value}.
  // Where the leaf is lent in place, each row is checked as next_view
  // checks it; the first that fails ends them, and the next step answers
  // the mapping's error. The caller checks each row again when it hands it
  // on (lent_row_sound with front_lent_mark()).
  template <typename View>
  size_t next_views_in_leaf(std::span<View> out) {
    const size_t n = std::min(run_, out.size());
    for (size_t i = 0; i < n; ++i) {
      auto view = front_->next_sound_view();
      if (!view) [[unlikely]] {
        run_ = 0;
        return i;
      }
      out[i] = View{view->key, view->value};
    }
    run_ -= n;
    return n;
  }
  // The mark of the mapping the front cursor's leaf is lent from (see
  // Cursor::lent_mark): the rows of next_views_in_leaf are views into it.
  const std::atomic<bool>* front_lent_mark() const {
    return front_ ? front_->lent_mark() : nullptr;
  }

  // The bytes of the leaf the front cursor steps to next, when read ahead
  // already (see Cursor::ahead_bytes).
  Bytes next_leaf_bytes() const { return front_ ? front_->ahead_bytes() : Bytes(); }

  std::expected<std::optional<EntryRef>, StorageError> next_from_inner(Direction direction) {
    run_ = 0;
    return guarded_step<EntryRef>(
        [&] { return direction == Direction::Forward ? front_->next() : back_->prev(); });
  }

 private:
  static SeekTarget front_target(const Bound& b) {
    switch (b.kind) {
      case Bound::Kind::Included:
        return SeekTarget::before_key(b.key);
      case Bound::Kind::Excluded:
        return SeekTarget::after_key(b.key);
      default:
        return SeekTarget::start();
    }
  }
  static SeekTarget back_target(const Bound& b) {
    switch (b.kind) {
      case Bound::Kind::Included:
        return SeekTarget::after_key(b.key);
      case Bound::Kind::Excluded:
        return SeekTarget::before_key(b.key);
      default:
        return SeekTarget::end();
    }
  }

  // One step, taking the entry with `take` (a step of the front or the back
  // cursor) while one lies between the ends: none once they have met, the
  // error of a lent leaf at the end, PreviousIo after any earlier error.
  template <typename Entry, typename Take>
  std::expected<std::optional<Entry>, StorageError> guarded_step(Take take) {
    if (failed_) return std::unexpected(StorageError::previous_io());
    auto between = ready();
    std::expected<std::optional<Entry>, StorageError> r = std::optional<Entry>();
    if (!between)
      r = std::unexpected(between.error());
    else if (*between)
      r = take();
    if (r && !*r)
      if (auto sound = check_lent(); !sound) r = std::unexpected(sound.error());
    if (!r) failed_ = true;
    return r;
  }

  // The error of a lent leaf one of the cursors stands on, if any: at the
  // end of the range the entries handed out from it are vouched for once
  // more (inside the tree each step to another leaf does it).
  std::expected<void, StorageError> check_lent() {
    if (front_)
      if (auto sound = front_->check_lent(); !sound) return sound;
    if (back_)
      if (auto sound = back_->check_lent(); !sound) return sound;
    return {};
  }

  // Positions each cursor on its first use; true while an entry lies
  // between them, false once the ends have met.
  std::expected<bool, StorageError> ready() {
    if (!front_ || done_) return false;
    if (!front_ready_) {
      if (auto r = front_->seek_to(front_target(start_)); !r) return std::unexpected(r.error());
      front_ready_ = true;
    }
    if (!back_ready_) {
      if (auto r = back_->seek_to(back_target(end_)); !r) return std::unexpected(r.error());
      back_ready_ = true;
    }
    if (auto r = front_->normalize_forward_gap(); !r) return std::unexpected(r.error());
    if (front_->compare_position(*back_) >= 0) {
      done_ = true;
      return false;
    }
    return true;
  }

  Bound start_;
  Bound end_;
  std::optional<Cursor<KC>> front_;
  std::optional<Cursor<KC>> back_;
  bool front_ready_ = false;
  bool back_ready_ = false;
  bool done_ = false;
  bool failed_ = false;
  // Entries `next_view` may still take from the front cursor's leaf without
  // a full step; any other step sets it to zero.
  size_t run_ = 0;
};

}  // namespace velk
