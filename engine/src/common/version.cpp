/*
 * Holds the library version and converts it to readable text and to and from JSON.
 */
#include "tessivo/common/version.h"

#include <fmt/format.h>

namespace tessivo {

std::string Version::to_string() const {
  return fmt::format("tessivo v{}.{}.{}, index_format v{}", major, minor, patch,
                     index_format_version);
}

std::string Version::to_json() const {
  // A raw string, so quotes need no escapes; the doubled braces are for fmt. The keys must match
  // kFields for from_json to read them back.
  return fmt::format(R"({{"major":{},"minor":{},"patch":{},"index_format_version":{}}})", major,
                     minor, patch, index_format_version);
}

std::expected<Version, pw::json::Error> Version::from_json(const pw::json::Value& value) {
  // The order matters: entry i lands in parts[i], which then fills Version by position.
  static constexpr pw::json::FieldSpec kFields[] = {
      {"major"}, {"minor"}, {"patch"}, {"index_format_version"}};
  auto members =
      pw::json::read_record(value, "struct Version", kFields, "struct Version with 4 elements");
  if (!members) return std::unexpected(std::move(members.error()));
  uint32_t parts[4];
  for (size_t i = 0; i < 4; ++i) {
    auto v = pw::json::read_u32(*(*members)[i]);
    // The first number that fails to read as a 32-bit unsigned value ends the conversion with its
    // error.
    if (!v) return std::unexpected(std::move(v.error()));
    parts[i] = *v;
  }
  return Version{parts[0], parts[1], parts[2], parts[3]};
}

std::expected<Version, pw::json::Error> Version::from_json_text(std::string_view text) {
  auto value = pw::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_json(*value);
}

const Version& version() {
  // Initialized once on first use, which C++ makes thread-safe, so the returned reference stays
  // valid for later callers.
  static const Version v{0, 26, 2, kIndexFormatVersion};
  return v;
}

const std::string& version_string() {
  static const std::string s = version().to_string();
  return s;
}

}  // namespace tessivo
