// The engine's version and the index format version it writes. Every file
// footer carries a `Version`; a file is readable when its index format
// version lies in [kMinIndexFormatVersion, kIndexFormatVersion].
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tessivo {

inline constexpr uint32_t kIndexFormatVersion = 7;
inline constexpr uint32_t kMinIndexFormatVersion = 4;

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;

  // "tessivo v0.26.2, index_format v7"; the debug form is the same.
  std::string to_string() const;
  // {"major":0,"minor":26,"patch":2,"index_format_version":7}
  std::string to_json() const;
  // Reads the object form: all four members required, repeats refused,
  // unknown members skipped, each a u32; a value of the wrong kind is
  // "invalid type: ..., expected struct Version".
  static std::expected<Version, pw::json::Error> from_json(const pw::json::Value& value);
  static std::expected<Version, pw::json::Error> from_json_text(std::string_view text);

  friend bool operator==(const Version&, const Version&) = default;
};

// The engine's own version: 0.26.2, index format 7.
const Version& version();
// "tessivo v0.26.2, index_format v7".
const std::string& version_string();

}  // namespace tessivo
