// The option records of the field kinds other than text and JSON objects:
// numbers and booleans, dates, IP addresses, byte strings and facets. Each
// says whether values become terms, whether field norms are kept, whether
// they go to a fast column and to the document store. Their JSON forms are
// part of meta.json; which members are required differs per record and is
// part of the format.
#pragma once

#include <expected>

#include "base/json_text.h"
#include "tessivo/common/datetime.h"

namespace tessivo {

// For the kinds u64, i64, f64 and bool.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;  // in effect only together with `indexed`
  bool fast = false;
  bool stored = false;
  bool coerce = false;  // JSON strings are converted to the field's type
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;  // in effect only together with `indexed`
  bool fast = false;
  bool stored = false;
  DateTimePrecision precision = DateTimePrecision::Seconds;  // of the fast column
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;  // decides alone, whatever `indexed` says
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;  // decides alone, whatever `indexed` says
  bool fast = false;
  bool stored = false;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

// A facet field is always indexed and fast and never has field norms.
struct FacetOptions {
  bool stored = false;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

pw::json::Value to_json(const NumericOptions& o);
pw::json::Value to_json(const DateOptions& o);
pw::json::Value to_json(const IpAddrOptions& o);
pw::json::Value to_json(const BytesOptions& o);
pw::json::Value to_json(const FacetOptions& o);

std::expected<NumericOptions, pw::json::Error> numeric_options_from_json(const pw::json::Value& v);
std::expected<DateOptions, pw::json::Error> date_options_from_json(const pw::json::Value& v);
std::expected<IpAddrOptions, pw::json::Error> ip_addr_options_from_json(const pw::json::Value& v);
std::expected<BytesOptions, pw::json::Error> bytes_options_from_json(const pw::json::Value& v);
std::expected<FacetOptions, pw::json::Error> facet_options_from_json(const pw::json::Value& v);

}  // namespace tessivo
