// Instants as the engine keeps them: signed 64-bit nanoseconds since the Unix
// epoch, UTC, and the precision to which fast columns truncate them.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/json_text.h"

namespace tessivo {

struct DateTime {
  int64_t nanos = 0;

  static DateTime from_timestamp_nanos(int64_t n) { return {n}; }
  static DateTime from_timestamp_secs(int64_t s) { return {s * 1'000'000'000}; }
  int64_t into_timestamp_nanos() const { return nanos; }
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

enum class DateTimePrecision : uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };

// "seconds", "milliseconds", "microseconds", "nanoseconds".
std::string_view date_time_precision_json_name(DateTimePrecision p);
std::expected<DateTimePrecision, pw::json::Error> date_time_precision_from_json(
    const pw::json::Value& value);

}  // namespace tessivo
