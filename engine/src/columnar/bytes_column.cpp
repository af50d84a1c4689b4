// Dictionary-encoded columns; body form B is drawn in
// tessivo/columnar/bytes_column.h.
#include "tessivo/columnar/bytes_column.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/utf8.h"

namespace tessivo::columnar {

// Pairs an empty dictionary with a column that has no values for num_docs documents, so callers
// can treat a missing column like any other.
BytesColumn BytesColumn::empty(uint32_t num_docs) {
  return BytesColumn(
      std::make_shared<const sstable::VoidDictionary>(sstable::VoidDictionary::empty()),
      build_empty_column(num_docs));
}

std::string BytesColumn::debug_string() const {
  return "BytesColumn { term_ord_column: " + term_ord_column_.debug_string() + " }";
}

// Returns false for an ordinal the dictionary does not have. A failed dictionary read leaves out
// untouched, while text that is not UTF-8 clears it and gives an error.
IoResult<bool> StrColumn::ord_to_str(uint64_t ord, std::string& out) const {
  // The dictionary fills a byte vector; a per-thread one keeps its capacity,
  // so a loop over hits allocates only when a longer value comes.
  thread_local std::vector<uint8_t> buf;
  buf.clear();
  auto found = inner_.ord_to_bytes(ord, buf);
  if (!found) return found;
  out.assign(buf.begin(), buf.end());
  if (!*found) return false;
  if (!pw::is_utf8(out)) {
    out.clear();
    return io_fail(IoErrorKind::InvalidData, "Not valid utf-8");
  }
  return true;
}

// Splits the body into the dictionary and the ordinal column and checks them against each other on
// opening, so damage shows up here and not in a later lookup.
IoResult<BytesColumn> open_column_bytes(const OwnedBytes& bytes, FormatVersion version) {
  auto parts = split_column_body(bytes, "dictionary");
  if (!parts) return std::unexpected(parts.error());
  auto dictionary = sstable::VoidDictionary::open(FileSlice(parts->first));
  if (!dictionary) return std::unexpected(dictionary.error());
  // Every key takes at least one byte of the table: a larger key count is
  // a damaged footer.
  if (dictionary->num_terms() > parts->first.len()) {
    return io_fail(IoErrorKind::InvalidData, "Dictionary key count beyond its bytes");
  }
  auto ords = open_column_u64<uint64_t>(parts->second, version);
  if (!ords) return std::unexpected(ords.error());
  const auto& values = *ords->values();
  // Checking the maximum covers every stored ordinal: with 3 keys the valid ordinals are 0 to 2,
  // so a maximum of 3 is rejected. Without values there is no maximum to test.
  if (values.num_vals() > 0 && values.max_value() >= dictionary->num_terms()) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Term ordinal {} beyond the {} dictionary keys", values.max_value(),
                               dictionary->num_terms()));
  }
  // The dictionary is held by a shared pointer to const, so columns can share it without copying
  // its contents.
  return BytesColumn(std::make_shared<const sstable::VoidDictionary>(std::move(*dictionary)),
                     std::move(*ords));
}

// Opening does not check the terms for UTF-8; ord_to_str does that for each value it reads.
IoResult<StrColumn> open_column_str(const OwnedBytes& bytes, FormatVersion version) {
  auto c = open_column_bytes(bytes, version);
  if (!c) return std::unexpected(c.error());
  return StrColumn(std::move(*c));
}

// An unknown ordinal is reported as data corruption rather than as a plain miss, because ordinals
// come from the column that belongs to this dictionary. The facet argument is assigned last and so
// keeps its old value on any error.
Result<void> FacetReader::facet_from_ord(uint64_t ord, Facet& facet) const {
  std::string text;
  auto found = facet_column_.ord_to_str(ord, text);
  if (!found) return std::unexpected(TessivoError(found.error()));
  if (!*found) {
    return std::unexpected(
        TessivoError(DataCorruption::comment_only(fmt::format("Term ordinal {} no found.", ord))));
  }
  facet = Facet::from_encoded(std::move(text));
  return {};
}

std::string FastFieldNotAvailableError::to_string() const {
  return "Fast field not available: '" + pw::json::debug_quote(field_name) + "'";
}

}  // namespace tessivo::columnar
