// The fixed list of fields of one index. A field's id is its position in the
// list, so the list is never reordered or changed once built. A `Schema` is a
// shared handle to an immutable value: copies share it, and any thread may
// read it without locks. It is made once with a `SchemaBuilder`.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "tessivo/common/error.h"
#include "tessivo/schema/field_entry.h"

namespace tessivo {

class Schema;

// Grows a schema one field at a time. Belongs to one thread.
class SchemaBuilder {
 public:
  // Adds a text field with `FieldEntry::new_text`.
  Field add_text_field(std::string_view name, TextOptions options);
  // Gives the entry the next id. A name already in the builder is a
  // programming error: internal fault "Field already exists in schema <name>".
  Field add_field(FieldEntry entry);
  // Like add_field, but a repeated name is reported instead of raised (for
  // schemas read from files).
  std::expected<Field, std::string> try_add_field(FieldEntry entry);
  // Moves the fields into a new shared schema; the builder is left empty.
  Schema build();

 private:
  std::vector<FieldEntry> entries_;
  std::unordered_map<std::string, Field> by_name_;
};

class Schema {
 public:
  // An empty schema.
  Schema();
  static SchemaBuilder builder() { return {}; }

  // Every field in id order.
  std::vector<std::pair<Field, const FieldEntry*>> fields() const;
  const std::vector<FieldEntry>& entries() const { return inner_->entries; }
  // The entry of a valid field id (an invalid id is a caller error and
  // raises an internal fault).
  const FieldEntry& field_entry(Field field) const;
  const std::string& field_name(Field field) const { return field_entry(field).name(); }
  size_t field_count() const { return inner_->entries.size(); }
  // Exact lookup; FieldNotFound carrying the name when absent.
  std::expected<Field, TessivoError> get_field(std::string_view name) const;

  // Resolves a dotted path to the field with the longest matching name and
  // the rest of the path after it (a view into `path`, escapes kept). A
  // backslash makes the next character literal; prefixes are tried as
  // written, then unescaped.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view path) const;
  // As find_field, falling back to `default_field` with the whole path; a
  // non-empty rest is accepted only for JSON-object fields.
  std::optional<std::pair<Field, std::string_view>> find_field_with_default(
      std::string_view path, std::optional<Field> default_field) const;

  // The JSON array of field entries in id order.
  pw::json::Value to_json() const;
  // Reads the array form; entries are added in array order. A repeated name
  // fails with "duplicate field name `<name>` in schema".
  static std::expected<Schema, pw::json::Error> from_json(const pw::json::Value& value);

  // Equal entry lists, entry by entry.
  friend bool operator==(const Schema& a, const Schema& b);

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> entries;
    std::unordered_map<std::string, Field> by_name;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

// Splits a JSON path at its unescaped dots; a backslash makes the next
// character literal and is dropped.
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace tessivo
