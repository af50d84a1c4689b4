// The writable table directory of the single write transaction. Besides
// creating, deleting and renaming tables it keeps the roots that table
// handles hand back when they close (`stage_update_table_root`) and writes
// them into the directory only at commit (`flush_table_root_updates`), after
// computing each table's real page checksums. Owned by one namespace of the
// write transaction and used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/btree_mut.h"
#include "tree_store/table_tree_base.h"

namespace velk {

// The root a table handle left behind when it closed, not yet written into
// the directory. `root_uncommitted`: the root page belonged to the running
// transaction when it was staged.
struct PendingTableUpdate {
  std::optional<BtreeHeader> root;
  uint64_t length = 0;
  bool root_uncommitted = false;
};

// What the commit needs of a closed directory.
struct ClosedDirectory {
  std::optional<BtreeHeader> root;  // with real checksums
  PageNumberSet allocated;          // pages the transaction allocated (empty when not recorded)
  std::vector<PageNumber> freed;    // pages to release once no reader sees them
};

// Figures of a whole database, as the write transaction reports them.
struct DatabaseStats {
  uint32_t tree_height = 0;
  uint64_t allocated_pages = 0;
  uint64_t leaf_pages = 0;
  uint64_t branch_pages = 0;
  uint64_t stored_leaf_bytes = 0;
  uint64_t metadata_bytes = 0;
  uint64_t fragmented_bytes = 0;
  uint32_t page_size = 0;
  friend bool operator==(const DatabaseStats&, const DatabaseStats&) = default;
};

// The highest pages met by a walk, each with the path that leads to it.
using HighestPages = std::map<PageNumber, PagePath>;

class TableTreeMut {
 public:
  // A directory over `root`, drawing pages from `pages`. `freed` and
  // `allocated` are the transaction's freed-page list and allocated-pages
  // record, shared with every tree the directory opens; `poison` is the
  // transaction's poisoned flag.
  TableTreeMut(std::optional<BtreeHeader> root, std::shared_ptr<PageWriter> pages,
               std::shared_ptr<SharedFreedPages> freed, std::shared_ptr<PageTracker> allocated,
               std::shared_ptr<std::atomic<bool>> poison);
  TableTreeMut(const TableTreeMut&) = delete;
  TableTreeMut& operator=(const TableTreeMut&) = delete;
  // Unless the thread is unwinding, the allocated-pages record must be
  // closed or empty by now (commit and abort close it); otherwise the
  // process stops with an internal fault.
  ~TableTreeMut();

  // The lookups of TableTree over the current root, with a staged root and
  // length replacing the stored ones. Kinds, widths and type names always
  // come from the stored definition.
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(
      std::string_view name, TableType type) const;
  template <typename K, typename V>
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table(
      std::string_view name, TableType type) const {
    auto found = view().template get_table<K, V>(name, type);
    if (found && *found) apply_pending(name, **found);
    return found;
  }

  // The table's root and length, creating an empty definition for K and V
  // when the name is new (the table then exists from this moment on).
  template <typename K, typename V>
  std::expected<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> get_or_create_table(
      std::string_view name, TableType type) {
    auto found = get_table<K, V>(name, type);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::pair{(*found)->table_root(), (*found)->table_length()};
    auto fresh = InternalTableDefinition::create<K, V>(type, std::nullopt, 0);
    if (auto inserted = tree_.insert(pw::as_bytes(name), fresh.as_bytes()); !inserted)
      return std::unexpected(TableError::storage(inserted.error()));
    return std::pair{std::optional<BtreeHeader>(), uint64_t{0}};
  }

  // Names of the tables of `type`, ascending bytewise. Staged roots do not
  // change names.
  std::expected<std::vector<std::string>, StorageError> list_tables(TableType type) const {
    return view().list_tables(type);
  }

  // Deletes a table of `type`: its uncommitted pages are freed at once, the
  // others queued in the freed-page list. False when there is no such
  // table. Nothing changes when collecting the table's pages fails.
  std::expected<bool, TableError> delete_table(std::string_view name, TableType type);

  // Moves a table of `type` to `new_name`, its staged root with it. Missing:
  // TableDoesNotExist; `new_name` taken: TableExists. The table's own pages
  // are untouched.
  std::expected<void, TableError> rename_table(std::string_view name, std::string_view new_name,
                                               TableType type);

  // Records the root and length a closing table handle leaves behind.
  void stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root,
                               uint64_t length);
  void clear_pending_table_update(std::string_view name);
  const std::map<std::string, PendingTableUpdate, std::less<>>& pending_table_updates() const {
    return pending_;
  }

  // Writes every staged root into the directory, in name order, after
  // finalizing the table's dirty checksums. The first failure ends the
  // flush; updates not yet written are dropped.
  std::expected<void, StorageError> flush_table_root_updates();
  // Finalizes the directory's own checksums; answers its root.
  std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums() {
    return tree_.finalize_dirty_checksums();
  }
  // Ends the directory's use at commit: flush, finalize, close the
  // allocated-pages record and take the freed-page list. The record is
  // closed whatever fails; the first error wins unless closing fails too.
  std::expected<ClosedDirectory, StorageError> flush_and_close();
  // Ends the directory's use at abort: drops staged roots and closes the
  // record. A failure to close is an internal fault.
  void clear_root_updates_and_close();
  // Replaces the directory's root and drops every staged root.
  void set_root(std::optional<BtreeHeader> root);

  // At commit, for a system table: makes the directory entry of `name`
  // (created empty for K and V when absent) writable in place, runs `op` on
  // the table's writable tree, finalizes its checksums and overwrites the
  // entry in place with the new root. Requires no staged root.
  template <typename K, typename V, typename Op>
  std::expected<void, StorageError> open_table_and_flush_table_root(std::string_view name, Op op) {
    require_no_pending();
    auto stored = entry_in_own_root_leaf(name);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) {
      auto fresh = InternalTableDefinition::create<K, V>(TableType::Normal, std::nullopt, 0);
      auto forced = tree_.force_uncommitted(pw::as_bytes(name), fresh.as_bytes());
      if (!forced) return std::unexpected(forced.error());
      stored->emplace(std::move(*forced));
    }
    auto definition = InternalTableDefinition::from_bytes(**stored);
    if (!definition) return std::unexpected(definition.error());
    // The stored definition comes from the file: a system table of other
    // types (or kind) would be walked with the wrong widths.
    if (auto checked = definition->template check_match<K, V>(TableType::Normal, name); !checked)
      return std::unexpected(
          checked.error().into_storage_error_or_corrupted(msg::kSystemTableCorrupted));
    return run_and_flush<K, V>(name, definition->table_root(), op);
  }

  // At commit, for `allocator_state`: creates the table (which must not
  // exist), runs `op` on its empty tree and records the resulting root.
  template <typename K, typename V, typename Op>
  std::expected<void, StorageError> create_table_and_flush_table_root(std::string_view name,
                                                                      Op op) {
    require_no_pending();
    auto existing = tree_.get(pw::as_bytes(name));
    if (!existing) return std::unexpected(existing.error());
    PW_ASSERT(!existing->has_value());
    auto fresh = InternalTableDefinition::create<K, V>(TableType::Normal, std::nullopt, 0);
    if (auto inserted = tree_.insert(pw::as_bytes(name), fresh.as_bytes()); !inserted)
      return std::unexpected(inserted.error());
    return run_and_flush<K, V>(name, std::nullopt, op);
  }

  // Statistics of the directory and every table (staged roots applied);
  // the directory's own pages count as overhead. `allocated_pages` is the
  // page store's count.
  std::expected<DatabaseStats, StorageError> stats(uint64_t allocated_pages) const;
  // Moves the pages `map` names in every table (staging each new root) and
  // then in the directory itself.
  std::expected<void, StorageError> relocate_tables(const RelocationMap& map);
  // Keeps in `out` the `n` highest pages of every table and of the
  // directory, each with its path.
  std::expected<void, StorageError> highest_index_pages(size_t n, HighestPages& out) const;

  // A read view of the directory's current root.
  TableTree view() const { return TableTree(tree_.get_root(), pages_); }
  const std::optional<BtreeHeader>& root() const { return tree_.get_root(); }
  const std::shared_ptr<PageWriter>& pages() const { return pages_; }
  const std::shared_ptr<SharedFreedPages>& freed_pages() const { return freed_; }
  const std::shared_ptr<PageTracker>& allocated_pages() const { return allocated_; }

 private:
  void apply_pending(std::string_view name, InternalTableDefinition& definition) const;
  // Calls `visit` with every definition, staged roots applied, in name order.
  std::expected<void, StorageError> for_each_current_table(
      const std::function<std::expected<void, StorageError>(
          std::string_view, InternalTableDefinition&)>& visit) const;
  void require_no_pending() const { PW_ASSERT_MSG(pending_.empty(), msg::kAssertPendingEmpty); }
  // The stored definition of `name` when the directory is a single leaf
  // this transaction wrote, so that the entry can be overwritten in place
  // as it is; none otherwise (absent, or on a page still to be copied).
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> entry_in_own_root_leaf(
      std::string_view name) const;

  // Opens the table's tree on `root`, runs `op`, finalizes the checksums and
  // rewrites the directory entry in place.
  template <typename K, typename V, typename Op>
  std::expected<void, StorageError> run_and_flush(std::string_view name,
                                                  std::optional<BtreeHeader> root, Op& op) {
    BtreeMut<Codec<K>> table(root, pages_, Codec<V>::fixed_width, allocated_, freed_, poison_);
    if (auto r = op(table); !r) return r;
    auto new_root = table.finalize_dirty_checksums();
    if (!new_root) return std::unexpected(new_root.error());
    auto updated = InternalTableDefinition::create<K, V>(TableType::Normal, *new_root,
                                                         *new_root ? (*new_root)->length : 0);
    return tree_.insert_inplace(pw::as_bytes(name), updated.as_bytes());
  }

  BtreeMut<DirectoryKey> tree_;
  std::shared_ptr<PageWriter> pages_;
  std::shared_ptr<SharedFreedPages> freed_;
  std::shared_ptr<PageTracker> allocated_;
  std::shared_ptr<std::atomic<bool>> poison_;
  // Name -> root staged by a closed table handle; written at commit.
  std::map<std::string, PendingTableUpdate, std::less<>> pending_;
};

}  // namespace velk
