// Two read-only reports over open segment readers. The space-usage report
// gives the bytes of every segment file, per field and per section; the
// field-metadata listing says which fields a segment really holds (with the
// paths found inside JSON fields), their types, stored flags and sizes.
// Neither changes anything.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text.h"
#include "tessivo/common/byte_count.h"
#include "tessivo/directory/composite_file.h"
#include "tessivo/index/segment_component.h"
#include "tessivo/schema/schema.h"

namespace tessivo {

// The bytes of one fast-field column and of its dictionary (str and bytes).
struct ColumnSpaceUsage {
  ByteCount column_num_bytes;
  std::optional<ByteCount> dictionary_num_bytes;
  friend bool operator==(const ColumnSpaceUsage&, const ColumnSpaceUsage&) = default;
};

// The bytes of one field in one file, with the size of each section.
struct FieldUsage {
  std::string field_name;
  ByteCount num_bytes;                                  // every section's bytes
  std::vector<std::optional<ByteCount>> sub_num_bytes;  // by section number
  std::optional<ColumnSpaceUsage> column_space_usage;   // fast-field columns

  // Records a section's bytes. A section already recorded keeps its value
  // and the call answers false (only a damaged table repeats a section).
  bool add_field_idx(size_t idx, ByteCount bytes);
  friend bool operator==(const FieldUsage&, const FieldUsage&) = default;
};

struct PerFieldSpaceUsage {
  std::map<std::string, FieldUsage> fields;  // by field name
  ByteCount total;

  // Keys the usages by name; usages of one name are merged (bytes added,
  // sections added slot by slot, column usages combined).
  static PerFieldSpaceUsage create(std::vector<FieldUsage> usages);
  friend bool operator==(const PerFieldSpaceUsage&, const PerFieldSpaceUsage&) = default;
};

// The data area and the skip index of a document store.
struct StoreSpaceUsage {
  ByteCount data_usage;
  ByteCount offsets_usage;
  ByteCount total() const { return ByteCount{data_usage.bytes + offsets_usage.bytes}; }
  friend bool operator==(const StoreSpaceUsage&, const StoreSpaceUsage&) = default;
};

using ComponentSpaceUsage = std::variant<PerFieldSpaceUsage, StoreSpaceUsage, ByteCount>;

struct SegmentSpaceUsage {
  uint32_t num_docs = 0;  // live documents
  PerFieldSpaceUsage termdict;
  PerFieldSpaceUsage postings;
  PerFieldSpaceUsage positions;
  PerFieldSpaceUsage fast_fields;
  PerFieldSpaceUsage fieldnorms;
  StoreSpaceUsage store;
  ByteCount deletes;  // the alive set's words; 0 without deletes
  ByteCount total;    // all of the above

  // The usage of one component: the delete file and anything else not
  // listed give the plain `deletes` count.
  ComponentSpaceUsage component(SegmentComponent component) const;
  friend bool operator==(const SegmentSpaceUsage&, const SegmentSpaceUsage&) = default;
};

struct SearcherSpaceUsage {
  std::vector<SegmentSpaceUsage> segments;  // in segment ordinal order
  ByteCount total;
  friend bool operator==(const SearcherSpaceUsage&, const SearcherSpaceUsage&) = default;
};

// The reports' record forms: objects whose members are named after the
// fields above, byte counts as bare numbers, absent sizes as null. Readers
// name the record in type errors ("struct SegmentSpaceUsage", ...).
pw::json::Value to_json(const FieldUsage& usage);
pw::json::Value to_json(const PerFieldSpaceUsage& usage);
pw::json::Value to_json(const StoreSpaceUsage& usage);
pw::json::Value to_json(const SegmentSpaceUsage& usage);
pw::json::Value to_json(const SearcherSpaceUsage& usage);
std::expected<FieldUsage, pw::json::Error> field_usage_from_json(const pw::json::Value& value);
std::expected<PerFieldSpaceUsage, pw::json::Error> per_field_space_usage_from_json(
    const pw::json::Value& value);
std::expected<StoreSpaceUsage, pw::json::Error> store_space_usage_from_json(
    const pw::json::Value& value);
std::expected<SegmentSpaceUsage, pw::json::Error> segment_space_usage_from_json(
    const pw::json::Value& value);
std::expected<SearcherSpaceUsage, pw::json::Error> searcher_space_usage_from_json(
    const pw::json::Value& value);

// One usage per section of a composite file, named after the section's
// field. A section whose field the schema lacks is listed under
// "<unknown field N>" rather than looked up.
PerFieldSpaceUsage composite_space_usage(const CompositeFile& file, const Schema& schema);

// What a segment holds of one field (or of one path and type inside a JSON
// field).
struct FieldMetadata {
  std::string field_name;
  Type field_type = Type::Str;
  bool stored = false;
  std::optional<ByteCount> fast_bytes;
  std::optional<ByteCount> termdict_bytes;
  std::optional<ByteCount> postings_bytes;
  std::optional<ByteCount> positions_bytes;

  // Combines two entries of the same name and type: stored or-ed, sizes
  // added when both are present, else the one present.
  void merge(const FieldMetadata& other);
  friend bool operator==(const FieldMetadata&, const FieldMetadata&) = default;
};

// One (path, value type) group of a JSON field's terms.
struct InvertedIndexFieldSpace {
  std::string field_name;  // the JSON path, segments separated by 0x01
  Type field_type = Type::Str;
  uint64_t num_terms = 0;
  ByteCount postings_size;
  ByteCount positions_size;
  friend bool operator==(const InvertedIndexFieldSpace&, const InvertedIndexFieldSpace&) = default;
};

// Sorts each list by name then type and merges entries of equal name and
// type; the result is sorted the same way.
std::vector<FieldMetadata> merge_field_meta_data(std::vector<std::vector<FieldMetadata>> lists);

// False for a name the schema lacks, else the field's stored flag.
bool is_field_stored(std::string_view field_name, const Schema& schema);

}  // namespace tessivo
