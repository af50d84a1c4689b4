// Field norms: one byte per document and field, the field's length class
// (fieldnorm_code.h), recorded while a segment is built and kept in the
// segment's ".fieldnorm" composite file, one section (field, index 0) of
// exactly max_doc bytes per field that is indexed and has field norms; byte d
// is the id of document d, 0 for documents without a value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/internal_fault.h"
#include "tessivo/common/error.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/directory/composite_file.h"
#include "tessivo/fieldnorm/fieldnorm_code.h"
#include "tessivo/schema/schema.h"

namespace tessivo {

// Writes the sections of a fieldnorm file.
class FieldNormsSerializer {
 public:
  // Writes a composite file into `file`, which it owns and terminates on close.
  explicit FieldNormsSerializer(WritePtr file)
      : composite_(std::make_unique<CompositeWrite>(std::move(file))) {}
  // Writes one field's bytes as its section; a field written twice is a
  // caller error.
  IoResult<void> serialize_field(Field field, std::span<const uint8_t> norms);
  // Writes the section table and terminates the file.
  IoResult<void> close() &&;

 private:
  std::unique_ptr<CompositeWrite> composite_;
  std::vector<uint32_t> written_;
};

// Collects field norms while a segment is built; documents are recorded in
// increasing order, at most once per field. Used by one thread.
class FieldNormsWriter {
 public:
  // A buffer (room for 1,000 documents) per field that is indexed and has
  // field norms.
  static FieldNormsWriter for_schema(const Schema& schema);
  static std::vector<Field> fields_with_fieldnorm(const Schema& schema);

  // Stores the id of `token_count` for the document. Fields without a buffer
  // are ignored; recording a document twice is a caller error (internal fault
  // "Cannot register a given fieldnorm twice").
  void record(uint32_t doc, Field field, uint32_t token_count);
  // Makes every buffer exactly max_doc bytes: pads with 0 or cuts.
  void fill_up_to_max_doc(uint32_t max_doc);
  size_t mem_usage() const;
  IoResult<void> serialize(FieldNormsSerializer serializer) const;
  // The bytes of a field, for tests and merges; null without a buffer.
  const std::vector<uint8_t>* norms(Field field) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;  // by field id
};

// Field norms of one field in one segment: the section's bytes, or a
// constant id for every document.
class FieldNormReader {
 public:
  static FieldNormReader open(OwnedBytes bytes) { return FieldNormReader(std::move(bytes)); }
  static FieldNormReader constant(uint32_t num_docs, uint32_t token_count) {
    FieldNormReader r;
    r.constant_docs_ = num_docs;
    r.constant_id_ = fieldnorm_id_of_count(token_count);
    r.is_constant_ = true;
    return r;
  }
  // Requires doc < doc_count(). Inline: scorers ask it for every document.
  uint8_t id_of_doc(uint32_t doc) const {
    PW_ASSERT(doc < doc_count());
    return is_constant_ ? constant_id_ : bytes_[doc];
  }
  uint32_t token_count_of_doc(uint32_t doc) const { return count_of_fieldnorm_id(id_of_doc(doc)); }
  uint32_t doc_count() const {
    return is_constant_ ? constant_docs_ : static_cast<uint32_t>(bytes_.len());
  }

 private:
  FieldNormReader() = default;
  explicit FieldNormReader(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  OwnedBytes bytes_;
  bool is_constant_ = false;
  uint32_t constant_docs_ = 0;
  uint8_t constant_id_ = 0;
};

// The opened fieldnorm file of one segment.
class FieldNormReaders {
 public:
  static std::expected<FieldNormReaders, TessivoError> open(const FileSlice& file);
  // None when the file has no section for the field.
  std::optional<std::expected<FieldNormReader, TessivoError>> get_field(Field field) const;
  // The field's reader opened with the file, valid while this object
  // lives; nullptr when the field has none opened (get_field says why).
  const FieldNormReader* opened(Field field) const {
    return field.id < opened_.size() && opened_[field.id] ? &*opened_[field.id] : nullptr;
  }
  // The sections, for checks and space reports.
  const CompositeFile& composite() const { return file_; }

 private:
  explicit FieldNormReaders(CompositeFile file) : file_(std::move(file)) {}
  CompositeFile file_;
  // The readers of the sections, by field id, opened once: scorers ask for
  // one in every segment of every search.
  std::vector<std::optional<FieldNormReader>> opened_;
};

}  // namespace tessivo
