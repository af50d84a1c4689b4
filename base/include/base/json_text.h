// The text conventions of our JSON records and diagnostics: the reader's
// error texts with their positions ("missing field `crc` at line 1 column 9"),
// the debug quoting of strings and the display form of floats. The JSON syntax
// itself is parsed by nlohmann-json through its SAX interface; this module
// keeps what a map would lose (member order, repeated keys, integer versus
// float) and where each value ends, so that record readers report errors at
// the right place. The engine's records and the NAS client share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pw::json {

// The string in double quotes with `"` and `\` escaped, tab, carriage return,
// line feed and NUL as \t \r \n \0, other control characters as \u{hex}, and
// bytes that are not UTF-8 as \xHH.
std::string debug_quote(std::string_view s);

// The shortest decimal text that reads back as the same double, never in
// exponent form: 1 -> "1", 0.1 -> "0.1", 1e20 -> "100000000000000000000",
// NaN -> "NaN", infinities -> "inf" and "-inf".
std::string float_display(double v);

// What kind of failure a JSON error is. Eof: the text ended too early.
enum class Category : uint8_t { Syntax, Data, Eof };

// A failure of reading JSON: the message and where it happened (1-based line
// and column of the last byte read; line 0 when there is no position).
struct Error {
  Category category = Category::Data;
  std::string message;
  size_t line = 0;
  size_t column = 0;

  // The message, then " at line L column C" when a position is known.
  std::string to_string() const;
  // Error("message", line: L, column: C).
  std::string debug_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

struct Member;

// One parsed JSON value with the place of its last byte.
struct Value {
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;        // Kind::Int: negative integers
  uint64_t uint_value = 0;      // Kind::UInt: non-negative integers
  double float_value = 0;       // Kind::Float
  std::string string;           // Kind::String
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in text order, repeats kept
  size_t line = 0;              // where the value's last byte is
  size_t column = 0;
};

struct Member {
  std::string key;
  size_t key_line = 0;  // where the key's closing quote is
  size_t key_column = 0;
  Value value;
};

// Parses one JSON value that fills the whole text (white space around it is
// allowed). Nesting deeper than `max_depth` fails with "recursion limit
// exceeded".
std::expected<Value, Error> parse(std::string_view text, size_t max_depth = 128);

// How a value is named in type errors: integer `5`, string "x", boolean
// `true`, null, map, sequence, floating point `1.5`.
std::string unexpected(const Value& value);

// The reader's data errors, placed at the value they are about.
Error invalid_type(const Value& found, std::string_view expectation);
Error invalid_value(const Value& found, std::string_view expectation);
Error missing_field(std::string_view key, const Value& record);
Error duplicate_field(const Member& repeated);
// "unknown variant `{name}`, expected one of `a`, `b`" (for one name:
// "expected `a`"; for none: "there are no variants").
Error unknown_variant(const Value& name, std::span<const std::string_view> accepted);
// "unknown field `{name}`, expected one of ..." for records that refuse
// members they do not declare.
Error unknown_field(const Member& member, std::span<const std::string_view> accepted);
Error invalid_length(size_t n, std::string_view expectation, const Value& at);
// "invalid length {n}, expected {k} elements in sequence" ("1 element").
Error too_many_elements(size_t n, size_t k, const Value& at);

// One member of a record that `read_record` reads.
struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// Reads a record given as an object (members in any order, undeclared ones
// skipped unless `deny_unknown`, repeats refused) or, when
// `array_expectation` is not empty, as an array of its member values in
// declaration order. The result has one pointer per field, null for an absent
// optional member. Pointers point into `value`.
std::expected<std::vector<const Value*>, Error> read_record(const Value& value,
                                                            std::string_view expectation,
                                                            std::span<const FieldSpec> fields,
                                                            std::string_view array_expectation = {},
                                                            bool deny_unknown = false);

// Typed reads of a scalar; the expectation names what was wanted ("u32",
// "a boolean", "a string"). Integers out of range are "invalid value:
// integer `300`, expected u8".
std::expected<uint64_t, Error> read_u64(const Value& value, std::string_view expectation = "u64");
std::expected<uint32_t, Error> read_u32(const Value& value, std::string_view expectation = "u32");
std::expected<bool, Error> read_bool(const Value& value,
                                     std::string_view expectation = "a boolean");
std::expected<std::string, Error> read_string(const Value& value,
                                              std::string_view expectation = "a string");

// Appends `s` as a JSON string literal (quote, backslash and control
// characters escaped; everything else, non-ASCII included, as is).
void write_string(std::string& out, std::string_view s);

}  // namespace pw::json
