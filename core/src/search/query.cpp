// Parsing of the query language: words, keywords, field conditions, sizes,
// dates, wildcards and regular expressions.
#include "core/search/query.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <oneapi/tbb/task_arena.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#endif

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/internal_fault.h"
#include "base/utf8.h"
#include "core/catalogue/block_sketch.h"
#include "core/text/normalize.h"
#include "search/equal_bytes.h"

namespace pw::core {
namespace {

using Invalid = std::unexpected<SearchError>;

// The returned std::unexpected converts to any std::expected whose error is a SearchError, so
// parsers with different result types can all fail through this one helper.
Invalid invalid() { return std::unexpected(SearchError::invalid_query()); }

// Decodes the character at `pos` of valid UTF-8 and advances past it.
char32_t next_char(std::string_view text, size_t& pos) {
  // Continuation bytes are read without a bounds test, so the text must have passed is_utf8 first.
  // Query::parse and is_blank both check before they get here.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E3 80 80 the lead gives 3, and two rounds of six more bits make 0x3000.
  char32_t c = b0 & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += len;
  return c;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Only `word` is folded, so `keyword` must be given in lower case. Bytes outside A to Z are
// compared as they are.
bool equals_ascii_nocase(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  return true;
}

struct Word {
  std::string text;
  // Set by a double quote anywhere in the word, even around a part of it. Query::parse then reads
  // the word neither as an operator nor as a wildcard.
  bool quoted = false;
};

// Cuts the text into words at white space outside double quotes. Returns
// nothing when a quote is left open.
std::optional<std::vector<Word>> cut_words(std::string_view text) {
  std::vector<Word> words;
  Word current;
  bool in_word = false;
  bool quoting = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = next_char(text, pos);
    if (c == U'"') {
      quoting = !quoting;
      // The quote itself is dropped from the text, so path:"a b" becomes the single word path:a b.
      // Setting in_word as well makes an empty pair of quotes count as a word with empty text.
      current.quoted = true;
      in_word = true;
    } else if (!quoting && is_white_space(c)) {
      if (in_word) words.push_back(std::move(current));
      // The moved-from word has an unspecified text and still carries its quoted flag, so both are
      // reset before the next word starts.
      current = Word{};
      in_word = false;
    } else {
      current.text.append(text.substr(start, pos - start));
      in_word = true;
    }
  }
  if (quoting) return std::nullopt;
  if (in_word) words.push_back(std::move(current));
  return words;
}

// Bytes from 0x80 up count as word characters so that wildcard_regex never puts a backslash inside
// a multi-byte UTF-8 character.
bool is_regex_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// Decides where words without a known field or wildcard are looked for. Field conditions and
// wildcards mean the same in each mode.
enum class Mode : uint8_t { Name, Content, Both };

// Seconds since 1970 of `ms` milliseconds, rounded down.
int64_t floor_seconds(double ms) { return static_cast<int64_t>(std::floor(ms / 1000.0)); }

// A proleptic Gregorian calendar in the clock's zone, set to its current time.
std::unique_ptr<icu::Calendar> local_calendar(const QueryClock& clock) {
  std::unique_ptr<icu::TimeZone> zone(
      clock.time_zone.empty()
          ? icu::TimeZone::createDefault()
          : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(clock.time_zone)));
  UErrorCode status = U_ZERO_ERROR;
  // The calendar adopts the zone and deletes it later, hence the release.
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), status);
  if (U_FAILURE(status)) return nullptr;
  // ICU otherwise uses Julian rules before October 1582, where 1500 is a leap year. That would
  // disagree with is_leap, which read_date uses to accept days.
  calendar->setGregorianChange(-1e300, status);  // Gregorian rules for every year
  if (U_FAILURE(status)) return nullptr;
  // When clocks go back across midnight, 00:00 occurs twice; this setting makes local_midnight
  // resolve to the first of the two.
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  // Query::parse fills in now_seconds beforehand, so the system time matters just for callers that
  // reach the quantity functions with an unset clock.
  const int64_t now =
      clock.now_seconds.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // UDate counts milliseconds in a double, hence the factor.
  calendar->setTime(static_cast<UDate>(now) * 1000.0, status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

struct Day {
  // The year is ICU's extended year, which runs through 0 into negative numbers without an era, so
  // the signed years from read_date fit it directly.
  int32_t year, month, day;  // month 1 to 12
};

// The local date `offset` days after the calendar's current date.
std::optional<Day> local_day(icu::Calendar& calendar, int32_t offset) {
  UErrorCode status = U_ZERO_ERROR;
  // Working on a clone leaves the caller's calendar at its current time.
  std::unique_ptr<icu::Calendar> copy(calendar.clone());
  // Adding to the date field steps by calendar days, which stays right across days of 23 or 25
  // hours where adding 86400 seconds would not.
  copy->add(UCAL_DATE, offset, status);
  Day day{copy->get(UCAL_EXTENDED_YEAR, status), copy->get(UCAL_MONTH, status) + 1,
          copy->get(UCAL_DATE, status)};
  // ICU calls do nothing once the status holds a failure, so one test after the last call covers
  // them all.
  if (U_FAILURE(status)) return std::nullopt;
  return day;
}

// The instant of local midnight starting the day, or nothing when that
// midnight does not exist (clocks turned forward across it). An ambiguous
// midnight gives the earlier instant.
std::optional<int64_t> local_midnight(icu::Calendar& calendar, Day day) {
  UErrorCode status = U_ZERO_ERROR;
  // Without this, fields left from the earlier time could compete with the date set below. It also
  // discards the calendar's current time, so relative dates must be worked out with local_day
  // before this function runs.
  calendar.clear();
  calendar.set(UCAL_EXTENDED_YEAR, day.year);
  calendar.set(UCAL_MONTH, day.month - 1);
  calendar.set(UCAL_DATE, day.day);
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  const UDate ms = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  // A skipped midnight resolves to another wall time; read the fields back.
  calendar.setTime(ms, status);
  // If clocks jump from 00:00 to 01:00, the lenient calendar accepts the missing time and moves
  // it. The hour then reads back as something other than 0, and the day is refused instead of
  // starting at a shifted instant.
  const bool exact =
      calendar.get(UCAL_EXTENDED_YEAR, status) == day.year &&
      calendar.get(UCAL_MONTH, status) == day.month - 1 &&
      calendar.get(UCAL_DATE, status) == day.day && calendar.get(UCAL_HOUR_OF_DAY, status) == 0 &&
      calendar.get(UCAL_MINUTE, status) == 0 && calendar.get(UCAL_SECOND, status) == 0;
  if (U_FAILURE(status) || !exact) return std::nullopt;
  return floor_seconds(ms);
}

// Reads 1 to `max_digits` ASCII digits at `pos`.
std::optional<int32_t> read_number(std::string_view text, size_t& pos, size_t max_digits) {
  // Callers ask for at most six digits, so the value stays far below the int32_t limit. Further
  // digits are left unread, and the caller then fails on them because it expects a dash or the end
  // of the text.
  int32_t value = 0;
  size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < max_digits) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// 2000 is a leap year and 1900 is not. Negative years work too, since the remainder of an exact
// multiple is 0 whatever the sign.
bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A date written "%Y-%m-%d": a year of up to six digits (optionally signed),
// a month and a day of one or two digits, and nothing after them.
std::optional<Day> read_date(std::string_view text) {
  size_t pos = 0;
  int32_t sign = 1;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    sign = text[pos] == '-' ? -1 : 1;
    ++pos;
  }
  const auto year = read_number(text, pos, 6);
  // The bounds test comes before the read, and the increment steps over the dash in the same
  // expression.
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto month = read_number(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto day = read_number(text, pos, 2);
  if (!day || pos != text.size()) return std::nullopt;
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const int32_t y = sign * *year;
  // February gets its extra day here, so 2024-02-29 passes with a last day of 29 while 2023-02-29
  // is refused.
  const int32_t last = kDays[*month - 1] + (*month == 2 && is_leap(y) ? 1 : 0);
  if (*day > last) return std::nullopt;
  return Day{y, *month, *day};
}

std::expected<i128, SearchError> date_quantity(std::string_view text, query::RangeEnd end,
                                               const QueryClock& clock) {
  // Turns a day into one of its two ends in seconds: its first second for Lower, its last for
  // Upper. The calendar is shared by the steps below, and local_day must read it before anything
  // overwrites its time.
  const auto calendar = local_calendar(clock);
  if (!calendar) return invalid();
  std::optional<Day> day;
  if (text == "today") {
    day = local_day(*calendar, 0);
  } else if (text == "yesterday") {
    day = local_day(*calendar, -1);
  } else if (text == "last7days") {
    // The two ends use different days: six days back for the lower end and today for the upper
    // one, which makes seven days including today.
    day = local_day(*calendar, end == query::RangeEnd::Lower ? -6 : 0);
  } else {
    day = read_date(text);
  }
  if (!day) return invalid();
  if (end == query::RangeEnd::Lower) {
    const auto midnight = local_midnight(*calendar, *day);
    if (!midnight) return invalid();
    return *midnight;
  }
  // The day after, through the calendar so that month and year ends roll over.
  UErrorCode status = U_ZERO_ERROR;
  // The calendar still stands at the current time here, so it is cleared to hold plain midnight of
  // the day before one day is added.
  calendar->clear();
  calendar->set(UCAL_EXTENDED_YEAR, day->year);
  calendar->set(UCAL_MONTH, day->month - 1);
  calendar->set(UCAL_DATE, day->day);
  calendar->add(UCAL_DATE, 1, status);
  const Day next{calendar->get(UCAL_EXTENDED_YEAR, status), calendar->get(UCAL_MONTH, status) + 1,
                 calendar->get(UCAL_DATE, status)};
  if (U_FAILURE(status)) return invalid();
  const auto midnight = local_midnight(*calendar, next);
  if (!midnight) return invalid();
  // Ranges include both ends, so the upper end is one second before the next midnight. In UTC,
  // 1970-01-01 runs from 0 to 86399.
  return static_cast<i128>(*midnight) - 1;
}

std::expected<i128, SearchError> size_quantity(std::string_view text) {
  // The number ends at the first ASCII letter and the rest is the unit: 1.5mib splits into 1.5 and
  // mib, giving 1572864 bytes. An exponent cannot be written, because 1e3 would have the unit e3,
  // which is not in the table.
  size_t split = 0;
  while (split < text.size()) {
    const char c = text[split];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
    ++split;
  }
  std::string_view number = text.substr(0, split);
  const std::string_view unit = text.substr(split);
  static constexpr struct {
    std::string_view unit;
    double factor;
  } kUnits[] = {
      {"", 1.0},
      {"b", 1.0},
      {"kb", 1e3},
      {"mb", 1e6},
      {"gb", 1e9},
      {"tb", 1e12},
      {"kib", 1024.0},
      {"mib", 1048576.0},
      {"gib", 1073741824.0},
      {"tib", 1099511627776.0},
  };
  double factor = 0.0;
  bool known = false;
  // Units are compared exactly and the table is in lower case, so the text must arrive folded. A
  // missing unit matches the empty entry and means bytes.
  for (const auto& u : kUnits) {
    if (u.unit == unit) {
      factor = u.factor;
      known = true;
      break;
    }
  }
  if (!known) return invalid();
  // A leading "+" is allowed, as in any decimal reader; from_chars lacks it.
  if (number.size() > 1 && number[0] == '+' && number[1] != '-' && number[1] != '+') {
    number.remove_prefix(1);
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::fixed);
  // The conversion must use up the whole number; a blank or a second dot left behind makes the
  // size invalid.
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) {
    return invalid();
  }
  const double bytes = value * factor;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // as well. The upper limit itself is allowed and still fits the 128-bit result.
  if (!(bytes >= 0.0 && bytes <= kTwoTo64)) return invalid();
  // Fractions of a byte round to the nearest whole one, halves away from zero, so 0.5 becomes 1.
  return static_cast<i128>(std::round(bytes));
}

}  // namespace

// One copy of an expression per thread slot of the pool, compiled by the
// first thread that asks for it. Threads outside the pool, or beyond the
// slots, share the original.
class RegexCopies {
 public:
  explicit RegexCopies(std::shared_ptr<const re2::RE2> original) : original_(std::move(original)) {}

  // RE2 can match from several threads at once, but they then share one lazily built state cache
  // and its locks. A copy for each slot keeps pool threads from waiting on each other there.
  const re2::RE2& for_this_thread() const {
    // The index is negative for a thread outside any arena. Threads of different arenas may have
    // the same index and then use the same copy, which RE2 permits.
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot < 0 || static_cast<size_t>(slot) >= kSlots) return *original_;
    Slot& s = slots_[static_cast<size_t>(slot)];
    // The slot is settled once and not changed afterwards, so the returned reference stays valid
    // as long as this object lives. A failed compilation is not tried again.
    std::call_once(s.once, [&] {
      auto copy = std::make_unique<re2::RE2>(original_->pattern(), original_->options());
      // A copy that fails (memory) leaves the slot on the original.
      if (copy->ok()) s.copy = std::move(copy);
    });
    return s.copy ? *s.copy : *original_;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    std::once_flag once;
    std::unique_ptr<const re2::RE2> copy;
  };
  // Shared ownership keeps the fallback expression alive for as long as references to it may be
  // handed out from here.
  std::shared_ptr<const re2::RE2> original_;
  // Mutable because the const lookup fills the slots on demand. The once_flag in each slot makes
  // the class neither copyable nor movable, which is why patterns hold it through a shared
  // pointer.
  mutable Slot slots_[kSlots];
};

bool Pattern::search_in(std::string_view text) const {
  // The suffix test replaces the expression completely when it is set, so both must give the same
  // answer for the text. wildcard_suffix refuses the words for which that would not hold.
  if (suffix) return query::wildcard_suffix_matches(text, *suffix);
  // Without copies the regex pointer is dereferenced directly, so it must not be null.
  // PartialMatch adds no anchors; for wildcards they are part of the expression.
  const re2::RE2& re = copies ? copies->for_this_thread() : *regex;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

SubstringFinder::SubstringFinder(std::string needle) : needle_(std::move(needle)) {
  bool alnum = true;
  for (const char ch : needle_) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
      // Bit 0 stands for a and bit 25 for z, so the needle cab gives 7. Digits and capitals set no
      // bit but leave the mask usable; any other byte makes it unusable.
      letter_mask_ |= uint32_t{1} << (c - 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
      alnum = false;
    }
  }
  mask_usable_ = alnum && needle_.size() <= 127;
  // An empty needle passes the mask test with no bits set, so it has to be excluded here
  // separately.
  readable_ = mask_usable_ && !needle_.empty();
}

#if defined(__x86_64__)
namespace {

// Thirty-two candidate positions at a time, on processors that have AVX2:
// those whose first and last bytes both agree with the needle's are verified
// byte by byte. Requires n >= 2. Returns the first match below `*end`, or
// npos with `*end` lowered to where the caller must go on searching.
__attribute__((target("avx2"))) size_t find_avx2(const char* h, size_t* end, const char* needle,
                                                 size_t n) {
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  size_t i = 0;
  // The second load ends at i + n - 1 + 31, so this bound keeps both loads inside the text. With n
  // = 5 and 100 bytes, blocks start at 0, 32 and 64, and the search goes on from 96.
  for (; i + n - 1 + 32 <= *end; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + n - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      // The lowest set bit is the leftmost candidate, so the first one verified is also the first
      // match in the text.
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      // The first and last bytes are known to agree, leaving n - 2 in the middle. For a needle of
      // two bytes nothing is left to compare.
      if (equal_bytes(h + at + 1, needle + 1, n - 2)) return at;
      mask &= mask - 1;
    }
  }
  *end = i;
  return std::string_view::npos;
}

// Guards each call of the AVX2 functions, whose instructions would fault on a processor without
// them. Until this initializer has run the value is false, and callers take the other paths with
// the same result.
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

}  // namespace
#endif

size_t SubstringFinder::find(std::string_view haystack) const {
  const size_t n = needle_.size();
  if (n == 0) return 0;
  // Besides being a shortcut, this keeps the later pointer and length arithmetic within the
  // haystack.
  if (haystack.size() < n) return std::string_view::npos;
  const char* h = haystack.data();
  // One byte is handled apart because the block searches below compare n - 2 middle bytes, which
  // would wrap around for n = 1.
  if (n == 1) {
    const void* at = std::memchr(h, needle_[0], haystack.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - h);
  }
  size_t i = 0;
#if defined(__x86_64__)
  if (kHaveAvx2) {
    size_t searched = haystack.size();
    const size_t at = find_avx2(h, &searched, needle_.data(), n);
    if (at != std::string_view::npos) return at;
    // Positions below this are ruled out, so each later stage starts where the one before it
    // stopped.
    i = searched;
  }
#endif
#if defined(__SSE2__)
  // Sixteen candidate positions at a time: those whose first and last bytes
  // both agree with the needle's are verified byte by byte.
  const __m128i first = _mm_set1_epi8(needle_.front());
  const __m128i last = _mm_set1_epi8(needle_.back());
  // After the AVX2 pass fewer than 32 candidate positions are left, so this loop then runs at most
  // once. Without that pass it covers the bulk of the text.
  for (; i + n - 1 + 16 <= haystack.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    auto mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (equal_bytes(h + at + 1, needle_.data() + 1, n - 2)) return at;
      mask &= mask - 1;
    }
  }
#endif
  // Searches what is too short for a whole block, or the whole text when no vector code is built
  // in. The offset is taken from h, not from h + i, so it counts from the start of the haystack.
  const void* at = memmem(h + i, haystack.size() - i, needle_.data(), n);
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - h);
}

namespace {

// How far ahead of the marking pass its bytes are asked for: the pass is
// bound by memory, not by its compares, and with every core matching at once
// memory answers late (at 15 threads 4 KiB ahead beat 0.5, 1 and 2 KiB; the
// text of the next run follows in the same pool).
constexpr size_t kMarkAhead = 4096;

// The candidates of 64 positions starting at `h` verified past their first
// and last bytes, which the caller compared. Requires n >= 2.
inline uint64_t verified(uint64_t word, const char* h, const char* needle, size_t n) {
  // With one or two bytes the comparison of first and last has already covered the whole needle.
  if (n <= 2) return word;
  // The loop consumes a copy of the bits while failed candidates are cleared in the word itself,
  // so clearing one does not disturb the walk.
  for (uint64_t live = word; live != 0; live &= live - 1) {
    const auto at = static_cast<size_t>(__builtin_ctzll(live));
    if (!equal_bytes(h + at + 1, needle + 1, n - 2)) word &= ~(uint64_t{1} << at);
  }
  return word;
}

#if defined(__x86_64__)
// mark_all over whole words of 64 positions whose last byte compared lies
// inside the haystack; returns the number of words written.
__attribute__((target("avx2"))) size_t mark_words_avx2(const char* h, size_t size,
                                                       const char* needle, size_t n,
                                                       uint64_t* bits) {
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  size_t w = 0;
  // The last byte read for a word is at w * 64 + 63 + n - 1. With 200 bytes and n = 3 this allows
  // three words, and mark_all finishes the fourth.
  for (; w * 64 + n - 1 + 64 <= size; ++w) {
    const char* p = h + w * 64;
    // A prefetch is just a hint and does not fault, so the address may lie past the end of the
    // haystack.
    _mm_prefetch(p + kMarkAhead, _MM_HINT_T0);
    uint64_t word = 0;
    for (size_t q = 0; q < 64; q += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q + n - 1));
      // The cast to 32 unsigned bits comes before the widening: movemask returns an int, and with
      // its top bit set a direct conversion would fill the upper half of the word with ones.
      word |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(
                  _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))))}
              << q;
    }
    bits[w] = word == 0 ? 0 : verified(word, p, needle, n);
  }
  return w;
}
#endif

#if defined(__SSE2__)
// Follows the same contract as the AVX2 version, building each word from four groups of 16
// positions instead of two of 32. A one-byte needle also works, since both loads are then the same
// and verified returns the word unchanged.
size_t mark_words_sse2(const char* h, size_t size, const char* needle, size_t n, uint64_t* bits) {
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  size_t w = 0;
  for (; w * 64 + n - 1 + 64 <= size; ++w) {
    const char* p = h + w * 64;
    uint64_t word = 0;
    for (size_t q = 0; q < 64; q += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q + n - 1));
      word |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(
                  _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))))}
              << q;
    }
    bits[w] = word == 0 ? 0 : verified(word, p, needle, n);
  }
  return w;
}
#endif

}  // namespace

// Sets bit p % 64 of word p / 64 when the needle starts at position p. Overlapping occurrences are
// marked too: aa in aaa gives the word 3.
void SubstringFinder::mark_all(std::string_view haystack, std::span<uint64_t> bits) const {
  const size_t n = needle_.size();
  const size_t size = haystack.size();
  const size_t words = (size + 63) / 64;
  // Unlike find, this does not accept an empty needle. The caller must supply one word for every
  // 64 bytes begun; words beyond that are not touched.
  PW_ASSERT(n > 0 && bits.size() >= words);
  const char* h = haystack.data();
  size_t w = 0;
#if defined(__x86_64__)
  if (kHaveAvx2) w = mark_words_avx2(h, size, needle_.data(), n, bits.data());
#endif
#if defined(__SSE2__)
  // Zero words means that AVX2 is missing or that the text is too short for one whole word. In the
  // second case this pass writes nothing either, and the scalar loop does it all.
  if (w == 0) w = mark_words_sse2(h, size, needle_.data(), n, bits.data());
#endif
  // The last words, whose positions reach the end of the haystack.
  for (; w < words; ++w) {
    uint64_t word = 0;
    const size_t begin = w * 64;
    // The last possible start is size - n. A haystack shorter than the needle gets an empty
    // interval, because that subtraction would wrap around. For 200 bytes and n = 3 the fourth
    // word covers positions 192 to 197.
    const size_t end = size >= n ? std::min(size - n + 1, begin + 64) : begin;
    for (size_t p = begin; p < end; ++p) {
      if (h[p] == needle_[0] && equal_bytes(h + p + 1, needle_.data() + 1, n - 1)) {
        word |= uint64_t{1} << (p - begin);
      }
    }
    // The word is stored whole even when it is zero, so the caller need not clear the buffer
    // first.
    bits[w] = word;
  }
}

std::expected<Query, SearchError> Query::parse(std::string_view text, const QueryClock& clock) {
  if (text.size() > kMaxQueryBytes) return invalid();
  // Must come before cut_words, whose decoder relies on valid UTF-8.
  if (!is_utf8(text)) return invalid();

  Mode mode = Mode::Name;
  // The prefix is matched exactly, at the very start and with its space. Written otherwise, it
  // stays in the text and is read as an ordinary word.
  if (text.size() >= 13 && text.starts_with("mode:content ")) {
    mode = Mode::Content;
    text.remove_prefix(13);
  } else if (text.size() >= 10 && text.starts_with("mode:both ")) {
    mode = Mode::Both;
    text.remove_prefix(10);
  }

  auto words = cut_words(text);
  if (!words) return invalid();

  // Dates are read against one instant for the whole query.
  QueryClock fixed = clock;
  if (!fixed.now_seconds) {
    fixed.now_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  }

  Query result;
  // Collects the entries that must all hold. An "or" closes the group, and a record matches the
  // query when one of the groups holds.
  QueryGroup group;
  bool pending_not = false;
  // Content conditions store an index into terms_ instead of the text. The limit counts the terms
  // of the whole query across its groups, and a repeated term takes a new place each time.
  auto add_term = [&](std::string term) -> std::optional<size_t> {
    if (result.terms_.size() >= kMaxContentTerms) return std::nullopt;
    result.terms_.push_back(std::move(term));
    return result.terms_.size() - 1;
  };

  for (Word& word : *words) {
    if (!word.quoted) {
      if (equals_ascii_nocase(word.text, "|") || equals_ascii_nocase(word.text, "or")) {
        // An "or" needs a finished condition before it, so a leading one, two in a row and "not
        // or" are all invalid.
        if (group.empty() || pending_not) return invalid();
        result.groups_.push_back(std::move(group));
        group = QueryGroup{};
        continue;
      }
      // Words side by side are already joined by "and", so it is simply skipped. A pending "not"
      // survives it and applies to the next condition.
      if (equals_ascii_nocase(word.text, "and")) continue;
      if (equals_ascii_nocase(word.text, "not")) {
        // Toggling instead of setting lets two in a row cancel out.
        pending_not = !pending_not;
        continue;
      }
    }

    std::string_view raw = word.text;
    bool bang = false;
    // The quotes are gone by now, so a leading mark negates a quoted word as well.
    if (raw.starts_with('!')) {
      raw.remove_prefix(1);
      bang = true;
    }
    // The two forms of negation also cancel each other: "not !a" is the same as "a".
    const bool negated = pending_not != bang;
    pending_not = false;

    std::string normalized = normalize(raw);
    // Only the first colon separates, so path:c:/x has the value c:/x. A field unknown below is no
    // error: the whole word, colon included, becomes a plain term or wildcard.
    const size_t colon = normalized.find(':');
    const std::string_view field = colon == std::string::npos
                                       ? std::string_view{}
                                       : std::string_view(normalized).substr(0, colon);
    const std::string_view value = colon == std::string::npos
                                       ? std::string_view(normalized)
                                       : std::string_view(normalized).substr(colon + 1);
    if (value.empty()) return invalid();

    std::optional<Predicate> predicate;
    if (field == "is") {
      if (value == "folder") {
        predicate = IsFolder{true};
      } else if (value == "file") {
        predicate = IsFolder{false};
      } else {
        return invalid();
      }
    } else if (field == "ext") {
      ExtensionList list;
      size_t start = 0;
      // Running up to and including the size handles the last piece like the others. Empty pieces
      // are dropped, so jpg,,png gives two extensions.
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        if (comma > start) list.extensions.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
      }
      // The codes are filled for the whole list or not at all: one extension longer than four
      // bytes leaves them unset. When present, they are in the same order as the extensions.
      if (std::all_of(list.extensions.begin(), list.extensions.end(),
                      [](const std::string& x) { return x.size() <= 4; })) {
        list.codes.emplace();
        for (const std::string& x : list.extensions) list.codes->push_back(extension_code(x));
      }
      predicate = std::move(list);
    } else if (field == "path") {
      predicate = PathTerm{std::string(value)};
    } else if (field == "device") {
      predicate = DeviceTerm{std::string(value)};
    } else if (field == "size") {
      auto range = query::bounds(value, query::QuantityKind::Size, fixed);
      if (!range) return std::unexpected(std::move(range.error()));
      predicate = SizeRange{*range};
    } else if (field == "date" || field == "modified") {
      auto range = query::bounds(value, query::QuantityKind::Date, fixed);
      if (!range) return std::unexpected(std::move(range.error()));
      predicate = ModifiedRange{*range};
    } else if (field == "regex") {
      // The expression as typed: not normalised, so its escapes and classes
      // keep their letter case; matching ignores case anyway.
      auto regex = query::pattern(raw.substr(raw.find(':') + 1));
      if (!regex) return std::unexpected(std::move(regex.error()));
      Pattern pattern{std::move(*regex), std::nullopt, nullptr};
      // When no required piece of text can be proved, the literal stays unset and the expression
      // has to decide alone.
      if (auto literal = query::regex_literal(raw.substr(raw.find(':') + 1))) {
        pattern.literal.emplace(std::move(*literal));
      }
      pattern.copies = std::make_shared<RegexCopies>(pattern.regex);
      predicate = std::move(pattern);
    } else if (field == "content") {
      const auto index = add_term(std::string(value));
      if (!index) return invalid();
      predicate = ContentTerm{*index};
    } else if (!word.quoted && normalized.find_first_of("*?") != std::string::npos) {
      auto regex = query::pattern(query::wildcard_regex(normalized));
      if (!regex) return std::unexpected(std::move(regex.error()));
      Pattern wildcard{std::move(*regex), std::nullopt, nullptr};
      // The literal is a view into the normalised word, so it is copied into a string that the
      // pattern owns.
      if (const auto literal = query::wildcard_literal(normalized); !literal.empty()) {
        wildcard.literal.emplace(std::string(literal));
      }
      wildcard.copies = std::make_shared<RegexCopies>(wildcard.regex);
      wildcard.suffix = query::wildcard_suffix(normalized);
      predicate = std::move(wildcard);
    } else if (mode == Mode::Name) {
      // The move ends the use of field and value, which are views into this string.
      predicate = NameTerm{SubstringFinder(std::move(normalized))};
    } else {
      // The term is copied here because the same text is moved into the finder below when both
      // name and content are searched.
      const auto index = add_term(normalized);
      if (!index) return invalid();
      if (mode == Mode::Content) {
        predicate = ContentTerm{*index};
      } else {
        predicate = NameOrContent{SubstringFinder(std::move(normalized)), *index};
      }
    }
    // Each branch above has either set the predicate or returned, so it can be dereferenced here.
    group.push_back(QueryEntry{negated, std::move(*predicate)});
  }

  if (pending_not) return invalid();
  // Refuses a trailing "or". An entirely blank query has no earlier group, passes this test and
  // yields one empty group, so a parsed query has at least one.
  if (group.empty() && !result.groups_.empty()) return invalid();
  result.groups_.push_back(std::move(group));
  return result;
}

namespace query {

std::expected<Int128Range, SearchError> bounds(std::string_view value, QuantityKind kind,
                                               const QueryClock& clock) {
  Int128Range range;
  // Looked for before the comparison signs, so a value cannot combine both: in >=1..2 the left
  // part keeps its sign and is refused as a quantity. A side left out keeps the default limit of
  // Int128Range.
  if (const size_t dots = value.find(".."); dots != std::string_view::npos) {
    const std::string_view left = value.substr(0, dots);
    const std::string_view right = value.substr(dots + 2);
    if (left.empty() && right.empty()) return invalid();
    if (!left.empty()) {
      auto lower = quantity(left, kind, RangeEnd::Lower, clock);
      if (!lower) return std::unexpected(std::move(lower.error()));
      range.lower = *lower;
    }
    if (!right.empty()) {
      auto upper = quantity(right, kind, RangeEnd::Upper, clock);
      if (!upper) return std::unexpected(std::move(upper.error()));
      range.upper = *upper;
    }
  } else if (value.starts_with(">=")) {
    auto lower = quantity(value.substr(2), kind, RangeEnd::Lower, clock);
    if (!lower) return std::unexpected(std::move(lower.error()));
    range.lower = *lower;
  } else if (value.starts_with("<=")) {
    auto upper = quantity(value.substr(2), kind, RangeEnd::Upper, clock);
    if (!upper) return std::unexpected(std::move(upper.error()));
    range.upper = *upper;
  } else if (value.starts_with('>')) {
    auto upper = quantity(value.substr(1), kind, RangeEnd::Upper, clock);
    if (!upper) return std::unexpected(std::move(upper.error()));
    // Greater than a day means after its last second, hence the upper end plus one: in UTC,
    // >1970-01-01 starts at 86400. For sizes both ends are equal, and >1kb starts at 1001.
    range.lower = *upper + 1;
  } else if (value.starts_with('<')) {
    auto lower = quantity(value.substr(1), kind, RangeEnd::Lower, clock);
    if (!lower) return std::unexpected(std::move(lower.error()));
    // The mirror case: before the first second of the day, or one byte below the size.
    range.upper = *lower - 1;
  } else {
    // A bare date covers its whole day, because its two ends differ. A bare size becomes a range
    // of one value.
    auto lower = quantity(value, kind, RangeEnd::Lower, clock);
    if (!lower) return std::unexpected(std::move(lower.error()));
    auto upper = quantity(value, kind, RangeEnd::Upper, clock);
    if (!upper) return std::unexpected(std::move(upper.error()));
    range = Int128Range{*lower, *upper};
  }
  // Refuses reversed ranges such as 5..3, so a returned range holds at least one value.
  if (range.upper < range.lower) return invalid();
  return range;
}

std::expected<i128, SearchError> quantity(std::string_view text, QuantityKind kind, RangeEnd end,
                                          const QueryClock& clock) {
  // A size is a single number, so which end is asked for makes no difference.
  if (kind == QuantityKind::Size) return size_quantity(text);
  return date_quantity(text, end, clock);
}

std::expected<std::shared_ptr<const re2::RE2>, SearchError> pattern(std::string_view text) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  // Bounds the memory for the compiled program and its matching states. An expression too large
  // for it fails to compile and is reported below like a syntax error.
  options.set_max_mem(2'000'000);
  options.set_log_errors(false);
  auto regex =
      std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), options);
  // Carries RE2's own message to the user, unlike the general error that invalid gives.
  if (!regex->ok()) return std::unexpected(SearchError{SearchErrorKind::Failed, regex->error()});
  return regex;
}

std::optional<std::string> regex_literal(std::string_view expression) {
  // These options must stay the same as those in pattern, so that the expression is analysed under
  // the rules it will be matched with.
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  options.set_max_mem(2'000'000);
  options.set_log_errors(false);
  // Pieces shorter than two characters are not collected as atoms.
  re2::FilteredRE2 filter(2);
  int id = 0;
  if (filter.Add(re2::StringPiece(expression.data(), expression.size()), options, &id) !=
      re2::RE2::NoError) {
    return std::nullopt;
  }
  std::vector<std::string> atoms;
  // Has to run before AllPotentials: it builds the filter and hands out the atoms, whose positions
  // in the vector are the numbers used below.
  filter.Compile(&atoms);
  std::optional<std::string> best;
  std::vector<int> others, passed;
  for (size_t i = 0; i < atoms.size(); ++i) {
    const std::string& atom = atoms[i];
    // The letters k and s are left out because, ignoring case, they also match the Kelvin sign
    // U+212A and the long s U+017F. A byte search for the atom would miss such text.
    const bool plain = !atom.empty() && std::all_of(atom.begin(), atom.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c < 0x80 && c != 'k' && c != 's' && !(c >= 'A' && c <= 'Z');
    });
    if (!plain || (best && best->size() >= atom.size())) continue;
    // The prefilter is an and/or tree over the atoms: the atom is required
    // when the tree fails with every other atom present.
    others.clear();
    for (size_t j = 0; j < atoms.size(); ++j) {
      if (j != i) others.push_back(static_cast<int>(j));
    }
    passed.clear();
    // For abc|def the expression can still pass with either atom missing, so neither is required
    // and the result is empty. For abc.*def each is required, and the first in atom order is kept
    // because they are equally long.
    filter.AllPotentials(others, &passed);
    if (passed.empty()) best = atom;
  }
  return best;
}

std::optional<std::string> wildcard_suffix(std::string_view word) {
  // A lone star has no suffix to test and is left to the expression. For *.txt the result is .txt.
  if (word.size() < 2 || word[0] != '*') return std::nullopt;
  const std::string_view rest = word.substr(1);
  for (const char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    // Refuses what a plain comparison of bytes cannot decide as the expression would: further
    // wildcards, characters with case variants outside ASCII, and line ends or NUL.
    if (c >= 0x80 || ch == '*' || ch == '?' || ch == 'k' || ch == 's' || ch == 'K' || ch == 'S' ||
        ch == '\n' || ch == '\r' || ch == '\0') {
      return std::nullopt;
    }
  }
  return std::string(rest);
}

bool wildcard_suffix_matches(std::string_view text, std::string_view suffix) {
  // Bytes are compared exactly while the expression ignores case, so the two agree only if text
  // and suffix were folded in the same way.
  if (!text.ends_with(suffix)) return false;
  // "(?:^|/).*" before the suffix: "." takes any character but a line feed.
  const std::string_view before = text.substr(0, text.size() - suffix.size());
  const size_t line_feed = before.rfind('\n');
  if (line_feed == std::string_view::npos) return true;
  const size_t slash = before.rfind('/');
  // The dot cannot cross the last line feed, so the match must start at a slash after it. With
  // suffix .txt, a line feed before b/c.txt still matches, but one before c.txt does not.
  return slash != std::string_view::npos && slash > line_feed;
}

std::string_view wildcard_literal(std::string_view word) {
  std::string_view best;
  size_t start = 0;
  // Goes one step past the end, where nothing counts as plain, so that a run reaching the end of
  // the word is closed as well.
  for (size_t i = 0; i <= word.size(); ++i) {
    const auto c = i < word.size() ? static_cast<unsigned char>(word[i]) : 0;
    // Leaves out k and s for the same reason as regex_literal: ignoring case, they match
    // characters beyond ASCII.
    const bool plain = i < word.size() && c < 0x80 && c != '*' && c != '?' && c != 'k' &&
                       c != 's' && c != 'K' && c != 'S';
    if (plain) continue;
    // Of equally long runs the first is kept. In ab*report?x the runs are ab, report and x, and
    // report is returned as a view into the word.
    if (i - start > best.size()) best = word.substr(start, i - start);
    start = i + 1;
  }
  return best;
}

bool is_blank(std::string_view text) {
  // The decoder below needs valid UTF-8, so invalid text counts as not blank. Empty text is blank.
  if (!is_utf8(text)) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(next_char(text, pos))) return false;
  }
  return true;
}

std::string wildcard_regex(std::string_view word) {
  // The match must begin at the start of the text or after a slash, and the dollar sign added last
  // ties it to the end. A star may still run across later slashes.
  std::string regex = "(?:^|/)";
  regex.reserve(regex.size() + 2 * word.size() + 1);
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '*') {
      regex += ".*";
    } else if (ch == '?') {
      regex += '.';
    } else if (c == 0) {
      // A NUL is spelled out as an escape instead of being placed raw in the expression.
      regex += "\\x00";
    } else {
      // Punctuation is escaped so that it stands for itself: a.b* becomes (?:^|/)a\.b.*$ and the
      // dot matches nothing but a dot.
      if (!is_regex_word_char(c)) regex += '\\';
      regex += ch;
    }
  }
  regex += '$';
  return regex;
}

}  // namespace query
}  // namespace pw::core
