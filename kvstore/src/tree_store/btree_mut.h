// The writable tree of a write transaction: inserts, removals and in-place
// overwrites through the mutation algorithm (btree_mutator.h), reads over the
// current root, and the commit-time steps (checksum finalization,
// verification, relocation, statistics).
//
// The tree owns its root cell and a freed-page list that is empty between
// operations: after every mutation, failed or not, the pages it listed move
// into the transaction's shared list. A mutation that fails part-way may
// leave the tree pointing at pages it already released, so it marks the
// transaction's poison flag; the transaction must then refuse to commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/poison_mutex.h"
#include "tree_store/btree.h"
#include "tree_store/btree_cursor.h"
#include "tree_store/btree_extract_if.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/page_source.h"
#include "velk/error.h"

namespace velk {

// The transaction's list of pages its trees no longer use, released after
// the commit. Guards the list; taken alone, after no other store lock.
using SharedFreedPages = pw::Mutex<std::vector<PageNumber>>;

// Moves the pages of `from` into `into` in order and empties `from`. Takes
// no lock when `from` is empty; a poisoned lock is an internal fault.
void merge_freed_pages(SharedFreedPages& into, FreedPages& from);

// The part of a writable tree that does not depend on the key type. Moves,
// never copies (the root cell is the tree's only copy).
class BtreeMutBase {
 public:
  // A tree over `root` (none: empty) of the transaction that owns `pages`,
  // `tracker` and `transaction_freed`. `poison` is the transaction's flag,
  // set when a mutation fails; none gives the tree a flag of its own.
  BtreeMutBase(std::optional<BtreeHeader> root, std::shared_ptr<PageWriter> pages,
               const TreeDescriptor& descriptor, std::shared_ptr<PageTracker> tracker,
               std::shared_ptr<SharedFreedPages> transaction_freed,
               std::shared_ptr<std::atomic<bool>> poison = nullptr);
  BtreeMutBase(BtreeMutBase&&) = default;
  BtreeMutBase& operator=(BtreeMutBase&&) = default;
  BtreeMutBase(const BtreeMutBase&) = delete;
  BtreeMutBase& operator=(const BtreeMutBase&) = delete;

  // The root cell: root page, checksum (the placeholder once changed, until
  // finalize_dirty_checksums) and length.
  const std::optional<BtreeHeader>& get_root() const { return root_; }
  uint64_t len() const { return root_ ? root_->length : 0; }
  const TreeDescriptor& descriptor() const { return desc_; }
  const std::shared_ptr<PageWriter>& pages() const { return pages_; }
  const std::shared_ptr<PageTracker>& tracker() const { return tracker_; }
  const std::shared_ptr<SharedFreedPages>& transaction_freed() const { return transaction_freed_; }
  // True once a mutation of this tree (or of another tree sharing the flag)
  // failed part-way.
  bool poisoned() const { return poison_->load(); }
  const std::shared_ptr<std::atomic<bool>>& poison_flag() const { return poison_; }

  // Inserts or overwrites. Answers the previous value, none for a new key.
  std::expected<std::optional<AccessGuard>, StorageError> insert(Bytes key, Bytes value);
  // Inserts a zero-filled value of `length` bytes (at least 8) and answers a
  // guard through which the caller writes it in place. The tree must not be
  // touched while the guard lives.
  std::expected<AccessGuardMutInPlace, StorageError> insert_reserve(Bytes key, size_t length);
  // Overwrites the value of a present key where it lies, allocating and
  // freeing nothing. Requires every page on the key's path to belong to the
  // running transaction (see force_uncommitted) and a value not longer than
  // the stored one; anything else is an internal fault.
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);
  // Removes the key; answers its value, none when absent. The guard may hold
  // the writable leaf and take the pair out when dropped: the tree must not
  // be touched while it lives.
  std::expected<std::optional<AccessGuard>, StorageError> remove(Bytes key);

  // Replaces every placeholder checksum under the root with the real one and
  // answers the root as the commit records it.
  std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();
  // Whether every page matches the checksum recorded for it.
  std::expected<bool, StorageError> verify_checksum() const;
  std::expected<BtreeStats, StorageError> stats() const;
  // Moves the pages `map` names; true when the root moved.
  std::expected<bool, StorageError> relocate(const RelocationMap& map);
  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;

  // Runs `op` (MutateHelper& -> std::expected<T, StorageError>) on a mutation
  // context over this tree, then moves the freed pages into the
  // transaction's list and poisons the transaction when `op` failed. For the
  // removal cursors, which drive the context step by step.
  template <typename Op>
  auto mutate(Op&& op) {
    append_hint_.reset();
    MutateHelper helper(root_, *pages_, freed_, tracker_, desc_);
    auto result = op(helper);
    merge_freed_pages(*transaction_freed_, freed_);
    if (!result) poison_->store(true);
    return result;
  }

 protected:
  // The insert behind insert and insert_reserve: the previous value and the
  // writable guard of the stored one.
  std::expected<std::pair<std::optional<AccessGuard>, AccessGuardMutInPlace>, StorageError>
  insert_pair(Bytes key, Bytes value);
  // The pair appended in place at the leaf of the append hint, when the hint
  // serves (then the hint stays); none, having changed nothing, when it does
  // not (then the hint is gone). A failure poisons the transaction.
  std::expected<std::optional<MutateHelper::Appended>, StorageError> append_at_hint(Bytes key,
                                                                                    Bytes value);

  // The pair appended in place at the leaf of the append hint, through the
  // writer's kept leaf, when the hint serves (then it stays): true; false,
  // having changed nothing, when it does not (then the hint is gone). A
  // failure poisons the transaction.
  std::expected<bool, StorageError> append_in_place(Bytes key, Bytes value);

  // Where the last insert appended a key that sorts after every other, and
  // the root cell it left behind. While the root cell is unchanged, the next
  // greater key goes straight to that leaf instead of descending from the
  // root (ascending loads). Every other change of the tree drops it.
  struct AppendHint {
    PageNumber leaf;
    BtreeHeader root;
  };

  std::optional<BtreeHeader> root_;
  std::shared_ptr<PageWriter> pages_;
  TreeDescriptor desc_;
  std::shared_ptr<PageTracker> tracker_;
  std::shared_ptr<SharedFreedPages> transaction_freed_;
  std::shared_ptr<std::atomic<bool>> poison_;
  // Pages the running operation released that earlier snapshots may read;
  // empty between operations.
  FreedPages freed_;
  std::optional<AppendHint> append_hint_;
};

// A writable tree whose keys sort by the key codec `KC` (velk/types.h) and
// whose values are `fixed_value` wide (none: variable).
template <typename KC>
class BtreeMut : public BtreeMutBase {
 public:
  BtreeMut(std::optional<BtreeHeader> root, std::shared_ptr<PageWriter> pages, OptWidth fixed_value,
           std::shared_ptr<PageTracker> tracker,
           std::shared_ptr<SharedFreedPages> transaction_freed,
           std::shared_ptr<std::atomic<bool>> poison = nullptr)
      : BtreeMutBase(root, std::move(pages), TreeDescriptor::of<KC>(fixed_value),
                     std::move(tracker), std::move(transaction_freed), std::move(poison)) {}

  // A read-only view of the current root; valid until the next mutation.
  Btree<KC> read() const { return Btree<KC>(root_, pages_, desc_.fixed_value); }

  // The value stored under `key`, or none.
  std::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const {
    return read().get(key);
  }
  // The greatest key and its value, or none.
  std::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError> last() const {
    return read().last();
  }
  // Writes the key's value (or `default_value` when absent) again, so that
  // every page on its path belongs to the running transaction; answers the
  // stored bytes.
  std::expected<std::vector<uint8_t>, StorageError> force_uncommitted(Bytes key,
                                                                      Bytes default_value) {
    std::vector<uint8_t> stored;
    {
      auto found = get(key);
      if (!found) return std::unexpected(found.error());
      Bytes bytes = *found ? (*found)->bytes() : default_value;
      stored.assign(bytes.begin(), bytes.end());
    }  // the leaf's read handle goes before the leaf is written
    auto inserted = insert(key, stored);
    if (!inserted) return std::unexpected(inserted.error());
    return stored;
  }

  // The entries between two encoded bounds, over the current root.
  BtreeCursorRange<KC> range(Bound start = Bound::unbounded(),
                             Bound end = Bound::unbounded()) const {
    return BtreeCursorRange<KC>(root_ ? std::optional(root_->root) : std::nullopt, pages_,
                                desc_.fixed_value, std::move(start), std::move(end));
  }

  // Removes the entries between two encoded bounds that `predicate` accepts
  // and hands each out, with the removals batched per leaf
  // (btree_extract_if.h). Page-list trees only. The walk borrows this tree:
  // the tree must neither move nor change otherwise while the walk lives.
  template <typename F>
  BtreeExtractIf<F> extract_from_if(Bound start, Bound end, F predicate) {
    static_assert(std::is_same_v<KC, Codec<TransactionIdWithPagination>>,
                  "extract_from_if exists for the page-list trees only");
    this->append_hint_.reset();
    return BtreeExtractIf<F>(
        RangeMut(CursorTree(root_, *pages_, tracker_, transaction_freed_, poison_),
                 std::move(start), std::move(end)),
        std::move(predicate));
  }
};

}  // namespace velk
