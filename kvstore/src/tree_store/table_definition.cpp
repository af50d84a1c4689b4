/*
 * Converts a table's directory record to and from its stored bytes, checks it against what a
 * caller asks for, and walks or relocates the table's pages. The fixed part is written by
 * appending fields in order and read by offset, so as_bytes and the offset constants must change
 * together. from_bytes rejects malformed input before building a definition, whereas wrong kinds,
 * types or widths are found later by the match checks. Page operations branch on the table kind,
 * because a multimap also has value subtrees.
 */
#include "tree_store/table_definition.h"

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/multimap_btree.h"

namespace velk {
namespace {

// Each offset is the previous one plus the width of the field there: the root starts at 10 and
// takes 32 bytes, so the key width flag is at 42. The reader uses these constants, but the writer
// does not.
constexpr size_t kTypeOffset = 0;
constexpr size_t kLengthOffset = 1;
constexpr size_t kRootFlagOffset = 9;
constexpr size_t kRootOffset = 10;
constexpr size_t kKeyWidthFlagOffset = 42;
constexpr size_t kKeyWidthOffset = 43;
constexpr size_t kValueWidthFlagOffset = 47;
constexpr size_t kValueWidthOffset = 48;
constexpr size_t kKeyAlignmentOffset = 52;
constexpr size_t kValueAlignmentOffset = 56;
constexpr size_t kKeyRecordLengthOffset = 60;
static_assert(InternalTableDefinition::kFixedPartSize == 64);

// A value above UINT32_MAX trips the assertion instead of being cut to its low 32 bits.
void append_u32(std::vector<uint8_t>& out, size_t v) {
  PW_ASSERT(v <= UINT32_MAX);
  detail::append_int(out, static_cast<uint32_t>(v));
}

// Takes five bytes whether or not the width is present, which keeps later offsets fixed. A width
// of 8 is written as 1, 8, 0, 0, 0 and an absent one as five zeros. The flag is what tells a
// present width of 0 from an absent one.
void append_optional_width(std::vector<uint8_t>& out, OptWidth width) {
  out.push_back(width ? 1 : 0);
  append_u32(out, width.value_or(0));
}

// Does no bounds check of its own, so the caller must already have checked the size of the fixed
// part. Any nonzero flag counts as present.
OptWidth read_optional_width(Bytes b, size_t flag_at) {
  if (b[flag_at] == 0) return std::nullopt;
  return pw::load_le<uint32_t>(b.data() + flag_at + 1);
}

StorageError corrupted_definition(std::string_view why) {
  return StorageError::corrupted(fmt::format(msg::kCorruptedTableDefinition, why));
}

}  // namespace

TableType table_type_from_code(uint8_t code) {
  if (code == table_type_code(TableType::Normal)) return TableType::Normal;
  if (code == table_type_code(TableType::Multimap)) return TableType::Multimap;
  pw::internal_fault(fmt::format(msg::kInvalidTableTypeCode, code));
}

InternalTableDefinition::InternalTableDefinition(TableType type, std::optional<BtreeHeader> root,
                                                 uint64_t length, OptWidth fixed_key,
                                                 OptWidth fixed_value, TypeName key_type,
                                                 TypeName value_type)
    : type_(type),
      root_(root),
      length_(length),
      fixed_key_(fixed_key),
      fixed_value_(fixed_value),
      key_type_(std::move(key_type)),
      value_type_(std::move(value_type)) {}

std::vector<uint8_t> InternalTableDefinition::as_bytes() const {
  std::vector<uint8_t> out;
  // The extra 2 covers the classification byte of both type records.
  out.reserve(kFixedPartSize + key_type_.name().size() + value_type_.name().size() + 2);
  out.push_back(table_type_code(type_));
  detail::append_int(out, length_);
  if (root_) {
    out.push_back(1);
    auto header = root_->to_le_bytes();
    out.insert(out.end(), header.begin(), header.end());
  } else {
    out.push_back(0);
    // The zero bytes fill the place of a header, so the key width flag stays at offset 42 without
    // a root.
    out.insert(out.end(), BtreeHeader::kSerializedSize, 0);
  }
  append_optional_width(out, fixed_key_);
  append_optional_width(out, fixed_value_);
  append_u32(out, key_alignment_);
  append_u32(out, value_alignment_);
  // The added 1 is the classification byte: a three-byte name gives 4, and the value type record
  // then starts at 68.
  append_u32(out, key_type_.name().size() + 1);
  key_type_.append_to(out);
  value_type_.append_to(out);
  return out;
}

std::expected<InternalTableDefinition, StorageError> InternalTableDefinition::from_bytes(Bytes b) {
  // This one check covers the fixed-offset reads below.
  if (b.size() < kFixedPartSize)
    return std::unexpected(corrupted_definition(fmt::format("{} bytes", b.size())));
  uint8_t code = b[kTypeOffset];
  // Checked here so that bad input answers Corrupted; table_type_from_code would raise an internal
  // fault on the same byte.
  if (code != table_type_code(TableType::Normal) && code != table_type_code(TableType::Multimap))
    return std::unexpected(corrupted_definition(fmt::format("table type {}", code)));
  uint64_t length = pw::load_le<uint64_t>(b.data() + kLengthOffset);
  std::optional<BtreeHeader> root;
  if (b[kRootFlagOffset] != 0)
    root = BtreeHeader::from_le_bytes(b.subspan(kRootOffset).first<BtreeHeader::kSerializedSize>());
  OptWidth fixed_key = read_optional_width(b, kKeyWidthFlagOffset);
  OptWidth fixed_value = read_optional_width(b, kValueWidthFlagOffset);
  static_assert(kKeyWidthOffset == kKeyWidthFlagOffset + 1);
  static_assert(kValueWidthOffset == kValueWidthFlagOffset + 1);
  size_t key_alignment = pw::load_le<uint32_t>(b.data() + kKeyAlignmentOffset);
  size_t value_alignment = pw::load_le<uint32_t>(b.data() + kValueAlignmentOffset);
  uint64_t n = pw::load_le<uint32_t>(b.data() + kKeyRecordLengthOffset);
  Bytes records = b.subspan(kFixedPartSize);
  // Comparing with the bytes that remain avoids adding an untrusted length to an offset. A 70-byte
  // value leaves 6 bytes of records, so a length of 7 is refused. A length of 6 passes but leaves
  // the value type record empty, which TypeName::from_bytes then refuses.
  if (n > records.size())
    return std::unexpected(corrupted_definition(fmt::format("key type record of {} bytes", n)));
  auto key_type = TypeName::from_bytes(records.first(n));
  if (!key_type) return std::unexpected(key_type.error());
  auto value_type = TypeName::from_bytes(records.subspan(n));
  if (!value_type) return std::unexpected(value_type.error());
  InternalTableDefinition d(table_type_from_code(code), root, length, fixed_key, fixed_value,
                            std::move(*key_type), std::move(*value_type));
  // The constructor leaves both alignments at 1. The stored ones are kept even when they differ,
  // so that check_match_untyped can report them.
  d.key_alignment_ = key_alignment;
  d.value_alignment_ = value_alignment;
  return d;
}

std::expected<void, TableError> InternalTableDefinition::check_match_untyped(
    TableType requested, std::string_view table_name) const {
  if (type_ != requested) {
    return std::unexpected(type_ == TableType::Multimap
                               ? TableError::table_is_multimap(table_name)
                               : TableError::table_is_not_multimap(table_name));
  }
  if (key_alignment_ != 1)
    return std::unexpected(
        TableError::type_definition_changed(key_type_, key_alignment_, fixed_key_));
  if (value_alignment_ != 1)
    return std::unexpected(
        TableError::type_definition_changed(value_type_, value_alignment_, fixed_value_));
  return {};
}

std::expected<void, TableError> InternalTableDefinition::check_types(
    TableType requested, std::string_view table_name, const TypeName& key, OptWidth key_width,
    const TypeName& value, OptWidth value_width) const {
  if (auto untyped = check_match_untyped(requested, table_name); !untyped) return untyped;
  // Names are compared before widths, so a different type is reported as a mismatch and not as a
  // changed definition.
  if (!key.matches_stored(key_type_) || !value.matches_stored(value_type_))
    return std::unexpected(
        TableError::type_mismatch(table_name, key_type_, value_type_, key, value));
  // The optionals are compared whole, so a fixed width against a variable one fails just as 4
  // against 8 does.
  if (fixed_key_ != key_width)
    return std::unexpected(TableError::type_definition_changed(key, key_alignment_, fixed_key_));
  if (fixed_value_ != value_width)
    return std::unexpected(
        TableError::type_definition_changed(value, value_alignment_, fixed_value_));
  return {};
}

std::expected<void, StorageError> InternalTableDefinition::visit_all_pages(
    PageReader& pages, const PageVisitor& visitor) const {
  if (!root_) return {};
  if (type_ == TableType::Multimap)
    return visit_multimap_pages(pages, root_, fixed_key_, fixed_value_, visitor);
  return velk::visit_all_pages(pages, root_, fixed_key_, visitor);
}

std::expected<std::optional<BtreeHeader>, StorageError> InternalTableDefinition::relocate_tree(
    PageWriter& pages, PageTracker& tracker, std::vector<PageNumber>& freed,
    const RelocationMap& map) {
  // Work is done on a copy, and root_ is assigned only after the last step that can fail.
  const std::optional<BtreeHeader> original = root_;
  std::optional<BtreeHeader> working = root_;
  // Subtrees move first because their new locations are recorded in the main tree's leaves, which
  // changes the root's checksum. The length is carried over, since moving pages adds or removes no
  // entries.
  if (type_ == TableType::Multimap && working) {
    auto moved =
        relocate_subtrees(pages, working->root, working->checksum, map, fixed_key_, tracker, freed);
    if (!moved) return std::unexpected(moved.error());
    working = BtreeHeader{moved->first, moved->second, working->length};
  }
  if (working) {
    if (auto r = relocate(pages, working, map, tracker, freed); !r)
      return std::unexpected(r.error());
  }
  // An unchanged header, including no root at all, answers an empty optional, which callers read
  // as nothing to record.
  if (working == original) return std::optional<BtreeHeader>();
  root_ = working;
  return working;
}

}  // namespace velk
