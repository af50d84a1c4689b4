/*
 * Writes a kind as its name and reads it back through the same name table, so both directions
 * agree. Reading hands failures back as message text, built only once the value has been refused.
 */
#include "text/file_kind_json.h"

#include <fmt/format.h>

namespace pw::core {
namespace {

// How the reader describes a value it did not expect.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    // The JSON parser stores integers without a minus sign as unsigned; fetched as int64_t,
    // 18446744073709551615 would print as -1.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Binary and discarded values end here.
    default:
      return "value";
  }
}

}  // namespace

nlohmann::json file_kind_to_json(FileKind kind) { return std::string(file_kind_name(kind)); }

std::expected<FileKind, std::string> file_kind_from_json(const nlohmann::json& value) {
  if (!value.is_string())
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", describe(value), "enum FileKind"));
  // Borrows the string without a copy; get_ref throws on another type, hence the check above.
  const auto& text = value.get_ref<const std::string&>();
  if (auto kind = file_kind_from_name(text)) return *kind;
  std::string names;
  // The separator is left out while the list is still empty, giving "`folder`, `document`" and so
  // on.
  for (FileKind k : kAllFileKinds)
    names += fmt::format("{}`{}`", names.empty() ? "" : ", ", file_kind_name(k));
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, names));
}

}  // namespace pw::core
