/*
 * Collects field entries under unique names and resolves names and dotted paths to them.
 * SchemaBuilder numbers the fields by position, so a Field is an index into the entries, and build
 * moves the entries and the name index into one shared Inner that the Schema reads. Loading from
 * JSON runs through the same builder, so ids follow the order of the array.
 */
#include "tessivo/schema/schema.h"

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "schema/messages.h"

namespace tessivo {

using pw::json::Value;

Field SchemaBuilder::add_text_field(std::string_view name, TextOptions options) {
  return add_field(FieldEntry::new_text(std::string(name), std::move(options)));
}

std::expected<Field, std::string> SchemaBuilder::try_add_field(FieldEntry entry) {
  const Field field{static_cast<uint32_t>(entries_.size())};
  // The name is claimed before the entry is appended. On a duplicate, emplace leaves the map as it
  // was and nothing is pushed, so the map and the list stay in step.
  auto [it, inserted] = by_name_.emplace(entry.name(), field);
  if (!inserted) return std::unexpected(entry.name());
  entries_.push_back(std::move(entry));
  return field;
}

Field SchemaBuilder::add_field(FieldEntry entry) {
  auto field = try_add_field(std::move(entry));
  // A duplicate counts as an internal fault here. from_json, whose names come from input, calls
  // try_add_field to get an error instead.
  if (!field) pw::internal_fault(std::string(messages::kFieldAlreadyExists) + field.error());
  return *field;
}

Schema SchemaBuilder::build() {
  auto inner = std::make_shared<Schema::Inner>();
  inner->entries = std::move(entries_);
  inner->by_name = std::move(by_name_);
  // A moved-from container has an unspecified content; clearing both makes the builder start again
  // at id 0.
  entries_.clear();
  by_name_.clear();
  return Schema(std::move(inner));
}

// An empty Inner in place of a null pointer lets the other methods dereference inner_ without a
// test.
Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

// The pointers lead into the shared Inner, so they hold only while some Schema still keeps it
// alive.
std::vector<std::pair<Field, const FieldEntry*>> Schema::fields() const {
  std::vector<std::pair<Field, const FieldEntry*>> out;
  out.reserve(inner_->entries.size());
  for (size_t i = 0; i < inner_->entries.size(); ++i)
    out.emplace_back(Field{static_cast<uint32_t>(i)}, &inner_->entries[i]);
  return out;
}

const FieldEntry& Schema::field_entry(Field field) const {
  PW_ASSERT(field.id < inner_->entries.size());
  return inner_->entries[field.id];
}

std::expected<Field, TessivoError> Schema::get_field(std::string_view name) const {
  auto it = inner_->by_name.find(std::string(name));
  if (it == inner_->by_name.end())
    return std::unexpected(TessivoError::field_not_found(std::string(name)));
  return it->second;
}

std::vector<std::string> split_json_path(std::string_view path) {
  // Starting with one empty segment keeps back() valid and makes an empty path yield one empty
  // segment. The path a\.b.c gives "a.b" and "c".
  std::vector<std::string> segments(1);
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      segments.back() += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.emplace_back();
    } else {
      segments.back() += c;
    }
  }
  return segments;
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view path) const {
  const auto& by_name = inner_->by_name;
  if (auto it = by_name.find(std::string(path)); it != by_name.end())
    return std::pair(it->second, path.substr(path.size()));
  std::vector<size_t> dots;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\')
      ++i;  // the next character is literal
    else if (path[i] == '.')
      dots.push_back(i);
  }
  // Going from the last dot to the first makes the longest field name win: with fields "a" and
  // "a.b", the path a.b.c gives "a.b" and the rest "c". The rest is a view into path and keeps its
  // escapes.
  for (auto d = dots.rbegin(); d != dots.rend(); ++d) {
    const std::string_view prefix = path.substr(0, *d);
    const std::string_view rest = path.substr(*d + 1);
    if (auto it = by_name.find(std::string(prefix)); it != by_name.end())
      return std::pair(it->second, rest);
    // Field names are looked up without escapes as well, so the prefix a\.b also finds a field
    // named "a.b".
    std::string unescaped;
    const auto segments = split_json_path(prefix);
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) unescaped += '.';
      unescaped += segments[i];
    }
    if (auto it = by_name.find(unescaped); it != by_name.end()) return std::pair(it->second, rest);
  }
  return std::nullopt;
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field_with_default(
    std::string_view path, std::optional<Field> default_field) const {
  auto found = find_field(path);
  if (!found && default_field) found = std::pair(*default_field, path);
  if (!found) return std::nullopt;
  const bool is_json = field_entry(found->first).field_type().kind() == FieldKind::JsonObject;
  // Only a JSON object field can hold an inner path. For a text field "title", the path title.x
  // finds nothing, and a default field of another kind cannot take a non-empty path.
  if (!is_json && !found->second.empty()) return std::nullopt;
  return found;
}

Value Schema::to_json() const {
  Value v;
  v.kind = Value::Kind::Array;
  for (const auto& e : inner_->entries) v.items.push_back(e.to_json());
  return v;
}

std::expected<Schema, pw::json::Error> Schema::from_json(const Value& value) {
  if (value.kind != Value::Kind::Array)
    return std::unexpected(pw::json::invalid_type(value, "struct Schema"));
  SchemaBuilder builder;
  for (const Value& item : value.items) {
    auto entry = FieldEntry::from_json(item);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto added = builder.try_add_field(std::move(*entry)); !added)
      return std::unexpected(
          pw::json::Error{pw::json::Category::Data,
                          fmt::format("duplicate field name `{}` in schema", added.error()),
                          item.line, item.column});
  }
  return builder.build();
}

bool operator==(const Schema& a, const Schema& b) { return a.entries() == b.entries(); }

}  // namespace tessivo
