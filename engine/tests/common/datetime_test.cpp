/*
 * Converts between calendar fields with an offset and a signed 64-bit count of nanoseconds since
 * 1970, in both directions. Fixed instants pin down the conversion, and random ones then check
 * that it loses nothing over the whole range. Truncation, text output and the JSON names of the
 * precisions are checked on top of the same DateTime values.
 */
#include "tessivo/common/datetime.h"

#include <gtest/gtest.h>

#include <random>

namespace tessivo {
namespace {

TEST(DateTime, CalendarConversions) {
  struct Case {
    CalendarDateTime calendar;
    int64_t nanos;
  };
  // Expected instants computed with python3's datetime module
  // (timestamp() * 10**9 of the same aware date-times).
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0}, 0},
      {{1970, 1, 1, 1, 0, 0, 0, 3600}, 0},
      {{2024, 1, 2, 3, 4, 5, 0, 0}, 1704164645000000000},
      {{2000, 2, 29, 23, 59, 59, 999999999, 0}, 951868799999999999},
      {{1969, 12, 31, 23, 59, 59, 999999999, 0}, -1},
      {{1900, 3, 1, 0, 0, 0, 0, -7200}, -2203884000000000000},
  };
  for (const Case& c : cases) {
    // Despite its name, from_utc applies the offset held in the fields: 01:00 at offset 3600 is
    // instant 0, and midnight at -7200 is 02:00 UTC.
    auto t = DateTime::from_utc(c.calendar);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->into_timestamp_nanos(), c.nanos);
    // Going back with the case's own offset must restore every field, the offset included.
    CalendarDateTime back = t->into_offset(c.calendar.offset_seconds);
    EXPECT_EQ(back, c.calendar);
  }
  // 2023 has no 29 February. The years 2300 and 1600 are real dates, but their instants do not fit
  // in a signed 64-bit nanosecond count, which spans roughly 1677 to 2262.
  EXPECT_FALSE(DateTime::from_utc({2023, 2, 29, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(DateTime::from_utc({2300, 1, 1, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(DateTime::from_utc({1600, 1, 1, 0, 0, 0, 0, 0}).has_value());
  // An instant just before the epoch must borrow from the day, giving a positive fraction of
  // 999999999 rather than a negative one.
  CalendarDateTime before = DateTime::from_timestamp_nanos(-1).into_utc();
  EXPECT_EQ(before, (CalendarDateTime{1969, 12, 31, 23, 59, 59, 999999999, 0}));
  EXPECT_EQ(DateTime::from_primitive({1970, 1, 1, 1, 0, 0, 0, 3600})->into_timestamp_nanos(),
            3600000000000);
}

TEST(DateTime, RoundTripsAcrossTheCoveredSpan) {
  const uint32_t seed = 1677;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // The cast uses all 64 random bits, so negative instants are as likely as positive ones.
    int64_t nanos = static_cast<int64_t>(rng());
    DateTime t = DateTime::from_timestamp_nanos(nanos);
    // Offsets run from -43200 to 43199 seconds. Near the ends of the range the local fields can
    // fall outside it while the instant itself still fits, so the offset has to be taken into
    // account before the range is judged.
    int32_t offset = static_cast<int32_t>(rng() % 86400) - 43200;
    auto back = DateTime::from_utc(t.into_offset(offset));
    ASSERT_TRUE(back.has_value()) << nanos;
    ASSERT_EQ(back->into_timestamp_nanos(), nanos);
  }
}

TEST(DateTime, TruncationMovesTowardTheEpoch) {
  struct Case {
    int64_t nanos;
    DateTimePrecision precision;
    int64_t expected;
  };
  // The negative case separates truncation from rounding down: -1.5 s becomes -1 s, not -2 s.
  const Case cases[] = {
      {1999999999, DateTimePrecision::Seconds, 1000000000},
      {1999999999, DateTimePrecision::Milliseconds, 1999000000},
      {1999999999, DateTimePrecision::Microseconds, 1999999000},
      {1999999999, DateTimePrecision::Nanoseconds, 1999999999},
      {-1500000000, DateTimePrecision::Seconds, -1000000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).truncate(c.precision).into_timestamp_nanos(),
              c.expected);
}

TEST(DateTime, DebugTextAndPrecisionNames) {
  EXPECT_EQ(DateTime::from_timestamp_nanos(0).debug_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1).debug_string(), "1969-12-31T23:59:59.999999999Z");
  // The fraction drops its trailing zeros, so half a second prints as .5; a zero fraction prints
  // no point at all.
  EXPECT_EQ(DateTime::from_timestamp_nanos(1704164645500000000).debug_string(),
            "2024-01-02T03:04:05.5Z");
  // The unsigned value is reinterpreted in two's complement, so all ones is -1.
  EXPECT_EQ(DateTime::from_u64(~uint64_t{0}).into_timestamp_nanos(), -1);
  struct Case {
    const char* json;
    std::optional<DateTimePrecision> value;
    const char* error;
  };
  // The column in an error is that of the value's last character: "hours" with its quotes is seven
  // characters long, so column 7.
  const Case cases[] = {
      {"\"seconds\"", DateTimePrecision::Seconds, ""},
      {"\"nanoseconds\"", DateTimePrecision::Nanoseconds, ""},
      {"\"hours\"", std::nullopt,
       "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds` at line 1 column 7"},
      {"3", std::nullopt,
       "invalid type: integer `3`, expected enum DateTimePrecision at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto v = pw::json::parse(c.json).value();
    auto p = date_time_precision_from_json(v);
    if (c.value) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, *c.value);
      // Quoting the name must give back the JSON input, which keeps the names and the parser in
      // step.
      EXPECT_EQ(std::string("\"") + date_time_precision_name(*p) + "\"", c.json);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace tessivo
