/*
 * Adapts a B-tree of saved allocator entries to the table interface the allocator works with, and
 * decides whether a saved state may be loaded. Reader and writer send lookups through copy_of and
 * range walks through drain, so both answer alike. Loading goes from a checksum pass to a width
 * check on the stored transaction id, then to validation and loading in TransactionalMemory. A
 * failed check answers false, which leaves the caller to rebuild the state.
 */
#include "tree_store/saved_allocator_state.h"

#include "system_types.h"
#include "tree_store/btree_cursor.h"

namespace velk {

namespace {

using StateKey = Codec<AllocatorStateKey>;

// Copies the bytes while `found` still holds the guard, so the result does not depend on it. A
// missing key gives an empty optional, which stays distinct from a present but empty value.
std::expected<std::optional<std::vector<uint8_t>>, StorageError> copy_of(
    std::expected<std::optional<AccessGuard>, StorageError> found) {
  using Result = std::optional<std::vector<uint8_t>>;
  if (!found) return std::unexpected(found.error());
  if (!*found) return Result();
  Bytes value = (*found)->bytes();
  return Result(std::in_place, value.begin(), value.end());
}

// Stops at the first error from the range or the visitor. The entry is destroyed after each pass,
// so a visitor must copy what it wants to keep.
std::expected<void, StorageError> drain(BtreeCursorRange<StateKey> range,
                                        const AllocatorStateTable::EntryVisitor& visit) {
  for (;;) {
    auto entry = range.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    if (auto r = visit((*entry)->key(), (*entry)->value()); !r) return r;
  }
}

}  // namespace

std::expected<std::optional<std::vector<uint8_t>>, StorageError> AllocatorStateTreeReader::get(
    Bytes key) {
  return copy_of(Btree<StateKey>(root_, pages_, std::nullopt).get(key));
}

std::expected<void, StorageError> AllocatorStateTreeReader::for_each_in(Bytes start, Bytes end,
                                                                        const EntryVisitor& visit) {
  // An absent root is an empty table, and the range below would dereference it.
  if (!root_) return {};
  return drain(BtreeCursorRange<StateKey>(root_->root, pages_, std::nullopt, Bound::included(start),
                                          Bound::included(end)),
               visit);
}

std::expected<std::optional<std::vector<uint8_t>>, StorageError> AllocatorStateTreeWriter::get(
    Bytes key) {
  return copy_of(tree_.get(key));
}

std::expected<void, StorageError> AllocatorStateTreeWriter::for_each_in(Bytes start, Bytes end,
                                                                        const EntryVisitor& visit) {
  return drain(tree_.range(Bound::included(start), Bound::included(end)), visit);
}

std::expected<void, StorageError> AllocatorStateTreeWriter::insert(Bytes key, Bytes value) {
  auto old = tree_.insert(key, value);
  if (!old) return std::unexpected(old.error());
  return {};
}

std::expected<void, StorageError> AllocatorStateTreeWriter::insert_inplace(Bytes key, Bytes value) {
  return tree_.insert_inplace(key, value);
}

std::expected<bool, StorageError> load_trusted_allocator_state(
    TransactionalMemory& mem, const std::optional<BtreeHeader>& root,
    std::shared_ptr<PageReader> pages) {
  if (!root) return false;
  // Must run before `pages` is moved into the reader, which leaves the pointer empty.
  auto verified = verify_checksum(*pages, root, kAllocatorStateKeyWidth, std::nullopt, UINT64_MAX);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return false;
  AllocatorStateTreeReader table(root, std::move(pages));
  // A stored id of the wrong width is damage, not our own fault.
  auto id = table.get(allocator_state_key(AllocatorStateKey::transaction_id()));
  if (!id) return std::unexpected(id.error());
  // A missing id passes here and is left to is_valid_allocator_state.
  if (*id && (*id)->size() != 8) return false;
  auto valid = mem.is_valid_allocator_state(table);
  if (!valid) {
    // A verified tree whose id cannot be read is still a damaged one.
    if (valid.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(valid.error());
  }
  if (!*valid) return false;
  auto loaded = mem.load_allocator_state(table);
  if (!loaded) {
    if (loaded.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(loaded.error());
  }
  return true;
}

// The visitor holds a reference to `mem`, so it must not outlive it.
PageVisitor mark_allocated_visitor(TransactionalMemory& mem) {
  return [&mem](const PagePath& path) { return mem.mark_page_allocated(path.back()); };
}

}  // namespace velk
