// Builds one new segment in memory, document by document, and writes its
// files when finalized: the terms of every indexed field go into the
// in-memory postings, lengths into the field norms, fast values into the
// columnar writer and stored values into the document store (which streams
// finished blocks to disk as documents arrive). Owned by one indexing thread;
// takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/arena/indexing_context.h"
#include "tessivo/columnar/column_type.h"
#include "tessivo/common/error.h"
#include "tessivo/common/json_path_writer.h"
#include "tessivo/fastfield/fast_fields_writer.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/indexing_term.h"
#include "tessivo/indexing/json_indexing.h"
#include "tessivo/indexing/postings_writer.h"
#include "tessivo/indexing/segment_serializer.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/tokenizer/token_stream.h"

namespace tessivo::indexing {

// One document to add and the stamp of the operation that added it.
struct AddOperation {
  uint64_t opstamp = 0;
  CompactDoc document;
};

// The fast columns a merge of segments must produce: every fast field in
// schema order with its column type; facet fields always, as Str; JSON
// fields never (their columns depend on the documents).
std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const Schema& schema);

class SegmentWriter {
 public:
  // Term-map slots for a memory budget: the largest 2^i (10 <= i <= 19)
  // whose 8-byte slots take less than a third of the budget; nothing when
  // even 1,024 slots do not fit.
  static std::optional<size_t> compute_initial_table_size(size_t memory_budget);

  // InvalidArgument when the budget is too small for 1,024 slots; SchemaError
  // when a field's tokenizer is not registered; the serializer's and the
  // fast-field writer's errors as they are.
  static Result<SegmentWriter> for_segment(size_t memory_budget, Segment segment);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Adds the document as number max_doc(). A document the schema refuses (a
  // value of the wrong kind in a typed field, a facet, bytes, IP address or
  // pre-tokenized leaf inside a JSON field, a fast value the columns refuse)
  // fails before anything of it is recorded, and the writer stays usable. A
  // store write error leaves the document partly recorded: the writer must
  // then be dropped, not finalized.
  Result<void> add_document(AddOperation op);

  // Refuses documents that would fail half-way through indexing (values of
  // the wrong kind for their field); the index writer checks with it before
  // it stamps a document.
  static Result<void> check_document(const Schema& schema, const CompactDoc& doc);

  // Bytes held: the term map's slots and pages, the stream arena's pages,
  // the field-norm buffers, the fast-field columns and the store's open
  // block.
  size_t mem_usage() const;
  uint32_t max_doc() const { return max_doc_; }
  size_t term_table_slots() const { return ctx_.term_index.capacity(); }
  const FieldNormsWriter& fieldnorms() const { return fieldnorms_; }

  // Writes field norms, postings, fast fields and store into the segment's
  // six files and returns each document's opstamp in document order.
  Result<std::vector<uint64_t>> finalize() &&;

 private:
  SegmentWriter(Schema schema, SegmentSerializer serializer, size_t table_size,
                PerFieldPostingsWriter writers, std::vector<TextAnalyzer> analyzers,
                FieldNormsWriter fieldnorms, fastfield::FastFieldsWriter fast_fields);

  using FieldValue = std::pair<Field, CompactDocValue>;
  // The check of check_document over a document's values.
  static Result<void> check_values(const Schema& schema, std::span<const FieldValue> values);
  // Requires the values sorted by field, stably.
  void index_document(uint32_t doc_id, std::span<const FieldValue> sorted);

  Schema schema_;
  SegmentSerializer serializer_;
  arena::IndexingContext ctx_;
  PerFieldPostingsWriter writers_;
  std::vector<TextAnalyzer> analyzers_;  // by field id
  FieldNormsWriter fieldnorms_;
  fastfield::FastFieldsWriter fast_fields_;
  JsonPathWriter json_path_;
  IndexingPositionsPerPath json_positions_;
  IndexingTerm term_buffer_;
  std::vector<uint64_t> doc_opstamps_;  // by document id
  uint32_t max_doc_ = 0;
};

}  // namespace tessivo::indexing
