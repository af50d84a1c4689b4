/*
 * Converts between calendar fields and a signed 64-bit count of nanoseconds since 1970-01-01 UTC,
 * and truncates and prints such instants. Incoming fields are validated, turned into days, seconds
 * and nanoseconds, and range-checked last; the way back splits the count into days and a time of
 * day. Sums that could overflow are taken in 128 bits.
 */
#include "tessivo/common/datetime.h"

#include <fmt/format.h>

namespace tessivo {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (the classic
// era-based conversion).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous one and a leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080
  // - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int32_t& year, uint8_t& month, uint8_t& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take the leap days out, so the division yields 0 to 399: on the era's last
  // day, doe 146096, it is 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<uint8_t>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year for January and February.
  year = static_cast<int32_t>(y + (month <= 2));
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid(const CalendarDateTime& c) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.month < 1 || c.month > 12 || c.day < 1) return false;
  uint8_t max_day = kDays[c.month - 1] + (c.month == 2 && is_leap(c.year) ? 1 : 0);
  // A second of 60 is rejected, so leap seconds cannot be represented.
  return c.day <= max_day && c.hour < 24 && c.minute < 60 && c.second < 60 &&
         c.nanosecond < kNanosPerSecond;
}

std::optional<DateTime> from_fields(const CalendarDateTime& c, int64_t offset) {
  if (!valid(c)) return std::nullopt;
  // The fields are local time, so the offset is subtracted: 12:00 at offset 3600 is 11:00 UTC.
  __int128 secs = static_cast<__int128>(days_from_civil(c.year, c.month, c.day)) * 86400 +
                  c.hour * 3600 + c.minute * 60 + c.second - offset;
  __int128 nanos = secs * kNanosPerSecond + c.nanosecond;
  // Valid dates can still lie outside the 64-bit range, which spans roughly the years 1677 to
  // 2262.
  if (nanos < INT64_MIN || nanos > INT64_MAX) return std::nullopt;
  return DateTime::from_timestamp_nanos(static_cast<int64_t>(nanos));
}

}  // namespace

const char* date_time_precision_name(DateTimePrecision p) {
  static constexpr const char* kNames[] = {"seconds", "milliseconds", "microseconds",
                                           "nanoseconds"};
  return kNames[static_cast<size_t>(p)];
}

std::expected<DateTimePrecision, pw::json::Error> date_time_precision_from_json(
    const pw::json::Value& value) {
  static constexpr std::string_view kNames[] = {"seconds", "milliseconds", "microseconds",
                                                "nanoseconds"};
  if (value.kind != pw::json::Value::Kind::String)
    return std::unexpected(pw::json::invalid_type(value, "enum DateTimePrecision"));
  // The index becomes the enum value, so the names must stay in the order of the enumerators.
  for (size_t i = 0; i < 4; ++i)
    if (value.string == kNames[i]) return static_cast<DateTimePrecision>(i);
  return std::unexpected(pw::json::unknown_variant(value, kNames));
}

std::optional<DateTime> DateTime::from_utc(const CalendarDateTime& c) {
  return from_fields(c, c.offset_seconds);
}

// Treats the fields as UTC and ignores offset_seconds.
std::optional<DateTime> DateTime::from_primitive(const CalendarDateTime& c) {
  return from_fields(c, 0);
}

CalendarDateTime DateTime::into_offset(int32_t offset_seconds) const {
  // Floor division, so that instants before the epoch land on earlier days.
  __int128 nanos =
      static_cast<__int128>(nanos_) + static_cast<__int128>(offset_seconds) * kNanosPerSecond;
  __int128 secs = nanos / kNanosPerSecond;
  __int128 sub = nanos % kNanosPerSecond;
  // One nanosecond before the epoch gives sub -1, which becomes 999999999 with secs -1; the day
  // step below then yields 23:59:59 on 1969-12-31.
  if (sub < 0) {
    sub += kNanosPerSecond;
    --secs;
  }
  int64_t days = static_cast<int64_t>(secs / 86400);
  int64_t rem = static_cast<int64_t>(secs % 86400);
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CalendarDateTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<uint8_t>(rem / 3600);
  c.minute = static_cast<uint8_t>(rem % 3600 / 60);
  c.second = static_cast<uint8_t>(rem % 60);
  c.nanosecond = static_cast<uint32_t>(sub);
  c.offset_seconds = offset_seconds;
  return c;
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  int64_t unit = 1;
  switch (precision) {
    case DateTimePrecision::Seconds:
      unit = 1'000'000'000;
      break;
    case DateTimePrecision::Milliseconds:
      unit = 1'000'000;
      break;
    case DateTimePrecision::Microseconds:
      unit = 1'000;
      break;
    case DateTimePrecision::Nanoseconds:
      unit = 1;
      break;
  }
  // Instants before 1970 therefore move forward: -1.5 s becomes -1 s at seconds precision.
  return DateTime((nanos_ / unit) * unit);  // C++ division truncates toward zero
}

std::string DateTime::debug_string() const {
  CalendarDateTime c = into_utc();
  std::string year =
      c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : fmt::format("{:+07}", c.year);
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, c.month, c.day, c.hour,
                                c.minute, c.second);
  // The fraction is padded to nine digits before its trailing zeros go, so 50000000 prints as .05.
  // The nonzero test guarantees a digit at which the trimming loop stops.
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace tessivo
