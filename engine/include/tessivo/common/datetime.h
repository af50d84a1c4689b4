// `DateTime`, the engine's one representation of an instant: signed 64-bit
// nanoseconds since 1970-01-01T00:00:00 UTC (about the years 1677 to 2262),
// and `DateTimePrecision`, the precision a date field keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json_text.h"

namespace tessivo {

enum class DateTimePrecision : uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };

// "seconds", "milliseconds", "microseconds", "nanoseconds".
const char* date_time_precision_name(DateTimePrecision p);
// Reads the JSON name; other names fail with the reader's unknown-variant
// error, other kinds of value with "expected enum DateTimePrecision".
std::expected<DateTimePrecision, pw::json::Error> date_time_precision_from_json(
    const pw::json::Value& value);

// A calendar date-time in the proleptic Gregorian calendar with an offset
// from UTC in seconds.
struct CalendarDateTime {
  int32_t year = 1970;
  uint8_t month = 1;  // 1..12
  uint8_t day = 1;    // 1..31
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;
  int32_t offset_seconds = 0;
  friend bool operator==(const CalendarDateTime&, const CalendarDateTime&) = default;
};

class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime from_timestamp_nanos(int64_t nanos) { return DateTime(nanos); }
  static constexpr DateTime from_timestamp_secs(int64_t secs) {
    return DateTime(secs * 1'000'000'000);
  }
  // A column's u64 value reinterpreted bit for bit.
  static constexpr DateTime from_u64(uint64_t v) { return DateTime(static_cast<int64_t>(v)); }

  // The instant of a calendar date-time with its offset; nothing when the
  // date is invalid or the instant falls outside the covered span.
  static std::optional<DateTime> from_utc(const CalendarDateTime& c);
  // The calendar date-time read as UTC (its offset is ignored).
  static std::optional<DateTime> from_primitive(const CalendarDateTime& c);

  CalendarDateTime into_utc() const { return into_offset(0); }
  // The same instant expressed at an offset from UTC in seconds.
  CalendarDateTime into_offset(int32_t offset_seconds) const;
  CalendarDateTime into_primitive() const { return into_utc(); }

  constexpr int64_t into_timestamp_nanos() const { return nanos_; }
  // Truncates toward zero to the precision.
  DateTime truncate(DateTimePrecision precision) const;
  // RFC 3339 in UTC: 2024-01-02T03:04:05Z, a fraction only when not zero.
  std::string debug_string() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  constexpr explicit DateTime(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_ = 0;
};

}  // namespace tessivo
