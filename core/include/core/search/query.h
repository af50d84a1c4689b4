// The query language of a search: one line of text parsed into a `Query`, an OR
// of groups, each the AND of (possibly negated) conditions on a catalogue
// record. A query is parsed once per search and then only read, from every
// worker thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/search/search_error.h"

namespace re2 {
class RE2;
}

namespace pw::core {

__extension__ typedef __int128 i128;

inline constexpr i128 kI128Max = static_cast<i128>(~static_cast<unsigned __int128>(0) >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

// An inclusive range of signed 128-bit numbers; a missing end is the extreme
// value on its side.
struct Int128Range {
  i128 lower = kI128Min;
  i128 upper = kI128Max;

  bool contains(i128 value) const { return lower <= value && value <= upper; }
  friend bool operator==(const Int128Range&, const Int128Range&) = default;
};

// Finds a fixed byte string inside longer texts. Also knows whether its term
// can be matched against pinyin readings (1 to 127 ASCII letters and digits)
// and which lower-case letters it holds, for the per-run mask test.
class SubstringFinder {
 public:
  explicit SubstringFinder(std::string needle);

  // True when the needle occurs in the haystack (the empty needle always does).
  bool found_in(std::string_view haystack) const {
    return find(haystack) != std::string_view::npos;
  }
  // Where the needle first occurs in the haystack (0 for the empty needle),
  // or npos.
  size_t find(std::string_view haystack) const;
  // Every place the needle occurs: bit p of `bits` (bit p % 64 of word p / 64)
  // set when it starts at byte p of the haystack, clear otherwise. One pass
  // over the haystack, without stopping at the first occurrence. Requires a
  // needle of at least one byte and bits.size() >= (haystack.size() + 63) / 64.
  void mark_all(std::string_view haystack, std::span<uint64_t> bits) const;

  const std::string& needle() const { return needle_; }
  // The term is 1 to 127 bytes of ASCII letters and digits: the reading test
  // applies to it.
  bool readable() const { return readable_; }
  // Bit n set when the letter 'a' + n occurs in the term.
  uint32_t letter_mask() const { return letter_mask_; }
  // The letter mask may be used to skip runs: the term is at most 127 bytes of
  // ASCII letters and digits (the empty term included).
  bool mask_usable() const { return mask_usable_; }

 private:
  std::string needle_;
  uint32_t letter_mask_ = 0;
  bool readable_ = false;
  bool mask_usable_ = false;
};

// The conditions a query entry can hold; see `Query::parse` for how each is
// written and `matches` (core/search/match.h) for when each holds.
struct NameTerm {
  SubstringFinder finder;
};
struct PathTerm {
  std::string text;
};
struct DeviceTerm {
  std::string text;
};
struct ExtensionList {
  std::vector<std::string> extensions;  // never empty strings; may be an empty list
  // When every extension is at most four bytes: their extension_codes
  // (core/catalogue/block_sketch.h), compared with a record's code instead of its text.
  std::optional<std::vector<uint32_t>> codes;
};
struct IsFolder {
  bool folder;  // true: folders only; false: files only
};
struct SizeRange {
  Int128Range bytes;
};
struct ModifiedRange {
  Int128Range seconds;  // seconds since 1970-01-01 00:00:00 UTC
};
class RegexCopies;

struct Pattern {
  std::shared_ptr<const re2::RE2> regex;  // compiled, case-insensitive
  // A piece of plain ASCII text every match holds in its normalised path,
  // tested before the expression runs (and per run of records by the search).
  std::optional<SubstringFinder> literal;
  // Private copies of `regex` for the threads of the search's pool, made on
  // first use; a single expression object shared by many threads makes them
  // take turns on its internal cache lock. Null: `regex` is used.
  std::shared_ptr<RegexCopies> copies;
  // For a wildcard word "*" + X (X plain ASCII, see query::wildcard_suffix):
  // X, and the expression is answered by a suffix test instead.
  std::optional<std::string> suffix;

  // True when the expression matches somewhere in `text` (the literal is not
  // consulted). Safe from any thread.
  bool search_in(std::string_view text) const;
};
struct ContentTerm {
  size_t term;  // index into Query::terms()
};
struct NameOrContent {
  SubstringFinder finder;
  size_t term;  // index into Query::terms()
};

using Predicate = std::variant<NameTerm, PathTerm, DeviceTerm, ExtensionList, IsFolder, SizeRange,
                               ModifiedRange, Pattern, ContentTerm, NameOrContent>;

// One condition of a group; it holds when the predicate's result differs from
// `negated`.
struct QueryEntry {
  bool negated = false;
  Predicate predicate;
};

using QueryGroup = std::vector<QueryEntry>;

// The clock and time zone that date conditions ("today", "2024-01-01") are
// read against. Defaults: the current time and the process's time zone (TZ).
struct QueryClock {
  std::optional<int64_t> now_seconds;  // seconds since 1970-01-01 00:00:00 UTC
  std::string time_zone;               // an IANA zone id; empty for the process zone
};

// What the content index found for one term: score and document address.
struct ContentHit {
  float score = 0.0f;
  uint64_t document = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Hits of one content term in one catalogue, by relative path.
using ContentHits = std::unordered_map<std::string, ContentHit, StringHash, std::equal_to<>>;

// The most content terms one query may hold.
inline constexpr size_t kMaxContentTerms = 16;
// The longest query text, in bytes.
inline constexpr size_t kMaxQueryBytes = 4096;

// A parsed query: the OR of its groups, each the AND of its entries.
class Query {
 public:
  // Parses one line of the query language. Fails with kQueryInvalidMessage,
  // or with the regular-expression library's description for a "regex:" value
  // that does not compile.
  static std::expected<Query, SearchError> parse(std::string_view text,
                                                 const QueryClock& clock = {});

  const std::vector<QueryGroup>& groups() const { return groups_; }
  // Content-search terms in the order they occur (at most kMaxContentTerms).
  const std::vector<std::string>& terms() const { return terms_; }

  // The finder of the first non-negated name term when the query has exactly
  // one group: a run of records none of whose strings holds the term (and
  // whose reading mask rules it out) cannot match.
  const SubstringFinder* prefilter() const;

  // True when every group holds a non-negated content term (and so only
  // content-index hits can match). A query without groups gives true.
  bool requires_content() const;

 private:
  std::vector<QueryGroup> groups_;
  std::vector<std::string> terms_;
};

namespace query {

enum class QuantityKind : uint8_t { Size, Date };
enum class RangeEnd : uint8_t { Lower, Upper };

// The inclusive range a "size", "date" or "modified" value stands for:
// "a..b", "a..", "..b", ">=a", "<=a", ">a", "<a" or a plain quantity.
std::expected<Int128Range, SearchError> bounds(std::string_view value, QuantityKind kind,
                                               const QueryClock& clock = {});

// One end of a range: bytes for a size ("1.5kb", "10mib"), seconds since
// 1970 for a date ("today", "yesterday", "last7days", "2024-01-31"; the lower
// end is local midnight starting the day, the upper the second before the
// next local midnight).
std::expected<i128, SearchError> quantity(std::string_view text, QuantityKind kind, RangeEnd end,
                                          const QueryClock& clock = {});

// Compiles a case-insensitive regular expression with a compiled-size limit
// of 2,000,000 bytes. Fails with the library's description of the problem.
std::expected<std::shared_ptr<const re2::RE2>, SearchError> pattern(std::string_view text);

// True when the text is empty after trimming white space.
bool is_blank(std::string_view text);

// A piece of a normalised wildcard word that every path it matches contains
// byte for byte: the longest run of ASCII bytes other than the wildcards and
// the letters whose case folds to a non-ASCII letter ("k", "s"). Empty when
// there is none.
std::string_view wildcard_literal(std::string_view word);

// A piece of text every match of the case-insensitive expression holds (in a
// lower-case text such as a normalised path), when the expression has one:
// the longest required piece the expression library's prefilter finds,
// limited to ASCII bytes other than "k" and "s", whose case folds reach
// non-ASCII letters. Nothing when there is none or it does not compile.
std::optional<std::string> regex_literal(std::string_view expression);

// X when a normalised wildcard word is "*" followed by X, X holds no other
// wildcard and only ASCII bytes other than "k", "s", NUL and line breaks: the
// word's expression then matches a text exactly when the text ends in X and
// no line break lies between X and the start or the last "/" before X.
std::optional<std::string> wildcard_suffix(std::string_view word);

// The suffix test that stands for such a word's expression.
bool wildcard_suffix_matches(std::string_view text, std::string_view suffix);

// The regular expression of a wildcard word: "(?:^|/)", the word with
// metacharacters escaped and "*" as ".*", "?" as ".", then "$".
std::string wildcard_regex(std::string_view word);

}  // namespace query

}  // namespace pw::core
