// Matching a parsed `Query` against one catalogue record, and the cheap tests
// that let a search skip whole runs of 64 records before looking at any of
// them.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/catalogue/block_sketch.h"
#include "core/catalogue/record.h"
#include "core/search/query.h"

namespace pw::core {

// What the matcher reads of one record: its fields and its strings, all
// slices of the block's pool.
struct RecordView {
  uint64_t size = 0;  // the largest u64 marks a folder
  int64_t modified_seconds = 0;
  std::string_view relative;    // path relative to the catalogue root
  std::string_view normalized;  // normalised form of `relative`
  std::string_view pinyin;      // reading of the name; empty for ASCII names
  std::string_view initials;    // initials of the name; empty for ASCII names
  // The reading mask of the record's run of 64 (kUnknownRunMask when not
  // known). The reading test can only add matches for names with a polyphonic
  // character, and then only for terms whose letters the mask holds.
  uint32_t run_mask = kUnknownRunMask;
  // extension_code of the record's extension (core/catalogue/block_sketch.h), or
  // kUnknownExtension when not known.
  uint32_t extension = kUnknownExtension;
  // The last bytes of the normalised path, as far as known without reading
  // it (core/catalogue/block_sketch.h); never known for a path holding a line feed.
  PathTail tail;
  // When `run_mask` is the record's own reading mask and not 0, the
  // reading_starts of its name (core/catalogue/block.h): the reading test is not
  // tried for a term beginning with none of them. kUnknownStarts otherwise.
  uint32_t reading_starts = kUnknownStarts;

  static constexpr uint32_t kUnknownRunMask = ~uint32_t{0};
  static constexpr uint32_t kUnknownStarts = ~uint32_t{0};
  // Neither a code of a short extension nor kLongExtension.
  static constexpr uint32_t kUnknownExtension = kUnknownExtensionCode;

  bool folder() const { return size == ~uint64_t{0}; }
  // The last "/"-separated component of the normalised path.
  std::string_view name() const;
};

// True when the record satisfies the query: one group whose entries all hold.
// `device` is the normalised device name of the record's catalogue, `hits` the
// content hits of that catalogue, one map per content term (a missing map
// counts as empty). A query without groups matches nothing.
// `groups` has bit g clear for each group g below 64 that is known not to
// match (see RunFilter); such groups are not tested.
bool matches(const Query& query, const RecordView& record, std::string_view device,
             std::span<const ContentHits> hits, uint64_t groups = ~uint64_t{0});

// True when every condition of the query reads only a record's size and
// time (IsFolder, SizeRange, ModifiedRange) and the query has a group: its
// matching needs none of the record's strings.
bool reads_fields_only(const Query& query);

// The name test of a term against a record: the term occurs in the normalised
// path, or (for names that carry readings) in the initials or the pinyin
// reading, or can be spelled from the pinyin readings of consecutive
// characters of the name.
bool name_test(const SubstringFinder& finder, const RecordView& record);

// The reading test alone: `term` (1 to 127 ASCII letters and digits, else
// false) spelled by consecutive characters of `name`, either as whole
// readings (the last possibly cut short) or as one initial letter each. Every
// reading of a polyphonic character counts.
bool reading_test(std::string_view term, std::string_view name);

// The per-run test of a query's name term. A run that fails it holds no
// record that can satisfy the query.
class RunPrefilter {
 public:
  // Without a finder nothing is ever skipped.
  explicit RunPrefilter(const SubstringFinder* finder) : finder_(finder) {}

  bool active() const { return finder_ != nullptr; }
  // True when the run must be examined record by record. `run_text` is the
  // pool slice holding every string of the run, `run_mask` its reading mask.
  bool admits(std::string_view run_text, uint32_t run_mask) const {
    if (finder_ == nullptr || finder_->found_in(run_text)) return true;
    if (!finder_->mask_usable()) return false;
    return (finder_->letter_mask() & ~run_mask) == 0;
  }

 private:
  const SubstringFinder* finder_;
};

// The prefilter of a whole query: for each group, the finder of its first
// non-negated name term (or else the literal of its first non-negated
// wildcard), tested once per run of 64 records. With one group this is the
// run test above; with several, a run is skipped when every group rules it
// out, and groups that rule it out are not tested for its records.
class RunFilter {
 public:
  // Inactive (admits everything) when `enabled` is false, the query has no
  // groups or more than 64, or some group has neither a name term nor a
  // wildcard literal.
  RunFilter(const Query& query, bool enabled);

  bool active() const { return !groups_.empty(); }
  size_t group_count() const { return groups_.size(); }
  // How many run sets block_runs gives: one per group, then one per further
  // name term of a group with several (whose holders are intersected).
  size_t run_set_count() const { return groups_.size() + others_.size(); }
  // Bit g set for each group g that may match a record of the run; 0 means
  // the run can be skipped.
  uint64_t admit(std::string_view run_text, uint32_t run_mask) const;

  // How a run passed: groups whose literal occurs in the run's text, and
  // groups let in by the run's reading mask alone (whose name term can then
  // match only through the reading test).
  struct RunVerdict {
    uint64_t text = 0;
    uint64_t masked = 0;
    bool any() const { return (text | masked) != 0; }
  };

  // The runs of a block each group's literal may occur in, by the block's
  // gram table: out[g] for group g, and after the groups' those of the
  // further name terms. Requires out.size() >= run_set_count().
  void block_runs(const BlockSketch& sketch, std::span<RunSet> out) const;
  // True when the sets from block_runs let the literal of some group whose
  // holders admit_run looks for record by record occur in run number `run`
  // (groups decided by the records' letters need none).
  bool seeks_holders(std::span<const RunSet> runs, size_t run) const {
    for (uint64_t live = seeking_; live != 0; live &= live - 1) {
      if (runs[static_cast<size_t>(std::countr_zero(live))].contains(run)) return true;
    }
    return false;
  }
  // `admit` for run number `run` of a block, with the sets from block_runs:
  // a group whose set lacks the run is treated as not finding its literal,
  // without reading the text. `records` are the run's records (their
  // strings make up `run_text`); for each group g let in by its text,
  // holders[g] gets bit i for every record i of the run (counted from the
  // first) whose normalised path, or reading or initials (when it has
  // initials), hold the literal (for a group of several name terms: every
  // one of their literals), and proven[g] those among them known to pass
  // the group by it (all of them for a group of plain name terms only).
  // A group counts as let in by text only when some record holds its
  // literals so. Requires holders.size() and proven.size() >=
  // group_count(), runs.size() >= run_set_count(); `marks` is scratch
  // space, grown as needed.
  RunVerdict admit_run(std::string_view run_text, uint32_t run_mask, size_t run,
                       std::span<const RunSet> runs, std::span<const Record> records,
                       std::span<uint64_t> holders, std::span<uint64_t> proven,
                       std::vector<uint64_t>& marks) const;
  // The same, knowing for each record i of the run after the first how many
  // leading bytes its normalised path shares with record i - 1's (shared[i],
  // never more than they share; shared[0] is not read): a record whose path
  // repeats the previous one's first occurrence of a literal holds it
  // without a look, and otherwise only the bytes after the shared ones (and
  // the literal's length less one before them) are searched. The relative
  // paths and the shared folders are not read at all. With `letters` (empty,
  // or letters[i] holding at least the lower-case letters of record i's
  // normalised path, reading and initials), a record lacking one of a
  // literal's letters is not read either. With `fresh` as well (empty, or
  // fresh[i] holding at least BlockSketch::fresh_letters of record i, as
  // worked out from these shared counts), a record whose bytes past the
  // shared ones lack one of a short literal's letters is not read. An empty
  // `shared` tests the run as the overload above does; otherwise
  // shared.size() >= records.size(). With shared prefixes, only the records
  // of `wanted` (bit i for record i) are read: the holders and proven of
  // the others are then left out.
  RunVerdict admit_run(std::string_view run_text, uint32_t run_mask, size_t run,
                       std::span<const RunSet> runs, std::span<const Record> records,
                       std::span<uint64_t> holders, std::span<uint64_t> proven,
                       std::vector<uint64_t>& marks, std::span<const uint8_t> shared,
                       std::span<const uint32_t> letters = {}, std::span<const uint16_t> fresh = {},
                       uint64_t wanted = ~uint64_t{0}, std::span<const uint64_t> chars = {},
                       std::span<const uint64_t> char_needs = {}) const;
  // With `chars` as well (empty, or chars[i] the word of record i from
  // BlockSketch::char_words) and `char_needs` from char_needs (empty when
  // `chars` is), a record lacking one of a literal's common characters is
  // not read either.
  //
  // For each group and then each further name term, in the order of
  // block_runs, the bits of the sketch's common characters its literal
  // holds (BlockSketch::char_need) go to needs[k]. Answers true when they
  // decide every group: each is one plain name term whose literal is one of
  // the sketch's common characters. Requires needs.size() >= run_set_count().
  bool char_needs(const BlockSketch& sketch, std::span<uint64_t> needs) const;
  // True when some literal char_needs looks at holds a byte beyond ASCII:
  // otherwise every need is 0.
  bool has_wide_literals() const { return wide_; }
  // admit_by_letters for a filter whose characters decide (char_needs
  // answered true for the block), from the run's words of
  // BlockSketch::char_words and the needs char_needs gave: a record passes
  // a group whose run set holds the run when its word holds the group's
  // character.
  RunVerdict admit_by_chars(std::span<const uint64_t> chars, std::span<const uint64_t> needs,
                            uint32_t run_mask, size_t run, std::span<const RunSet> runs,
                            std::span<uint64_t> holders, std::span<uint64_t> proven) const;
  // The records of a passed run (bit i for record i, counted from the run's
  // first) that record_groups may give a group: the holders of the groups
  // let in by text, and, when the reading test may pass a group, the records
  // with a polyphonic name (`polyphonic`, bit i when record i's reading mask
  // is not 0). Every other record of the run gets none.
  uint64_t candidates(const RunVerdict& verdict, std::span<const uint64_t> holders,
                      uint64_t polyphonic) const;
  // True when every group is one plain name term of one lower-case letter:
  // the records' letters (BlockSketch::letters) then decide each group, and
  // a run is matched without reading its text or its records.
  bool letters_decide() const {
    return !groups_.empty() && others_.empty() &&
           deciding_ == (groups_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << groups_.size()) - 1);
  }
  // admit_run for a filter whose letters decide (letters_decide()), from the
  // letter words of the run's records (`letters[i]` for record i, as
  // BlockSketch::letter_words gives them): every group whose run set holds
  // the run passes by text, with holders[g] and proven[g] the records whose
  // letters hold its letter; the others may pass by the run's reading mask
  // as in admit_run. Requires holders.size() and proven.size() >=
  // group_count(), runs.size() >= run_set_count().
  RunVerdict admit_by_letters(std::span<const uint32_t> letters, uint32_t run_mask, size_t run,
                              std::span<const RunSet> runs, std::span<uint64_t> holders,
                              std::span<uint64_t> proven) const;
  // The groups of a passed run that record `index` of the run can still
  // satisfy, by the holders of admit_run, the lower-case letters of its
  // normalised path, reading and initials and the reading mask of its name.
  // Called for every candidate record of a run: defined here to be inlined.
  uint64_t record_groups(const RunVerdict& verdict, std::span<const uint64_t> holders, size_t index,
                         uint32_t letters, uint32_t reading_mask) const {
    uint64_t groups = 0;
    for (uint64_t live = verdict.text | verdict.masked; live != 0; live &= live - 1) {
      const auto g = static_cast<size_t>(std::countr_zero(live));
      const Group& group = groups_[g];
      const uint32_t needed = group.finder->letter_mask();
      // A substring of the record's strings brings its letters along; the
      // reading test needs them among the readings of a polyphonic name.
      const bool by_text = (verdict.text >> g & 1) != 0 && (holders[g] >> index & 1) != 0 &&
                           (needed & ~letters) == 0;
      const bool by_reading = reading_mask != 0 && readable_within(group, reading_mask);
      if (by_text || by_reading) groups |= uint64_t{1} << g;
    }
    return groups;
  }
  // Of `groups`, those a record with these letters is known to satisfy
  // without looking at it: groups made of a single, plain name term of one
  // lower-case letter that the record's strings hold.
  // With `proven` from admit_run, also those groups the record was proven to
  // pass (`index` counted from the run's first record).
  uint64_t decided_groups(uint64_t groups, uint32_t letters, std::span<const uint64_t> proven,
                          size_t index) const {
    uint64_t decided = 0;
    for (uint64_t live = groups & plain_ & ~deciding_; live != 0; live &= live - 1) {
      const auto g = static_cast<size_t>(std::countr_zero(live));
      decided |= (proven[g] >> index & 1) << g;
    }
    for (uint64_t live = groups & deciding_; live != 0; live &= live - 1) {
      const auto g = static_cast<size_t>(std::countr_zero(live));
      if ((groups_[g].finder->letter_mask() & ~letters) == 0) decided |= uint64_t{1} << g;
    }
    return decided;
  }
  // Of `groups`, those of one plain name term. When decided_groups gives a
  // record none of them, their literals lie in none of its strings (the
  // holders are exact), so the reading test alone can still pass them.
  uint64_t plain_groups(uint64_t groups) const { return groups & plain_; }
  // True when the reading test passes the term of one of the plain groups
  // `groups` for the record name `name`, whose own reading mask is
  // `reading_mask` (0 without a polyphone: the test can then find nothing
  // the stored reading and initials do not hold) and whose reading_starts
  // are `starts`: a term beginning with none of them is not tested.
  bool passes_by_reading(uint64_t groups, std::string_view name, uint32_t reading_mask,
                         uint32_t starts) const;

 private:
  // A further non-negated name term of a group: a record passes the group
  // only when it holds this literal too or passes the term by reading.
  struct Other {
    const SubstringFinder* finder;
    GramKey grams;  // of the finder's literal
  };
  struct Group {
    const SubstringFinder* finder;
    bool mask_usable;  // name terms fall back on the reading mask, literals do not
    GramKey grams;     // of the finder's literal
    // The group's further name terms: others_[others_begin, others_end).
    uint32_t others_begin = 0;
    uint32_t others_end = 0;
    // Some name term of the group may pass by the reading test.
    bool reading = false;
  };
  // True when a record whose name has the reading mask `reading_mask` (not
  // 0) may pass some name term of the group by the reading test alone.
  // admit_by_letters and admit_by_chars: `need(g)` the bits group g's
  // literal needs in a record's word of `words`.
  template <typename Word, typename Need>
  RunVerdict admit_by_words(std::span<const Word> words, Need need, uint32_t run_mask, size_t run,
                            std::span<const RunSet> runs, std::span<uint64_t> holders,
                            std::span<uint64_t> proven) const;
  bool readable_within(const Group& group, uint32_t reading_mask) const {
    if (!group.reading) return false;
    if (group.mask_usable && group.finder->readable() &&
        (group.finder->letter_mask() & ~reading_mask) == 0) {
      return true;
    }
    for (uint32_t o = group.others_begin; o < group.others_end; ++o) {
      const SubstringFinder& finder = *others_[o].finder;
      if (finder.readable() && (finder.letter_mask() & ~reading_mask) == 0) return true;
    }
    return false;
  }
  std::vector<Group> groups_;
  std::vector<Other> others_;
  uint64_t conjoined_ = 0;  // groups of several name terms and nothing else
  uint64_t deciding_ = 0;   // groups whose record letters decide them (decided_groups)
  uint64_t plain_ = 0;      // groups of one non-negated name term
  uint64_t seeking_ = 0;    // groups whose holders are sought (neither deciding nor empty)
  bool wide_ = false;       // some group's or further term's literal holds a byte beyond ASCII
};

}  // namespace pw::core
