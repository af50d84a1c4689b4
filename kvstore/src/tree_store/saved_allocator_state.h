// Opening with a saved allocator state: the `allocator_state` table read
// through its B-tree, the checks a saved state must pass before it is
// trusted, and the page visitor with which the database rebuilds the state
// from its trees when it is not.
//
// The database's open does (reading with ReadHint::MaybeDirty, as every
// maintenance read does):
//   auto loaded = load_trusted_allocator_state(mem, allocator_state_root, reader);
//   if (!loaded) fail the open with loaded.error();
//   if (!*loaded) {
//     mem.reset_allocator_state();
//     walk every live tree (table directory, tables, multimap subtrees) with
//     mark_allocated_visitor(mem), keeping the pages the Parts list;
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "system_types.h"
#include "tree_store/btree.h"
#include "tree_store/btree_header.h"
#include "tree_store/btree_mut.h"
#include "tree_store/page_source.h"
#include "tree_store/page_store/allocator_state.h"
#include "tree_store/page_store/page_manager.h"

namespace velk {

// The fixed key width of the `allocator_state` table.
inline constexpr size_t kAllocatorStateKeyWidth = 5;

// Reads a committed `allocator_state` table (values: byte strings).
class AllocatorStateTreeReader final : public AllocatorStateTable {
 public:
  AllocatorStateTreeReader(std::optional<BtreeHeader> root, std::shared_ptr<PageReader> pages)
      : root_(root), pages_(std::move(pages)) {}

  std::expected<std::optional<std::vector<uint8_t>>, StorageError> get(Bytes key) override;
  std::expected<void, StorageError> for_each_in(Bytes start, Bytes end,
                                                const EntryVisitor& visit) override;

 private:
  std::optional<BtreeHeader> root_;
  std::shared_ptr<PageReader> pages_;
};

// The `allocator_state` table of the committing transaction, for reserving
// and saving the state in its final commit. Borrows the tree, which must
// outlive this object.
class AllocatorStateTreeWriter final : public AllocatorStateTableMut {
 public:
  explicit AllocatorStateTreeWriter(BtreeMut<Codec<AllocatorStateKey>>& tree) : tree_(tree) {}

  std::expected<std::optional<std::vector<uint8_t>>, StorageError> get(Bytes key) override;
  std::expected<void, StorageError> for_each_in(Bytes start, Bytes end,
                                                const EntryVisitor& visit) override;
  std::expected<void, StorageError> insert(Bytes key, Bytes value) override;
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value) override;

 private:
  BtreeMut<Codec<AllocatorStateKey>>& tree_;
};

// Loads the state saved in the table under `root` when it can be trusted:
// the table is present, every page matches its recorded checksum, its
// TransactionId is the latest commit's, and its allocators decode, fit the
// layout and agree with their region tracker. Answers true when loaded;
// false on any doubt, leaving the allocator state as it was, and the caller
// rebuilds it by walking the trees. Only read failures are errors.
std::expected<bool, StorageError> load_trusted_allocator_state(
    TransactionalMemory& mem, const std::optional<BtreeHeader>& root,
    std::shared_ptr<PageReader> pages);

// The rebuild visitor: marks the last page of each path allocated and
// answers that call's error (a page outside the file, or one reached twice).
PageVisitor mark_allocated_visitor(TransactionalMemory& mem);

}  // namespace velk
