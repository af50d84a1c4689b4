// The local search: parsing, content hits, parallel matching over the flat
// block list, the page window and the ranking cache.
#include "core/search/search.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>

#include "catalogue/freed_memory.h"
#include "core/catalogue/snapshot.h"
#include "core/scan/path_key.h"
#include "core/search/match.h"
#include "core/search/narrowing.h"
#include "core/search/ranking.h"
#include "core/text/normalize.h"

namespace pw::core::search {
namespace {

// Rankings are kept only for searches over at most this many blocks, so that
// every hit id fits 32 bits.
constexpr size_t kMaxRankedBlocks = 2048;
// Pages that start at 0 and hold at most this many results never store a ranking.
constexpr uint64_t kFirstPageLimit = 4095;
// Blocks are matched in pieces of this many records (a whole number of runs),
// so that the workers run out of work together: with whole blocks, the
// last ones of a broad query left most workers idle while a few finished.
constexpr size_t kPieceRecords = 2048;
constexpr size_t kPiecesPerBlock = kBlockRecords / kPieceRecords;
constexpr size_t kRunsPerBlock = kBlockRecords / kRunRecords;
// A run of which at most this many records may match is tested record by
// record instead of by one pass over its text.
constexpr int kFewRecords = 12;
static_assert(kPieceRecords % kRunRecords == 0 && kBlockRecords % kPieceRecords == 0);

using Unexpected = std::unexpected<SearchError>;

// The pool's library is not built for ThreadSanitizer, which then cannot see
// how tasks hand data between threads and reports every hand-off. Those
// builds match on the calling thread; concurrent searches over shared
// snapshots are still checked.
#if defined(PW_TSAN_BUILD)
constexpr bool kPoolVisibleToTsan = false;
#else
constexpr bool kPoolVisibleToTsan = true;
#endif

// What a search prepares once per source view.
struct ViewState {
  std::string device;                                             // normalised
  std::vector<ContentHits> hits;                                  // one map per content term
  const std::set<std::string, std::less<>>* favorites = nullptr;  // null: none for this view
};

// The tests every record goes through, in order; the first that fails rejects it.
struct RecordFilter {
  const Query& query;
  const Search& search;
  bool blank = false;  // the query text is blank
  bool match_all = false;
  // No kind, directory, since or favorites, and no view with a within or an
  // excluded prefix: only the query decides.
  bool query_only = false;
  // Every condition of the query reads only the record's size and time.
  bool fields_only = false;

  bool admits(const Record& record, std::string_view pool, const SourceView& view,
              const ViewState& state, uint32_t run_mask, uint64_t groups,
              uint32_t extension = RecordView::kUnknownExtension, PathTail tail = {},
              uint32_t reading_starts = RecordView::kUnknownStarts) const {
    // The block's invariants keep every offset inside its pool.
    const char* const base = pool.data();
    const std::string_view rel(base + record.path_start, record.path_end - record.path_start);
    if (!passes_filters(record, pool, view, state)) return false;
    if (fields_only) {
      RecordView fields;
      fields.size = record.size;
      fields.modified_seconds = record.modified_secs;
      return matches(query, fields, state.device, state.hits, groups);
    }
    const std::string_view normal =
        record.normalized_end == record.path_end
            ? rel
            : std::string_view(base + record.path_end, record.normalized_end - record.path_end);
    const RecordView view_of{
        record.size,
        record.modified_secs,
        rel,
        normal,
        std::string_view(base + record.normalized_end, record.pinyin_end - record.normalized_end),
        std::string_view(base + record.pinyin_end, record.initials_end - record.pinyin_end),
        run_mask,
        extension,
        tail,
        reading_starts};
    return matches(query, view_of, state.device, state.hits, groups);
  }

  // Every test but the query's.
  bool passes_filters(const Record& record, std::string_view pool, const SourceView& view,
                      const ViewState& state) const {
    return query_only || passes_view_filters(record, pool, view, state);
  }
  // The request's and the view's conditions (kind, directory, within,
  // excluded, since, favorites); out of line, as most searches have none.
  bool passes_view_filters(const Record& record, std::string_view pool, const SourceView& view,
                           const ViewState& state) const {
    const std::string_view rel(pool.data() + record.path_start,
                               record.path_end - record.path_start);
    if (search.kind && kind(record, pool) != *search.kind) return false;
    if (search.directory) {
      const std::string& dir = *search.directory;
      if (blank) {
        if (folder(rel) != dir) return false;
      } else if (!dir.empty()) {
        if (rel.size() <= dir.size() || !rel.starts_with(dir) || rel[dir.size()] != '/') {
          return false;
        }
      }
    }
    if (!rel.starts_with(view.within)) return false;
    for (const std::string& x : view.excluded) {
      if (rel.starts_with(x) &&
          (rel.size() == x.size() || x.ends_with('/') || rel[x.size()] == '/')) {
        return false;
      }
    }
    if (search.since) {
      const auto time = modified(record);
      if (!time || *time < *search.since) return false;
    }
    if (search.favorites) {
      if (state.favorites == nullptr || state.favorites->empty() ||
          !state.favorites->contains(rel)) {
        return false;
      }
    }
    return true;
  }
};

// Asks the processor for the records of the run from `first` on.
void prefetch_records(std::span<const Record> records, size_t first) {
  const size_t end = std::min(records.size(), first + kRunRecords);
  if (first >= end) return;
  const char* const begin = reinterpret_cast<const char*>(records.data() + first);
  const char* const stop = reinterpret_cast<const char*>(records.data() + end);
  for (const char* line = begin; line < stop; line += 64) __builtin_prefetch(line);
}

// Asks the processor for the bytes of the record's name, which ends its
// normalised path and mostly lies within its last 32 bytes.
void prefetch_name(const Record& record, std::string_view pool) {
  const char* const end = pool.data() + record.normalized_end;
  __builtin_prefetch(end - std::min<uint32_t>(1, record.normalized_end));
  __builtin_prefetch(end - std::min<uint32_t>(32, record.normalized_end));
}

// How many times dearer a byte searched record by record is than one
// marked in a pass over a whole run.
constexpr size_t kPassOverCost = 3;

// True when the bytes a run's test reads past the shared folders (every
// string the name test reads after the bytes shared with the record
// before) cost less than marking all of the run's text: in walk order most
// of a path is its folder, in an order without shared folders nothing is
// gained. With the records' character words (`chars`, empty or one a
// record) and the groups' needs of them (`needs`, one a group), each group
// is weighed apart: a record whose word lacks some of the group's need is
// passed over unread and costs it nothing, while a group needing none (an
// ASCII word) reads every record's fresh bytes.
bool passing_over_pays(std::span<const Record> run, std::span<const uint8_t> shared,
                       size_t text_bytes, std::span<const uint64_t> chars = {},
                       std::span<const uint64_t> needs = {}) {
  const bool weighed = !chars.empty() && !needs.empty();
  const size_t groups = weighed ? needs.size() : 1;
  size_t fresh = 0;  // summed over the groups
  for (size_t i = 0; i < run.size(); ++i) {
    const Record& r = run[i];
    const uint32_t normal_start = r.normalized_end == r.path_end ? r.path_start : r.path_end;
    const size_t bytes = r.initials_end - normal_start - (i == 0 ? 0 : shared[i]);
    if (!weighed) {
      fresh += bytes;
      continue;
    }
    for (const uint64_t need : needs) fresh += (need & ~chars[i]) == 0 ? bytes : 0;
  }
  return fresh * kPassOverCost < text_bytes * groups;
}

// What one worker gathers: the number of matches and either every hit id or,
// for a first page, the best window-end of them.
struct Partial {
  Partial(const HitOrder& order, size_t keep) : best(order, keep) {}

  uint64_t count = 0;
  std::vector<HitId> ids;  // every hit, when the page is not cut
  BestHits best;           // the best hits, when it is
  // Scratch space of the run filter, kept from one piece to the next.
  std::vector<uint64_t> marks;
};

struct Matcher {
  std::span<const FlatBlock> blocks;
  std::span<const SourceView> views;
  std::span<const ViewState> states;
  const RecordFilter& filter;
  const RunFilter& run_filter;
  bool use_masks = true;  // hand the run masks to the matcher
  const HitOrder& order;
  const std::atomic<bool>& cancel;
  // For a first page: keep only the `keep` best ids of each partial result.
  bool cut = false;
  uint64_t keep = 0;
  bool by_name = false;       // the order is by name: rough keys come from the block sketches
  bool by_extension = false;  // some condition of the query is answered from the sketches
  bool by_tail = false;       // the query has a leading-star word: path ends are wanted
  // Narrowing (core/search/narrowing.h), one word per run of the flat block
  // list: only the records with their bit set in `within` may match (empty:
  // every record may); each run's hits are written to `hits` (empty: not
  // kept). A piece writes only its own runs' words.
  std::span<const uint64_t> within;
  std::span<uint64_t> hits;
  // The extension codes of a query made of one extension list alone, whose
  // request and views add no condition: a record's code in the sketch
  // decides it. Null otherwise.
  const std::vector<uint32_t>* codes = nullptr;

  // The records of the run from `first` in block `flat` that may match.
  uint64_t allowed(size_t flat, size_t first) const {
    return within.empty() ? ~uint64_t{0} : within[flat * kRunsPerBlock + first / kRunRecords];
  }
  void keep_hits(size_t flat, size_t first, uint64_t bits) const {
    if (!hits.empty()) hits[flat * kRunsPerBlock + first / kRunRecords] = bits;
  }

  // Small enough to be inlined where hits are many: once the first page is
  // settled, the name's first bytes refuse most hits before the name is read.
  void take(Partial& out, HitId id, const Record& record, std::string_view pool, uint32_t view,
            const BlockSketch* sketch) const {
    if (refused(out, id, sketch)) return;
    hold(out, id, record, pool, view);
  }
  bool refused(const Partial& out, HitId id, const BlockSketch* sketch) const {
    return cut && sketch != nullptr && by_name &&
           out.best.refuses(order.least_rough_key_of_name(
               sketch->name_floor(id & (kBlockRecords - 1)), BlockSketch::kNameFloorSpan));
  }
  [[gnu::noinline]] void hold(Partial& out, HitId id, const Record& record, std::string_view pool,
                              uint32_t view) const {
    if (!cut) {
      out.ids.push_back(id);
    } else {
      out.best.offer(id, order.rough_key(record, pool, view));
    }
  }

  // admit_run for the run of records [first, last) of a block, from its text.
  RunFilter::RunVerdict admit_text(std::span<const Record> records, size_t first, size_t last,
                                   std::string_view pool, const BlockSketch& sketch,
                                   std::span<const uint32_t> masks, std::span<const RunSet> runs,
                                   std::span<uint64_t> holders, std::span<uint64_t> proven,
                                   std::vector<uint64_t>& marks, uint64_t may,
                                   std::span<const uint64_t> char_needs) const {
    const uint32_t start = records[first].path_start;
    const std::string_view run_text = pool.substr(start, records[last - 1].initials_end - start);
    const std::span<const Record> run_records = records.subspan(first, last - first);
    // What each path repeats of the one before lets the run's test
    // pass over the shared folders and the relative paths, and the
    // records' letters spare it those lacking one of a literal's; they
    // are read only for a run whose holders are sought.
    std::array<uint8_t, kRunRecords> shared;
    std::array<uint32_t, kRunRecords> letters;
    size_t known = 0;
    std::span<const uint16_t> fresh;  // the letters past the shared bytes, when kept
    // The records' common characters, when some literal holds one: a record
    // lacking one is passed over unread.
    std::span<const uint64_t> chars;
    if (run_filter.seeks_holders(runs, first / kRunRecords)) {
      for (size_t i = first; i < last; ++i) {
        shared[i - first] = static_cast<uint8_t>(sketch.shared_prefix(i));
      }
      std::span<const uint64_t> needs;  // of the groups
      if (!char_needs.empty()) {
        chars = sketch.char_words(first, last - first);
        needs = char_needs.first(run_filter.group_count());
      }
      if (passing_over_pays(run_records, shared, run_text.size(), chars, needs)) {
        for (size_t i = first; i < last; ++i) letters[i - first] = sketch.letters(i);
        fresh = sketch.fresh_letters(first, last - first);
        known = last - first;
      } else {
        chars = {};
      }
    }
    return run_filter.admit_run(run_text, masks[first / kRunRecords], first / kRunRecords, runs,
                                run_records, holders, proven, marks,
                                std::span<const uint8_t>(shared.data(), known),
                                std::span<const uint32_t>(letters.data(), known), fresh, may, chars,
                                chars.empty() ? std::span<const uint64_t>() : char_needs);
  }

  // Matches the records of the block's piece number `piece` (kPieceRecords
  // records from piece * kPieceRecords on, or fewer at its end).
  void add_piece(size_t flat, size_t piece, Partial& out) const {
    if (cancel.load(std::memory_order_relaxed)) return;
    const FlatBlock& fb = blocks[flat];
    const Block& block = *fb.block;
    const size_t from = piece * kPieceRecords;
    if (from >= block.size()) return;
    // The piece as the records of the block up to its end, from `from` on.
    const std::span<const Record> records =
        block.records().first(std::min(block.size(), from + kPieceRecords));
    const std::string_view pool = block.pool();
    // A block whose sketch is not made yet (a catalogue just opened, whose
    // sketches a thread of low priority makes) is matched record by record:
    // that costs less than making its sketch, which would make the first
    // searches after an open wait for every block's.
    const bool sketched = block.sketched();
    const bool masks_known = block.masks_at_hand();
    const std::span<const uint32_t> masks =
        masks_known ? block.masks() : std::span<const uint32_t>();
    const HitId base = static_cast<HitId>(flat) << kHitBlockShift;
    uint64_t found = 0;
    if (filter.match_all) {
      const BlockSketch* sketch = cut && by_name && sketched ? &block.sketch() : nullptr;
      for (size_t i = from; i < records.size(); ++i) {
        take(out, base + i, records[i], pool, fb.view, sketch);
      }
      found = records.size() - from;
    } else {
      const SourceView& view = views[fb.view];
      const ViewState& state = states[fb.view];
      if (run_filter.active() && sketched) {
        // Runs are ruled out by the gram table before their text is read,
        // and records by their letters before their strings are.
        const BlockSketch& sketch = block.sketch();
        std::array<RunSet, 64> runs;
        std::array<uint64_t, 64> holders;
        std::array<uint64_t, 64> proven;
        std::vector<uint64_t>& marks = out.marks;
        run_filter.block_runs(sketch, runs);
        const bool by_letters = run_filter.letters_decide();
        // The block's common characters beyond ASCII that the literals
        // hold: they decide a query of one such character, as the letters
        // decide one of a letter, and spare the others a look at records
        // lacking one.
        std::array<uint64_t, 64> char_needs{};
        const bool wide = !by_letters && run_filter.has_wide_literals();
        const bool by_chars = wide && run_filter.char_needs(sketch, char_needs);
        const bool any_char_need =
            wide && std::any_of(char_needs.begin(), char_needs.begin() + run_filter.run_set_count(),
                                [](uint64_t need) { return need != 0; });
        const bool decided = by_letters || by_chars;
        for (size_t first = from; first < records.size(); first += kRunRecords) {
          const size_t last = std::min(records.size(), first + kRunRecords);
          const uint64_t may = allowed(flat, first);
          uint64_t matched = 0;
          if (may == 0) {
            keep_hits(flat, first, 0);
            continue;
          }
          if (!decided && may != ~uint64_t{0} && std::popcount(may) <= kFewRecords) {
            // A few of the run's records may match (narrowing): each is
            // tested alone, cheaper than a pass over the run's text (where
            // the records' words decide, they are cheaper still).
            for (uint64_t bits = may; bits != 0; bits &= bits - 1) {
              const size_t i = first + static_cast<size_t>(std::countr_zero(bits));
              if (i >= last) break;
              if (filter.admits(
                      records[i], pool, view, state,
                      use_masks ? sketch.reading_mask(i) : RecordView::kUnknownRunMask,
                      ~uint64_t{0}, sketch.extension(i), by_tail ? sketch.tail(i) : PathTail{},
                      use_masks ? sketch.reading_starts(i) : RecordView::kUnknownStarts)) {
                take(out, base + i, records[i], pool, fb.view, &sketch);
                ++found;
                matched |= bits & -bits;
              }
            }
            keep_hits(flat, first, matched);
            continue;
          }
          // The next run's records and per-record words are asked for while
          // this one is matched: the matching is bound by memory. Where the
          // letters decide, the text is not read, nor the records for a
          // first page by name (whose names the sketch mostly refuses).
          if (!decided || !(cut && by_name)) prefetch_records(records, last);
          sketch.prefetch_run(last);
          const size_t run = first / kRunRecords;
          const RunFilter::RunVerdict verdict =
              by_letters ? run_filter.admit_by_letters(sketch.letter_words(first, last - first),
                                                       masks[run], run, runs, holders, proven)
              : by_chars
                  ? run_filter.admit_by_chars(sketch.char_words(first, last - first), char_needs,
                                              masks[run], run, runs, holders, proven)
                  : admit_text(records, first, last, pool, sketch, masks, runs, holders, proven,
                               marks, may,
                               any_char_need ? std::span<const uint64_t>(char_needs)
                                             : std::span<const uint64_t>());
          if (!verdict.any()) {
            keep_hits(flat, first, 0);
            continue;
          }
          const uint64_t in_run =
              (last - first == kRunRecords ? ~uint64_t{0} : (uint64_t{1} << (last - first)) - 1) &
              may;
          // Records proven to pass a group (its literal lies inside a string
          // the name test reads) pass the query once they pass the request's
          // filters: they are counted and offered without a further look. In
          // a broad query they are most of the hits.
          uint64_t sure = 0;
          for (size_t g = 0; g < run_filter.group_count(); ++g) sure |= proven[g];
          sure &= in_run;
          // The hits whose names the page may still want are taken once the
          // names' bytes are asked for, all of the run's at once: the search
          // has mostly not read them, and fetching them one at a time waits
          // on memory for each.
          uint64_t wanted = 0;
          for (uint64_t bits = sure; bits != 0; bits &= bits - 1) {
            const size_t i = first + static_cast<size_t>(std::countr_zero(bits));
            if (filter.passes_filters(records[i], pool, view, state)) {
              ++found;
              matched |= bits & -bits;
              if (refused(out, base + i, &sketch)) continue;
              wanted |= bits & -bits;
              if (cut && by_name) prefetch_name(records[i], pool);
            }
          }
          for (uint64_t bits = wanted; bits != 0; bits &= bits - 1) {
            const size_t i = first + static_cast<size_t>(std::countr_zero(bits));
            take(out, base + i, records[i], pool, fb.view, &sketch);
          }
          // Of the others only records that may pass some group are looked at.
          for (uint64_t visit =
                   run_filter.candidates(verdict, holders,
                                         sketch.polyphonic_records(first / kRunRecords)) &
                   in_run & ~sure;
               visit != 0; visit &= visit - 1) {
            const size_t i = first + static_cast<size_t>(std::countr_zero(visit));
            const uint32_t own_mask = sketch.reading_mask(i);
            const uint32_t letters = sketch.letters(i);
            const uint64_t groups =
                run_filter.record_groups(verdict, holders, i - first, letters, own_mask);
            if (groups == 0) continue;
            const Record& record = records[i];
            bool admitted = false;
            if (run_filter.decided_groups(groups, letters, proven, i - first) != 0) {
              admitted = filter.passes_filters(record, pool, view, state);
            } else {
              // The plain groups left hold their literal in none of the
              // record's strings: only the reading test of a polyphonic
              // name can pass them, without searching those strings again.
              const uint64_t plain = run_filter.plain_groups(groups);
              if (plain != 0 && record.pinyin_end < record.initials_end &&
                  run_filter.passes_by_reading(plain, core::name(record, pool), own_mask,
                                               sketch.reading_starts(i))) {
                admitted = filter.passes_filters(record, pool, view, state);
              } else if ((groups & ~plain) != 0) {
                admitted = filter.admits(
                    record, pool, view, state, use_masks ? own_mask : RecordView::kUnknownRunMask,
                    groups & ~plain, sketch.extension(i), by_tail ? sketch.tail(i) : PathTail{},
                    use_masks ? sketch.reading_starts(i) : RecordView::kUnknownStarts);
              }
            }
            if (admitted) {
              take(out, base + i, record, pool, fb.view, &sketch);
              ++found;
              matched |= uint64_t{1} << (i - first);
            }
          }
          keep_hits(flat, first, matched);
        }
      } else {
        // The sketch's extension codes and path tails spare extension
        // conditions and leading-star words a look at the end of every path;
        // other queries do without the sketch.
        const BlockSketch* sketch =
            (by_extension || (cut && by_name)) && sketched ? &block.sketch() : nullptr;
        for (size_t first = from; first < records.size(); first += kRunRecords) {
          const size_t last = std::min(records.size(), first + kRunRecords);
          const uint32_t matcher_mask =
              use_masks && masks_known ? masks[first / kRunRecords] : RecordView::kUnknownRunMask;
          uint64_t matched = 0;
          for (uint64_t may = allowed(flat, first) &
                              ((last - first == kRunRecords) ? ~uint64_t{0}
                                                             : (uint64_t{1} << (last - first)) - 1);
               may != 0; may &= may - 1) {
            const size_t i = first + static_cast<size_t>(std::countr_zero(may));
            const uint32_t extension =
                sketch != nullptr ? sketch->extension(i) : RecordView::kUnknownExtension;
            if (codes != nullptr && extension != RecordView::kUnknownExtension) {
              // The sketch's code decides: the record is not read.
              if (std::ranges::find(*codes, extension) != codes->end()) {
                take(out, base + i, records[i], pool, fb.view, sketch);
                ++found;
                matched |= uint64_t{1} << (i - first);
              }
            } else if (filter.admits(records[i], pool, view, state, matcher_mask, ~uint64_t{0},
                                     extension,
                                     sketch != nullptr && by_tail ? sketch->tail(i) : PathTail{})) {
              take(out, base + i, records[i], pool, fb.view, sketch);
              ++found;
              matched |= uint64_t{1} << (i - first);
            }
          }
          keep_hits(flat, first, matched);
        }
      }
    }
    out.count += found;
  }

  void join(Partial& into, Partial& from) const {
    into.count += from.count;
    if (!cut) {
      if (into.ids.empty()) {
        into.ids = std::move(from.ids);
      } else {
        into.ids.insert(into.ids.end(), from.ids.begin(), from.ids.end());
      }
    } else {
      into.best.merge(from.best);
    }
  }
};

// The codes of a query of one group holding one extension list of short
// extensions and nothing else; null for any other query.
const std::vector<uint32_t>* only_extension_codes(const Query& query) {
  if (query.groups().size() != 1 || query.groups()[0].size() != 1) return nullptr;
  const QueryEntry& entry = query.groups()[0][0];
  const auto* list = std::get_if<ExtensionList>(&entry.predicate);
  return list == nullptr || entry.negated || !list->codes ? nullptr : &*list->codes;
}

// True when some entry of the query is a leading-star word, which path ends
// answer.
bool has_suffix_pattern(const Query& query) {
  for (const QueryGroup& group : query.groups()) {
    for (const QueryEntry& entry : group) {
      if (const auto* pattern = std::get_if<Pattern>(&entry.predicate);
          pattern && pattern->suffix) {
        return true;
      }
    }
  }
  return false;
}

// True when some entry of the query is answered from a block's sketch: an
// extension list of short extensions, or a leading-star word.
bool uses_sketch(const Query& query) {
  if (has_suffix_pattern(query)) return true;
  for (const QueryGroup& group : query.groups()) {
    for (const QueryEntry& entry : group) {
      if (const auto* list = std::get_if<ExtensionList>(&entry.predicate); list && list->codes) {
        return true;
      }
    }
  }
  return false;
}

bool same_block(const std::weak_ptr<const Block>& a, const std::shared_ptr<const Block>& b) {
  return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

}  // namespace

std::expected<SearchPage, SearchError> search_tuned(
    std::span<const SourceView> views, const Search& request, const std::atomic<bool>& cancel,
    std::optional<Ranking>* slot, const QueryClock& clock, Tuning tuning, HitMemory* memory) {
  if (cancel.load(std::memory_order_relaxed)) return Unexpected(SearchError::cancelled());
  auto parsed = Query::parse(request.query, clock);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  // Shared, so that a hit memory can keep it with the hits.
  const std::shared_ptr<const Query> parsed_query =
      std::make_shared<const Query>(std::move(*parsed));
  const Query& query = *parsed_query;
  const RunFilter run_filter(query, tuning.prefilter);

  if (!query.terms().empty() && query.requires_content() && !views.empty()) {
    const bool any_text = std::any_of(views.begin(), views.end(), [](const SourceView& v) {
      return v.catalogue && v.catalogue->with_text;
    });
    if (!any_text) {
      return Unexpected(SearchError{SearchErrorKind::Failed, std::string(kTextIndexOffMessage)});
    }
  }

  std::vector<ViewState> states(views.size());
  std::vector<FlatBlock> flat;
  for (size_t v = 0; v < views.size(); ++v) {
    if (cancel.load(std::memory_order_relaxed)) return Unexpected(SearchError::cancelled());
    const SourceView& view = views[v];
    ViewState& state = states[v];
    state.device = normalize(view.device);
    state.hits.resize(query.terms().size());
    for (size_t t = 0; t < query.terms().size(); ++t) {
      if (cancel.load(std::memory_order_relaxed)) return Unexpected(SearchError::cancelled());
      if (view.content) {
        auto hits = view.content->matches(query.terms()[t]);
        if (!hits) return Unexpected(std::move(hits.error()));
        state.hits[t] = std::move(*hits);
      }
    }
    if (request.favorites) {
      const auto it = request.favorites->find(view.source_id);
      if (it != request.favorites->end()) state.favorites = &it->second;
    }
    if (view.catalogue) {
      for (size_t k = 0; k < view.catalogue->block_count(); ++k) {
        flat.push_back(FlatBlock{&view.catalogue->block(k), static_cast<uint32_t>(v)});
      }
    }
  }

  const uint64_t window_end =
      request.limit > UINT64_MAX - request.offset ? UINT64_MAX : request.offset + request.limit;

  std::vector<ViewOrderData> order_data(views.size());
  for (size_t v = 0; v < views.size(); ++v) {
    order_data[v] = ViewOrderData{views[v].source_id, states[v].device, states[v].hits};
  }
  const HitOrder order(flat, order_data, request.sort, request.descending);

  // The ranking cache: only without content terms and favorites, over at
  // most kMaxRankedBlocks blocks.
  const bool use_slot = slot != nullptr && query.terms().empty() && !request.favorites &&
                        flat.size() <= kMaxRankedBlocks;
  const bool full_order = use_slot && (request.offset != 0 || request.limit > kFirstPageLimit);
  Search key = request;
  key.offset = 0;
  key.limit = 0;
  const bool blank = query::is_blank(request.query);
  // The hit memory: a query of plain conditions (no content terms, no
  // favorites, not blank) keeps its hits, and is answered from the kept
  // hits of a query it narrows over the same blocks.
  const bool remembers = memory != nullptr && query.terms().empty() && !request.favorites &&
                         !blank && !query.groups().empty();
  std::vector<ViewKey> view_keys;
  std::vector<std::shared_ptr<const Block>> shared_blocks;
  if (use_slot || remembers) {
    for (const SourceView& view : views) {
      view_keys.push_back(ViewKey{view.source_id, view.device, view.within, view.excluded});
      if (!view.catalogue) continue;
      for (size_t k = 0; k < view.catalogue->block_count(); ++k) {
        shared_blocks.push_back(view.catalogue->shared_block(k));
      }
    }
  }
  const auto same_blocks = [&](const std::vector<std::weak_ptr<const Block>>& kept) {
    return kept.size() == shared_blocks.size() &&
           std::equal(kept.begin(), kept.end(), shared_blocks.begin(), same_block);
  };
  // What a kept search must share with this one besides the blocks: all of
  // the request but its query (which narrows() compares) and its order.
  Search narrowing_key = key;
  narrowing_key.query.clear();
  narrowing_key.sort = SortField::Name;
  narrowing_key.descending = false;
  std::shared_ptr<const KeptHits> narrowed_from;
  if (remembers) {
    narrowed_from = memory->last();
    if (narrowed_from &&
        !(narrowed_from->search == narrowing_key && narrowed_from->views == view_keys &&
          same_blocks(narrowed_from->blocks) && narrows(query, *narrowed_from->query))) {
      narrowed_from.reset();
    }
    if (narrowed_from) memory->count_narrowed();
  }
  if (use_slot) {
    const std::optional<Ranking>& stored = *slot;
    const bool answers = stored && !stored->ids.empty() && stored->search == key &&
                         stored->views == view_keys && same_blocks(stored->blocks);
    if (answers) {
      const uint64_t total = stored->ids.size();
      const uint64_t begin = std::min(total, request.offset), end = std::min(total, window_end);
      SearchPage page;
      page.total = total;
      page.entries.reserve(end - begin);
      for (uint64_t p = begin; p < end; ++p) {
        const HitId id = stored->ids[p];
        const FlatBlock& fb = flat[id >> kHitBlockShift];
        page.entries.push_back(fb.block->entry(id & (kBlockRecords - 1), views[fb.view].source_id));
      }
      if (cancel.load(std::memory_order_relaxed)) return Unexpected(SearchError::cancelled());
      return page;
    }
  }

  const bool query_only =
      !request.directory && !request.kind && !request.since && !request.favorites &&
      std::all_of(views.begin(), views.end(),
                  [](const SourceView& v) { return v.within.empty() && v.excluded.empty(); });
  const RecordFilter filter{
      query, request, blank, blank && query_only, query_only, reads_fields_only(query)};

  const bool cut = !full_order && window_end < kBlockRecords;
  // The hits this search keeps, one word per run of the flat block list.
  std::vector<uint64_t> kept_runs(remembers ? flat.size() * kRunsPerBlock : 0);
  const size_t keep = cut ? static_cast<size_t>(window_end) : 0;
  Partial result(order, keep);
  // For a full order: the hits of each partial result, keyed where they are
  // rather than joined first.
  std::vector<std::vector<HitId>> parts;
  if (filter.match_all && window_end >= kBlockRecords) {
    // Every record matches and the window is deep: take every id without
    // looking at a single record.
    for (size_t b = 0; b < flat.size(); ++b) {
      if (cancel.load(std::memory_order_relaxed)) return Unexpected(SearchError::cancelled());
      const HitId base = static_cast<HitId>(b) << kHitBlockShift;
      for (size_t i = 0; i < flat[b].block->size(); ++i) result.ids.push_back(base + i);
    }
    result.count = result.ids.size();
  } else {
    const Matcher matcher{flat,
                          views,
                          states,
                          filter,
                          run_filter,
                          tuning.prefilter,
                          order,
                          cancel,
                          cut,
                          window_end,
                          request.sort == SortField::Name,
                          uses_sketch(query),
                          has_suffix_pattern(query),
                          narrowed_from ? std::span<const uint64_t>(narrowed_from->runs)
                                        : std::span<const uint64_t>(),
                          std::span<uint64_t>(kept_runs),
                          query_only ? only_extension_codes(query) : nullptr};
    if (tuning.parallel && kPoolVisibleToTsan) {
      // One partial result per worker thread, joined once at the end, so that
      // no hit list is copied while matching (a full order takes their hits
      // as they are).
      tbb::enumerable_thread_specific<Partial> partials([&] { return Partial(order, keep); });
      tbb::parallel_for(tbb::blocked_range<size_t>(0, flat.size() * kPiecesPerBlock, 1),
                        [&](const tbb::blocked_range<size_t>& range) {
                          Partial& partial = partials.local();
                          for (size_t p = range.begin(); p != range.end(); ++p) {
                            matcher.add_piece(p / kPiecesPerBlock, p % kPiecesPerBlock, partial);
                          }
                        });
      for (Partial& partial : partials) {
        if (full_order) {
          result.count += partial.count;
          parts.push_back(std::move(partial.ids));
        } else {
          matcher.join(result, partial);
        }
      }
    } else {
      for (size_t b = 0; b < flat.size(); ++b) {
        for (size_t p = 0; p < kPiecesPerBlock; ++p) matcher.add_piece(b, p, result);
      }
    }
    if (cancel.load(std::memory_order_relaxed)) return Unexpected(SearchError::cancelled());
  }
  if (cut) result.ids = result.best.take();

  const uint64_t total = result.count;
  std::vector<HitId>& ids = result.ids;
  std::vector<uint32_t> ranked;  // a full order: every hit, in result order
  uint64_t begin = 0, end = 0;
  if (full_order) {
    if (parts.empty()) parts.push_back(std::move(ids));
    ranked = sort_all(parts, order);
    // Megabytes of hit lists, which the allocator would keep between live
    // chunks (a tenth of the catalogue's size after a deep page): counted,
    // they go back to the system at the next commit or load. Given back here,
    // every deep page took a tenth longer.
    size_t freed = 0;
    for (const std::vector<HitId>& part : parts) freed += part.capacity() * sizeof(HitId);
    note_freed(freed);
    parts.clear();
    begin = std::min<uint64_t>(ranked.size(), request.offset);
    end = std::min<uint64_t>(ranked.size(), window_end);
  } else {
    order_window(ids, request.offset, window_end, order);
    begin = std::min<uint64_t>(ids.size(), request.offset);
    end = std::min<uint64_t>(ids.size(), window_end);
  }

  SearchPage page;
  page.total = total;
  page.entries.reserve(end - begin);
  for (uint64_t p = begin; p < end; ++p) {
    const HitId id = full_order ? HitId{ranked[p]} : ids[p];
    const FlatBlock& fb = flat[id >> kHitBlockShift];
    const SourceView& view = views[fb.view];
    const ViewState& state = states[fb.view];
    Entry entry = fb.block->entry(id & (kBlockRecords - 1), view.source_id);
    entry.score = relevance(state.hits, entry.relative);
    if (view.content) {
      for (size_t t = 0; t < state.hits.size(); ++t) {
        const auto hit = state.hits[t].find(entry.relative);
        if (hit == state.hits[t].end()) continue;
        entry.excerpt = view.content->excerpt(hit->second.document, query.terms()[t]);
        break;
      }
    }
    page.entries.push_back(std::move(entry));
  }
  if (cancel.load(std::memory_order_relaxed)) return Unexpected(SearchError::cancelled());

  if (remembers) {
    auto kept = std::make_shared<KeptHits>();
    kept->query = parsed_query;
    kept->search = std::move(narrowing_key);
    kept->views = view_keys;
    kept->blocks.assign(shared_blocks.begin(), shared_blocks.end());
    kept->runs = std::move(kept_runs);
    kept->total = total;
    memory->keep(std::move(kept));
  }
  if (full_order) {
    Ranking ranking;
    ranking.ids = std::move(ranked);
    ranking.search = std::move(key);
    ranking.views = std::move(view_keys);
    ranking.blocks.assign(shared_blocks.begin(), shared_blocks.end());
    *slot = std::move(ranking);
  }
  return page;
}

std::expected<SearchPage, SearchError> search_cached(std::span<const SourceView> views,
                                                     const Search& request,
                                                     const std::atomic<bool>& cancel,
                                                     std::optional<Ranking>* slot,
                                                     const QueryClock& clock, HitMemory* memory) {
  return search_tuned(views, request, cancel, slot, clock, Tuning{}, memory);
}

std::expected<SearchPage, SearchError> search(std::span<const SourceView> views,
                                              const Search& request,
                                              const std::atomic<bool>& cancel,
                                              const QueryClock& clock) {
  return search_tuned(views, request, cancel, nullptr, clock, Tuning{});
}

std::expected<SearchPage, SearchError> search_index(std::shared_ptr<const Index> catalogue,
                                                    const Search& request,
                                                    const std::atomic<bool>& cancel,
                                                    const QueryClock& clock) {
  SourceView view;
  view.catalogue = std::move(catalogue);
  return search_tuned(std::span<const SourceView>(&view, 1), request, cancel, nullptr, clock,
                      Tuning{});
}

void prepare_search(const Index& index) {
  const size_t blocks = index.block_count();
  if (blocks == 0) return;
  if (!kPoolVisibleToTsan) {
    for (size_t k = 0; k < blocks; ++k) static_cast<void>(index.block(k).sketch());
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t k = range.begin(); k != range.end(); ++k) {
                        static_cast<void>(index.block(k).sketch());
                      }
                    });
}

std::vector<ViewPaths> plan_view_paths(std::span<const std::string_view> roots,
                                       const std::optional<std::string>& within,
                                       std::span<const std::string> excluded) {
  const bool limited = within && !within->empty();
  std::vector<ViewPaths> plans;
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string_view root = roots[i];
    const bool left_out = std::ranges::any_of(excluded, [&](const std::string& folder) {
      return !folder.empty() && lies_at_or_below(root, folder);
    });
    if (left_out) continue;
    ViewPaths plan;
    plan.catalogue = i;
    if (limited && !lies_at_or_below(root, *within)) {
      std::optional<std::string> key = relative_key(root, *within);
      // Outside the root; or below it through a name no record can have.
      if (!key) continue;
      plan.within = std::move(*key) + "/";
    }
    for (const std::string& folder : excluded) {
      if (!lies_strictly_below(folder, root)) continue;
      if (std::optional<std::string> key = relative_key(root, folder)) {
        plan.excluded.push_back(std::move(*key));
      }
    }
    for (const std::string_view other : roots) {
      if (!lies_strictly_below(other, root)) continue;
      if (std::optional<std::string> key = relative_key(root, other)) {
        plan.excluded.push_back(std::move(*key) + "/");
      }
    }
    plan.device = device_name(root);
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::vector<SourceView> plan_views(std::span<const CatalogueRoot> catalogues,
                                   const std::optional<std::string>& within,
                                   std::span<const std::string> excluded) {
  std::vector<std::string_view> roots;
  roots.reserve(catalogues.size());
  for (const CatalogueRoot& c : catalogues) roots.push_back(c.root);
  std::vector<SourceView> views;
  for (ViewPaths& plan : plan_view_paths(roots, within, excluded)) {
    const CatalogueRoot& c = catalogues[plan.catalogue];
    SourceView view;
    view.within = std::move(plan.within);
    view.excluded = std::move(plan.excluded);
    view.source_id = c.source_id;
    view.device = std::move(plan.device);
    view.catalogue = c.catalogue;
    view.content = c.content;
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace pw::core::search
