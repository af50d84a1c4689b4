// Writable trees: each mutation runs on a fresh mutation context, then the
// pages it listed move to the transaction.
#include "tree_store/btree_mut.h"

#include <limits>

#include "messages.h"

namespace velk {

void merge_freed_pages(SharedFreedPages& into, FreedPages& from) {
  if (from.empty()) return;
  auto list = into.lock_or_fault("transaction freed pages");
  list->insert(list->end(), from.begin(), from.end());
  from.clear();
}

// A null `poison` is replaced by a fresh false flag, so the mutating methods store into poison_
// without a null check. The other pointers are kept as given and dereferenced unchecked, so they
// must not be null.
BtreeMutBase::BtreeMutBase(std::optional<BtreeHeader> root, std::shared_ptr<PageWriter> pages,
                           const TreeDescriptor& descriptor, std::shared_ptr<PageTracker> tracker,
                           std::shared_ptr<SharedFreedPages> transaction_freed,
                           std::shared_ptr<std::atomic<bool>> poison)
    : root_(root),
      pages_(std::move(pages)),
      desc_(descriptor),
      tracker_(std::move(tracker)),
      transaction_freed_(std::move(transaction_freed)),
      poison_(poison ? std::move(poison) : std::make_shared<std::atomic<bool>>(false)) {}

std::expected<std::optional<MutateHelper::Appended>, StorageError> BtreeMutBase::append_at_hint(
    Bytes key, Bytes value) {
  // The hint is taken out before any test, so a path that does not put it back, a failed append
  // included, leaves none behind.
  std::optional<AppendHint> hint = std::exchange(append_hint_, std::nullopt);
  // Root page, checksum and length must all match. The length tells apart two cells that share a
  // page and the placeholder checksum: a hint taken at length 10 does not serve a root now at 11.
  if (!hint || !root_ || !(*root_ == hint->root)) return std::nullopt;
  MutateHelper helper(root_, *pages_, freed_, tracker_, desc_);
  auto appended = helper.try_append(hint->leaf, key, value);
  if (!appended) {
    poison_->store(true);
  } else if (*appended) {
    append_hint_ = AppendHint{hint->leaf, *root_};
  }
  return appended;
}

std::expected<std::pair<std::optional<AccessGuard>, AccessGuardMutInPlace>, StorageError>
BtreeMutBase::insert_pair(Bytes key, Bytes value) {
  using Result = std::pair<std::optional<AccessGuard>, AccessGuardMutInPlace>;
  auto appended = append_at_hint(key, value);
  if (!appended) return std::unexpected(appended.error());
  // An append adds a key that was not there, so there is no previous value to answer.
  if (*appended)
    return Result(std::nullopt,
                  AccessGuardMutInPlace(std::move((*appended)->leaf), (*appended)->value));
  MutateHelper helper(root_, *pages_, freed_, tracker_, desc_);
  auto result = helper.insert(key, value);
  // Runs before the result is looked at, so a failed insert also hands over the pages it listed
  // and freed_ is empty for the next operation.
  merge_freed_pages(*transaction_freed_, freed_);
  if (!result) {
    poison_->store(true);
  } else if (auto leaf = helper.appended_leaf(); leaf && root_) {
    append_hint_ = AppendHint{*leaf, *root_};
  }
  return result;
}

std::expected<bool, StorageError> BtreeMutBase::append_in_place(Bytes key, Bytes value) {
  std::optional<AppendHint> hint = std::exchange(append_hint_, std::nullopt);
  if (!hint || !root_ || !(*root_ == hint->root)) return false;
  auto appended = pages_->append_pair(hint->leaf, desc_, key, value);
  if (!appended) {
    poison_->store(true);
    return appended;
  }
  if (*appended) {
    // append_pair is not given the root cell, so the cell is brought up to date here. The hint
    // must then remember the new cell, or the comparison at the next append would reject it.
    root_ = root_after_append(*root_, hint->leaf);
    append_hint_ = AppendHint{hint->leaf, *root_};
  }
  return appended;
}

std::expected<std::optional<AccessGuard>, StorageError> BtreeMutBase::insert(Bytes key,
                                                                             Bytes value) {
  // An ascending load appends in place and needs no guard over the stored
  // value; the writer may keep the leaf for the next append.
  auto appended = append_in_place(key, value);
  if (!appended) return std::unexpected(appended.error());
  if (*appended) return std::nullopt;
  // When append_in_place declines it has already dropped the hint, so the hint attempt inside
  // insert_pair ends at once and the helper does the insert.
  auto inserted = insert_pair(key, value);
  if (!inserted) return std::unexpected(inserted.error());
  // The writable leaf goes back to the page cache here.
  return std::move(inserted->first);
}

// The zeros claim the value's full size in the leaf, leaving the caller only bytes to fill in.
// This goes through insert_pair because append_in_place answers no writable guard.
std::expected<AccessGuardMutInPlace, StorageError> BtreeMutBase::insert_reserve(Bytes key,
                                                                                size_t length) {
  PW_ASSERT_MSG(length >= 8, msg::kAssertReserveLength);
  std::vector<uint8_t> zeros(length, 0);
  auto inserted = insert_pair(key, zeros);
  if (!inserted) return std::unexpected(inserted.error());
  return std::move(inserted->second);
}

std::expected<void, StorageError> BtreeMutBase::insert_inplace(Bytes key, Bytes value) {
  append_hint_.reset();
  // A private freed list and a closed record: any page the overwrite would
  // free or allocate is an internal fault.
  FreedPages fake_freed_pages;
  MutateHelper helper(root_, *pages_, fake_freed_pages, PageTracker::new_closed(), desc_);
  auto result = helper.insert_inplace(key, value);
  // A failure returns before the check below, so the private list is asserted empty only after an
  // overwrite that went through.
  if (!result) {
    poison_->store(true);
    return result;
  }
  PW_ASSERT_MSG(fake_freed_pages.empty(), msg::kAssertFakeFreedEmpty);
  return result;
}

std::expected<std::optional<AccessGuard>, StorageError> BtreeMutBase::remove(Bytes key) {
  return mutate([&](MutateHelper& h) { return h.remove(key); });
}

// root_ changes only on success. The hint is dropped first because it holds a copy of the root
// cell with the checksum from before.
std::expected<std::optional<BtreeHeader>, StorageError> BtreeMutBase::finalize_dirty_checksums() {
  append_hint_.reset();
  auto finalized =
      velk::finalize_dirty_checksums(*pages_, root_, desc_.fixed_key, desc_.fixed_value);
  if (!finalized) return finalized;
  root_ = *finalized;
  return finalized;
}

std::expected<bool, StorageError> BtreeMutBase::verify_checksum() const {
  return velk::verify_checksum(*pages_, root_, desc_.fixed_key, desc_.fixed_value,
                               std::numeric_limits<uint64_t>::max());
}

std::expected<BtreeStats, StorageError> BtreeMutBase::stats() const {
  return btree_stats(*pages_, root_, desc_.fixed_key, desc_.fixed_value);
}

std::expected<bool, StorageError> BtreeMutBase::relocate(const RelocationMap& map) {
  // The hint names its leaf by page number, which a move can make stale.
  append_hint_.reset();
  auto moved = velk::relocate(*pages_, root_, map, *tracker_, freed_);
  merge_freed_pages(*transaction_freed_, freed_);
  if (!moved) poison_->store(true);
  return moved;
}

std::expected<void, StorageError> BtreeMutBase::visit_all_pages(const PageVisitor& visitor) const {
  return velk::visit_all_pages(*pages_, root_, desc_.fixed_key, visitor);
}

}  // namespace velk
