// Dictionary-encoded columns: the sorted distinct values of a str or bytes
// column in a keys-only sorted string table, and per row the value's term
// ordinal (its position in the table). Body form B:
//
//   bytes [0, D)        dictionary (keys-only sorted string table)
//   bytes [D, n - 4)    ordinal column, a form-A body of u64
//   n - 4               u32 LE D
//
// Also the engine's facet reader, which reads facet paths kept as a str
// column, and the error for a field without a fast column.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessivo/columnar/column.h"
#include "tessivo/common/error.h"
#include "tessivo/common/io_error.h"
#include "tessivo/schema/facet.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/sstable/dictionary.h"

namespace tessivo::columnar {

class BytesColumn {
 public:
  BytesColumn(std::shared_ptr<const sstable::VoidDictionary> dictionary, Column<uint64_t> ords)
      : dictionary_(std::move(dictionary)), term_ord_column_(std::move(ords)) {}
  // num_docs documents without any value and an empty dictionary.
  static BytesColumn empty(uint32_t num_docs);

  // The document's term ordinals in row order.
  Column<uint64_t>::DocValues term_ords(uint32_t doc) const {
    return term_ord_column_.values_for_doc(doc);
  }
  // The value of ord as the whole content of out; false when ord is not
  // below the number of distinct values.
  IoResult<bool> ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const {
    return dictionary_->ord_to_term(ord, out);
  }
  uint32_t num_rows() const { return term_ord_column_.num_docs(); }
  const sstable::VoidDictionary& dictionary() const { return *dictionary_; }
  const std::shared_ptr<const sstable::VoidDictionary>& dictionary_arc() const {
    return dictionary_;
  }
  const Column<uint64_t>& ords() const { return term_ord_column_; }
  // "BytesColumn { term_ord_column: {0: [1]} }".
  std::string debug_string() const;

 private:
  std::shared_ptr<const sstable::VoidDictionary> dictionary_;
  Column<uint64_t> term_ord_column_;
};

// A BytesColumn whose values are UTF-8 text.
class StrColumn {
 public:
  explicit StrColumn(BytesColumn inner) : inner_(std::move(inner)) {}

  // The text of ord in out (its buffer is reused); false when ord is not
  // below the number of distinct values; InvalidData "Not valid utf-8" with
  // out cleared when the stored bytes are not UTF-8.
  IoResult<bool> ord_to_str(uint64_t ord, std::string& out) const;
  Column<uint64_t>::DocValues term_ords(uint32_t doc) const { return inner_.term_ords(doc); }
  uint32_t num_rows() const { return inner_.num_rows(); }
  const sstable::VoidDictionary& dictionary() const { return inner_.dictionary(); }
  const Column<uint64_t>& ords() const { return inner_.ords(); }
  const BytesColumn& bytes_column() const { return inner_; }
  // The ordinal column's debug form.
  std::string debug_string() const { return inner_.ords().debug_string(); }

 private:
  BytesColumn inner_;
};

// Opens a form-B body. A short body or a dictionary length past it is
// InvalidData; so is an ordinal at or above the dictionary's key count.
IoResult<BytesColumn> open_column_bytes(const OwnedBytes& bytes, FormatVersion version);
IoResult<StrColumn> open_column_str(const OwnedBytes& bytes, FormatVersion version);

// The facets of one facet field in one segment.
class FacetReader {
 public:
  explicit FacetReader(StrColumn column) : facet_column_(std::move(column)) {}
  Column<uint64_t>::DocValues facet_ords(uint32_t doc) const {
    return facet_column_.term_ords(doc);
  }
  // Sets facet to the encoded facet of ord. An ordinal the column does not
  // hold is DataCorruption "Term ordinal {} no found."; read errors IoError.
  Result<void> facet_from_ord(uint64_t ord, Facet& facet) const;
  const StrColumn& facet_column() const { return facet_column_; }

 private:
  StrColumn facet_column_;
};

struct FastFieldNotAvailableError {
  std::string field_name;

  explicit FastFieldNotAvailableError(const FieldEntry& entry) : field_name(entry.name()) {}
  // "Fast field not available: '\"name\"'".
  std::string to_string() const;
  // SchemaError carrying the display text.
  TessivoError to_error() const { return TessivoError::schema_error(to_string()); }
};

}  // namespace tessivo::columnar
