// The comparator of hit ids and the ordering of page windows.
#include "core/ranking.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace pw::core {
namespace {

// Needs only operator<, and gives 0 when neither side is less. A NaN would therefore tie with
// every number, which is why scores go through compare_scores instead of coming here as floats.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_text(std::string_view a, std::string_view b) {
  // Byte order: char_traits<char> compares as unsigned char.
  const int c = a.compare(b);
  // The library may return any int. Pinning it to -1, 0 or 1 lets compare negate the result
  // without overflow.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A key whose signed order is the IEEE total order of non-NaN floats.
int32_t total_order_key(float value) {
  // A negative float has its top bit set, and its raw bits grow with its magnitude. Flipping the
  // other 31 bits reverses that, so -2 sorts below -1. The zeros stay distinct: -0.0 becomes -1
  // and +0.0 stays 0.
  const auto bits = std::bit_cast<int32_t>(value);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

float relevance(std::span<const ContentHits> hits, std::string_view relative) {
  // -0.0 is the true identity of float addition: adding -0.0 to it keeps -0.0, while starting from
  // +0.0 would give +0.0. A path found in no map thus keeps the key -1, just below a real score of
  // +0.0.
  float score = -0.0f;
  for (const ContentHits& map : hits) {
    if (const auto it = map.find(relative); it != map.end()) score += it->second.score;
  }
  return score;
}

// NaN ranks above every number and ties with any other NaN, so the order stays consistent whatever
// the scores are. The keys in keyed follow the same rule.
int compare_scores(float a, float b) {
  const bool nan_a = std::isnan(a), nan_b = std::isnan(b);
  if (nan_a || nan_b) return three_way(nan_a, nan_b);
  return three_way(total_order_key(a), total_order_key(b));
}

HitOrder::HitOrder(std::span<const FlatBlock> blocks, std::span<const ViewOrderData> views,
                   SortField sort, bool descending)
    : blocks_(blocks), views_(views), sort_(sort), descending_(descending) {}

// Reads the records afresh at each call, whereas keyed and before do the work once per hit. Both
// routes must rank alike, since select_best uses this one and order_window the other; change a
// sort field in both.
int HitOrder::compare(HitId a, HitId b) const {
  if (a == b) return 0;
  // The high bits of a hit id pick the block and the low bits the record in it. The mask is right
  // only while kBlockRecords is a power of two.
  const FlatBlock& fa = blocks_[a >> kHitBlockShift];
  const FlatBlock& fb = blocks_[b >> kHitBlockShift];
  const Record& ra = fa.block->record(a & (kBlockRecords - 1));
  const Record& rb = fb.block->record(b & (kBlockRecords - 1));
  const std::string_view pool_a = fa.block->pool(), pool_b = fb.block->pool();
  const int primary = compare_primary(ra, pool_a, fa.view, rb, pool_b, fb.view);
  // Only the chosen field is reversed by a descending sort. Ties still run upwards by path, source
  // and id.
  if (primary != 0) return descending_ ? -primary : primary;
  if (const int c = compare_text(relative(ra, pool_a), relative(rb, pool_b)); c != 0) return c;
  if (fa.view != fb.view) {
    if (const int c = compare_text(views_[fa.view].source_id, views_[fb.view].source_id); c != 0) {
      return c;
    }
  }
  // Equal paths in equal sources: fall back on the hit id so that the order is
  // total and every strategy gives the same page.
  return three_way(a, b);
}

int HitOrder::compare_primary(const Record& ra, std::string_view pool_a, uint32_t view_a,
                              const Record& rb, std::string_view pool_b, uint32_t view_b) const {
  switch (sort_) {
    case SortField::Name:
      return compare_text(search::name(normalized(ra, pool_a)),
                          search::name(normalized(rb, pool_b)));
    case SortField::Kind:
      return three_way(static_cast<uint8_t>(kind(ra, pool_a)),
                       static_cast<uint8_t>(kind(rb, pool_b)));
    case SortField::Size:
      return three_way(bytes(ra), bytes(rb));
    case SortField::Modified:
      if (ra.modified_secs != rb.modified_secs)
        return three_way(ra.modified_secs, rb.modified_secs);
      return three_way(ra.modified_nanos, rb.modified_nanos);
    case SortField::Extension:
      return compare_text(extension(ra, pool_a), extension(rb, pool_b));
    case SortField::Folder:
      return compare_text(search::folder(normalized(ra, pool_a)),
                          search::folder(normalized(rb, pool_b)));
    case SortField::Device:
      return view_a == view_b ? 0 : compare_text(views_[view_a].device, views_[view_b].device);
    case SortField::Relevance:
      // Without hits both sums would be -0.0 and tie, so the lookups can be skipped.
      if (views_[view_a].hits.empty() && views_[view_b].hits.empty()) return 0;
      return compare_scores(relevance(views_[view_a].hits, relative(ra, pool_a)),
                            relevance(views_[view_b].hits, relative(rb, pool_b)));
  }
  return 0;
}

// Fills only the fields that the current sort needs. The unused ones must compare equal between
// any two keys, because before looks at text, high and low in turn whatever the sort.
HitOrder::Keyed HitOrder::keyed(HitId id) const {
  const FlatBlock& fb = blocks_[id >> kHitBlockShift];
  const Record& r = fb.block->record(id & (kBlockRecords - 1));
  const std::string_view pool = fb.block->pool();
  Keyed k;
  k.relative = relative(r, pool);
  k.view = fb.view;
  k.id = id;
  switch (sort_) {
    case SortField::Name:
      k.text = search::name(normalized(r, pool));
      break;
    case SortField::Kind:
      k.high = static_cast<uint8_t>(kind(r, pool));
      break;
    case SortField::Size:
      k.high = bytes(r);
      break;
    case SortField::Modified:
      // Flipping the top bit makes unsigned order match signed order: -1 second becomes
      // 0x7FFFFFFFFFFFFFFF, just below 0, which becomes 0x8000000000000000.
      k.high = static_cast<uint64_t>(r.modified_secs) ^ (uint64_t{1} << 63);
      k.low = r.modified_nanos;
      break;
    case SortField::Extension:
      k.text = extension(r, pool);
      break;
    case SortField::Folder:
      k.text = search::folder(normalized(r, pool));
      break;
    case SortField::Device:
      k.text = views_[fb.view].device;
      break;
    case SortField::Relevance: {
      const float score = relevance(views_[fb.view].hits, k.relative);
      // Adding 2^31 moves the signed key into 0 to 2^32 - 1, so -0.0 gives 2147483647 and +0.0
      // gives 2147483648. NaN takes 2^32, above them all.
      k.high = std::isnan(score)
                   ? uint64_t{1} << 32
                   : static_cast<uint64_t>(int64_t{total_order_key(score)} + (int64_t{1} << 31));
      break;
    }
  }
  return k;
}

bool HitOrder::before(const Keyed& a, const Keyed& b) const {
  int primary = compare_text(a.text, b.text);
  if (primary == 0) primary = three_way(a.high, b.high);
  if (primary == 0) primary = three_way(a.low, b.low);
  if (primary != 0) return descending_ ? primary > 0 : primary < 0;
  if (const int c = compare_text(a.relative, b.relative); c != 0) return c < 0;
  if (a.view != b.view) {
    if (const int c = compare_text(views_[a.view].source_id, views_[b.view].source_id); c != 0) {
      return c < 0;
    }
  }
  return a.id < b.id;
}

namespace {

// The hits with their keys, worked out on the pool.
std::vector<HitOrder::Keyed> keyed_hits(const std::vector<HitId>& ids, const HitOrder& order) {
  std::vector<HitOrder::Keyed> keyed(ids.size());
#if defined(PW_TSAN_BUILD)
  // The pool's library is not built for ThreadSanitizer (see search.cpp).
  for (size_t i = 0; i < ids.size(); ++i) keyed[i] = order.keyed(ids[i]);
  return keyed;
#endif
  // Each index writes only its own slot of a vector sized beforehand, so the tasks need no lock.
  // Ranges of 4096 ids or fewer are not split further.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), 4096),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        keyed[i] = order.keyed(ids[i]);
                      }
                    });
  return keyed;
}

}  // namespace

void select_best(std::vector<HitId>& ids, size_t keep, const HitOrder& order) {
  if (ids.size() <= keep) return;
  // Leaves the best `keep` hits in front but in no particular order; a caller that needs them
  // sorted must still do so.
  std::nth_element(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(keep), ids.end(), order);
  ids.resize(keep);
}

void order_window(std::vector<HitId>& ids, uint64_t offset, uint64_t window_end,
                  const HitOrder& order) {
  // Clamping happens in 64 bits, before the narrowing cast. With 100 ids, offset 20 and window_end
  // 50, end is 50 and start is 20; with offset 120 and window_end 150 both are 100 and nothing is
  // sorted.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(ids.size(), window_end));
  const size_t start = std::min<size_t>(end, static_cast<size_t>(std::min<uint64_t>(end, offset)));
  if (start == end) {
    ids.resize(end);
    return;
  }
  std::vector<HitOrder::Keyed> keyed = keyed_hits(ids, order);
  const auto before = [&](const HitOrder::Keyed& a, const HitOrder::Keyed& b) {
    return order.before(a, b);
  };
  if (keyed.size() > end) {
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<ptrdiff_t>(end), keyed.end(),
                     before);
    keyed.resize(end);
  }
  const auto first = keyed.begin() + static_cast<ptrdiff_t>(start);
  // Moves the hits that rank before the page out of the way, so that only the page itself is
  // sorted. In the example, ids comes back with 50 entries: 20 to 49 in order, 0 to 19 unordered.
  if (start != 0) std::nth_element(keyed.begin(), first, keyed.end(), before);
  std::sort(first, keyed.end(), before);
  ids.resize(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].id;
}

void sort_all(std::vector<HitId>& ids, const HitOrder& order) {
  std::vector<HitOrder::Keyed> keyed = keyed_hits(ids, order);
  const auto before = [&](const HitOrder::Keyed& a, const HitOrder::Keyed& b) {
    return order.before(a, b);
  };
#if defined(PW_TSAN_BUILD)
  std::sort(keyed.begin(), keyed.end(), before);  // see keyed_hits
#else
  // This sort is not stable, but before ends on the hit id, so distinct hits never tie and the
  // result does not depend on the threads.
  tbb::parallel_sort(keyed.begin(), keyed.end(), before);
#endif
  for (size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].id;
}

namespace search {

// The result points into `path`, whose bytes must outlive it. "a/b/c.txt" gives "c.txt", and a
// path ending in a slash gives an empty name.
std::string_view name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a/b/c.txt" gives "a/b". A path without a slash gives an empty folder, so in an ascending Folder
// sort such files come first.
std::string_view folder(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace search
}  // namespace pw::core
