// The values a composite bucket key is made of: one typed value per source,
// as the after key of a page names it, as segments hand it over while
// results merge (`CompositeIntermediateKey`) and as the caller receives it
// (`CompositeKey`), with the per-source order options keys are sorted by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessivo/schema/value.h"

namespace tessivo::aggregation {

enum class CompositeOrder : uint8_t { Asc, Desc };
enum class MissingOrder : uint8_t { Default, First, Last };

// Where a source's missing bucket sorts: first for First, and for Default
// when ascending.
constexpr bool nulls_sort_first(CompositeOrder order, MissingOrder missing) {
  return missing == MissingOrder::First ||
         (missing == MissingOrder::Default && order == CompositeOrder::Asc);
}

struct CompositeSourceOrder {
  CompositeOrder order = CompositeOrder::Asc;
  MissingOrder missing_order = MissingOrder::Default;
  friend bool operator==(const CompositeSourceOrder&, const CompositeSourceOrder&) = default;
};

// Nanoseconds since the Unix epoch, UTC.
struct CompositeDateTime {
  int64_t nanos = 0;
  friend bool operator==(const CompositeDateTime&, const CompositeDateTime&) = default;
};
// The value of a document that has none in the source.
struct CompositeNull {
  friend bool operator==(const CompositeNull&, const CompositeNull&) = default;
};

// Addresses are IPv6, IPv4 ones in their mapped form.
using CompositeValue = std::variant<bool, std::string, double, int64_t, uint64_t, CompositeDateTime,
                                    Ipv6Addr, CompositeNull>;

// One source's part of an after key.
struct AfterKey {
  using DateTimeNanos = CompositeDateTime;
  using Null = CompositeNull;
  CompositeValue value;

  // "kind:value", split at the first colon: bool, str, f64, i64, u64, dt
  // (nanoseconds), ip (IPv4 kept IPv4-mapped) or null. The error is the
  // reading failure's message.
  static std::expected<AfterKey, std::string> from_text(std::string_view text);
  // The text that reads back as the same member and value.
  std::string to_text() const;
  friend bool operator==(const AfterKey&, const AfterKey&) = default;
};

// One source's value of a bucket while segments' results merge.
struct CompositeIntermediateKey {
  CompositeValue value;

  // Bool(true), Str("a"), F64(0.5), I64(-1), U64(2), DateTime(5),
  // IpAddr(::ffff:10.0.0.1), Null.
  std::string debug_string() const;
  // Same member and value; floats by value (0 and -0 are one value) and
  // every NaN one value, so that a bucket map finds what it stored.
  friend bool operator==(const CompositeIntermediateKey& a, const CompositeIntermediateKey& b);
};

using CompositeKeyList = std::vector<CompositeIntermediateKey>;

struct CompositeKeyListHash {
  size_t operator()(const CompositeKeyList& key) const;
};

// One source's value of a final bucket: dates become milliseconds (I64),
// addresses their text (dotted when IPv4-mapped).
struct CompositeKey {
  using Null = CompositeNull;
  std::variant<bool, std::string, int64_t, uint64_t, double, Null> value;

  static CompositeKey from_intermediate(const CompositeIntermediateKey& key);
  friend bool operator==(const CompositeKey&, const CompositeKey&) = default;
};

}  // namespace tessivo::aggregation
