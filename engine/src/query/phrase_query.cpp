#include "tessivo/query/phrase_query.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tessivo/query/postings_union.h"
#include "tessivo/query/term_query.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

constexpr size_t kPositionsCapacity = 100;

uint64_t distance(uint32_t a, uint32_t b) { return a > b ? uint64_t{a} - b : uint64_t{b} - a; }

// From this many positions on, two lists are counted through a bit map
// rather than merged: the merge's steps depend on each other's comparisons,
// the map's loads do not.
constexpr size_t kMapFrom = 32;
// Positions past this go through the merge (a map of 128 KiB).
constexpr uint32_t kMapLimit = 1u << 20;
// A phrase scorer's first map: positions below 4,096 (512 bytes).
constexpr size_t kMapWords = 64;

// The number of values the two strictly ascending lists have in common,
// through a per-thread bit map of the left values, all zero between calls
// (each call clears what it set). Nothing, for the merge to count, when a
// value is at or past kMapLimit or a list does not strictly ascend (a value
// held twice counts as the merge counts it, there).
std::optional<uint32_t> count_common_by_map(std::span<const uint32_t> left,
                                            std::span<const uint32_t> right) {
  if (left.empty() || right.empty()) return 0;
  if (left.back() >= kMapLimit) return std::nullopt;
  thread_local std::vector<uint64_t> map;
  const size_t words = size_t{left.back()} / 64 + 1;
  if (map.size() < words) map.resize(words, 0);
  uint64_t* m = map.data();
  // Values past the last left one only where the lists do not ascend.
  const uint64_t limit = uint64_t{words} * 64;
  bool ascending = true;
  uint32_t before = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    const uint32_t v = left[i];
    ascending &= i == 0 || v > before;
    before = v;
    if (v < limit) m[v / 64] |= uint64_t{1} << (v % 64);
  }
  uint32_t count = 0;
  for (size_t j = 0; j < right.size(); ++j) {
    const uint32_t v = right[j];
    ascending &= j == 0 || v > before;
    before = v;
    if (v < limit) count += static_cast<uint32_t>((m[v / 64] >> (v % 64)) & 1);
  }
  for (const uint32_t v : left)
    if (v < limit) m[v / 64] = 0;
  if (!ascending) return std::nullopt;
  return count;
}

// The positions two terms share (a phrase of two at slop 0), their
// positions streamed from the decoders into and against `map` (a bit per
// position, all zero between calls): the bits are set for the term with
// fewer positions, since setting is a chain of loads and stores on a few
// words while testing is independent loads. Nothing when a list does not
// strictly ascend or a position is at or past kMapLimit: the merge counts
// those.
template <typename M>
std::optional<uint32_t> count_pair_by_map(M& a, M& b, std::vector<uint64_t>& map) {
  M* few = &a;
  M* many = &b;
  if (many->term_freq() < few->term_freq()) std::swap(few, many);
  if (map.empty()) map.resize(kMapWords, 0);
  bool ascending = true;
  bool first = true;
  uint32_t before = 0, low = UINT32_MAX, high = 0;
  few->visit_positions([&](uint32_t v) {
    ascending &= first || v > before;
    first = false;
    before = v;
    if (v >= kMapLimit) {
      ascending = false;
      return;
    }
    if (size_t{v} / 64 >= map.size()) map.resize(size_t{v} / 64 + 1, 0);
    map[v / 64] |= uint64_t{1} << (v % 64);
    low = std::min(low, v);
    high = std::max(high, v);
  });
  uint32_t count = 0;
  if (ascending && !first) {
    const uint64_t* m = map.data();
    const uint64_t limit = uint64_t{map.size()} * 64;
    first = true;
    many->visit_positions([&](uint32_t v) {
      ascending &= first || v > before;
      first = false;
      before = v;
      if (v < limit) count += static_cast<uint32_t>((m[v / 64] >> (v % 64)) & 1);
    });
  }
  if (low <= high) std::fill(map.begin() + low / 64, map.begin() + high / 64 + 1, uint64_t{0});
  if (!ascending) return std::nullopt;
  return count;
}

// The number of values two lists have in common: through the bit map from
// kMapFrom values on (when it can), else by a merge, branch-free (positions
// of two terms interleave unpredictably, and a mispredicted branch costs
// more than the extra work).
uint32_t count_common(std::span<const uint32_t> left, std::span<const uint32_t> right) {
  if (left.size() + right.size() >= kMapFrom) {
    if (auto n = count_common_by_map(left, right)) return *n;
  }
  const uint32_t* l = left.data();
  const uint32_t* r = right.data();
  const size_t ln = left.size(), rn = right.size();
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < ln && j < rn) {
    const uint32_t a = l[i], b = r[j];
    count += a == b;
    i += a <= b;
    j += b <= a;
  }
  return count;
}

// A term's cursor whose positions read shifted by `offset`, as a phrase
// scorer's member reads them (for count_pair_by_map).
struct ShiftedCursor {
  postings::SegmentPostings& postings;
  uint32_t offset;
  uint32_t term_freq() const { return postings.term_freq(); }
  template <typename Visit>
  void visit_positions(Visit&& visit) {
    postings.visit_positions_with_offset(offset, visit);
  }
};

// The occurrences of a pair in the document both cursors stand on when
// each holds at most kSmallPositions positions there: both lists read onto
// the stack and merged as count_common merges (the count the bit map gives
// on ascending lists, the merge's where it declines). Nothing for longer
// lists.
constexpr uint32_t kSmallPositions = 8;
std::optional<uint32_t> count_small_pair(postings::SegmentPostings& a, uint32_t a_offset,
                                         postings::SegmentPostings& b, uint32_t b_offset) {
  const uint32_t an = a.term_freq(), bn = b.term_freq();
  if (an > kSmallPositions || bn > kSmallPositions) return std::nullopt;
  uint32_t left[kSmallPositions], right[kSmallPositions];
  // Damaged positions read as none, as the cursor's other reads give them.
  const size_t ln = a.read_positions_with_offset(a_offset, std::span(left, an));
  const size_t rn = b.read_positions_with_offset(b_offset, std::span(right, bn));
  return count_common(std::span<const uint32_t>(left, ln), std::span<const uint32_t>(right, rn));
}

using postings::kBlockLen;
using postings::rank_in_block;

// A cursor's loaded block as the merge by rank reads it: `count` documents
// before the first kTerminated slot, the last of them `last`. Sound when
// they do not descend and lie below max_doc, every slot after them holds
// kTerminated, and a full block ends on its skip entry's last document:
// then a seek within the block lands on the first slot not below its
// target whatever slot before it it starts from, which is what the merge
// relies on.
struct BlockShape {
  uint64_t block = UINT64_MAX;  // the cursor's blocks_loaded() when measured
  bool sound = false;
  uint32_t count = 0, last = 0;
  // Whether the first `count` documents strictly ascend (sound blocks of
  // sound data do; damaged ones may repeat a document), once measured.
  bool measured_strict = false, strict = false;
};

#if defined(__x86_64__)
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Whether d[0, count) strictly ascends, eight neighbours at a time (the
// sign bits flipped: the compare is signed).
__attribute__((target("avx2"))) bool ascends_strictly(const uint32_t* d, size_t count) {
  const __m256i flip = _mm256_set1_epi32(INT32_MIN);
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i bad = _mm256_setzero_si256();
  size_t k = 1;
  for (; k + 8 <= count; k += 8) {
    const __m256i here =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + k)), flip);
    const __m256i before =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + k - 1)), flip);
    bad = _mm256_or_si256(bad, _mm256_xor_si256(_mm256_cmpgt_epi32(here, before), ones));
  }
  bool strict = _mm256_testz_si256(bad, bad);
  for (; k < count; ++k) strict &= d[k] > d[k - 1];
  return strict;
}

// The documents two strictly ascending blocks share, eight of the lead's
// (da from slot i, up to the other block's last document and never the
// lead's last one, count_a) against eight of the other's (db from slot j,
// up to count_b) at a time: every lane of one against every lane of the
// other by rotation. The slots of each shared one go to hit_a and hit_b
// in ascending order, as the rank of each lead document finds them;
// returns the first lead slot not settled, from which a rank for each
// finds the rest (every lead document below the other's next unread one
// is settled).
__attribute__((target("avx2"))) size_t share_by_eights(const uint32_t* da, size_t i, size_t count_a,
                                                       uint32_t last_b, const uint32_t* db,
                                                       size_t j, size_t count_b, uint8_t* hit_a,
                                                       uint8_t* hit_b, size_t& hits) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  while (i + 8 < count_a && da[i + 7] <= last_b && j + 8 <= count_b) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(da + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(db + j));
    __m256i any = _mm256_cmpeq_epi32(va, vb);
    __m256i turn = lanes;
    for (int k = 1; k < 8; ++k) {
      turn = _mm256_and_si256(_mm256_add_epi32(turn, _mm256_set1_epi32(1)), _mm256_set1_epi32(7));
      any = _mm256_or_si256(any, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, turn)));
    }
    for (uint32_t mask = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(any))); mask != 0;
         mask &= mask - 1) {
      const size_t l = size_t(__builtin_ctz(mask));
      const __m256i x = _mm256_set1_epi32(int32_t(da[i + l]));
      const uint32_t at =
          uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, vb))));
      hit_a[hits] = static_cast<uint8_t>(i + l);
      hit_b[hits] = static_cast<uint8_t>(j + size_t(__builtin_ctz(at)));
      ++hits;
    }
    const uint32_t high_a = da[i + 7], high_b = db[j + 7];
    i += high_a <= high_b ? 8 : 0;
    j += high_b <= high_a ? 8 : 0;
  }
  // The lead's documents below the other's next unread one met every
  // other document they could equal; past the other's end, all did.
  while (i + 1 < count_a && da[i] <= last_b && (j >= count_b || da[i] < db[j])) ++i;
  return i;
}
#endif

const BlockShape& shape_of(const postings::SegmentPostings& p, uint32_t max_doc, BlockShape& s) {
  const postings::BlockSegmentPostings& cursor = p.block_cursor();
  if (s.block == cursor.blocks_loaded()) return s;
  s.block = cursor.blocks_loaded();
  s.measured_strict = false;
  const std::array<uint32_t, kBlockLen>& d = cursor.doc_slots();
  const postings::SkipReader& skip = cursor.skip_reader();
  const postings::SkipBlockInfo& info = skip.block_info();
  if (info.packed) {
    // A packed block whose documents do not ascend to its skip entry's last
    // one was decoded as past the segment: one that ends inside it is sound.
    s.count = kBlockLen;
    s.last = d[kBlockLen - 1];
    s.sound = s.last < max_doc;
    return s;
  }
  // A tail: VInt deltas of up to 32 bits, whose sums saturate (never
  // descend); the slots after it hold kTerminated.
  const uint32_t count = std::min<uint32_t>(info.tail_docs, kBlockLen);
  s.count = count;
  s.last = count > 0 ? d[count - 1] : 0;
  s.sound = count > 0 && s.last < max_doc;
  return s;
}

// The leapfrog of a phrase pair's cursors: the lead's document, confirmed
// by the other list, each common one handed to match(doc). Whether a
// document at or past max_doc, or a seek landing below its target (a block
// ending below its skip entry's last document: the leapfrog would stand
// still), ended it: damaged data.
//
// Where both loaded blocks are sound (shape_of), the lead's documents in
// its block up to the other block's last one are ranked in that block all
// at once, without the leapfrog's mispredicted steps: the documents they
// share, found in the same order at the same slots, are handed on after.
// The lead's last document in its block is left to the leapfrog's step, so
// that the lead leaves its block (skipping blocks, or not) as the leapfrog
// leaves it.
template <typename Match>
bool leapfrog(postings::SegmentPostings& a, postings::SegmentPostings& b, const uint32_t max_doc,
              Match& match) {
  constexpr size_t kRankedFrom = 4;
  BlockShape shape_a, shape_b;
  uint32_t d = a.doc();
  for (;;) {
    if (d >= max_doc) return d != kTerminated;
    const uint32_t other = b.seek(d);
    if (other >= max_doc) return other != kTerminated;
    if (other < d) return true;
    // Worth measuring the other block only for a few of the lead's
    // documents in its range.
    const size_t from = a.slot();
    const BlockShape& sa = shape_of(a, max_doc, shape_a);
    const std::array<uint32_t, kBlockLen>& da = a.block_cursor().doc_slots();
    if (sa.sound && from + kRankedFrom < sa.count &&
        da[from + kRankedFrom - 1] <= b.block_cursor().skip_reader().last_doc_in_block()) {
      const BlockShape& sb = shape_of(b, max_doc, shape_b);
      if (sb.sound) {
        const std::array<uint32_t, kBlockLen>& db = b.block_cursor().doc_slots();
        uint8_t hit_a[kBlockLen], hit_b[kBlockLen];
        size_t hits = 0, i = from;
        // Never before the other cursor's slot, as its seeks never move back
        // (the lead's block before may have ended past this one's start).
        const size_t at = b.slot();
#if defined(__x86_64__)
        // Where both blocks hold a stretch of documents from here on: eight
        // against eight, if both strictly ascend.
        if (kHasAvx2 && at + 16 <= sb.count && from + 16 <= sa.count) {
          for (auto [shape, d] : {std::pair{&shape_a, da.data()}, std::pair{&shape_b, db.data()}})
            if (!shape->measured_strict) {
              shape->strict = ascends_strictly(d, shape->count);
              shape->measured_strict = true;
            }
          if (shape_a.strict && shape_b.strict)
            i = share_by_eights(da.data(), i, sa.count, sb.last, db.data(), at, sb.count, hit_a,
                                hit_b, hits);
        }
#endif
        for (; i + 1 < sa.count && da[i] <= sb.last; ++i) {
          const size_t r = std::max(at, rank_in_block(db, da[i]));
          hit_a[hits] = static_cast<uint8_t>(i);
          hit_b[hits] = static_cast<uint8_t>(r);
          hits += db[r] == da[i];
        }
        for (size_t h = 0; h < hits; ++h) {
          b.move_to_slot(hit_b[h]);
          match(a.move_to_slot(hit_a[h]));
        }
        if (i > from) {
          d = a.move_to_slot(i);
          continue;
        }
      }
    }
    if (other == d) {
      match(d);
      d = a.advance();
      continue;
    }
    d = a.seek(other);
    // A damaged block ending below its skip entry leaves the lead below the
    // other: asked again, it would stay there.
    if (d < other) return true;
  }
}

}  // namespace

bool walk_shared_documents(postings::SegmentPostings& a, postings::SegmentPostings& b,
                           uint32_t max_doc, const std::function<void(uint32_t)>& match) {
  return leapfrog(a, b, max_doc, match);
}

namespace {

template <typename P>
std::vector<BasicPostingsWithOffset<P>> with_offsets(std::vector<std::pair<uint32_t, P>> terms,
                                                     uint32_t max_doc) {
  uint32_t max_offset = 0;
  for (const auto& [offset, p] : terms) max_offset = std::max(max_offset, offset);
  std::vector<BasicPostingsWithOffset<P>> out;
  out.reserve(terms.size());
  for (auto& [offset, p] : terms) out.emplace_back(std::move(p), max_offset - offset, max_doc);
  return out;
}

}  // namespace

template <typename P>
BasicPhraseScorer<P>::BasicPhraseScorer(std::vector<std::pair<uint32_t, P>> terms,
                                        std::optional<Bm25Weight> weight,
                                        FieldNormReader fieldnorms, uint32_t slop, uint32_t max_doc)
    : BasicPhraseScorer(with_offsets(std::move(terms), max_doc), std::move(weight),
                        std::move(fieldnorms), slop) {}

template <typename P>
BasicPhraseScorer<P>::BasicPhraseScorer(std::vector<BasicPostingsWithOffset<P>> members,
                                        std::optional<Bm25Weight> weight,
                                        FieldNormReader fieldnorms, uint32_t slop)
    : intersection_(std::move(members), fieldnorms.doc_count()),
      weight_(std::move(weight)),
      fieldnorms_(std::move(fieldnorms)),
      slop_(slop) {
  // Two terms next to each other are counted through the bit map, without
  // these lists (but where a list does not ascend).
  if (!counts_pairs_by_map())
    for (auto* v : {&left_, &right_, &left_slops_, &out_positions_, &out_slops_})
      v->reserve(kPositionsCapacity);
  if (intersection_.doc() != kTerminated && !phrase_match()) advance();
}

template <typename P>
bool BasicPhraseScorer<P>::counts_pairs_by_map() const {
  return std::is_same_v<P, postings::SegmentPostings> && intersection_.num_members() == 2 &&
         slop_ == 0;
}

template <typename P>
uint32_t BasicPhraseScorer<P>::advance() {
  for (;;) {
    const uint32_t d = intersection_.advance();
    if (d == kTerminated || phrase_match()) return d;
  }
}

template <typename P>
uint32_t BasicPhraseScorer<P>::seek(uint32_t target) {
  const uint32_t d = intersection_.seek(target);
  if (d == kTerminated || phrase_match()) return d;
  return advance();
}

template <typename P>
SeekDanger BasicPhraseScorer<P>::seek_danger(uint32_t target) {
  const SeekDanger r = intersection_.seek_danger(target);
  if (!r.found) return r;
  if (phrase_match()) return r;
  return {false, target + 1};
}

template <typename P>
uint32_t BasicPhraseScorer<P>::size_hint() const {
  return intersection_.size_hint() / static_cast<uint32_t>(10 * intersection_.num_members());
}

template <typename P>
uint64_t BasicPhraseScorer<P>::cost() const {
  return uint64_t{intersection_.size_hint()} * intersection_.num_members() * 10;
}

template <typename P>
float BasicPhraseScorer<P>::score() {
  if (!weight_) return 1.0f;
  return weight_->score(fieldnorm_id(), phrase_count_);
}

template <typename P>
bool BasicPhraseScorer<P>::phrase_match() {
  auto& members = intersection_.members();
  const size_t n = members.size();
  // Unions hand their positions over only as lists.
  if constexpr (std::is_same_v<P, postings::SegmentPostings>) {
    if (counts_pairs_by_map()) {
      if (const std::optional<uint32_t> count = count_pair_by_map(members[0], members[1], map_)) {
        phrase_count_ = *count;
        return *count > 0;
      }
    }
  }
  members[0].positions(left_);
  if (slop_ > 0) left_slops_.clear();
  for (size_t k = 1; k + 1 < n; ++k) {
    members[k].positions(right_);
    if (slop_ == 0)
      intersect_exact();
    else
      intersect_carrying_slop(true);
    if (left_.empty()) return false;
  }
  members[n - 1].positions(right_);
  if (weight_) {
    if (slop_ == 0)
      phrase_count_ = count_exact();
    else if (n >= 3)
      phrase_count_ = intersect_carrying_slop(false);
    else
      phrase_count_ = count_two_with_slop();
    return phrase_count_ > 0;
  }
  return slop_ == 0 ? count_exact() > 0 : exists_within_slop();
}

template <typename P>
void BasicPhraseScorer<P>::intersect_exact() {
  // Without branches on the comparisons: positions of two terms interleave
  // unpredictably, and a mispredicted branch costs more than the extra work.
  uint32_t* l = left_.data();
  const uint32_t* r = right_.data();
  const size_t ln = left_.size(), rn = right_.size();
  size_t i = 0, j = 0, kept = 0;
  while (i < ln && j < rn) {
    const uint32_t a = l[i], b = r[j];
    l[kept] = a;  // kept <= i: nothing unread is overwritten
    kept += a == b;
    i += a <= b;
    j += b <= a;
  }
  left_.resize(kept);
}

template <typename P>
uint32_t BasicPhraseScorer<P>::count_exact() const {
  return count_common(left_, right_);
}

template <typename P>
bool BasicPhraseScorer<P>::exists_within_slop() const {
  size_t i = 0, j = 0;
  while (i < left_.size() && j < right_.size()) {
    if (left_[i] < right_[j]) {
      if (right_[j] - left_[i] <= slop_) return true;
      ++i;
    } else {
      if (left_[i] - right_[j] <= slop_) return true;
      ++j;
    }
  }
  return false;
}

template <typename P>
uint32_t BasicPhraseScorer<P>::count_two_with_slop() const {
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < left_.size() && j < right_.size()) {
    bool match = false;
    if (left_[i] < right_[j]) {
      match = right_[j] - left_[i] <= slop_;
      if (!match) ++i;
    } else {
      match = left_[i] - right_[j] <= slop_;
      if (!match) ++j;
    }
    if (match) {
      ++count;
      const uint32_t matched = right_[j];
      ++j;
      ++i;
      while (i < left_.size() && left_[i] <= matched) ++i;
    }
  }
  return count;
}

template <typename P>
void BasicPhraseScorer<P>::push(uint32_t position, uint64_t slop) {
  const uint32_t s = static_cast<uint32_t>(std::min<uint64_t>(slop, UINT32_MAX));
  if (!out_positions_.empty() && out_positions_.back() == position) {
    out_slops_.back() = std::min(out_slops_.back(), s);
  } else {
    out_positions_.push_back(position);
    out_slops_.push_back(s);
  }
}

template <typename P>
uint32_t BasicPhraseScorer<P>::intersect_carrying_slop(bool write) {
  if (left_.empty() || right_.empty()) {
    if (write) {
      left_.clear();
      left_slops_.clear();
    }
    return 0;
  }
  out_positions_.clear();
  out_slops_.clear();
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < left_.size() && j < right_.size()) {
    const uint64_t carried = i < left_slops_.size() ? left_slops_[i] : 0;
    // The smaller of the two positions starts the scan of its own list.
    const bool left_ahead = left_[i] >= right_[j];
    uint64_t d = distance(left_[i], right_[j]) + carried;
    if (d > slop_) {
      ++(left_ahead ? j : i);
      continue;
    }
    const uint32_t small = std::min(left_[i], right_[j]), big = std::max(left_[i], right_[j]);
    const std::vector<uint32_t>* scanned = left_ahead ? &right_ : &left_;
    const size_t from = left_ahead ? j : i;
    if (write) {
      push(small, d);
      for (size_t k = from + 1; k < scanned->size() && (*scanned)[k] <= big; ++k) {
        d = distance((*scanned)[k], big) + carried;
        push((*scanned)[k], d);
      }
      push(big, d);
    }
    ++count;
    ++i;
    ++j;
  }
  if (write) {
    if (i == left_.size() && j < right_.size()) {
      const uint64_t carried = left_slops_.empty() ? 0 : left_slops_.back();
      for (size_t k = j; k < right_.size(); ++k) {
        const uint64_t d = distance(right_[k], left_.back()) + carried;
        if (d <= slop_) push(right_[k], d);
      }
    } else if (j == right_.size() && i < left_.size()) {
      for (size_t k = i; k < left_.size(); ++k) {
        const uint64_t carried = k < left_slops_.size() ? left_slops_[k] : 0;
        const uint64_t d = distance(left_[k], right_.back()) + carried;
        if (d <= slop_) push(left_[k], d);
      }
    }
    std::swap(left_, out_positions_);
    std::swap(left_slops_, out_slops_);
    out_positions_.clear();
    out_slops_.clear();
  }
  return count;
}

template class BasicPhraseScorer<postings::SegmentPostings>;
template class BasicPhraseScorer<PhraseUnion>;

Result<std::optional<Bm25Weight>> bm25_when_scoring(const EnableScoring& scoring,
                                                    const std::vector<Term>& terms) {
  if (!scoring.is_scoring_enabled()) return std::optional<Bm25Weight>();
  auto w = Bm25Weight::for_terms(*scoring.statistics_provider(), terms);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::optional<Bm25Weight>(std::move(*w));
}

Result<FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring) {
  if (scoring) {
    if (auto found = reader.fieldnorm_readers().get_field(field)) {
      if (!*found) return std::unexpected(std::move(found->error()));
      return std::move(**found);
    }
  }
  return FieldNormReader::constant(reader.max_doc(), 1);
}

Result<std::unique_ptr<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader,
                                                                  float boost) const {
  const Field field = terms_[0].second.field();
  // A segment lacking one of the terms is passed over before anything is
  // opened.
  for (size_t i = 0; i < terms_.size(); ++i) {
    const SegmentTermInfo* known = known_entry(reader, i);
    if (known != nullptr && !known->info) return std::unique_ptr<PhraseScorer>();
  }
  auto inverted = reader.inverted_index(field);
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto norms = phrase_fieldnorms(reader, field, weight_.has_value());
  if (!norms) return std::unexpected(std::move(norms.error()));
  const uint32_t max_doc = std::min(reader.max_doc(), norms->doc_count());
  uint32_t max_offset = 0;
  for (const auto& [offset, term] : terms_) max_offset = std::max(max_offset, offset);
  // Each term's entry, kept in the order the intersection keeps its
  // members: ascending document frequency (their cost once opened), the
  // phrase's order among equals. Opened in that order, the members need no
  // sort, which would move each cursor (some 2 KiB) through a buffer.
  struct Entry {
    TermInfo info;
    size_t term;
  };
  std::array<Entry, 4> few;
  std::vector<Entry> many;
  if (terms_.size() > few.size()) many.resize(terms_.size());
  const std::span<Entry> entries =
      terms_.size() > few.size() ? std::span<Entry>(many) : std::span(few.data(), terms_.size());
  for (size_t i = 0; i < terms_.size(); ++i) {
    auto info = term_info(known_entry(reader, i), **inverted, i);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!*info) return std::unique_ptr<PhraseScorer>();
    // Insertion, stable: after every entry of the same frequency.
    size_t at = i;
    while (at > 0 && entries[at - 1].info.doc_freq > (*info)->doc_freq) {
      entries[at] = entries[at - 1];
      --at;
    }
    entries[at] = Entry{**info, i};
  }
  // Each term's postings are opened where the scorer keeps them.
  std::vector<PostingsWithOffset> members;
  members.reserve(terms_.size());
  for (const Entry& entry : entries) {
    const TermInfo& info = entry.info;
    PostingsWithOffset& member =
        members.emplace_back(max_offset - terms_[entry.term].first, max_doc);
    auto opened = member.open([&](postings::SegmentPostings& p) {
      return (*inverted)->open_postings_from_terminfo(info,
                                                      IndexRecordOption::WithFreqsAndPositions, p);
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (member.postings().size_hint() > reader.max_doc())
      return std::unexpected(damaged_index_data(reader));
  }
  std::optional<Bm25Weight> boosted;
  if (weight_) boosted = weight_->boost_by(boost);
  return std::make_unique<PhraseScorer>(std::move(members), std::move(boosted), std::move(*norms),
                                        slop_);
}

const SegmentTermInfo* PhraseWeight::known_entry(const SegmentReader& reader, size_t i) const {
  return i < known_infos_.size() ? find_term_info(known_infos_[i], reader.segment_id()) : nullptr;
}

Result<std::optional<TermInfo>> PhraseWeight::term_info(const SegmentTermInfo* known,
                                                        const InvertedIndexReader& inverted,
                                                        size_t i) const {
  if (known) return known->info;
  auto found = inverted.get_term_info(terms_[i].second);
  if (!found) return std::unexpected(TessivoError(std::move(found.error())));
  return *found;
}

Result<void> PhraseWeight::for_each(const SegmentReader& reader,
                                    const ScoredCallback& callback) const {
  if (terms_.size() == 2 && slop_ == 0) return for_each_pair(reader, callback);
  return Weight::for_each(reader, callback);
}

Result<void> PhraseWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                            const PruningCallback& callback) const {
  if (terms_.size() != 2 || slop_ != 0)
    return Weight::for_each_pruning(threshold, reader, callback);
  return for_each_pair(reader, [&](uint32_t doc, float score) {
    if (score > threshold) threshold = callback(doc, score);
  });
}

// The phrase scorer's matches and scores over two terms, found as it finds
// them: the rarer term (the first among equals) leads, the other confirms
// its documents, and each common document's occurrences are counted by
// count_pair_by_map (by the merge where it declines), the same counts with
// the same weight. Documents at or past the segment's end and positions the
// term does not hold end the walk with DataCorruption, as the scorer ends.
Result<void> PhraseWeight::for_each_pair(const SegmentReader& reader,
                                         const ScoredCallback& callback) const {
  // A segment lacking one of the terms is passed over before anything is
  // opened; the entries read with the statistics carry their field's reader.
  const SegmentTermInfo* known[2] = {nullptr, nullptr};
  for (size_t i = 0; i < 2; ++i) {
    known[i] = known_entry(reader, i);
    if (known[i] != nullptr && !known[i]->info) return {};
  }
  // The field's reader and norms as the segment holds them, where it does:
  // nothing shared is copied for the walk.
  std::shared_ptr<const InvertedIndexReader> held;
  const InvertedIndexReader* inverted = nullptr;
  if (known[0] != nullptr && known[0]->inverted) {
    inverted = known[0]->inverted.get();
  } else {
    auto opened = reader.inverted_index(terms_[0].second.field());
    if (!opened) return std::unexpected(std::move(opened.error()));
    held = std::move(*opened);
    inverted = held.get();
  }
  std::optional<FieldNormReader> owned_norms;
  const FieldNormReader* norms =
      weight_ ? reader.fieldnorm_readers().opened(terms_[0].second.field()) : nullptr;
  if (norms == nullptr) {
    auto made = phrase_fieldnorms(reader, terms_[0].second.field(), weight_.has_value());
    if (!made) return std::unexpected(std::move(made.error()));
    norms = &owned_norms.emplace(std::move(*made));
  }
  const uint32_t max_doc = std::min(reader.max_doc(), norms->doc_count());
  std::optional<TermInfo> infos[2];
  for (size_t i = 0; i < 2; ++i) {
    auto info = term_info(known[i], *inverted, i);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!*info) return {};
    infos[i] = **info;
  }

  // The intersection's order: ascending document frequency, the phrase's
  // order among equals. Positions read shifted as the scorer's members read
  // them: each term by the phrase's largest offset less its own.
  const size_t lead = infos[1]->doc_freq < infos[0]->doc_freq ? 1 : 0;
  const uint32_t max_offset = std::max(terms_[0].first, terms_[1].first);
  postings::SegmentPostings cursors[2] = {postings::SegmentPostings::unopened(),
                                          postings::SegmentPostings::unopened()};
  uint32_t offsets[2];
  for (size_t k = 0; k < 2; ++k) {
    const size_t term = k == 0 ? lead : 1 - lead;
    offsets[k] = max_offset - terms_[term].first;
    // The cursors live no longer than this walk: they borrow the bytes.
    auto opened = inverted->open_borrowed_postings_from_terminfo(
        *infos[term], IndexRecordOption::WithFreqsAndPositions, cursors[k]);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (cursors[k].size_hint() > reader.max_doc())
      return std::unexpected(damaged_index_data(reader));
  }
  postings::SegmentPostings& a = cursors[0];
  postings::SegmentPostings& b = cursors[1];
  ShiftedCursor shifted_a{a, offsets[0]}, shifted_b{b, offsets[1]};
  thread_local std::vector<uint64_t> map;
  thread_local std::vector<uint32_t> left, right;
  // The occurrences in the document both cursors stand on, handed on with
  // its score.
  // Out of line: the leapfrog keeps its few values in registers.
  auto match = [&](uint32_t doc) __attribute__((noinline)) {
    std::optional<uint32_t> count = count_small_pair(a, offsets[0], b, offsets[1]);
    if (!count) count = count_pair_by_map(shifted_a, shifted_b, map);
    if (!count) {
      a.positions_with_offset(offsets[0], left);
      b.positions_with_offset(offsets[1], right);
      count = count_common(left, right);
    }
    if (*count > 0) callback(doc, weight_ ? weight_->score(norms->id_of_doc(doc), *count) : 1.0f);
  };
  const bool damaged = leapfrog(a, b, max_doc, match);
  if (damaged || a.positions_damaged() || b.positions_damaged())
    return std::unexpected(damaged_index_data(reader));
  return {};
}

Result<std::unique_ptr<Scorer>> PhraseWeight::scorer(const SegmentReader& reader,
                                                     float boost) const {
  auto s = phrase_scorer(reader, boost);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::move(*s));
}

Result<Explanation> PhraseWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  return explain_phrase(phrase_scorer(reader, 1.0f), weight_, doc);
}

PhraseQuery::PhraseQuery(std::vector<Term> terms) {
  terms_.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i)
    terms_.emplace_back(static_cast<uint32_t>(i), std::move(terms[i]));
  check_terms();
}

PhraseQuery::PhraseQuery(std::vector<std::pair<uint32_t, Term>> terms, uint32_t slop)
    : terms_(std::move(terms)), slop_(slop) {
  std::stable_sort(terms_.begin(), terms_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  check_terms();
}

void PhraseQuery::check_terms() const {
  PW_ASSERT_MSG(terms_.size() > 1,
                "A phrase query is required to have strictly more than one term.");
  for (const auto& [offset, term] : terms_)
    PW_ASSERT_MSG(term.field() == field(),
                  "All terms from a phrase query must belong to the same field");
}

std::string PhraseQuery::debug_string() const {
  std::string out = "PhraseQuery { field: " + std::to_string(field().id) + ", phrase_terms: [";
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::to_string(terms_[i].first) + ", " + terms_[i].second.debug_string() + ")";
  }
  return out + "], slop: " + std::to_string(slop_) + " }";
}

Result<std::unique_ptr<Weight>> PhraseQuery::weight(const EnableScoring& scoring) const {
  const Schema& schema = scoring.schema();
  const FieldEntry& entry = schema.field_entry(field());
  const auto option = entry.field_type().index_record_option();
  const bool text_like =
      entry.field_type().text_options() || entry.field_type().json_object_options();
  if (!text_like || !option || !has_positions(*option))
    return std::unexpected(TessivoError::schema_error("Applied phrase query on field " +
                                                      field_debug_name(schema, field()) +
                                                      ", which does not have positions indexed"));
  std::optional<Bm25Weight> weight;
  std::vector<SegmentTermInfos> infos;
  if (scoring.is_scoring_enabled()) {
    std::vector<Term> terms;
    terms.reserve(terms_.size());
    for (const auto& [offset, term] : terms_) terms.push_back(term);
    const Searcher* searcher = scoring.searcher();
    auto w = searcher != nullptr && scoring.statistics_provider() == searcher
                 ? Bm25Weight::for_terms_of_searcher(*searcher, terms, infos)
                 : Bm25Weight::for_terms(*scoring.statistics_provider(), terms);
    if (!w) return std::unexpected(std::move(w.error()));
    weight = std::move(*w);
  }
  auto phrase = std::make_unique<PhraseWeight>(terms_, std::move(weight), slop_);
  phrase->set_known_term_infos(std::move(infos));
  return phrase;
}

}  // namespace tessivo
