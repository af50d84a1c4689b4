// Records the fast-field values of the documents of one segment being built
// into its columnar writer, and writes the segment's ".fast" file. Decides
// which fields are fast, which column each value goes to, how fast text is
// tokenized, how dates are truncated and how JSON objects are flattened into
// path columns (segments joined by the byte 0x01). Belongs to the segment
// writer's indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/columnar/columnar_writer.h"
#include "tessivo/common/datetime.h"
#include "tessivo/common/error.h"
#include "tessivo/common/json_path_writer.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/schema.h"
#include "tessivo/schema/value.h"
#include "tessivo/tokenizer/token_stream.h"
#include "tessivo/tokenizer/tokenizer_manager.h"

namespace tessivo::fastfield {

// Values and column names longer than this are refused.
inline constexpr size_t kMaxFastValueLen = 65535;
// JSON members nested deeper than this are left out.
inline constexpr uint32_t kJsonDepthLimit = 20;

// The column name of a JSON path below a field: the field name (never split
// at dots), then each segment of the path as split_json_path cuts it,
// further split at dots when expand_dots is set; joined by 0x01.
std::string encode_column_name(std::string_view field_name, std::string_view json_path,
                               bool expand_dots);

class FastFieldsWriter {
 public:
  // Fails with InvalidArgument "Tokenizer \"name\" not found" when a fast
  // text or JSON field names a tokenizer the manager lacks.
  static Result<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const Schema& schema, const TokenizerManager& tokenizers);
  static Result<FastFieldsWriter> from_schema(const Schema& schema) {
    return from_schema_and_tokenizer_manager(schema, TokenizerManager());
  }
  FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept = default;

  // Records one document as row num_docs() and counts it. Every value is
  // checked first; a document with a value or JSON column name longer than
  // 65,535 bytes, or with a kind JSON columns do not hold, is refused with
  // InvalidArgument and nothing of it is recorded (the count stays).
  template <DocValue V>
  Result<void> add_document(std::span<const std::pair<Field, V>> field_values);

  // Records one value of one field for document doc (values of a field that
  // is not fast are ignored). The value is checked first as above, so a
  // refused value leaves nothing behind. The caller counts the document
  // with end_document.
  template <DocValue V>
  Result<void> add_doc_value(uint32_t doc, Field field, const V& value);
  // The same check without recording.
  template <DocValue V>
  Result<void> check_doc_value(Field field, const V& value);
  void end_document() { ++num_docs_; }
  uint32_t num_docs() const { return num_docs_; }

  size_t mem_usage() const { return columnar_.mem_usage(); }
  // Writes the columnar file with num_docs() rows (row i is document i).
  IoResult<void> serialize(Write& out) { return columnar_.serialize(num_docs_, out); }

 private:
  FastFieldsWriter() = default;

  struct FieldInfo {
    std::optional<std::string> column_name;  // none: not fast
    std::optional<TextAnalyzer> tokenizer;
    DateTimePrecision precision = DateTimePrecision::Seconds;
    bool expand_dots = false;
    FieldKind kind = FieldKind::Str;
  };

  template <bool kRecord, DocValue V>
  Result<void> visit_field(uint32_t doc, FieldInfo& info, const V& value);
  template <bool kRecord, DocValue V>
  Result<void> visit_json(uint32_t doc, FieldInfo& info, const V& value, uint32_t remaining_depth);
  template <bool kRecord>
  Result<void> visit_leaf(uint32_t doc, std::string_view column, FieldInfo& info,
                          const ReferenceValueLeaf& leaf, bool in_json);
  template <bool kRecord>
  Result<void> text(uint32_t doc, std::string_view column, std::optional<TextAnalyzer>& tokenizer,
                    std::string_view text);

  columnar::ColumnarWriter columnar_;
  std::vector<FieldInfo> fields_;  // by field id
  JsonPathWriter json_path_;
  uint32_t num_docs_ = 0;
};

// ---- templates ----

namespace detail {
TessivoError value_too_long(std::string_view field_name, size_t len);
TessivoError column_name_too_long(std::string_view field_name, size_t len);
TessivoError not_in_json(LeafKind kind);
columnar::NumericalValue numerical(const ReferenceValueLeaf& leaf);
// The number in the type of a numerical field (u64, i64, f64); other fields
// take it as it is. Nothing when it does not fit the field's type.
std::optional<columnar::NumericalValue> to_field_type(FieldKind kind, columnar::NumericalValue v);
TessivoError number_does_not_fit(std::string_view column, FieldKind kind);
}  // namespace detail

template <bool kRecord>
Result<void> FastFieldsWriter::text(uint32_t doc, std::string_view column,
                                    std::optional<TextAnalyzer>& tokenizer, std::string_view text) {
  if (!tokenizer) {
    if (text.size() > kMaxFastValueLen)
      return std::unexpected(detail::value_too_long(column, text.size()));
    if constexpr (kRecord) columnar_.record_str(doc, column, text);
    return {};
  }
  BoxTokenStream stream = tokenizer->token_stream(text);
  while (stream.advance()) {
    const std::string& t = stream.token().text;
    if (t.size() > kMaxFastValueLen)
      return std::unexpected(detail::value_too_long(column, t.size()));
    if constexpr (kRecord) columnar_.record_str(doc, column, t);
  }
  return {};
}

template <bool kRecord>
Result<void> FastFieldsWriter::visit_leaf(uint32_t doc, std::string_view column, FieldInfo& info,
                                          const ReferenceValueLeaf& leaf, bool in_json) {
  auto fits = [&](size_t len) -> Result<void> {
    if (len > kMaxFastValueLen) return std::unexpected(detail::value_too_long(column, len));
    return {};
  };
  switch (leaf.kind) {
    case LeafKind::Null:
      return {};
    case LeafKind::Str:
      return text<kRecord>(doc, column, info.tokenizer, leaf.text);
    case LeafKind::U64:
    case LeafKind::I64:
    case LeafKind::F64: {
      // A number of a numerical field goes to its column in the field's own
      // type (the column was forced to it); JSON numbers as they are.
      const auto v = in_json ? std::optional(detail::numerical(leaf))
                             : detail::to_field_type(info.kind, detail::numerical(leaf));
      if (!v) return std::unexpected(detail::number_does_not_fit(column, info.kind));
      if constexpr (kRecord) columnar_.record_numerical(doc, column, *v);
      return {};
    }
    case LeafKind::Bool:
      if constexpr (kRecord) columnar_.record_bool(doc, column, leaf.boolean);
      return {};
    case LeafKind::Date: {
      // Dates inside JSON objects keep their full precision.
      const DateTime d = DateTime::from_timestamp_nanos(leaf.i64);
      if constexpr (kRecord)
        columnar_.record_datetime(doc, column, in_json ? d : d.truncate(info.precision));
      return {};
    }
    case LeafKind::Facet:
    case LeafKind::Bytes:
    case LeafKind::IpAddr:
    case LeafKind::PreTokStr:
      if (in_json) return std::unexpected(detail::not_in_json(leaf.kind));
      break;
  }
  switch (leaf.kind) {
    case LeafKind::Facet:
      if (auto r = fits(leaf.text.size()); !r) return r;
      if constexpr (kRecord) columnar_.record_str(doc, column, leaf.text);
      return {};
    case LeafKind::Bytes:
      if (auto r = fits(leaf.bytes.size()); !r) return r;
      if constexpr (kRecord) columnar_.record_bytes(doc, column, leaf.bytes);
      return {};
    case LeafKind::IpAddr:
      if constexpr (kRecord) columnar_.record_ip_addr(doc, column, leaf.ip);
      return {};
    case LeafKind::PreTokStr:
      for (const Token& t : leaf.pre_tok->tokens) {
        if (auto r = fits(t.text.size()); !r) return r;
        if constexpr (kRecord) columnar_.record_str(doc, column, t.text);
      }
      return {};
    default:
      return {};
  }
}

template <bool kRecord, DocValue V>
Result<void> FastFieldsWriter::visit_field(uint32_t doc, FieldInfo& info, const V& value) {
  const std::string& column = *info.column_name;
  switch (value.shape()) {
    case ValueShape::Array: {
      Result<void> r;
      value.for_each_element([&](const auto& e) {
        if (r) r = visit_field<kRecord>(doc, info, e);
      });
      return r;
    }
    case ValueShape::Object: {
      json_path_.clear();
      json_path_.set_expand_dots(false);
      json_path_.push(column);
      json_path_.set_expand_dots(info.expand_dots);
      Result<void> r;
      value.for_each_member([&](std::string_view key, const auto& member) {
        if (!r) return;
        json_path_.push(key);
        r = visit_json<kRecord>(doc, info, member, kJsonDepthLimit);
        json_path_.pop();
      });
      return r;
    }
    case ValueShape::Leaf:
      break;
  }
  return visit_leaf<kRecord>(doc, column, info, value.leaf(), false);
}

template <bool kRecord, DocValue V>
Result<void> FastFieldsWriter::visit_json(uint32_t doc, FieldInfo& info, const V& value,
                                          uint32_t remaining_depth) {
  if (remaining_depth == 0) return {};
  --remaining_depth;
  const std::string& column = json_path_.as_str();
  if (column.size() > kMaxFastValueLen && value.shape() == ValueShape::Leaf) {
    if (value.leaf().kind != LeafKind::Null) {
      return std::unexpected(detail::column_name_too_long(*info.column_name, column.size()));
    }
  }
  switch (value.shape()) {
    case ValueShape::Array: {
      Result<void> r;
      value.for_each_element([&](const auto& e) {
        if (r) r = visit_json<kRecord>(doc, info, e, remaining_depth);
      });
      return r;
    }
    case ValueShape::Object: {
      Result<void> r;
      value.for_each_member([&](std::string_view key, const auto& member) {
        if (!r) return;
        json_path_.push(key);
        r = visit_json<kRecord>(doc, info, member, remaining_depth);
        json_path_.pop();
      });
      return r;
    }
    case ValueShape::Leaf:
      break;
  }
  return visit_leaf<kRecord>(doc, column, info, value.leaf(), true);
}

template <DocValue V>
Result<void> FastFieldsWriter::check_doc_value(Field field, const V& value) {
  if (field.id >= fields_.size() || !fields_[field.id].column_name) return {};
  return visit_field<false>(0, fields_[field.id], value);
}

template <DocValue V>
Result<void> FastFieldsWriter::add_doc_value(uint32_t doc, Field field, const V& value) {
  if (field.id >= fields_.size() || !fields_[field.id].column_name) return {};
  if (auto r = visit_field<false>(doc, fields_[field.id], value); !r) return r;
  return visit_field<true>(doc, fields_[field.id], value);
}

template <DocValue V>
Result<void> FastFieldsWriter::add_document(std::span<const std::pair<Field, V>> field_values) {
  for (const auto& [field, value] : field_values) {
    if (auto r = check_doc_value(field, value); !r) return r;
  }
  for (const auto& [field, value] : field_values) {
    if (field.id >= fields_.size() || !fields_[field.id].column_name) continue;
    if (auto r = visit_field<true>(num_docs_, fields_[field.id], value); !r) return r;
  }
  ++num_docs_;
  return {};
}

}  // namespace tessivo::fastfield
