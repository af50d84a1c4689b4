// The record that describes one named table in the table directory: its kind,
// its tree's root and length, and the shape of its key and value types when
// it was created, checked again whenever the table is opened.
//
// Stored form (all integers little-endian):
//   offset  width  field
//   0       1      table type: 3 normal, 4 multimap
//   1       8      table length (u64)
//   9       1      1 when a root follows, else 0
//   10      32     root BtreeHeader (btree_header.h); all zero without a root
//   42      1      1 when the key type has a fixed width, else 0
//   43      4      fixed key width (u32), 0 when absent
//   47      1      1 when the value type has a fixed width, else 0
//   48      4      fixed value width (u32), 0 when absent
//   52      4      key alignment (u32), always 1 when written
//   56      4      value alignment (u32), always 1 when written
//   60      4      n: length of the key type record
//   64      n      key type record: classification byte, then the name
//   64 + n  rest   value type record, same form, to the end of the value
// A zero presence flag makes the field absent whatever bytes follow it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tree_store/btree.h"
#include "tree_store/btree_header.h"
#include "tree_store/page_source.h"
#include "velk/error.h"
#include "velk/type_name.h"
#include "velk/types.h"

namespace velk {

enum class TableType : uint8_t { Normal = 3, Multimap = 4 };

// The stored code of a table type.
constexpr uint8_t table_type_code(TableType t) { return static_cast<uint8_t>(t); }
// The table type of a stored code; any byte other than 3 or 4 is an internal
// fault (stored definitions are decoded through the checked from_bytes).
TableType table_type_from_code(uint8_t code);

class InternalTableDefinition {
 public:
  static constexpr size_t kFixedPartSize = 64;

  // A definition for explicitly given widths and type names, alignments 1.
  InternalTableDefinition(TableType type, std::optional<BtreeHeader> root, uint64_t length,
                          OptWidth fixed_key, OptWidth fixed_value, TypeName key_type,
                          TypeName value_type);

  // The definition of a table of key type K and value type V (types with a
  // `Codec`): widths and names from their codecs.
  template <typename K, typename V>
  static InternalTableDefinition create(TableType type, std::optional<BtreeHeader> root,
                                        uint64_t length) {
    return InternalTableDefinition(type, root, length, Codec<K>::fixed_width, Codec<V>::fixed_width,
                                   Codec<K>::type_name(), Codec<V>::type_name());
  }

  // The name the directory records for its own value type.
  static TypeName type_name() { return TypeName::internal("velk::InternalTableDefinition"); }

  // The stored form above.
  std::vector<uint8_t> as_bytes() const;
  // Reads a stored form. The directory is outside input: a value shorter
  // than its fields, a table type other than 3 or 4, a key record running
  // past the end, or a bad type record (unknown classification, empty, not
  // UTF-8) answers Corrupted. Decoded type names carry no legacy
  // classification.
  static std::expected<InternalTableDefinition, StorageError> from_bytes(Bytes bytes);

  TableType table_type() const { return type_; }
  const std::optional<BtreeHeader>& table_root() const { return root_; }
  uint64_t table_length() const { return length_; }
  OptWidth fixed_key_size() const { return fixed_key_; }
  OptWidth fixed_value_size() const { return fixed_value_; }
  size_t key_alignment() const { return key_alignment_; }
  size_t value_alignment() const { return value_alignment_; }
  // Copies of the stored type names.
  TypeName private_key_type() const { return key_type_; }
  TypeName private_value_type() const { return value_type_; }

  // Replaces the root and the length together.
  void set_header(std::optional<BtreeHeader> root, uint64_t length) {
    root_ = root;
    length_ = length;
  }

  // The checks that need no types, first failure answered: the table kind
  // (TableIsMultimap / TableIsNotMultimap), then each stored alignment
  // against 1 (TypeDefinitionChanged naming the stored type).
  std::expected<void, TableError> check_match_untyped(TableType requested,
                                                      std::string_view table_name) const;

  // The full check for key type K and value type V: the untyped checks, then
  // the stored names against the types' names (TableTypeMismatch with the
  // stored names), then the stored fixed widths against the types'
  // (TypeDefinitionChanged naming the requested type, with the stored
  // alignment and width).
  template <typename K, typename V>
  std::expected<void, TableError> check_match(TableType requested,
                                              std::string_view table_name) const {
    return check_types(requested, table_name, Codec<K>::type_name(), Codec<K>::fixed_width,
                       Codec<V>::type_name(), Codec<V>::fixed_width);
  }

  // Calls `visitor` with the path of every page of the table's tree, root
  // first, depth-first; a multimap table's value subtrees are walked after
  // the leaf that holds them, with the leaf's path followed by the subtree
  // path. Nothing is visited without a root. The first error of the walk or
  // the visitor is answered.
  std::expected<void, StorageError> visit_all_pages(PageReader& pages,
                                                    const PageVisitor& visitor) const;

  // Moves the pages of the table that `map` names (value subtrees of a
  // multimap table first), releasing the old pages through `pages`,
  // `tracker` and `freed`. Answers the new root, or none when no page of the
  // tree moved; the definition then keeps its root. On an error the
  // definition is unchanged.
  std::expected<std::optional<BtreeHeader>, StorageError> relocate_tree(
      PageWriter& pages, PageTracker& tracker, std::vector<PageNumber>& freed,
      const RelocationMap& map);

  friend bool operator==(const InternalTableDefinition&, const InternalTableDefinition&) = default;

 private:
  std::expected<void, TableError> check_types(TableType requested, std::string_view table_name,
                                              const TypeName& key, OptWidth key_width,
                                              const TypeName& value, OptWidth value_width) const;

  TableType type_;
  std::optional<BtreeHeader> root_;
  uint64_t length_;
  OptWidth fixed_key_;
  OptWidth fixed_value_;
  size_t key_alignment_ = 1;
  size_t value_alignment_ = 1;
  TypeName key_type_;
  TypeName value_type_;
};

}  // namespace velk
