// UTF-8 validation that says where the first bad sequence starts and how long
// it is, so that messages can quote it ("invalid utf-8 sequence of 1 bytes
// from index 3").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pw {

struct Utf8Error {
  // Bytes before the first invalid sequence; they are valid UTF-8.
  size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3), or nothing when the input ends in
  // the middle of an otherwise valid sequence.
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Nothing when `bytes` is valid UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF); otherwise where and how it first goes wrong.
std::optional<Utf8Error> validate_utf8(std::span<const uint8_t> bytes);
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

// The text with every invalid sequence replaced by U+FFFD (one replacement per
// maximal invalid prefix, as validate_utf8 delimits them).
std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace pw
