// Errors of the transducer code: the opening and insertion errors of an FST
// (`FstError`) and the result error that also carries failures of the byte
// sink a builder writes to (`Error`). Both print the exact texts that callers
// and logs rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace tessivo::fst {

// The key as text when it is valid UTF-8, otherwise the byte values in
// decimal between square brackets ("[255, 0]").
std::string format_bytes(std::span<const uint8_t> key);

// An error found while opening, reading or building an FST.
struct FstError {
  enum class Kind {
    UnsupportedVersion,  // expected, got
    InvalidFormat,
    DuplicateKey,   // got
    OutOfOrderKey,  // previous, got
    WrongType,      // expected, got
    InvalidUtf8,    // utf8
    DamagedNode,    // addr: a node whose bytes do not decode inside the FST
  };
  Kind kind = Kind::InvalidFormat;
  uint64_t expected = 0;
  uint64_t got = 0;
  uint64_t addr = 0;
  std::vector<uint8_t> got_key;
  std::vector<uint8_t> previous_key;
  pw::Utf8Error utf8;

  static FstError unsupported_version(uint64_t expected, uint64_t got);
  static FstError invalid_format();
  static FstError duplicate_key(std::span<const uint8_t> got);
  static FstError out_of_order_key(std::span<const uint8_t> previous, std::span<const uint8_t> got);
  static FstError damaged_node(uint64_t addr);

  // The display text; the debug text is the same.
  std::string to_string() const;
  friend bool operator==(const FstError&, const FstError&) = default;
};

// A failure of the byte sink under a builder, with its own text.
struct SinkError {
  std::string message;
  friend bool operator==(const SinkError&, const SinkError&) = default;
};

// The result error of the FST code: either an FST error or a sink error.
struct Error {
  enum class Kind { Fst, Io };
  Kind kind = Kind::Fst;
  FstError fst;
  SinkError io;

  static Error from(FstError e) { return Error{Kind::Fst, std::move(e), {}}; }
  static Error from(SinkError e) { return Error{Kind::Io, {}, std::move(e)}; }

  // The wrapped error's display text.
  std::string to_string() const;
  // "Fst(...)" or "Io(...)" around the wrapped error's debug text.
  std::string debug_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tessivo::fst
