/*
 * Maintains the directory of named tables inside a write transaction, with new table roots held in
 * pending_ until they are flushed. Lookups and walks over current tables lay the pending root and
 * length over the stored record, so they see this transaction's changes. Flushing finalizes the
 * tables' checksums and writes their records before the directory's own checksums are finalized,
 * because the directory's pages contain those roots. The tree shares its allocated and freed page
 * records with this object, and the allocated record must be closed before destruction if it holds
 * pages.
 */
#include "tree_store/table_tree.h"

#include <algorithm>

#include "tree_store/multimap_btree.h"

namespace velk {

// tree_ takes copies of the pointers that later initializers move from. Members are initialized in
// declaration order, so tree_ must be declared ahead of them.
TableTreeMut::TableTreeMut(std::optional<BtreeHeader> root, std::shared_ptr<PageWriter> pages,
                           std::shared_ptr<SharedFreedPages> freed,
                           std::shared_ptr<PageTracker> allocated,
                           std::shared_ptr<std::atomic<bool>> poison)
    : tree_(root, pages, std::nullopt, allocated, freed, poison),
      pages_(std::move(pages)),
      freed_(std::move(freed)),
      allocated_(std::move(allocated)),
      poison_(std::move(poison)) {}

// Aborts if allocated pages were never handed over, so a transaction has to end in flush_and_close
// or clear_root_updates_and_close. The check is skipped during a panic, when neither may have run.
TableTreeMut::~TableTreeMut() {
  if (!pw::panicking() && !allocated_->is_empty()) pw::abort_with_fault(msg::kAssertAllocatedEmpty);
}

// Overlays the root and length alone; the kind, types and widths still come from the stored
// record.
void TableTreeMut::apply_pending(std::string_view name, InternalTableDefinition& definition) const {
  if (auto it = pending_.find(name); it != pending_.end())
    definition.set_header(it->second.root, it->second.length);
}

std::expected<std::optional<InternalTableDefinition>, TableError> TableTreeMut::get_table_untyped(
    std::string_view name, TableType type) const {
  auto found = view().get_table_untyped(name, type);
  if (found && *found) apply_pending(name, **found);
  return found;
}

std::expected<bool, TableError> TableTreeMut::delete_table(std::string_view name, TableType type) {
  auto found = get_table_untyped(name, type);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  std::vector<PageNumber> pages;
  // Page numbers are gathered before the entry is removed, so a failed walk leaves the directory
  // as it was. The definition carries any pending root, so pages written in this transaction are
  // found too.
  auto collected = (*found)->visit_all_pages(
      *pages_, [&](const PagePath& path) -> std::expected<void, StorageError> {
        pages.push_back(path.back());
        return {};
      });
  if (!collected) return std::unexpected(TableError::storage(collected.error()));
  {
    auto removed = tree_.remove(pw::as_bytes(name));
    if (!removed) return std::unexpected(TableError::storage(removed.error()));
  }  // the removed value's guard goes before the tree is touched again
  // A leftover update would make the next flush look for a directory entry that is gone and trip
  // its assertion.
  if (auto it = pending_.find(name); it != pending_.end()) pending_.erase(it);
  auto freed = freed_->lock_or_fault("freed pages");
  // Pages that free_if_uncommitted does not release go on the shared freed list.
  for (PageNumber page : pages)
    if (!pages_->free_if_uncommitted(page, *allocated_)) freed->push_back(page);
  return true;
}

std::expected<void, TableError> TableTreeMut::rename_table(std::string_view name,
                                                           std::string_view new_name,
                                                           TableType type) {
  // The record is copied out so that the guard is gone before the tree is changed. These are the
  // stored bytes without any pending root, which moves to the new name separately below.
  std::vector<uint8_t> stored;
  {
    auto found = tree_.get(pw::as_bytes(name));
    if (!found) return std::unexpected(TableError::storage(found.error()));
    if (!*found) return std::unexpected(TableError::table_does_not_exist(name));
    Bytes bytes = (*found)->bytes();
    stored.assign(bytes.begin(), bytes.end());
  }
  auto definition = InternalTableDefinition::from_bytes(stored);
  if (!definition) return std::unexpected(TableError::storage(definition.error()));
  if (auto checked = definition->check_match_untyped(type, name); !checked)
    return std::unexpected(checked.error());
  // Comes after the checks, so renaming a missing table to itself still fails.
  if (name == new_name) return {};
  // The last check before the first change, so a refused rename leaves the directory untouched.
  auto taken = get_table_untyped(new_name, type);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(TableError::table_exists(new_name));
  {
    auto removed = tree_.remove(pw::as_bytes(name));
    if (!removed) return std::unexpected(TableError::storage(removed.error()));
    PW_ASSERT(removed->has_value());
  }
  {
    auto inserted = tree_.insert(pw::as_bytes(new_name), stored);
    if (!inserted) return std::unexpected(TableError::storage(inserted.error()));
    PW_ASSERT(!inserted->has_value());
  }
  if (auto it = pending_.find(name); it != pending_.end()) {
    // Copied before the erase, which destroys the entry that `it` points to.
    PendingTableUpdate update = it->second;
    pending_.erase(it);
    pending_.insert_or_assign(std::string(new_name), update);
  }
  return {};
}

void TableTreeMut::stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root,
                                           uint64_t length) {
  // Remembers whether the root page belonged to this transaction when staged, which
  // flush_table_root_updates needs to decide whether the update can be skipped. Staging the same
  // name again replaces the earlier update.
  bool uncommitted = root && pages_->uncommitted(root->root);
  pending_.insert_or_assign(std::string(name), PendingTableUpdate{root, length, uncommitted});
}

void TableTreeMut::clear_pending_table_update(std::string_view name) {
  if (auto it = pending_.find(name); it != pending_.end()) pending_.erase(it);
}

std::expected<void, StorageError> TableTreeMut::flush_table_root_updates() {
  auto updates = std::move(pending_);
  // A moved-from map has an unspecified state, so it is cleared explicitly.
  pending_.clear();
  for (const auto& [name, update] : updates) {
    // The definition is decoded into its own object so that the page guard is released before the
    // insert below changes the tree.
    std::optional<InternalTableDefinition> definition;
    {
      auto found = tree_.get(pw::as_bytes(name));
      if (!found) return std::unexpected(found.error());
      PW_ASSERT_MSG(found->has_value(), "staged table '{}' is missing from the directory", name);
      auto decoded = InternalTableDefinition::from_bytes((*found)->bytes());
      if (!decoded) return std::unexpected(decoded.error());
      definition.emplace(std::move(*decoded));
    }
    // An equal header is enough to skip a committed root. An uncommitted one goes on even when
    // equal, because its checksums may not be final yet.
    if (!update.root_uncommitted && update.root == definition->table_root()) continue;
    std::optional<BtreeHeader> root = update.root;
    // A multimap takes this path whatever the state of its root page, since its subtrees need
    // final checksums as well. A plain table with a committed root is written as it stands.
    if (definition->table_type() == TableType::Multimap) {
      auto finalized = finalize_tree_and_subtree_checksums(
          *pages_, root, definition->fixed_key_size(), definition->fixed_value_size());
      if (!finalized) return std::unexpected(finalized.error());
      root = *finalized;
    } else if (root && pages_->uncommitted(root->root)) {
      auto finalized = velk::finalize_dirty_checksums(*pages_, root, definition->fixed_key_size(),
                                                      definition->fixed_value_size());
      if (!finalized) return std::unexpected(finalized.error());
      root = *finalized;
    }
    definition->set_header(root, update.length);
    if (auto inserted = tree_.insert(pw::as_bytes(name), definition->as_bytes()); !inserted)
      return std::unexpected(inserted.error());
  }
  return {};
}

std::expected<std::optional<std::vector<uint8_t>>, StorageError>
TableTreeMut::entry_in_own_root_leaf(std::string_view name) const {
  using Answer = std::optional<std::vector<uint8_t>>;
  const std::optional<BtreeHeader>& root = tree_.get_root();
  // Answers a record only while the whole directory is a single leaf page of this transaction. An
  // empty answer may mean a different tree shape or a missing name, and the caller cannot tell
  // which. Pending updates are not applied to the bytes.
  if (!root || !pages_->uncommitted(root->root)) return Answer();
  {
    auto page = pages_->get_page(root->root);
    if (!page) return std::unexpected(page.error());
    if (page->memory().empty() || page->memory()[0] != kLeafType) return Answer();
  }
  auto found = tree_.get(pw::as_bytes(name));
  if (!found) return std::unexpected(found.error());
  if (!*found) return Answer();
  Bytes bytes = (*found)->bytes();
  return Answer(std::in_place, bytes.begin(), bytes.end());
}

std::expected<ClosedDirectory, StorageError> TableTreeMut::flush_and_close() {
  // The failure is held back until the allocated record has been closed, since returning at once
  // could leave pages in it and abort in the destructor. If closing fails too, that error is the
  // one answered.
  std::optional<StorageError> failed;
  std::optional<BtreeHeader> root;
  if (auto flushed = flush_table_root_updates(); !flushed) {
    failed = flushed.error();
  } else if (auto finalized = finalize_dirty_checksums(); !finalized) {
    failed = finalized.error();
  } else {
    root = *finalized;
  }
  auto allocated = allocated_->close();
  if (!allocated) return std::unexpected(allocated.error());
  if (failed) return std::unexpected(*failed);
  // Reached only on success, so after an earlier failure the freed list keeps its pages. A
  // poisoned lock is an error here, while delete_table and relocate_tables treat it as a fault.
  auto freed = freed_->lock();
  if (!freed) return std::unexpected(StorageError::lock_poisoned());
  ClosedDirectory closed{root, std::move(*allocated), std::move(**freed)};
  (*freed)->clear();
  return closed;
}

// The way out when staged roots are to be dropped. It cannot report an error, so a failed close is
// an assertion, and the freed list is left alone.
void TableTreeMut::clear_root_updates_and_close() {
  pending_.clear();
  auto closed = allocated_->close();
  PW_ASSERT_MSG(closed.has_value(), "closing the allocated-pages record failed: {}",
                closed.error().to_string());
}

// The new tree keeps the same page records and poison flag, so pages already recorded stay
// accounted for. Pending updates are dropped because they belong to tables of the replaced
// directory.
void TableTreeMut::set_root(std::optional<BtreeHeader> root) {
  tree_ = BtreeMut<DirectoryKey>(root, pages_, std::nullopt, allocated_, freed_, poison_);
  pending_.clear();
}

std::expected<void, StorageError> TableTreeMut::for_each_current_table(
    const std::function<std::expected<void, StorageError>(std::string_view,
                                                          InternalTableDefinition&)>& visit) const {
  return view().for_each_table([&](std::string_view name, const InternalTableDefinition& stored) {
    // The visitor gets a private copy, so its changes reach neither the directory nor pending_.
    // relocate_tables therefore collects the new roots itself.
    InternalTableDefinition current = stored;
    apply_pending(name, current);
    return visit(name, current);
  });
}

std::expected<DatabaseStats, StorageError> TableTreeMut::stats(uint64_t allocated_pages) const {
  auto own = btree_stats(*pages_, tree_.get_root(), DirectoryKey::fixed_width, std::nullopt);
  if (!own) return std::unexpected(own.error());
  DatabaseStats total;
  // Directory pages hold no user data, so its leaves count as branch pages and its stored bytes as
  // metadata. With a one-leaf directory and one table of 3 leaves and 1 branch, the totals are 3
  // leaf and 2 branch pages.
  total.branch_pages = own->leaf_pages + own->branch_pages;
  total.metadata_bytes = own->stored_leaf_bytes + own->metadata_bytes;
  total.fragmented_bytes = own->fragmented_bytes;
  uint32_t highest = 0;
  auto walked = for_each_current_table(
      [&](std::string_view, InternalTableDefinition& d) -> std::expected<void, StorageError> {
        if (!d.table_root()) return {};
        auto s =
            d.table_type() == TableType::Multimap
                ? multimap_btree_stats(*pages_, d.table_root(), d.fixed_key_size(),
                                       d.fixed_value_size())
                : btree_stats(*pages_, d.table_root(), d.fixed_key_size(), d.fixed_value_size());
        if (!s) return std::unexpected(s.error());
        total.leaf_pages += s->leaf_pages;
        total.branch_pages += s->branch_pages;
        total.stored_leaf_bytes += s->stored_leaf_bytes;
        total.metadata_bytes += s->metadata_bytes;
        total.fragmented_bytes += s->fragmented_bytes;
        highest = std::max(highest, s->tree_height);
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  // The longest path runs through the directory and then the tallest table: heights 1 and 2 give
  // 3.
  total.tree_height = own->tree_height + highest;
  total.allocated_pages = allocated_pages;
  total.page_size = pages_->get_page_size();
  return total;
}

std::expected<void, StorageError> TableTreeMut::relocate_tables(const RelocationMap& map) {
  std::vector<std::pair<std::string, PendingTableUpdate>> moved;
  std::vector<PageNumber> released;
  auto walked = for_each_current_table(
      [&](std::string_view name, InternalTableDefinition& d) -> std::expected<void, StorageError> {
        auto root = d.relocate_tree(*pages_, *allocated_, released, map);
        if (!root) return std::unexpected(root.error());
        // The false flag does not keep a moved root from being finalized, because the flush asks
        // about a plain table's root page again and finalizes a multimap regardless.
        if (*root) moved.emplace_back(name, PendingTableUpdate{*root, d.table_length(), false});
        return {};
      });
  // Roots moved before a failure stay staged.
  for (auto& [name, update] : moved) pending_.insert_or_assign(name, update);
  // Runs before the walk's error is answered, because tables moved before the failure have already
  // given up their old pages.
  if (!released.empty()) {
    auto freed = freed_->lock_or_fault("freed pages");
    freed->insert(freed->end(), released.begin(), released.end());
  }
  if (!walked) return walked;
  // The directory's own pages move last, once the walk that reads them has finished.
  auto own = tree_.relocate(map);
  if (!own) return std::unexpected(own.error());
  return {};
}

// Keeps the n highest page numbers with their paths by adding a page and then dropping the
// smallest. With n = 2, pages 5, 9 and 7 leave 7 and 9. Entries already in `out` compete with the
// new ones, and n = 0 leaves it empty.
std::expected<void, StorageError> TableTreeMut::highest_index_pages(size_t n,
                                                                    HighestPages& out) const {
  PageVisitor keep = [&](const PagePath& path) -> std::expected<void, StorageError> {
    out.insert_or_assign(path.back(), path);
    while (out.size() > n) out.erase(out.begin());
    return {};
  };
  auto walked = for_each_current_table([&](std::string_view, InternalTableDefinition& d) {
    return d.visit_all_pages(*pages_, keep);
  });
  if (!walked) return walked;
  // The directory's pages go through the same visitor, so they compete with table pages for the n
  // places.
  return velk::visit_all_pages(*pages_, tree_.get_root(), DirectoryKey::fixed_width, keep);
}

}  // namespace velk
