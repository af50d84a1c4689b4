/*
 * Converts IndexRecordOption to and from its JSON names and gives its debug names. Reading accepts
 * a plain string or an object with one key, and both forms are resolved by by_name.
 */
#include "tessivo/schema/index_record_option.h"

#include <array>

namespace tessivo {
namespace {

// The position is the enumerator's numeric value, used for casts in both directions, so the order
// must follow the enum.
constexpr std::array<std::string_view, 3> kNames = {"basic", "freq", "position"};

std::expected<IndexRecordOption, pw::json::Error> by_name(const pw::json::Value& name_value,
                                                          std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<IndexRecordOption>(i);
  // In the object form `name_value` is the value beside the key, not the name. The copy is turned
  // into a string holding the name, so that the error shows the unknown name.
  pw::json::Value shown = name_value;
  shown.kind = pw::json::Value::Kind::String;
  shown.string.assign(name);
  return std::unexpected(pw::json::unknown_variant(shown, kNames));
}

}  // namespace

std::string_view index_record_option_json_name(IndexRecordOption o) {
  return kNames[static_cast<size_t>(o)];
}

std::string_view index_record_option_debug(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::Basic:
      return "Basic";
    case IndexRecordOption::WithFreqs:
      return "WithFreqs";
    case IndexRecordOption::WithFreqsAndPositions:
      return "WithFreqsAndPositions";
  }
  return "Basic";
}

std::expected<IndexRecordOption, pw::json::Error> index_record_option_from_json(
    const pw::json::Value& value) {
  using Kind = pw::json::Value::Kind;
  if (value.kind == Kind::String) return by_name(value, value.string);
  if (value.kind == Kind::Object) {
    // Accepts {"freq": null} and {"freq": {}} as equal to "freq".
    if (value.members.size() != 1)
      return std::unexpected(pw::json::invalid_value(value, "map with a single key"));
    const auto& member = value.members[0];
    // The name is resolved before its value is tested, so {"other": 1} is reported as an unknown
    // variant and {"freq": 1} as a wrong type.
    auto option = by_name(member.value, member.key);
    if (!option) return option;
    const bool unit = member.value.kind == Kind::Null ||
                      (member.value.kind == Kind::Object && member.value.members.empty());
    if (!unit) return std::unexpected(pw::json::invalid_type(member.value, "unit"));
    return option;
  }
  return std::unexpected(pw::json::invalid_type(value, "string or map"));
}

}  // namespace tessivo
