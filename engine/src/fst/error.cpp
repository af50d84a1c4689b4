/*
 * Builds the error values of the FST code and turns them into text. The factory functions set a
 * kind and the fields that go with it, and to_string later picks the message by kind and reads
 * those fields. Error wraps either an FstError or an I/O error, and its kind decides which of the
 * two is printed.
 */
#include "tessivo/fst/error.h"

#include <fmt/format.h>

#include "base/byte_io.h"

namespace tessivo::fst {

std::string format_bytes(std::span<const uint8_t> key) {
  if (!pw::validate_utf8(key)) return std::string(pw::as_chars(key));
  // A key that gets this far is listed in decimal: the bytes 1 and 255 give "[1, 255]".
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  out += "]";
  return out;
}

FstError FstError::unsupported_version(uint64_t expected, uint64_t got) {
  FstError e;
  e.kind = Kind::UnsupportedVersion;
  e.expected = expected;
  e.got = got;
  return e;
}

// Sets no kind, so the default kind of FstError decides what is reported.
FstError FstError::invalid_format() { return FstError{}; }

FstError FstError::duplicate_key(std::span<const uint8_t> got) {
  FstError e;
  e.kind = Kind::DuplicateKey;
  e.got_key.assign(got.begin(), got.end());
  return e;
}

// Both keys are copied. Builder::insert passes a view of its own last key, which changes with the
// next accepted key, while the error may live on.
FstError FstError::out_of_order_key(std::span<const uint8_t> previous,
                                    std::span<const uint8_t> got) {
  FstError e;
  e.kind = Kind::OutOfOrderKey;
  e.previous_key.assign(previous.begin(), previous.end());
  e.got_key.assign(got.begin(), got.end());
  return e;
}

FstError FstError::damaged_node(uint64_t addr) {
  FstError e;
  e.kind = Kind::DamagedNode;
  e.addr = addr;
  return e;
}

std::string FstError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "It looks like the FST you're trying to open is either not an FST file or it\n"
          "was generated with a different version of the transducer library. You'll\n"
          "either need to change the version of the library you're using, or re-generate\n"
          "the FST.",
          expected, got);
    case Kind::InvalidFormat:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::DuplicateKey:
      return fmt::format("Error inserting duplicate key: {}.", format_bytes(got_key));
    case Kind::OutOfOrderKey:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          format_bytes(got_key), format_bytes(previous_key));
    // Shares expected and got with the version error; here they hold type numbers.
    case Kind::WrongType:
      return fmt::format("Error opening FST: expected type {}, got type {}.", expected, got);
    case Kind::InvalidUtf8:
      return utf8.to_string();
    case Kind::DamagedNode:
      return fmt::format("FST node at address {} is damaged", addr);
  }
  // Reached only when kind holds none of the values above.
  return {};
}

std::string Error::to_string() const { return kind == Kind::Fst ? fst.to_string() : io.message; }

std::string Error::debug_string() const {
  return kind == Kind::Fst ? fmt::format("Fst({})", fst.to_string())
                           : fmt::format("Io({})", io.message);
}

}  // namespace tessivo::fst
