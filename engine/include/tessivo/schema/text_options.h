// The options of a text field: whether and how it is indexed (tokenizer,
// field norms, postings record), whether its values are stored, whether it is
// also a fast string column, and whether values of other JSON kinds are turned
// into text. They are part of the schema, hence of meta.json, and an opened
// index's stored options are compared member by member with the declared
// ones, so the JSON form and equality below decide whether an index is the
// same.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "tessivo/schema/index_record_option.h"

namespace tessivo {

// How a text field is indexed.
struct TextFieldIndexing {
  std::string tokenizer = "default";  // the analyzer's name in the index's tokenizer manager
  bool fieldnorms = true;             // one field-norm byte per document is recorded
  IndexRecordOption record = IndexRecordOption::Basic;

  TextFieldIndexing set_tokenizer(std::string_view name) && {
    tokenizer.assign(name);
    return std::move(*this);
  }
  TextFieldIndexing set_fieldnorms(bool on) && {
    fieldnorms = on;
    return std::move(*this);
  }
  TextFieldIndexing set_index_option(IndexRecordOption r) && {
    record = r;
    return std::move(*this);
  }
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// Whether a text field is also written as a fast string column: off, on
// (each value whole), or on with a tokenizer of the fast-field manager whose
// tokens become the column's values.
struct FastFieldTextOptions {
  bool enabled = false;                       // IsEnabled(enabled), when `with_tokenizer` is empty
  std::optional<std::string> with_tokenizer;  // EnabledWithTokenizer

  static FastFieldTextOptions is_enabled(bool on) { return {on, std::nullopt}; }
  static FastFieldTextOptions enabled_with_tokenizer(std::string name) {
    return {true, std::move(name)};
  }
  // True for IsEnabled(true) and for EnabledWithTokenizer.
  bool is_fast() const { return with_tokenizer.has_value() || enabled; }
  // "IsEnabled(true)" or "EnabledWithTokenizer { with_tokenizer: \"raw\" }".
  std::string debug_string() const;
  friend bool operator==(const FastFieldTextOptions& a, const FastFieldTextOptions& b) {
    if (a.with_tokenizer || b.with_tokenizer) return a.with_tokenizer == b.with_tokenizer;
    return a.enabled == b.enabled;
  }
};

// Flags that convert into options: `STORED_FLAG` and `FAST_FLAG`, combined
// with `|`.
struct SchemaFlags {
  bool stored = false;
  bool fast = false;
  friend constexpr SchemaFlags operator|(SchemaFlags a, SchemaFlags b) {
    return {a.stored || b.stored, a.fast || b.fast};
  }
};
inline constexpr SchemaFlags STORED_FLAG{true, false};
inline constexpr SchemaFlags FAST_FLAG{false, true};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;  // absent: not indexed
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;

  TextOptions() = default;
  // Options that only store and/or are only fast.
  TextOptions(SchemaFlags flags)  // NOLINT: flags convert implicitly, as the builder takes both
      : stored(flags.stored), fast(FastFieldTextOptions::is_enabled(flags.fast)) {}

  TextOptions set_indexing_options(TextFieldIndexing i) && {
    indexing = std::move(i);
    return std::move(*this);
  }
  TextOptions set_stored() && {
    stored = true;
    return std::move(*this);
  }
  // A name gives EnabledWithTokenizer; no name gives IsEnabled(true). An
  // earlier fast tokenizer is dropped either way.
  TextOptions set_fast(std::optional<std::string_view> tokenizer = std::nullopt) && {
    fast = tokenizer ? FastFieldTextOptions::enabled_with_tokenizer(std::string(*tokenizer))
                     : FastFieldTextOptions::is_enabled(true);
    return std::move(*this);
  }
  TextOptions set_coerce() && {
    coerce = true;
    return std::move(*this);
  }

  bool is_indexed() const { return indexing.has_value(); }
  bool has_fieldnorms() const { return indexing && indexing->fieldnorms; }
  std::optional<IndexRecordOption> index_record_option() const {
    return indexing ? std::optional(indexing->record) : std::nullopt;
  }
  // The fast-field tokenizer's name, when there is one.
  const std::string* fast_tokenizer() const {
    return fast.with_tokenizer ? &*fast.with_tokenizer : nullptr;
  }

  // Left's indexing wins; stored and coerce are or-ed; a fast tokenizer on
  // either side wins (left first), else the fast flags are or-ed.
  friend TextOptions operator|(const TextOptions& l, const TextOptions& r);
  friend TextOptions operator|(const TextOptions& l, SchemaFlags r) { return l | TextOptions(r); }
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

// Indexed with "default" at WithFreqsAndPositions, field norms kept.
extern const TextOptions TOKENIZED_TEXT;
// Indexed whole with "raw" at Basic, field norms kept.
extern const TextOptions RAW_TEXT;

// JSON forms: {"indexing":{...},"stored":false,"fast":false} ("indexing"
// only when indexed, "coerce" only when true); the indexing record as
// {"record":..,"fieldnorms":..,"tokenizer":..}; fast as a boolean or
// {"with_tokenizer": name}.
pw::json::Value to_json(const TextFieldIndexing& indexing);
pw::json::Value to_json(const FastFieldTextOptions& fast);
pw::json::Value to_json(const TextOptions& options);

std::expected<TextFieldIndexing, pw::json::Error> text_field_indexing_from_json(
    const pw::json::Value& value);
std::expected<FastFieldTextOptions, pw::json::Error> fast_field_text_options_from_json(
    const pw::json::Value& value);
std::expected<TextOptions, pw::json::Error> text_options_from_json(const pw::json::Value& value);

}  // namespace tessivo
