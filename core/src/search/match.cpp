// Matching of parsed queries against catalogue records: the predicates, the
// name test with its pinyin reading test, and the prefilter's term.
#include "core/search/match.h"

#include <unicode/uchar.h>

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/catalogue/block.h"
#include "core/text/file_kind.h"
#include "core/text/normalize.h"
#include "core/text/pinyin.h"
#include "search/equal_bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pw::core {
namespace {

// A set of positions 0 to 127 in a term.
using PositionSet = unsigned __int128;

char32_t next_char(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  size_t len = 1;
  char32_t c = b0;
  if (b0 >= 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  }
  if (pos + len > text.size()) len = text.size() - pos;  // damaged text: take what is left
  for (size_t i = 1; i < len; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += len;
  return c;
}

// Letters and numbers in the Unicode sense.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return u_isUAlphabetic(static_cast<UChar32>(c)) ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool contains(std::string_view haystack, const SubstringFinder& finder) {
  return finder.found_in(haystack);
}

// The extension of a record: empty for folders, else what follows the last
// "." of the name.
std::string_view record_extension(const RecordView& record) {
  if (record.folder()) return {};
  return extension(record.name());
}

bool content_holds(std::span<const ContentHits> hits, size_t term, std::string_view relative) {
  return term < hits.size() && hits[term].contains(relative);
}

struct PredicateTest {
  const RecordView& record;
  std::string_view device;
  std::span<const ContentHits> hits;

  bool operator()(const NameTerm& p) const { return name_test(p.finder, record); }
  bool operator()(const PathTerm& p) const {
    return record.normalized.find(p.text) != std::string_view::npos;
  }
  bool operator()(const DeviceTerm& p) const {
    return device.find(p.text) != std::string_view::npos;
  }
  bool operator()(const ExtensionList& p) const {
    if (p.codes && record.extension != RecordView::kUnknownExtension) {
      // Short extensions compare as numbers; a long one equals none of them.
      for (const uint32_t code : *p.codes) {
        if (code == record.extension) return true;
      }
      return false;
    }
    const std::string_view ext = record_extension(record);
    for (const std::string& x : p.extensions) {
      if (x == ext) return true;
    }
    return false;
  }
  bool operator()(const IsFolder& p) const { return record.folder() == p.folder; }
  bool operator()(const SizeRange& p) const {
    return !record.folder() && p.bytes.contains(static_cast<i128>(record.size));
  }
  bool operator()(const ModifiedRange& p) const {
    return p.seconds.contains(static_cast<i128>(record.modified_seconds));
  }
  bool operator()(const Pattern& p) const {
    if (p.suffix && !p.suffix->empty()) {
      if (record.tail.known != 0) {
        // The known last bytes of the path decide a suffix no longer than
        // them and rule out most records for a longer one.
        const size_t known = std::min<size_t>(record.tail.known, p.suffix->size());
        const size_t shift = 8 * (4 - known);
        const std::string_view last = std::string_view(*p.suffix).substr(p.suffix->size() - known);
        if ((record.tail.code >> shift) != (tail_code(last) >> shift)) return false;
        if (p.suffix->size() == known) return true;
      } else if (record.tail.last_class != 0 &&
                 record.tail.last_class !=
                     end_class(static_cast<unsigned char>(p.suffix->back()))) {
        return false;  // the last byte's class rules out most of the rest
      }
    }
    if (!p.suffix && p.literal && !p.literal->found_in(record.normalized)) return false;
    return p.search_in(record.normalized);
  }
  bool operator()(const ContentTerm& p) const {
    return content_holds(hits, p.term, record.relative);
  }
  bool operator()(const NameOrContent& p) const {
    return name_test(p.finder, record) || content_holds(hits, p.term, record.relative);
  }
};

// Conditions answered from the record's size and time alone.
bool reads_fields_only(const Predicate& p) {
  return std::holds_alternative<IsFolder>(p) || std::holds_alternative<SizeRange>(p) ||
         std::holds_alternative<ModifiedRange>(p);
}

}  // namespace

std::string_view RecordView::name() const {
  const void* slash =
      normalized.empty() ? nullptr : memrchr(normalized.data(), '/', normalized.size());
  if (slash == nullptr) return normalized;
  return normalized.substr(
      static_cast<size_t>(static_cast<const char*>(slash) - normalized.data()) + 1);
}

bool matches(const Query& query, const RecordView& record, std::string_view device,
             std::span<const ContentHits> hits, uint64_t groups) {
  const PredicateTest test{record, device, hits};
  for (size_t g = 0; g < query.groups().size(); ++g) {
    if (g < 64 && (groups >> g & 1) == 0) continue;
    const QueryGroup& group = query.groups()[g];
    // The conditions on the record's own fields first: they read no string,
    // and the outcome of a group does not depend on the order of its entries.
    bool all = true;
    for (const QueryEntry& entry : group) {
      if (reads_fields_only(entry.predicate) &&
          std::visit(test, entry.predicate) == entry.negated) {
        all = false;
        break;
      }
    }
    for (size_t e = 0; all && e < group.size(); ++e) {
      const QueryEntry& entry = group[e];
      if (!reads_fields_only(entry.predicate) &&
          std::visit(test, entry.predicate) == entry.negated) {
        all = false;
      }
    }
    if (all) return true;
  }
  return false;
}

bool reads_fields_only(const Query& query) {
  if (query.groups().empty()) return false;
  for (const QueryGroup& group : query.groups()) {
    for (const QueryEntry& entry : group) {
      if (!reads_fields_only(entry.predicate)) return false;
    }
  }
  return true;
}

namespace {

// False when the reading test cannot pass the term in a name of these
// reading starts: the term is empty or begins with none of them.
bool may_begin_a_reading(std::string_view term, uint32_t starts) {
  return !term.empty() && (start_bit(static_cast<unsigned char>(term[0])) & ~starts) == 0;
}

}  // namespace

bool name_test(const SubstringFinder& finder, const RecordView& record) {
  if (contains(record.normalized, finder)) return true;
  if (record.initials.empty()) return false;
  if (contains(record.initials, finder) || contains(record.pinyin, finder)) return true;
  if (!finder.readable()) return false;
  // Without a polyphone among the run's names, every spelling the reading
  // test accepts is already a substring of the stored reading or initials.
  if (record.run_mask != RecordView::kUnknownRunMask &&
      (record.run_mask == 0 || (finder.letter_mask() & ~record.run_mask) != 0)) {
    return false;
  }
  return may_begin_a_reading(finder.needle(), record.reading_starts) &&
         reading_test(finder.needle(), record.name());
}

bool reading_test(std::string_view term, std::string_view name) {
  const size_t n = term.size();
  if (n == 0 || n > 127) return false;
  for (const char ch : term) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  PositionSet full = 1;     // positions reached by whole readings
  PositionSet initial = 1;  // positions reached by one initial letter per syllable
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t start = pos;
    const char32_t c = next_char(name, pos);
    // Characters with readings are Han characters, letters in the Unicode sense.
    std::span<const std::string_view> readings =
        c < 0x80 ? std::span<const std::string_view>() : pinyin_readings(c);
    const std::string_view self = name.substr(start, pos - start);
    if (readings.empty()) {
      if (!is_alphanumeric(c)) continue;
      readings = std::span<const std::string_view>(&self, 1);
    }
    PositionSet next_full = 1;
    PositionSet next_initial = 1;
    for (PositionSet live = full | initial; live != 0; live &= live - 1) {
      const auto low = static_cast<uint64_t>(live);
      const size_t p =
          low != 0 ? static_cast<size_t>(__builtin_ctzll(low))
                   : 64 + static_cast<size_t>(__builtin_ctzll(static_cast<uint64_t>(live >> 64)));
      const PositionSet bit = PositionSet{1} << p;
      const bool in_full = (full & bit) != 0;
      const bool in_initial = (initial & bit) != 0;
      const std::string_view rest = term.substr(p);
      for (const std::string_view r : readings) {
        if (r.empty()) continue;
        if (in_full) {
          // Readings are a few letters: compared in place, not by a call.
          const size_t common = std::min(r.size(), rest.size());
          if (equal_bytes(r.data(), rest.data(), common)) {
            if (common == rest.size()) return true;         // the rest begins this reading
            next_full |= PositionSet{1} << (p + r.size());  // the reading begins the rest
          }
        }
        if (in_initial && term[p] == r[0]) {
          if (p + 1 == n) return true;
          next_initial |= PositionSet{1} << (p + 1);
        }
      }
    }
    full = next_full;
    initial = next_initial;
  }
  return false;
}

RunFilter::RunFilter(const Query& query, bool enabled) {
  if (!enabled || query.groups().empty() || query.groups().size() > 64) return;
  for (const QueryGroup& group : query.groups()) {
    Group chosen{nullptr, false, GramKey({})};
    // The group's non-negated name terms; the longest literal leads, as the
    // rarest mostly, and the others' holders are looked for only in runs
    // whose records hold it.
    std::vector<const SubstringFinder*> terms;
    bool only_terms = true;
    for (const QueryEntry& entry : group) {
      const auto* term = std::get_if<NameTerm>(&entry.predicate);
      if (term != nullptr && !entry.negated) {
        terms.push_back(&term->finder);
      } else {
        only_terms = false;
      }
    }
    if (!terms.empty()) {
      const auto lead = std::ranges::max_element(
          terms, {}, [](const SubstringFinder* finder) { return finder->needle().size(); });
      std::iter_swap(terms.begin(), lead);
      const SubstringFinder& finder = *terms.front();
      chosen = Group{&finder, finder.mask_usable(), GramKey(finder.needle())};
      // A term of an empty literal passes every record, and the run sets
      // are held in 64 places: the further terms are then tested record by
      // record.
      const bool intersected =
          terms.size() > 1 &&
          std::ranges::none_of(terms, [](const auto* f) { return f->needle().empty(); }) &&
          query.groups().size() + others_.size() + terms.size() - 1 <= 64;
      chosen.reading = chosen.mask_usable && finder.readable();
      if (intersected) {
        chosen.others_begin = static_cast<uint32_t>(others_.size());
        for (size_t t = 1; t < terms.size(); ++t) {
          others_.push_back(Other{terms[t], GramKey(terms[t]->needle())});
          chosen.reading = chosen.reading || terms[t]->readable();
        }
        chosen.others_end = static_cast<uint32_t>(others_.size());
        if (only_terms) conjoined_ |= uint64_t{1} << groups_.size();
      }
    }
    if (chosen.finder == nullptr) {
      for (const QueryEntry& entry : group) {
        if (entry.negated) continue;
        // A leading-star word is answered per record from the sketch's path
        // tails, cheaper than looking for its literal in the runs' text.
        if (const auto* pattern = std::get_if<Pattern>(&entry.predicate);
            pattern && pattern->literal && !pattern->suffix) {
          chosen = Group{&*pattern->literal, false, GramKey(pattern->literal->needle())};
          break;
        }
      }
    }
    if (chosen.finder == nullptr) {
      groups_.clear();
      others_.clear();
      deciding_ = 0;
      plain_ = 0;
      seeking_ = 0;
      conjoined_ = 0;
      return;
    }
    const std::string& needle = chosen.finder->needle();
    const bool plain = group.size() == 1 && !group[0].negated &&
                       std::holds_alternative<NameTerm>(group[0].predicate);
    if (plain) plain_ |= uint64_t{1} << groups_.size();
    if (plain && needle.size() == 1 && needle[0] >= 'a' && needle[0] <= 'z') {
      // The name test of one letter holds exactly when the normalised path,
      // the reading or the initials hold the letter.
      deciding_ |= uint64_t{1} << groups_.size();
    } else if (!needle.empty()) {
      seeking_ |= uint64_t{1} << groups_.size();
    }
    groups_.push_back(chosen);
  }
  const auto wide = [](const SubstringFinder& finder) {
    return std::ranges::any_of(finder.needle(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  wide_ = std::ranges::any_of(groups_, [&](const Group& g) { return wide(*g.finder); }) ||
          std::ranges::any_of(others_, [&](const Other& o) { return wide(*o.finder); });
}

uint64_t RunFilter::admit(std::string_view run_text, uint32_t run_mask) const {
  if (groups_.empty()) return ~uint64_t{0};
  uint64_t admitted = 0;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    if (group.finder->found_in(run_text) ||
        (group.mask_usable && (group.finder->letter_mask() & ~run_mask) == 0)) {
      admitted |= uint64_t{1} << g;
    }
  }
  return admitted;
}

void RunFilter::block_runs(const BlockSketch& sketch, std::span<RunSet> out) const {
  for (size_t g = 0; g < groups_.size(); ++g) out[g] = sketch.runs_with(groups_[g].grams);
  for (size_t o = 0; o < others_.size(); ++o) {
    out[groups_.size() + o] = sketch.runs_with(others_[o].grams);
  }
}

namespace {

// Where the strings the name test reads begin: the normalised copy, or the
// relative path when it is its own normalised form.
uint32_t normal_start(const Record& record) {
  return record.normalized_end == record.path_end ? record.path_start : record.path_end;
}

struct Holders {
  uint64_t marked = 0;  // records with the literal inside one of their strings
  uint64_t sure = 0;    // those that pass a plain name term by it
};

// A set bit of `bits` at some position p with from <= p < to, or 0; from <
// to. Strings are mostly one to three words of positions long: those are
// read without a branch on their length.
inline uint64_t any_in(const uint64_t* bits, uint32_t from, uint32_t to) {
  const uint32_t first = from / 64;
  const uint32_t last = (to - 1) / 64;
  const uint64_t low = ~uint64_t{0} << (from % 64);
  const uint64_t high = ~uint64_t{0} >> (63 - (to - 1) % 64);
  // All ones when the range lies in one word: each end word then takes both masks.
  const uint64_t one = uint64_t{0} - static_cast<uint64_t>(first == last);
  // The word after the first counts only when it lies before the last; it is
  // read either way (the caller leaves a word past the end).
  const uint64_t middle = uint64_t{0} - static_cast<uint64_t>(first + 1 < last);
  uint64_t held = (bits[first] & low & (high | ~one)) | (bits[last] & high & (low | ~one)) |
                  (bits[first + 1] & middle);
  for (uint32_t w = first + 2; w < last; ++w) held |= bits[w];
  return held;
}

// A run whose marks lie in at most one word of 64 positions per this many
// records holds a rare literal (holders_of).
constexpr size_t kSparseMarks = 4;

// The holders of one group's literal among a run's records, from one pass
// over the run's text that marks every occurrence.
//
// The records are contiguous in the pool, the last ending with the text.
// Only the normalised path, and the reading and initials of a name that has
// initials, are read by the terms a group is chosen by: a record holds the
// literal when an occurrence starts in one of those strings at least n bytes
// before its end. An occurrence in a relative path that has a normalised copy,
// or one running from a string into the next, stands for nothing. A broad
// literal occurs in most records, and every record is tested; a rare one in a
// few, and only the records its occurrences lie in are.
Holders holders_of(const SubstringFinder& finder, bool plain, std::string_view run_text,
                   std::span<const Record> records, std::vector<uint64_t>& marks) {
  Holders out;
  const auto n = static_cast<uint32_t>(finder.needle().size());
  const size_t words = (run_text.size() + 63) / 64;
  // One word more, read by any_in and never set.
  if (marks.size() < words + 1) marks.resize(words + 1);
  finder.mark_all(run_text, std::span<uint64_t>(marks.data(), words));
  const uint64_t* const bits = marks.data();
  const uint32_t base = records.front().path_start;
  // Whether the string [begin, end) of the pool holds an occurrence.
  const auto holds = [&](uint32_t begin, uint32_t end) -> uint64_t {
    return end - begin >= n && any_in(bits, begin - base, end - base - n + 1) != 0;
  };
  const auto held_by = [&](const Record& r) -> uint64_t {
    uint64_t held = holds(normal_start(r), r.normalized_end);
    if (r.pinyin_end < r.initials_end) {
      held |= holds(r.normalized_end, r.pinyin_end) | holds(r.pinyin_end, r.initials_end);
    }
    return held;
  };
  // Counted only until the run is known not to be sparse: a broad literal
  // leaves that after its first few words.
  const size_t sparse_words = records.size() / kSparseMarks;
  size_t marked_words = 0;
  for (size_t w = 0; w < words && marked_words <= sparse_words; ++w) {
    marked_words += bits[w] != 0;
  }
  if (marked_words <= sparse_words) {
    // A rare literal: only the records its occurrences lie in are tested.
    size_t i = 0;
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
        const size_t at = w * 64 + static_cast<size_t>(std::countr_zero(word));
        while (records[i].initials_end - base <= at) ++i;
        out.marked |= held_by(records[i]) << i;
      }
    }
  } else {
    for (size_t i = 0; i < records.size(); ++i) out.marked |= held_by(records[i]) << i;
  }
  // For a plain name term an occurrence inside one of its strings is what
  // the name test looks for: those records need no second look.
  if (plain) out.sure = out.marked;
  return out;
}

constexpr uint32_t kNowhere = ~uint32_t{0};

// The first position p with begin <= p and p + n <= end at which the needle
// (n >= 1 bytes) occurs in text, or kNowhere. Reads no byte at or past
// text + size (end <= size). Sixteen positions at a time: those whose first
// and last bytes agree with the needle's are verified byte by byte.
inline uint32_t first_in(const char* text, uint32_t size, uint32_t begin, uint32_t end,
                         const char* needle, uint32_t n) {
  if (end < begin || end - begin < n) return kNowhere;
  const uint32_t last = end - n;  // the last position an occurrence may start at
  uint32_t p = begin;
#if defined(__SSE2__)
  if (size >= n + 15) {
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i final = _mm_set1_epi8(needle[n - 1]);
    for (; p <= last; p += 16) {
      // Near the end of the text the sixteen positions are taken from
      // further back, and those before p dropped.
      const uint32_t at = std::min(p, size - n - 15);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + n - 1));
      uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(
                          _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final)))) >>
                      (p - at);
      if (last - p < 15) mask &= (uint32_t{2} << (last - p)) - 1;
      for (; mask != 0; mask &= mask - 1) {
        const uint32_t q = p + static_cast<uint32_t>(__builtin_ctz(mask));
        if (n <= 2 || equal_bytes(text + q + 1, needle + 1, n - 2)) return q;
      }
    }
    return kNowhere;
  }
#endif
  for (; p <= last; ++p) {
    if (text[p] == needle[0] && equal_bytes(text + p + 1, needle + 1, n - 1)) return p;
  }
  return kNowhere;
}

// How many records ahead chained_holders asks for the bytes it will read.
constexpr size_t kReadAhead = 8;

// holders_of for a run whose records' shared prefixes are known (see
// RunFilter::admit_run). Record by record it keeps where the first
// occurrence in the normalised path ends: when that lies inside the bytes
// the next path shares, the next path holds the same first occurrence;
// otherwise every occurrence the next path has ends past the shared bytes,
// and only those bytes and the n - 1 before them are searched. Each run
// starts afresh with its first record, so that a run skipped by its grams
// breaks no chain.
//
// Only the records of `wanted` (bit i for record i) are asked for: the
// others are passed over unread, and the next one wanted is chained to the
// last one tested through the fewest bytes any path between them shares.
Holders chained_holders(const SubstringFinder& finder, bool plain, std::string_view run_text,
                        std::span<const Record> records, std::span<const uint8_t> shared,
                        std::span<const uint32_t> letters, std::span<const uint16_t> fresh,
                        uint64_t wanted = ~uint64_t{0}, std::span<const uint64_t> chars = {},
                        uint64_t char_need = 0) {
  Holders out;
  const std::string& needle = finder.needle();
  const uint32_t needed = letters.empty() ? 0 : finder.letter_mask();
  if (chars.empty()) char_need = 0;
  const auto n = static_cast<uint32_t>(needle.size());
  // The letters of the bytes past the shared ones decide for a literal short
  // enough to lie within them.
  const uint16_t fresh_needed =
      fresh.empty() || n > BlockSketch::kFreshLead + 1 ? 0 : BlockSketch::fold_letters(needed);
  const char* const text = run_text.data();
  const auto size = static_cast<uint32_t>(run_text.size());
  const uint32_t base = records.front().path_start;
  // The end of the previous record's first occurrence, counted from the
  // start of its normalised path, or kNowhere.
  uint32_t ends = kNowhere;
  // The fewest leading bytes the paths passed over since the last record
  // tested share with the path before them (0 before the first tested).
  uint32_t passed = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if ((wanted >> i & 1) == 0) {
      if (i != 0) passed = std::min<uint32_t>(passed, shared[i]);
      continue;
    }
    const uint32_t kept = i == 0 ? 0 : std::min<uint32_t>(passed, shared[i]);
    // The fresh letters count from the bytes this path shares with the one
    // just before it.
    const bool fresh_counts = i == 0 || kept == shared[i];
    passed = kNowhere;
    if ((needed & ~(needed == 0 ? 0 : letters[i])) != 0 ||
        (char_need & ~(char_need == 0 ? 0 : chars[i])) != 0) {
      ends = kNowhere;  // none of its strings can hold the literal
      continue;
    }
    uint64_t held = 1;
    if (fresh_needed != 0 && fresh_counts && ends > kept && (fresh_needed & ~fresh[i]) != 0) {
      // Neither the bytes past the shared ones nor the reading and initials
      // hold every letter of the literal: no occurrence, and none handed on.
      ends = kNowhere;
      continue;
    }
    if (ends > kept) {
      // Records of one folder mostly fare alike: when this one's path must
      // be read, so will a later one's, whose bytes are asked for now.
      if (i + kReadAhead < records.size()) {
        const Record& later = records[i + kReadAhead];
        __builtin_prefetch(text + (later.normalized_end - base) - 1);
        __builtin_prefetch(text + (normal_start(later) - base) + shared[i + kReadAhead]);
      }
      const uint32_t start = normal_start(r) - base;
      const uint32_t from = kept >= n ? kept - n + 1 : 0;
      const uint32_t at =
          first_in(text, size, start + from, r.normalized_end - base, needle.data(), n);
      ends = at == kNowhere ? kNowhere : at + n - start;
      held = at != kNowhere;
    }
    if (held == 0 && r.pinyin_end < r.initials_end) {
      const uint32_t reading = r.normalized_end - base;
      const uint32_t initials = r.pinyin_end - base;
      held = first_in(text, size, reading, initials, needle.data(), n) != kNowhere ||
             first_in(text, size, initials, r.initials_end - base, needle.data(), n) != kNowhere;
    }
    out.marked |= held << i;
  }
  if (plain) out.sure = out.marked;
  return out;
}

// The holders of a further name term's literal among the records of
// `among` (bit i for record i of the run), and maybe others: only the
// records from the first to the last of them are read, and with the shared
// prefixes only those of them.
uint64_t other_holders(const SubstringFinder& finder, uint64_t among, std::string_view run_text,
                       std::span<const Record> records, std::vector<uint64_t>& marks,
                       std::span<const uint8_t> shared, std::span<const uint32_t> letters,
                       std::span<const uint16_t> fresh, std::span<const uint64_t> chars,
                       uint64_t char_need) {
  if (!shared.empty()) {
    return chained_holders(finder, false, run_text, records, shared, letters, fresh, among, chars,
                           char_need)
        .marked;
  }
  const auto first = static_cast<size_t>(std::countr_zero(among));
  const size_t count = 64 - static_cast<size_t>(std::countl_zero(among)) - first;
  const std::span<const Record> part = records.subspan(first, count);
  const uint32_t base = records.front().path_start;
  const std::string_view text = run_text.substr(part.front().path_start - base,
                                                part.back().initials_end - part.front().path_start);
  return holders_of(finder, false, text, part, marks).marked << first;
}

}  // namespace

RunFilter::RunVerdict RunFilter::admit_run(std::string_view run_text, uint32_t run_mask, size_t run,
                                           std::span<const RunSet> runs,
                                           std::span<const Record> records,
                                           std::span<uint64_t> holders, std::span<uint64_t> proven,
                                           std::vector<uint64_t>& marks) const {
  return admit_run(run_text, run_mask, run, runs, records, holders, proven, marks, {});
}

RunFilter::RunVerdict RunFilter::admit_run(
    std::string_view run_text, uint32_t run_mask, size_t run, std::span<const RunSet> runs,
    std::span<const Record> records, std::span<uint64_t> holders, std::span<uint64_t> proven,
    std::vector<uint64_t>& marks, std::span<const uint8_t> shared,
    std::span<const uint32_t> letters, std::span<const uint16_t> fresh, uint64_t wanted,
    std::span<const uint64_t> chars, std::span<const uint64_t> char_needs) const {
  RunVerdict verdict;
  const auto char_need = [&](size_t k) { return char_needs.empty() ? 0 : char_needs[k]; };
  for (size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    const SubstringFinder& finder = *group.finder;
    proven[g] = 0;
    holders[g] = 0;
    if (runs[g].contains(run) && !records.empty()) {
      if ((deciding_ >> g & 1) != 0 || finder.needle().empty()) {
        // The letters decide, or every record holds the empty literal (and
        // so passes the group when it is a plain name term).
        if (finder.found_in(run_text)) {
          verdict.text |= uint64_t{1} << g;
          holders[g] = ~uint64_t{0};
          if (finder.needle().empty() && (plain_ >> g & 1) != 0) proven[g] = ~uint64_t{0};
          continue;
        }
      } else {
        // Without the shared prefixes (an empty span) every byte is marked.
        Holders found = shared.empty()
                            ? holders_of(finder, (plain_ >> g & 1) != 0, run_text, records, marks)
                            : chained_holders(finder, (plain_ >> g & 1) != 0, run_text, records,
                                              shared, letters, fresh, wanted, chars, char_need(g));
        // The further name terms: a record that lacks one of their literals
        // passes the group only through that term's reading test, which
        // candidates() leaves to the polyphonic names. Holding every literal
        // passes a group of name terms alone.
        for (uint32_t o = group.others_begin; o < group.others_end && found.marked != 0; ++o) {
          found.marked =
              runs[groups_.size() + o].contains(run)
                  ? found.marked & other_holders(*others_[o].finder, found.marked, run_text,
                                                 records, marks, shared, letters, fresh, chars,
                                                 char_need(groups_.size() + o))
                  : 0;
        }
        if ((conjoined_ >> g & 1) != 0) found.sure = found.marked;
        if (found.marked != 0) {
          verdict.text |= uint64_t{1} << g;
          holders[g] = found.marked;
          proven[g] = found.sure;
          continue;
        }
      }
    }
    if (group.mask_usable && (finder.letter_mask() & ~run_mask) == 0) {
      verdict.masked |= uint64_t{1} << g;
    } else if (group.reading && group.others_begin != group.others_end &&
               readable_within(group, run_mask)) {
      verdict.masked |= uint64_t{1} << g;
    }
  }
  return verdict;
}

template <typename Word, typename Need>
RunFilter::RunVerdict RunFilter::admit_by_words(std::span<const Word> words, Need need,
                                                uint32_t run_mask, size_t run,
                                                std::span<const RunSet> runs,
                                                std::span<uint64_t> holders,
                                                std::span<uint64_t> proven) const {
  RunVerdict verdict;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    const Word needed = need(g);
    holders[g] = 0;
    proven[g] = 0;
    if (runs[g].contains(run) && !words.empty()) {
      // The words are those of every string the name test reads: holding
      // the letter or character is passing the plain term. A run without a
      // holder still passes by text, so that its polyphonic names meet the
      // reading test.
      uint64_t held = 0;
      for (size_t i = 0; i < words.size(); ++i) {
        held |= uint64_t{(needed & ~words[i]) == 0} << i;
      }
      verdict.text |= uint64_t{1} << g;
      holders[g] = held;
      proven[g] = held;
      continue;
    }
    if (group.mask_usable && (group.finder->letter_mask() & ~run_mask) == 0) {
      verdict.masked |= uint64_t{1} << g;
    }
  }
  return verdict;
}

RunFilter::RunVerdict RunFilter::admit_by_letters(std::span<const uint32_t> letters,
                                                  uint32_t run_mask, size_t run,
                                                  std::span<const RunSet> runs,
                                                  std::span<uint64_t> holders,
                                                  std::span<uint64_t> proven) const {
  return admit_by_words(
      letters, [&](size_t g) { return groups_[g].finder->letter_mask(); }, run_mask, run, runs,
      holders, proven);
}

RunFilter::RunVerdict RunFilter::admit_by_chars(std::span<const uint64_t> chars,
                                                std::span<const uint64_t> needs, uint32_t run_mask,
                                                size_t run, std::span<const RunSet> runs,
                                                std::span<uint64_t> holders,
                                                std::span<uint64_t> proven) const {
  return admit_by_words(
      chars, [&](size_t g) { return needs[g]; }, run_mask, run, runs, holders, proven);
}

bool RunFilter::char_needs(const BlockSketch& sketch, std::span<uint64_t> needs) const {
  bool decide = !groups_.empty() && others_.empty();
  for (size_t g = 0; g < groups_.size(); ++g) {
    bool whole = false;
    needs[g] = sketch.char_need(groups_[g].finder->needle(), whole);
    decide = decide && whole && (plain_ >> g & 1) != 0;
  }
  for (size_t o = 0; o < others_.size(); ++o) {
    bool whole = false;
    needs[groups_.size() + o] = sketch.char_need(others_[o].finder->needle(), whole);
  }
  return decide;
}

bool RunFilter::passes_by_reading(uint64_t groups, std::string_view name, uint32_t reading_mask,
                                  uint32_t starts) const {
  if (reading_mask == 0) return false;
  for (uint64_t live = groups & plain_; live != 0; live &= live - 1) {
    const SubstringFinder& finder = *groups_[static_cast<size_t>(std::countr_zero(live))].finder;
    if (finder.readable() && (finder.letter_mask() & ~reading_mask) == 0 &&
        may_begin_a_reading(finder.needle(), starts) && reading_test(finder.needle(), name)) {
      return true;
    }
  }
  return false;
}

uint64_t RunFilter::candidates(const RunVerdict& verdict, std::span<const uint64_t> holders,
                               uint64_t polyphonic) const {
  uint64_t out = 0;
  for (uint64_t live = verdict.text | verdict.masked; live != 0; live &= live - 1) {
    const auto g = static_cast<size_t>(std::countr_zero(live));
    if ((verdict.text >> g & 1) != 0) out |= holders[g];
    if (groups_[g].reading) out |= polyphonic;
  }
  return out;
}

const SubstringFinder* Query::prefilter() const {
  if (groups_.size() != 1) return nullptr;
  for (const QueryEntry& entry : groups_[0]) {
    if (entry.negated) continue;
    if (const auto* term = std::get_if<NameTerm>(&entry.predicate)) return &term->finder;
  }
  return nullptr;
}

bool Query::requires_content() const {
  for (const QueryGroup& group : groups_) {
    bool has = false;
    for (const QueryEntry& entry : group) {
      if (!entry.negated && std::holds_alternative<ContentTerm>(entry.predicate)) {
        has = true;
        break;
      }
    }
    if (!has) return false;
  }
  return true;
}

}  // namespace pw::core
