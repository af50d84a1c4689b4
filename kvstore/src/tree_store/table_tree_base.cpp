/*
 * Decodes directory entries into names and definitions, and builds lookup, listing, counting, page
 * visiting and checksum checks on that. Listing, counting and the walks over table trees go
 * through for_each_table, which decodes an entry before its callback sees it, so a bad name or
 * definition ends them with an error. A lookup by name decodes just the entry it hits.
 * Verification checks the directory tree before it follows a root stored there. Nothing here
 * writes pages or keeps state between calls.
 */
#include "tree_store/table_tree_base.h"

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/utf8.h"
#include "messages.h"
#include "tree_store/multimap_btree.h"

namespace velk {

std::expected<std::string, StorageError> decode_table_name(Bytes key) {
  // validate_utf8 answers the error it found, so a set result means bad text.
  if (pw::validate_utf8(key))
    return std::unexpected(StorageError::corrupted(msg::kTableNameNotUtf8));
  return std::string(pw::as_chars(key));
}

std::expected<std::optional<InternalTableDefinition>, TableError> TableTree::get_table_untyped(
    std::string_view name, TableType type) const {
  auto found = tree_.get(pw::as_bytes(name));
  if (!found) return std::unexpected(TableError::storage(found.error()));
  // An absent name is a success with an empty optional; TableTreeMut::get_or_create_table relies
  // on this to tell a new table from a failed read.
  if (!*found) return std::optional<InternalTableDefinition>();
  auto definition = InternalTableDefinition::from_bytes((*found)->bytes());
  if (!definition) return std::unexpected(TableError::storage(definition.error()));
  if (auto checked = definition->check_match_untyped(type, name); !checked)
    return std::unexpected(checked.error());
  return std::optional<InternalTableDefinition>(std::move(*definition));
}

std::expected<void, StorageError> TableTree::for_each_table(const EntryVisitor& visit) const {
  // The range takes the root's page number alone, not the header's checksum or length, so this
  // walk verifies neither.
  BtreeCursorRange<DirectoryKey> range(
      tree_.root() ? std::optional(tree_.root()->root) : std::nullopt, pages_, std::nullopt);
  for (;;) {
    auto entry = range.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    auto name = decode_table_name((*entry)->key());
    if (!name) return std::unexpected(name.error());
    auto definition = InternalTableDefinition::from_bytes((*entry)->value());
    if (!definition) return std::unexpected(definition.error());
    if (auto r = visit(*name, *definition); !r) return r;
  }
}

std::expected<std::vector<std::string>, StorageError> TableTree::list_tables(TableType type) const {
  std::vector<std::string> names;
  auto walked =
      for_each_table([&](std::string_view name,
                         const InternalTableDefinition& d) -> std::expected<void, StorageError> {
        if (d.table_type() == type) names.emplace_back(name);
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return names;
}

std::expected<void, StorageError> TableTree::visit_all_pages(const PageVisitor& visitor) const {
  // The velk:: qualifier is needed: inside this member the plain name would find the member
  // itself.
  if (auto r = velk::visit_all_pages(*pages_, tree_.root(), DirectoryKey::fixed_width, visitor); !r)
    return r;
  return for_each_table([&](std::string_view, const InternalTableDefinition& d) {
    return d.visit_all_pages(*pages_, visitor);
  });
}

namespace {
// Bounds each checksum walk; far above any real file.
constexpr uint64_t kVerifyPageBudget = uint64_t(1) << 40;
}  // namespace

std::expected<bool, StorageError> TableTree::verify_directory_checksum() const {
  // Definitions vary in length, hence no fixed value width.
  return verify_checksum(*pages_, tree_.root(), DirectoryKey::fixed_width, std::nullopt,
                         kVerifyPageBudget);
}

std::expected<bool, StorageError> TableTree::verify_checksums() const {
  auto own = verify_directory_checksum();
  // Table roots are read from the directory's own pages, so they are followed only once those
  // pages match. Returning `own` passes on an error and a plain false alike.
  if (!own || !*own) return own;
  bool all = true;
  auto walked = for_each_table(
      [&](std::string_view, const InternalTableDefinition& d) -> std::expected<void, StorageError> {
        // After a mismatch the remaining entries are still decoded but no further tree is read. A
        // table without a root is empty and counts as matching.
        if (!all || !d.table_root()) return {};
        // A multimap can keep values in subtrees below its main tree, so it needs the walk that
        // descends into them.
        auto ok =
            d.table_type() == TableType::Multimap
                ? verify_tree_and_subtree_checksums(*pages_, d.table_root(), d.fixed_key_size(),
                                                    d.fixed_value_size(), kVerifyPageBudget)
                : verify_checksum(*pages_, d.table_root(), d.fixed_key_size(), d.fixed_value_size(),
                                  kVerifyPageBudget);
        if (!ok) return std::unexpected(ok.error());
        all = *ok;
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return all;
}

std::expected<uint64_t, StorageError> TableTree::count_tables() const {
  uint64_t count = 0;
  auto walked = for_each_table(
      [&](std::string_view, const InternalTableDefinition&) -> std::expected<void, StorageError> {
        ++count;
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return count;
}

}  // namespace velk
