// The read-only view of a table directory: a tree from table names (UTF-8
// text, ordered bytewise) to their stored definitions. Read transactions,
// opening and repairing a database, and the writable directory's own lookups
// use it. A database has two directories, one for the program's tables and
// one for the system tables.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree_store/btree.h"
#include "tree_store/btree_cursor.h"
#include "tree_store/table_definition.h"
#include "velk/error.h"
#include "velk/types.h"

namespace velk {

// The key codec of a directory: table names as text.
using DirectoryKey = Codec<std::string_view>;

// The directory entry's name as UTF-8 text; bytes that are not UTF-8 mean a
// damaged directory and answer Corrupted.
std::expected<std::string, StorageError> decode_table_name(Bytes key);

class TableTree {
 public:
  // A view of the directory under `root` (none: no table yet). Pages are
  // read on demand through `pages`, which the view shares.
  TableTree(std::optional<BtreeHeader> root, std::shared_ptr<PageReader> pages)
      : tree_(root, pages, std::nullopt), pages_(std::move(pages)) {}

  // The stored definition of `name`, none when absent. A definition of the
  // other kind answers TableIsMultimap / TableIsNotMultimap; read failures
  // and undecodable definitions answer the Storage kind.
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(
      std::string_view name, TableType type) const;

  // get_table_untyped, then the stored types checked against K and V.
  template <typename K, typename V>
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table(
      std::string_view name, TableType type) const {
    auto found = get_table_untyped(name, type);
    if (!found || !*found) return found;
    if (auto checked = (*found)->template check_match<K, V>(type, name); !checked)
      return std::unexpected(checked.error());
    return found;
  }

  // The names of the tables of `type`, ascending bytewise. The first error
  // ends the listing.
  std::expected<std::vector<std::string>, StorageError> list_tables(TableType type) const;

  // Calls `visit` with every (name, definition) in name order; the first
  // error of the walk or of `visit` is answered.
  using EntryVisitor = std::function<std::expected<void, StorageError>(
      std::string_view name, const InternalTableDefinition& definition)>;
  std::expected<void, StorageError> for_each_table(const EntryVisitor& visit) const;

  // Every page of the directory and of every table it describes (multimap
  // value subtrees included), directory first.
  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;

  // Whether the directory tree and every table tree match their recorded
  // checksums; false at the first mismatch. Only read failures are errors.
  std::expected<bool, StorageError> verify_checksums() const;
  // The same for the directory tree alone.
  std::expected<bool, StorageError> verify_directory_checksum() const;
  // The number of tables of both kinds.
  std::expected<uint64_t, StorageError> count_tables() const;

  const std::optional<BtreeHeader>& root() const { return tree_.root(); }
  uint64_t count_entries() const { return tree_.len(); }

 private:
  Btree<DirectoryKey> tree_;
  std::shared_ptr<PageReader> pages_;
};

}  // namespace velk
