/*
 * Indexes documents into one segment, in memory first, and writes the files at the end.
 * add_document checks a document, then feeds the fast fields, postings, field norms and document
 * store under one id; max_doc_ is both that id and the number of documents so far. finalize writes
 * the norms first, because the postings step reads them back, then the postings and fast fields,
 * and closes the files. A single term buffer is reused for all terms, and each step has to leave
 * it in the state the next one expects.
 */
#include "tessivo/indexing/segment_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/internal_fault.h"
#include "base/json_text.h"
#include "indexing/messages.h"
#include "tessivo/common/log.h"
#include "tessivo/tokenizer/facet_tokenizer.h"
#include "tessivo/tokenizer/pre_tokenized_string.h"

namespace tessivo::indexing {

namespace {

constexpr size_t kTermBufferCapacity = 16;
constexpr size_t kOpstampsCapacity = 1000;

// The leaf kind a typed field takes; nothing for text and JSON fields.
std::optional<LeafKind> leaf_kind_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::U64:
      return LeafKind::U64;
    case FieldKind::I64:
      return LeafKind::I64;
    case FieldKind::F64:
      return LeafKind::F64;
    case FieldKind::Bool:
      return LeafKind::Bool;
    case FieldKind::Date:
      return LeafKind::Date;
    case FieldKind::Facet:
      return LeafKind::Facet;
    case FieldKind::Bytes:
      return LeafKind::Bytes;
    case FieldKind::IpAddr:
      return LeafKind::IpAddr;
    case FieldKind::Str:
    case FieldKind::JsonObject:
      return std::nullopt;
  }
  return std::nullopt;
}

// The tokenizer name of a text or JSON field with indexing options.
const std::string* tokenizer_name(const FieldType& type) {
  // Options without an indexing part yield no name, and for_segment then takes the tokenizer
  // called "default".
  if (const TextOptions* t = type.text_options(); t && t->indexing) return &t->indexing->tokenizer;
  if (const JsonObjectOptions* j = type.json_object_options(); j && j->indexing)
    return &j->indexing->tokenizer;
  return nullptr;
}

Result<void> io_result(IoResult<void> r) {
  if (!r) return std::unexpected(TessivoError(std::move(r.error())));
  return {};
}

}  // namespace

// Lists the columns that follow from the schema alone. Facet fields are listed even if not marked
// fast, and JSON fields never, whatever their options.
std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const Schema& schema) {
  using columnar::ColumnType;
  std::vector<std::pair<std::string, ColumnType>> columns;
  for (const FieldEntry& entry : schema.entries()) {
    const FieldKind kind = entry.field_type().kind();
    if (kind == FieldKind::JsonObject || (kind != FieldKind::Facet && !entry.is_fast())) continue;
    ColumnType type = ColumnType::Str;
    switch (kind) {
      case FieldKind::U64:
        type = ColumnType::U64;
        break;
      case FieldKind::I64:
        type = ColumnType::I64;
        break;
      case FieldKind::F64:
        type = ColumnType::F64;
        break;
      case FieldKind::Bool:
        type = ColumnType::Bool;
        break;
      case FieldKind::Date:
        type = ColumnType::DateTime;
        break;
      case FieldKind::Bytes:
        type = ColumnType::Bytes;
        break;
      case FieldKind::IpAddr:
        type = ColumnType::IpAddr;
        break;
      // Text and facets keep the Str type set above. JSON was filtered out before the switch and
      // is listed only to cover the enum.
      case FieldKind::Str:
      case FieldKind::Facet:
      case FieldKind::JsonObject:
        break;
    }
    columns.emplace_back(entry.name(), type);
  }
  return columns;
}

// Finds the largest power of two from 2^19 down to 2^10 whose slots times 8 stay below a third of
// the budget. For 3,000,000 the third is 1,000,000: 2^17 gives 1,048,576 and is too big, so the
// answer is 2^16 = 65,536. Budgets below 24,579 bytes get nothing, since even 2^10 slots need a
// third above 8,192.
std::optional<size_t> SegmentWriter::compute_initial_table_size(size_t memory_budget) {
  const size_t third = memory_budget / 3;
  for (int i = 19; i >= 10; --i) {
    const size_t slots = size_t{1} << i;
    if (slots * 8 < third) return slots;
  }
  return std::nullopt;
}

// Prepares everything one segment needs. The budget is checked before any file is opened, so a
// budget that is too small leaves no files behind.
Result<SegmentWriter> SegmentWriter::for_segment(size_t memory_budget, Segment segment) {
  const auto table_size = compute_initial_table_size(memory_budget);
  if (!table_size)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format(fmt::runtime(messages::kBudgetTooSmall), memory_budget)));
  // Index and schema are taken out first because the segment is moved into the serializer right
  // after.
  const Index index = segment.index();
  const Schema schema = segment.schema();
  auto serializer = SegmentSerializer::for_segment(std::move(segment));
  if (!serializer) return std::unexpected(std::move(serializer.error()));

  std::vector<TextAnalyzer> analyzers;
  analyzers.reserve(schema.field_count());
  // Every field gets an analyzer, even a numeric one, so that analyzers_ can be indexed by field
  // id.
  for (const FieldEntry& entry : schema.entries()) {
    const std::string* name = tokenizer_name(entry.field_type());
    auto analyzer = index.tokenizers().get(name ? *name : "default");
    if (!analyzer)
      return std::unexpected(TessivoError::schema_error(
          fmt::format(fmt::runtime(messages::kNoTokenizerForField), entry.name())));
    analyzers.push_back(std::move(*analyzer));
  }
  auto fast_fields = fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
      schema, index.fast_field_tokenizers());
  if (!fast_fields) return std::unexpected(std::move(fast_fields.error()));
  // The schema is const and thus copied, so the for_schema calls in the same argument list see it
  // intact in whatever order they run.
  return SegmentWriter(schema, std::move(*serializer), *table_size,
                       PerFieldPostingsWriter::for_schema(schema), std::move(analyzers),
                       FieldNormsWriter::for_schema(schema), std::move(*fast_fields));
}

SegmentWriter::SegmentWriter(Schema schema, SegmentSerializer serializer, size_t table_size,
                             PerFieldPostingsWriter writers, std::vector<TextAnalyzer> analyzers,
                             FieldNormsWriter fieldnorms, fastfield::FastFieldsWriter fast_fields)
    : schema_(std::move(schema)),
      serializer_(std::move(serializer)),
      ctx_(table_size),
      writers_(std::move(writers)),
      analyzers_(std::move(analyzers)),
      fieldnorms_(std::move(fieldnorms)),
      fast_fields_(std::move(fast_fields)),
      term_buffer_(IndexingTerm::with_capacity(kTermBufferCapacity)) {
  // Only a starting capacity; longer segments let the vector grow.
  doc_opstamps_.reserve(kOpstampsCapacity);
}

// Runs the same checks as add_document without needing a writer, so a document can be tested ahead
// of time.
Result<void> SegmentWriter::check_document(const Schema& schema, const CompactDoc& doc) {
  const std::vector<FieldValue> values = doc.field_values();
  return check_values(schema, values);
}

// Checks that each value of an indexed field has the one leaf kind its field takes. Fields that
// are not indexed are skipped, and text fields pass with any value, as index_document ignores what
// it cannot tokenize.
Result<void> SegmentWriter::check_values(const Schema& schema, std::span<const FieldValue> values) {
  for (const auto& [field, value] : values) {
    const FieldEntry& entry = schema.field_entry(field);
    if (!entry.is_indexed()) continue;
    const FieldType& type = entry.field_type();
    if (type.kind() == FieldKind::JsonObject) {
      if (auto r = check_json_value(value); !r) return r;
      continue;
    }
    const std::optional<LeafKind> wanted = leaf_kind_of(type.kind());
    if (!wanted) continue;
    // The shape is tested first, so leaf() is called on leaves only.
    if (value.shape() != ValueShape::Leaf || value.leaf().kind != *wanted)
      return std::unexpected(TessivoError::schema_error(
          fmt::format(fmt::runtime(messages::kExpectedValueType), type_name(type.value_type()),
                      pw::json::debug_quote(entry.name()))));
  }
  return {};
}

// Both checks run before anything is recorded, so a document they refuse leaves the opstamps,
// postings, norms and max_doc_ as they were, and the next document takes the same id.
Result<void> SegmentWriter::add_document(AddOperation op) {
  const CompactDoc& doc = op.document;
  std::vector<FieldValue> values = doc.field_values();
  if (auto r = check_values(schema_, values); !r) return r;
  // The fast-field writer checks every value before it records any.
  if (auto r = fast_fields_.add_document(std::span<const FieldValue>(values)); !r) return r;
  // One entry per document, so the position in this vector is the document id.
  doc_opstamps_.push_back(op.opstamp);
  // Values of one field are indexed together, in document order.
  std::stable_sort(values.begin(), values.end(),
                   [](const FieldValue& a, const FieldValue& b) { return a.first < b.first; });
  index_document(max_doc_, values);
  // The store gets the document itself, with its values in their original order; only the local
  // list was sorted.
  if (auto r = io_result(serializer_.store_writer().store(doc, schema_)); !r) return r;
  ++max_doc_;
  return {};
}

// Handles one run of equal fields at a time and relies on the input being sorted by field. If a
// field came in two runs, its positions would start over and its norm would be recorded twice.
void SegmentWriter::index_document(uint32_t doc_id, std::span<const FieldValue> sorted) {
  for (size_t begin = 0, end = 0; begin < sorted.size(); begin = end) {
    const Field field = sorted[begin].first;
    while (end < sorted.size() && sorted[end].first == field) ++end;
    const auto values = sorted.subspan(begin, end - begin);
    const FieldEntry& entry = schema_.field_entry(field);
    if (!entry.is_indexed()) continue;
    PostingsWriter& writer = writers_.get_for_field(field);
    // Leaves nothing but the field id in the buffer, as both the text paths and the setters
    // expect.
    term_buffer_.clear_with_field(field);
    const FieldType& type = entry.field_type();
    switch (type.kind()) {
      case FieldKind::Str: {
        // Declared outside the loop, so all text values of the field share one run of positions
        // and one token count.
        IndexingPosition position;
        for (const FieldValue& field_value : values) {
          const CompactDocValue& value = field_value.second;
          // Objects and arrays in a text field are skipped without an error, and so are leaves
          // that are neither text nor pre-tokenized text.
          if (value.shape() != ValueShape::Leaf) continue;
          const ReferenceValueLeaf leaf = value.leaf();
          // Holds for the second and later values because index_text cuts the term back to its
          // prefix.
          PW_ASSERT_MSG(term_buffer_.is_empty(), "assertion failed: term_buffer.is_empty()");
          if (leaf.kind == LeafKind::Str) {
            BoxTokenStream stream = analyzers_[field.id].token_stream(leaf.text);
            writer.index_text(doc_id, stream, term_buffer_, ctx_, position);
          } else if (leaf.kind == LeafKind::PreTokStr) {
            // The tokens are already made, so the field's analyzer is bypassed.
            BoxedStream<PreTokenizedStream> stream{PreTokenizedStream(*leaf.pre_tok)};
            writer.index_text(doc_id, stream, term_buffer_, ctx_, position);
          }
        }
        // The norm is the number of tokens indexed over all values, and is recorded even when it
        // is zero.
        if (entry.has_fieldnorms()) fieldnorms_.record(doc_id, field, position.token_count);
        break;
      }
      case FieldKind::Facet: {
        FacetTokenizer tokenizer;
        for (const FieldValue& field_value : values) {
          const CompactDocValue& value = field_value.second;
          // A new position for each facet, unlike text, so every facet starts counting afresh. No
          // norm is recorded for facet fields.
          IndexingPosition position;
          // check_values has made sure that this is a facet leaf.
          BoxedStream<FacetTokenizer::Stream> stream{tokenizer.token_stream(value.leaf().text)};
          writer.index_text(doc_id, stream, term_buffer_, ctx_, position);
        }
        break;
      }
      case FieldKind::JsonObject: {
        const bool expand_dots = type.json_object_options()->expand_dots_enabled;
        // Cleared once per document and field but not per value, so a path that occurs in two
        // values of the field keeps counting.
        json_positions_.clear();
        for (const FieldValue& field_value : values) {
          const CompactDocValue& value = field_value.second;
          // The path starts empty for each value, and the dot setting is applied again after the
          // clearing.
          json_path_.clear();
          json_path_.set_expand_dots(expand_dots);
          index_json_value(doc_id, value, analyzers_[field.id], term_buffer_, json_path_, writer,
                           ctx_, json_positions_);
        }
        break;
      }
      // Single-value kinds: each setter replaces the value bytes behind the field id, giving one
      // term per value at position 0.
      default: {
        for (const FieldValue& field_value : values) {
          const CompactDocValue& value = field_value.second;
          const ReferenceValueLeaf leaf = value.leaf();
          switch (leaf.kind) {
            case LeafKind::U64:
              term_buffer_.set_u64(leaf.u64);
              break;
            case LeafKind::I64:
              term_buffer_.set_i64(leaf.i64);
              break;
            case LeafKind::F64:
              term_buffer_.set_f64(leaf.f64);
              break;
            case LeafKind::Bool:
              term_buffer_.set_bool(leaf.boolean);
              break;
            case LeafKind::Date:
              term_buffer_.set_date(DateTime::from_timestamp_nanos(leaf.i64));
              break;
            case LeafKind::Bytes:
              term_buffer_.set_bytes(leaf.bytes);
              break;
            case LeafKind::IpAddr:
              term_buffer_.set_ip_addr(leaf.ip);
              break;
            default:
              // check_values let only the field's own kind through.
              PW_ASSERT_MSG(false, "value kind checked before indexing");
          }
          writer.subscribe(doc_id, 0, term_buffer_, ctx_);
        }
        // There are no tokens to count here, so the norm is the number of values: a field given 3
        // numbers gets 3.
        if (entry.has_fieldnorms())
          fieldnorms_.record(doc_id, field, static_cast<uint32_t>(values.size()));
        break;
      }
    }
  }
}

// Adds up the indexing context, norms, fast fields and store writer. The opstamps and the term
// buffer are not counted.
size_t SegmentWriter::mem_usage() const {
  return ctx_.mem_usage() + fieldnorms_.mem_usage() + fast_fields_.mem_usage() +
         serializer_.store_writer().mem_usage();
}

// Consumes the writer and returns the opstamps by document id. The order of the steps matters:
// norms have to be written, closed and read back before the postings, and the serializer is closed
// last.
Result<std::vector<uint64_t>> SegmentWriter::finalize() && {
  // A document without a value in a field recorded no norm for it, so the gaps up to max_doc_ are
  // filled before writing.
  fieldnorms_.fill_up_to_max_doc(max_doc_);
  TESSIVO_LOG(Debug, messages::kSegmentWriterTarget, "{}", messages::kRemapAndWrite);
  // Taking the serializer out lets the norms file be finished now; close() later finds it gone and
  // skips it.
  if (auto fieldnorms_serializer = serializer_.extract_fieldnorms_serializer())
    if (auto r = io_result(fieldnorms_.serialize(std::move(*fieldnorms_serializer))); !r)
      return std::unexpected(std::move(r.error()));
  // Opens the file just written for reading, as the postings serializer takes its norms from
  // readers and not from the in-memory writer.
  auto fieldnorms_file = serializer_.segment().open_read(SegmentComponent::FieldNorms);
  if (!fieldnorms_file) return std::unexpected(TessivoError(std::move(fieldnorms_file.error())));
  auto fieldnorm_readers = FieldNormReaders::open(*fieldnorms_file);
  if (!fieldnorm_readers) return std::unexpected(std::move(fieldnorm_readers.error()));
  // Uses the postings still held in ctx_, so it has to run before the context is replaced below.
  if (auto r = serialize_postings(ctx_, schema_, writers_, *fieldnorm_readers,
                                  serializer_.postings_serializer());
      !r)
    return std::unexpected(std::move(r.error()));
  // The arenas are not needed any more.
  ctx_ = arena::IndexingContext(1);
  TESSIVO_LOG(Debug, messages::kSegmentWriterTarget, "{}", messages::kFastFieldSerialize);
  // Fast fields keep their own data, so they can still be written after the context has been
  // released.
  if (auto r = io_result(fast_fields_.serialize(serializer_.fast_field_write())); !r)
    return std::unexpected(std::move(r.error()));
  TESSIVO_LOG(Debug, messages::kSegmentWriterTarget, "{}", messages::kSerializerClose);
  if (auto r = std::move(serializer_).close(); !r) return std::unexpected(std::move(r.error()));
  // A member is not moved on return by itself, so the explicit move avoids copying the whole
  // vector.
  return std::move(doc_opstamps_);
}

}  // namespace tessivo::indexing
