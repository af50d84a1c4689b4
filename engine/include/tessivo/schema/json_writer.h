// Writing the engine's JSON records: records build a `pw::json::Value` tree
// (members in the order they are written) and this writer turns it into
// compact text or the indented layout of meta.json (two spaces per level,
// "key": value, empty arrays and objects as [] and {}).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.h"

namespace tessivo::jsonw {

pw::json::Value null();
pw::json::Value boolean(bool b);
pw::json::Value u64(uint64_t v);
pw::json::Value i64(int64_t v);
pw::json::Value f64(double v);
pw::json::Value string(std::string_view s);
pw::json::Value array();
pw::json::Value object();
// Appends a member to an object value.
void add(pw::json::Value& object, std::string_view key, pw::json::Value value);

// The JSON text of a value: compact, or indented with two spaces. Floats are
// written in their shortest form that reads back the same (1.0, 0.1, 1e20);
// NaN and the infinities as null.
std::string to_text(const pw::json::Value& value, bool pretty = false);

// The shortest text that reads back as the same double, whole numbers with
// ".0" (1.0, 0.1, 1e+20); also the diagnostic form of float terms.
std::string float_text(double x);

}  // namespace tessivo::jsonw
