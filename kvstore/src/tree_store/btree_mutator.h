// The one mutation algorithm of every B-tree of the store: copy-on-write
// insertion with leaf and branch splits, deletion with merges and collapses,
// and the in-place overwrite of a value on a path the running transaction
// already owns.
//
// Pages the running write transaction allocated (uncommitted pages) are
// edited in place; every other page is shared with the last commit and its
// readers, so a change to it writes a new page and lists the old one for
// release after the commit. Nothing here computes a checksum: each page that
// is built or edited enters its parent (or the root cell) with the
// placeholder checksum, which the commit replaces bottom-up.
//
// The algorithm is written once over stored bytes. A `TreeDescriptor` names
// what differs between key and value types (the fixed widths, the key order,
// the separator a parent stores between two children); `BtreeMut<KC>` in
// btree_mut.h is the thin typed layer that builds it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tree_store/btree_base.h"
#include "tree_store/btree_header.h"
#include "tree_store/page_source.h"
#include "velk/error.h"

namespace velk {

// What one instance of the algorithm needs to know of its key and value
// types. Plain data; instances live as long as the trees that use them.
struct TreeDescriptor {
  OptWidth fixed_key;
  OptWidth fixed_value;
  std::strong_ordering (*compare)(Bytes, Bytes);
  // For left < right: a key s with left <= s < right, borrowed from either.
  Bytes (*separator)(Bytes, Bytes);

  // The descriptor of key codec `KC` with values of `fixed_value` width.
  template <typename KC>
  static constexpr TreeDescriptor of(OptWidth fixed_value) {
    return TreeDescriptor{KC::fixed_width, fixed_value, &KC::compare, &KC::separator};
  }
};

// Page numbers a tree no longer uses and that may still be read by earlier
// snapshots; released after the commit.
using FreedPages = std::vector<PageNumber>;

// Appends (key, value) in place at the end of the leaf `page` when the page
// is a leaf whose last key sorts before `key` and which has room for the
// pair, byte for byte as an insert would; answers where the value's bytes
// went. Answers none, having changed nothing, when the page does not
// qualify (or its layout does not hold together).
std::optional<ByteRange> append_to_leaf(std::span<uint8_t> page, const TreeDescriptor& desc,
                                        size_t page_size, Bytes key, Bytes value);
// Pairs appended to the end of one leaf, gathered aside and laid into the
// page in one pass: an ascending load then copies each pair once, instead of
// moving the leaf's keys and values up by its slots at every append. The
// page must not change, nor be read, from `start` until `lay_out`, which
// leaves it byte for byte as appending the pairs one by one with
// append_to_leaf would. Moves; the buffers are kept for the next leaf.
class LeafAppends {
 public:
  // Starts gathering for the leaf `page`, which stays where it is, of a tree
  // of `desc`; false (nothing started) when the page does not qualify for
  // appends, as append_to_leaf tells.
  bool start(Bytes page, const TreeDescriptor& desc, size_t page_size);
  // Whether gathering for a page has started and not been laid in yet.
  bool started() const { return !page_.empty(); }
  // Gathers (key, value) when it sorts after the last key and the leaf has
  // room for it as append_to_leaf counts; false, gathering nothing, when
  // not. Requires `started`. Copies both.
  bool append(Bytes key, Bytes value);
  // Lays the gathered pairs into `page`, the bytes `start` was given, and
  // ends the gathering. Requires `started`.
  void lay_out(std::span<uint8_t> page);
  // Ends the gathering without touching the page.
  void clear();

 private:
  TreeDescriptor desc_{};
  Bytes page_;
  // The leaf as `start` found it: its pairs, where its keys and values
  // start, where its bytes end, and its last key (in the page).
  size_t n_ = 0;
  size_t keys_at_ = 0;
  size_t values_at_ = 0;
  size_t used_ = 0;
  Bytes last_key_;
  // Where the leaf's bytes end with the gathered pairs.
  size_t total_used_ = 0;
  // The gathered keys and values one after another, and the end of each
  // (counted from the start of its buffer).
  std::vector<uint8_t> keys_;
  std::vector<uint8_t> values_;
  std::vector<uint32_t> key_ends_;
  std::vector<uint32_t> value_ends_;
};

// The root cell after a pair was appended to `leaf`, the tree's last leaf,
// whose slot in its parent already records the placeholder checksum.
BtreeHeader root_after_append(const BtreeHeader& root, PageNumber leaf);

// What one level of a deletion hands to the level above.
namespace deletion {
// The subtree is complete. A changed subtree root is recorded with the
// placeholder checksum; the level above leaves an unchanged one alone.
struct Settled {
  PageNumber page;
};
// The leaf lost its last pair; nothing remains of the subtree.
struct LeafEmptied {};
// The leaf's remaining pairs (at least one) need less than a third of a
// page. They are not written anywhere yet: `page` keeps the old leaf's bytes
// readable (the page itself is already released), `removed` lists the
// removed positions in ascending order.
struct UnderfullLeaf {
  PageBytes page;
  std::vector<size_t> removed;
};
// A branch needing less than a third of a page, handed up unbuilt: at least
// two children and one key fewer than children.
struct UnderfullBranch {
  std::vector<std::pair<PageNumber, u128>> children;
  std::vector<std::vector<uint8_t>> keys;
};
// The branch kept one child, which takes its place with the checksum the
// branch recorded for it.
struct BranchCollapsed {
  PageNumber page;
  u128 checksum;
};
}  // namespace deletion

using DeletionResult =
    std::variant<deletion::Settled, deletion::LeafEmptied, deletion::UnderfullLeaf,
                 deletion::UnderfullBranch, deletion::BranchCollapsed>;

// What one level of an insertion hands to the level above.
struct InsertionResult {
  // The page that now roots the subtree, and the checksum to record for it:
  // the placeholder when it is new or edited, else the recorded one.
  PageNumber root;
  u128 checksum;
  // Present when the subtree became two: every key under `root` sorts at or
  // before `separator`, every key under `page` after it.
  struct Sibling {
    std::vector<uint8_t> separator;
    PageNumber page;
    u128 checksum;
  };
  std::optional<Sibling> sibling;
  // The new value's bytes in their writable leaf.
  AccessGuardMutInPlace inserted;
  // The value the key had before, when it existed. Does nothing when dropped.
  std::optional<AccessGuard> old;
};

// The context of one change of one tree. It borrows the tree's root cell, the
// transaction's page writer, the tree's freed-page list and the transaction's
// allocated-pages record, and keeps nothing between operations: the writable
// tree makes one per operation. Not thread-safe; the write transaction's
// thread owns it.
//
// Failures: every storage error is returned unchanged and the root cell is
// then left as it was, but work already done below the failing step is not
// undone (pages allocated, freed or listed, in-place edits). The tree must
// then not be committed; `BtreeMut` poisons its transaction.
class MutateHelper {
 public:
  MutateHelper(std::optional<BtreeHeader>& root, PageWriter& pages, FreedPages& freed,
               std::shared_ptr<PageTracker> tracker, const TreeDescriptor& descriptor)
      : root_(root),
        pages_(pages),
        freed_(freed),
        tracker_(std::move(tracker)),
        desc_(descriptor),
        page_size_(pages.get_page_size()) {}
  MutateHelper(const MutateHelper&) = delete;
  MutateHelper& operator=(const MutateHelper&) = delete;

  // Inserts or overwrites the pair. Answers the value the key had before (if
  // any) and a writable guard over the stored value's bytes, through which a
  // caller may write the value in place. The root cell changes only on
  // success: the new root with the placeholder checksum (or the unchanged
  // root with its checksum) and the length grown by one for a new key.
  std::expected<std::pair<std::optional<AccessGuard>, AccessGuardMutInPlace>, StorageError> insert(
      Bytes key, Bytes value);

  // The fast way of an insert that extends the tree at its end: when `leaf`
  // is a page of the running transaction whose last key sorts before `key`
  // and which has room for the pair, the pair is appended to it in place and
  // the root cell records one pair more, exactly as `insert` would. Answers
  // none, having changed nothing, when `leaf` does not qualify. Requires the
  // caller to know `leaf` as the last leaf of this tree, with the
  // placeholder checksum recorded for it in its parent; `insert` reports such
  // a leaf through `appended_leaf`.
  // Answers the writable leaf and where the value's bytes went.
  struct Appended {
    PageMut leaf;
    ByteRange value;
  };
  std::expected<std::optional<Appended>, StorageError> try_append(PageNumber leaf, Bytes key,
                                                                  Bytes value);
  // After a successful `insert` of a new key that sorts after every other:
  // the leaf that now holds it as the tree's last pair. None after any other
  // insert.
  std::optional<PageNumber> appended_leaf() const { return appended_leaf_; }

  // Removes the key. Answers its value, none when the tree is empty or the
  // key absent (then nothing changes). When `in_place_allowed` and the leaf is
  // the transaction's own and stays full enough, the guard holds the writable
  // leaf and removes the pair when it is dropped; the root cell already
  // records the reduced length meanwhile, and the tree must not be read or
  // changed until the guard is gone.
  std::expected<std::optional<AccessGuard>, StorageError> delete_key(Bytes key,
                                                                     bool in_place_allowed);
  // delete_key with in-place removal allowed.
  std::expected<std::optional<AccessGuard>, StorageError> remove(Bytes key) {
    return delete_key(key, true);
  }

  // Overwrites the value of a present key inside the pages where it lies,
  // allocating and freeing nothing; the root gets the placeholder checksum.
  // Requires a non-empty tree, the key present, every page on its path
  // uncommitted and a value not longer than the stored one; a broken
  // requirement is an internal fault raised before any page changes.
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);

  // Rebuilds `parent` after its child `ci` changed as `child` says, merging an
  // underfull child with its neighbour (child 1 for the first child, else the
  // left one). Consumes the read handle. Released pages: the neighbour if it
  // was merged, then the parent, both only after every build succeeded.
  std::expected<DeletionResult, StorageError> apply_child_deletion_result(PageImpl parent,
                                                                          size_t ci,
                                                                          DeletionResult child);

  // Classifies a rebuilt branch: one child collapses, a branch needing less
  // than a third of a page travels up unbuilt, anything else is built as one
  // page (no split test). An empty builder is an internal fault.
  std::expected<DeletionResult, StorageError> finalize_branch_builder(BranchBuilder builder);

  // The last step of every deletion: installs the result as the root with
  // `new_length` pairs. A root leaf or branch may stay underfull.
  std::expected<void, StorageError> finish_deletion(DeletionResult result, uint64_t new_length);

  // One new leaf holding the pairs of `leaf` except the ascending `skip`;
  // Corrupted when the leaf's offsets do not hold together.
  std::expected<PageMut, StorageError> build_leaf_except(const LeafAccessor& leaf,
                                                         PageNumber number,
                                                         std::span<const size_t> skip);

  // Frees `page` at once when uncommitted, else lists it for after the commit.
  void release(PageNumber page) { pages_.conditional_free(page, *tracker_, freed_); }

  std::optional<BtreeHeader>& root() { return root_; }
  PageWriter& pages() { return pages_; }
  FreedPages& freed() { return freed_; }
  const std::shared_ptr<PageTracker>& tracker() const { return tracker_; }
  const TreeDescriptor& descriptor() const { return desc_; }
  size_t page_size() const { return page_size_; }
  // Below this many bytes a leaf or branch is underfull.
  size_t underfull_threshold() const { return page_size_ / 3; }

 private:
  std::expected<InsertionResult, StorageError> insert_helper(PageImpl page, u128 checksum,
                                                             Bytes key, Bytes value,
                                                             bool right_edge, size_t depth);
  std::expected<InsertionResult, StorageError> insert_into_leaf(PageImpl page, u128 checksum,
                                                                Bytes key, Bytes value,
                                                                bool right_edge);
  std::expected<InsertionResult, StorageError> insert_into_branch(PageImpl page, u128 checksum,
                                                                  Bytes key, Bytes value,
                                                                  bool right_edge, size_t depth);
  std::expected<std::pair<DeletionResult, std::optional<AccessGuard>>, StorageError> delete_helper(
      PageImpl page, Bytes key, bool in_place_allowed, size_t depth);
  std::expected<std::pair<DeletionResult, std::optional<AccessGuard>>, StorageError>
  delete_from_leaf(PageImpl page, Bytes key, bool in_place_allowed);
  std::expected<void, StorageError> insert_inplace_helper(PageMut page, Bytes key, Bytes value,
                                                          size_t depth);
  // `parent` with child `ci` pointing at (child, checksum): edited in place
  // when uncommitted, else copied whole into a new page and released.
  std::expected<PageNumber, StorageError> rewrite_child_slot(PageImpl parent, size_t ci,
                                                             PageNumber child, u128 checksum);

  std::optional<BtreeHeader>& root_;
  PageWriter& pages_;
  FreedPages& freed_;
  std::shared_ptr<PageTracker> tracker_;
  TreeDescriptor desc_;
  size_t page_size_;
  std::optional<PageNumber> appended_leaf_;
};

}  // namespace velk
