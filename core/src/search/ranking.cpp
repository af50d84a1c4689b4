// The comparator of hit ids and the ordering of page windows.
#include "core/search/ranking.h"

#include <string.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace pw::core {
namespace {

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_text(std::string_view a, std::string_view b) {
  // Byte order: char_traits<char> compares as unsigned char.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A key whose signed order is the IEEE total order of non-NaN floats.
int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<int32_t>(value);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

float relevance(std::span<const ContentHits> hits, std::string_view relative) {
  float score = -0.0f;
  for (const ContentHits& map : hits) {
    if (const auto it = map.find(relative); it != map.end()) score += it->second.score;
  }
  return score;
}

int compare_scores(float a, float b) {
  const bool nan_a = std::isnan(a), nan_b = std::isnan(b);
  if (nan_a || nan_b) return three_way(nan_a, nan_b);
  return three_way(total_order_key(a), total_order_key(b));
}

HitOrder::HitOrder(std::span<const FlatBlock> blocks, std::span<const ViewOrderData> views,
                   SortField sort, bool descending)
    : blocks_(blocks), views_(views), sort_(sort), descending_(descending) {}

int HitOrder::compare(HitId a, HitId b) const {
  if (a == b) return 0;
  const FlatBlock& fa = blocks_[a >> kHitBlockShift];
  const FlatBlock& fb = blocks_[b >> kHitBlockShift];
  const Record& ra = fa.block->record(a & (kBlockRecords - 1));
  const Record& rb = fb.block->record(b & (kBlockRecords - 1));
  const std::string_view pool_a = fa.block->pool(), pool_b = fb.block->pool();
  const int primary = compare_primary(ra, pool_a, fa.view, rb, pool_b, fb.view);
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
      if (views_[view_a].hits.empty() && views_[view_b].hits.empty()) return 0;
      return compare_scores(relevance(views_[view_a].hits, relative(ra, pool_a)),
                            relevance(views_[view_b].hits, relative(rb, pool_b)));
  }
  return 0;
}

namespace {

// The score as an unsigned number in the total order of scores, NaN last.
uint64_t score_key(float score) {
  return std::isnan(score)
             ? uint64_t{1} << 32
             : static_cast<uint64_t>(int64_t{total_order_key(score)} + (int64_t{1} << 31));
}

}  // namespace

uint64_t HitOrder::rough_key(HitId id) const {
  const FlatBlock& fb = blocks_[id >> kHitBlockShift];
  return rough_key(fb.block->record(id & (kBlockRecords - 1)), fb.block->pool(), fb.view);
}

uint64_t HitOrder::rough_key(const Record& r, std::string_view pool, uint32_t view) const {
  uint64_t key = 0;
  switch (sort_) {
    case SortField::Name:
      key = text_prefix(search::name(normalized(r, pool)));
      break;
    case SortField::Kind:
      key = static_cast<uint8_t>(kind(r, pool));
      break;
    case SortField::Size:
      key = bytes(r);
      break;
    case SortField::Modified:
      key = static_cast<uint64_t>(r.modified_secs) ^ (uint64_t{1} << 63);
      break;
    case SortField::Extension:
      key = text_prefix(extension(r, pool));
      break;
    case SortField::Folder:
      key = text_prefix(search::folder(normalized(r, pool)));
      break;
    case SortField::Device:
      key = text_prefix(views_[view].device);
      break;
    case SortField::Relevance:
      key = score_key(relevance(views_[view].hits, relative(r, pool)));
      break;
  }
  return descending_ ? ~key : key;
}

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
    case SortField::Relevance:
      k.high = score_key(relevance(views_[fb.view].hits, k.relative));
      break;
  }
  // The rough key (as rough_key computes it), then the next eight bytes of a
  // text key or the nanoseconds of a time, turned like the rough key:
  // together they still never contradict the order.
  const bool textual = sort_ == SortField::Name || sort_ == SortField::Extension ||
                       sort_ == SortField::Folder || sort_ == SortField::Device;
  if (textual) {
    k.rough = text_prefix(k.text);
    k.rough2 = k.text.size() > 8 ? text_prefix(k.text.substr(8)) : 0;
  } else {
    k.rough = k.high;
    k.rough2 = k.low;
  }
  if (descending_) {
    k.rough = ~k.rough;
    k.rough2 = ~k.rough2;
  }
  return k;
}

void HitOrder::prefetch_record(HitId id) const {
  __builtin_prefetch(&blocks_[id >> kHitBlockShift].block->record(id & (kBlockRecords - 1)));
}

void HitOrder::prefetch_key(HitId id) const {
  if (sort_ != SortField::Name) return;
  const FlatBlock& fb = blocks_[id >> kHitBlockShift];
  const Record& r = fb.block->record(id & (kBlockRecords - 1));
  // The name ends the normalised path; its first bytes are in the same line
  // or the one before.
  const char* const pool = fb.block->pool().data();
  __builtin_prefetch(pool + r.normalized_end - std::min<uint32_t>(1, r.normalized_end));
  __builtin_prefetch(pool + r.normalized_end - std::min<uint32_t>(64, r.normalized_end));
}

std::pair<uint64_t, uint64_t> HitOrder::rough_keys(HitId id) const {
  if (sort_ == SortField::Name) {
    // Only the name's first sixteen bytes: no relative path to find.
    const FlatBlock& fb = blocks_[id >> kHitBlockShift];
    const Record& r = fb.block->record(id & (kBlockRecords - 1));
    const std::string_view text = search::name(normalized(r, fb.block->pool()));
    const uint64_t rough = text_prefix(text);
    const uint64_t rough2 = text.size() > 8 ? text_prefix(text.substr(8)) : 0;
    return descending_ ? std::pair{~rough, ~rough2} : std::pair{rough, rough2};
  }
  const Keyed k = keyed(id);
  return {k.rough, k.rough2};
}

bool HitOrder::before(const Keyed& a, const Keyed& b) const {
  if (a.rough != b.rough) return a.rough < b.rough;
  if (a.rough2 != b.rough2) return a.rough2 < b.rough2;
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

// How many hits ahead the bytes of a key are asked for.
constexpr size_t kKeyAhead = 16;

// The hits with their keys, worked out on the pool.
std::vector<HitOrder::Keyed> keyed_hits(const std::vector<HitId>& ids, const HitOrder& order) {
  std::vector<HitOrder::Keyed> keyed(ids.size());
#if defined(PW_TSAN_BUILD)
  // The pool's library is not built for ThreadSanitizer (see search.cpp).
  for (size_t i = 0; i < ids.size(); ++i) keyed[i] = order.keyed(ids[i]);
  return keyed;
#endif
  // The hits of a first page lie all over the catalogue: the bytes of each
  // key are asked for a few hits ahead, and their records further ahead, so
  // that the waits on memory overlap.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), 4096),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        if (i + 2 * kKeyAhead < range.end()) {
                          order.prefetch_record(ids[i + 2 * kKeyAhead]);
                        }
                        if (i + kKeyAhead < range.end()) order.prefetch_key(ids[i + kKeyAhead]);
                        keyed[i] = order.keyed(ids[i]);
                      }
                    });
  return keyed;
}

}  // namespace

void select_best(std::vector<HitId>& ids, size_t keep, const HitOrder& order) {
  if (ids.size() <= keep) return;
  std::nth_element(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(keep), ids.end(), order);
  ids.resize(keep);
}

void BestHits::cut() {
  const auto before = [this](const Hit& a, const Hit& b) {
    return a.rough != b.rough ? a.rough < b.rough : order_->compare(a.id, b.id) < 0;
  };
  if (hits_.size() > keep_) {
    const auto nth = hits_.begin() + static_cast<ptrdiff_t>(keep_ - 1);
    std::nth_element(hits_.begin(), nth, hits_.end(), before);
    hits_.resize(keep_);
    // Everything kept is at most the nth element, which is the worst kept.
    bar_ = hits_.back().rough;
  }
}

void BestHits::merge(const BestHits& other) {
  for (const Hit& hit : other.hits_) offer(hit.id, hit.rough);
}

std::vector<HitId> BestHits::take() {
  cut();
  std::vector<HitId> ids;
  ids.reserve(hits_.size());
  for (const Hit& hit : hits_) ids.push_back(hit.id);
  hits_.clear();
  return ids;
}

void order_window(std::vector<HitId>& ids, uint64_t offset, uint64_t window_end,
                  const HitOrder& order) {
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
  if (start != 0) std::nth_element(keyed.begin(), first, keyed.end(), before);
  std::sort(first, keyed.end(), before);
  ids.resize(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].id;
}

std::vector<uint32_t> sort_all(std::span<const std::vector<HitId>> parts, const HitOrder& order) {
  // Small items, both rough keys and the id, are sorted instead of full keys:
  // nearly every comparison ends on the integers, ties go to the full
  // comparator, and each item moves 24 bytes.
  struct Item {
    uint64_t rough, rough2;
    HitId id;
  };
  // Where each part's hits go among the items. The parts are keyed where
  // they are: joined first, ten million hits took a quarter of a deep page.
  std::vector<size_t> starts(parts.size() + 1, 0);
  for (size_t p = 0; p < parts.size(); ++p) starts[p + 1] = starts[p] + parts[p].size();
  const size_t n = starts.back();
  auto items = std::make_unique_for_overwrite<Item[]>(n);
  // Items `begin` to `end`, of whatever parts they come from.
  const auto fill = [&](size_t begin, size_t end) {
    size_t part = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) -
                                      starts.begin()) -
                  1;
    for (size_t at = begin; at < end; ++part) {
      const std::vector<HitId>& ids = parts[part];
      const size_t first = starts[part];
      const size_t stop = std::min(end, starts[part + 1]);
      for (; at < stop; ++at) {
        const size_t i = at - first;
        // The keys of a name order lie in the pool: its bytes are asked for a
        // few hits ahead, so that they arrive while earlier hits are keyed.
        if (at + kKeyAhead < stop) order.prefetch_key(ids[i + kKeyAhead]);
        const auto [rough, rough2] = order.rough_keys(ids[i]);
        items[at] = Item{rough, rough2, ids[i]};
      }
    }
  };
  const auto before = [&](const Item& a, const Item& b) {
    if (a.rough != b.rough) return a.rough < b.rough;
    if (a.rough2 != b.rough2) return a.rough2 < b.rough2;
    return order.compare(a.id, b.id) < 0;
  };
  std::vector<uint32_t> sorted(n);
#if defined(PW_TSAN_BUILD)
  // The pool's library is not built for ThreadSanitizer (see search.cpp).
  fill(0, n);
  std::sort(items.get(), items.get() + n, before);
  for (size_t i = 0; i < n; ++i) sorted[i] = static_cast<uint32_t>(items[i].id);
#else
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, n, 4096),
      [&](const tbb::blocked_range<size_t>& range) { fill(range.begin(), range.end()); });
  tbb::parallel_sort(items.get(), items.get() + n, before);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1 << 16),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i < range.end(); ++i)
                        sorted[i] = static_cast<uint32_t>(items[i].id);
                    });
#endif
  return sorted;
}

namespace search {

std::string_view name(std::string_view path) {
  const void* slash = path.empty() ? nullptr : memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return path;
  return path.substr(static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1);
}

std::string_view folder(std::string_view path) {
  const void* slash = path.empty() ? nullptr : memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return {};
  return path.substr(0, static_cast<size_t>(static_cast<const char*>(slash) - path.data()));
}

}  // namespace search
}  // namespace pw::core
