/*
 * Builds JSON values through small constructors and renders a value tree to text, either compact
 * or indented by two spaces per level. to_text starts write at depth 0; write appends scalars to
 * one shared string and calls itself one level deeper for the contents of arrays and objects.
 */
#include "tessivo/schema/json_writer.h"

#include <cmath>

#include <fmt/format.h>

namespace tessivo::jsonw {

using pw::json::Value;

Value null() { return Value{}; }
Value boolean(bool b) {
  Value v;
  v.kind = Value::Kind::Bool;
  v.boolean = b;
  return v;
}
Value u64(uint64_t x) {
  Value v;
  v.kind = Value::Kind::UInt;
  v.uint_value = x;
  return v;
}
Value i64(int64_t x) {
  // Non-negative numbers take the unsigned kind, so i64(5) and u64(5) give equal kinds and this
  // function uses Int for negatives alone.
  if (x >= 0) return u64(static_cast<uint64_t>(x));
  Value v;
  v.kind = Value::Kind::Int;
  v.int_value = x;
  return v;
}
Value f64(double x) {
  Value v;
  v.kind = Value::Kind::Float;
  v.float_value = x;
  return v;
}
Value string(std::string_view s) {
  Value v;
  v.kind = Value::Kind::String;
  v.string.assign(s);
  return v;
}
Value array() {
  Value v;
  v.kind = Value::Kind::Array;
  return v;
}
Value object() {
  Value v;
  v.kind = Value::Kind::Object;
  return v;
}
void add(Value& object, std::string_view key, Value value) {
  // Members are appended without a search for the key: the output keeps the order of the calls,
  // and a key added twice is written twice.
  pw::json::Member m;
  m.key.assign(key);
  m.value = std::move(value);
  object.members.push_back(std::move(m));
}

// Integral values keep a ".0" and large or small magnitudes use exponent
// form, as JSON readers of other languages expect.
std::string float_text(double x) {
  std::string s = fmt::format("{}", x);
  // The "n" in the set catches "nan" and "inf", which must not get a suffix. "1" becomes "1.0",
  // while "0.5" and "1e+20" stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Value& v, bool pretty, int depth) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::Int:
      out += fmt::format("{}", v.int_value);
      break;
    case Value::Kind::UInt:
      out += fmt::format("{}", v.uint_value);
      break;
    case Value::Kind::Float:
      // JSON has no notation for NaN or infinity, so these become null and are no longer floats
      // when read back.
      out += std::isfinite(v.float_value) ? float_text(v.float_value) : "null";
      break;
    case Value::Kind::String:
      pw::json::write_string(out, v.string);
      break;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, depth + 1);
        write(out, v.items[i], pretty, depth + 1);
      }
      // The closing bracket returns to the depth of the opening one; an empty array stays "[]"
      // even in pretty form.
      if (pretty && !v.items.empty()) newline(out, depth);
      out += ']';
      break;
    case Value::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, depth + 1);
        pw::json::write_string(out, v.members[i].key);
        out += pretty ? ": " : ":";
        write(out, v.members[i].value, pretty, depth + 1);
      }
      if (pretty && !v.members.empty()) newline(out, depth);
      out += '}';
      break;
  }
}

}  // namespace

std::string to_text(const Value& value, bool pretty) {
  std::string out;
  write(out, value, pretty, 0);
  return out;
}

}  // namespace tessivo::jsonw
