#include "tree_store/saved_allocator_state.h"

#include "system_types.h"
#include "tree_store/btree_cursor.h"

namespace velk {

using StateKey = Codec<AllocatorStateKey>;

std::expected<std::optional<std::vector<uint8_t>>, StorageError> AllocatorStateTreeReader::get(
    Bytes key) {
  using Result = std::optional<std::vector<uint8_t>>;
  Btree<StateKey> tree(root_, pages_, std::nullopt);
  auto found = tree.get(key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Result();
  Bytes value = (*found)->bytes();
  return Result(std::in_place, value.begin(), value.end());
}

std::expected<void, StorageError> AllocatorStateTreeReader::for_each_in(Bytes start, Bytes end,
                                                                        const EntryVisitor& visit) {
  if (!root_) return {};
  BtreeCursorRange<StateKey> range(root_->root, pages_, std::nullopt, Bound::included(start),
                                   Bound::included(end));
  for (;;) {
    auto entry = range.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    if (auto r = visit((*entry)->key(), (*entry)->value()); !r) return r;
  }
}

std::expected<bool, StorageError> load_trusted_allocator_state(
    TransactionalMemory& mem, const std::optional<BtreeHeader>& root,
    std::shared_ptr<PageReader> pages) {
  if (!root) return false;
  auto verified = verify_checksum(*pages, root, kAllocatorStateKeyWidth, std::nullopt, UINT64_MAX);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return false;
  AllocatorStateTreeReader table(root, std::move(pages));
  // A stored id of the wrong width is damage, not our own fault.
  auto id = table.get(allocator_state_key(AllocatorStateKey::transaction_id()));
  if (!id) return std::unexpected(id.error());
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

PageVisitor mark_allocated_visitor(TransactionalMemory& mem) {
  return [&mem](const PagePath& path) { return mem.mark_page_allocated(path.back()); };
}

}  // namespace velk
