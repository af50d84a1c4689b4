/*
 * Produces 64-bit sort keys for the documents of a segment and turns them back into values. For
 * bytes and strings the key is a term ordinal, cheap to compare but meaningful only within its
 * segment. The string variant builds on the bytes variant and adds a UTF-8 check.
 */
#include "tessivo/collector/sort_key.h"

#include <bit>

#include "base/json_text.h"
#include "base/utf8.h"

namespace tessivo {

// Undoes an order-preserving code: a set top bit means a non-negative number with that bit
// flipped, a clear one a negative number with all bits inverted. 0xBFF0000000000000 gives 1.0 and
// 0x400FFFFFFFFFFFFF gives -1.0.
template <>
double value_of_sort_code<double>(uint64_t code) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  return std::bit_cast<double>((code & kTop) != 0 ? code & ~kTop : ~code);
}

TessivoError sort_field_not_available(std::string_view field_name) {
  return TessivoError::schema_error("Fast field not available: '" +
                                    pw::json::debug_quote(field_name) + "'");
}

// Only the first ordinal of a document with several values is used; a document without values has
// no key.
std::optional<uint64_t> SortByBytes::SegmentComputer::segment_sort_key(uint32_t doc) const {
  if (!column_) return std::nullopt;
  return column_->term_ords(doc).next();
}

std::optional<std::vector<uint8_t>> SortByBytes::SegmentComputer::convert_segment_sort_key(
    std::optional<uint64_t> key) const {
  if (!key || !column_) return std::nullopt;
  std::vector<uint8_t> term;
  auto found = column_->ord_to_bytes(*key, term);
  if (!found) return std::nullopt;  // an unreadable dictionary gives no key, not an error
  // An ordinal the dictionary does not know yields an empty value, which is distinct from having
  // no key.
  if (!*found) term.clear();
  return term;
}

Result<SortByBytes::SegmentComputer> SortByBytes::segment_sort_key_computer(
    const SegmentReader& reader) const {
  auto column = reader.fast_fields().bytes(field_name_);
  if (!column) return std::unexpected(std::move(column.error()));
  return SegmentComputer(std::move(*column));
}

std::optional<std::string> SortByString::SegmentComputer::convert_segment_sort_key(
    std::optional<uint64_t> key) const {
  auto bytes = bytes_.convert_segment_sort_key(key);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!pw::is_utf8(text)) return std::nullopt;
  return text;
}

Result<SortByString::SegmentComputer> SortByString::segment_sort_key_computer(
    const SegmentReader& reader) const {
  auto column = reader.fast_fields().str(field_name_);
  if (!column) return std::unexpected(std::move(column.error()));
  std::optional<columnar::BytesColumn> bytes;
  // A missing column is not an error here: the computer is built without one and gives every
  // document an empty key.
  if (*column) bytes = (*column)->bytes_column();
  return SegmentComputer(SortByBytes::SegmentComputer(std::move(bytes)));
}

}  // namespace tessivo
