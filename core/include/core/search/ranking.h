// The order of search results and the ranking cache. Every sort and selection
// of a search uses one comparator: the sort field (reversed when descending),
// then the relative path, then the source id. The ranking keeps the fully
// ordered hit list of a search so that later pages of the same, unchanged
// search are cut from it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/catalogue/block.h"
#include "core/search/query.h"
#include "core/search/search.h"
#include "core/text/file_kind.h"

namespace pw::core {

// What identifies a source view for the ranking cache.
struct ViewKey {
  std::string source_id;
  std::string device;
  std::string within;
  std::vector<std::string> excluded;

  friend bool operator==(const ViewKey&, const ViewKey&) = default;
};

// The fully ordered result of one search, kept by the caller between pages.
struct Ranking {
  std::vector<uint32_t> ids;  // hit ids of every match, in result order
  Search search;              // the request, offset and limit 0
  std::vector<ViewKey> views;
  // Every block of every view in flat order; held weakly, so a ranking keeps
  // no block alive, yet no later block can pass for one of them.
  std::vector<std::weak_ptr<const Block>> blocks;
};

// Hit id of a record: flat block number × 8192 + index in the block.
using HitId = uint64_t;

inline constexpr unsigned kHitBlockShift = 13;  // 8192 records per block

// One block of a search's flat block list and the view it belongs to.
struct FlatBlock {
  const Block* block = nullptr;
  uint32_t view = 0;
};

// What the comparator needs of each view.
struct ViewOrderData {
  std::string_view source_id;
  std::string_view device;            // normalised device name
  std::span<const ContentHits> hits;  // one map per content term
};

// The relevance score of a record: the sum of its scores in the hit maps that
// hold its relative path, −0.0 when none does.
float relevance(std::span<const ContentHits> hits, std::string_view relative);

// Total order of f32 scores: −0.0 just before +0.0, every NaN last.
int compare_scores(float a, float b);

// The comparator of hit ids: true when a comes before b.
class HitOrder {
 public:
  // Keeps references to both lists; they must outlive the comparator.
  HitOrder(std::span<const FlatBlock> blocks, std::span<const ViewOrderData> views, SortField sort,
           bool descending);

  bool operator()(HitId a, HitId b) const { return compare(a, b) < 0; }
  // Negative when a comes first, positive when b does, 0 only for a == b.
  int compare(HitId a, HitId b) const;

  // A 64-bit summary of a hit's primary key, already turned for a descending
  // order: when the rough keys of two hits differ, the smaller one comes
  // first; equal rough keys say nothing and need `compare`. Texts give their
  // first eight bytes, numbers their value (seconds without nanoseconds).
  uint64_t rough_key(HitId id) const;
  uint64_t rough_key(const Record& record, std::string_view pool, uint32_t view) const;
  // The least rough key a hit in the name order can have when the name's
  // first eight bytes (as text_prefix gives them) lie between `floor` and
  // floor | span (BlockSketch::name_floor). Requires: sort() is SortField::Name.
  uint64_t least_rough_key_of_name(uint64_t floor, uint64_t span) const {
    return descending_ ? ~(floor | span) : floor;
  }

  SortField sort() const { return sort_; }

  // A hit with its sort key worked out once, for sorting many hits: the
  // same order as `compare`, without finding the record again per comparison.
  struct Keyed {
    uint64_t rough = 0;     // rough_key: decides alone whenever it differs
    uint64_t rough2 = 0;    // then this: bytes 8 to 15 of a text key, or nanoseconds
    std::string_view text;  // name, extension, folder or device; else empty
    uint64_t high = 0;      // kind, size, seconds or score, as an unsigned order
    uint64_t low = 0;       // nanoseconds
    std::string_view relative;
    uint32_t view = 0;
    HitId id = 0;
  };
  Keyed keyed(HitId id) const;
  // keyed(id)'s rough and rough2 alone.
  std::pair<uint64_t, uint64_t> rough_keys(HitId id) const;
  // Asks the processor for the bytes rough_keys(id) will read from the pool,
  // without waiting for them. Only a hint: it changes no result.
  void prefetch_key(HitId id) const;
  // Asks for the record of a hit, likewise only a hint.
  void prefetch_record(HitId id) const;
  bool before(const Keyed& a, const Keyed& b) const;

 private:
  int compare_primary(const Record& ra, std::string_view pool_a, uint32_t view_a, const Record& rb,
                      std::string_view pool_b, uint32_t view_b) const;

  std::span<const FlatBlock> blocks_;
  std::span<const ViewOrderData> views_;
  SortField sort_;
  bool descending_;
};

// Keeps only the `keep` best ids, in no particular order.
void select_best(std::vector<HitId>& ids, size_t keep, const HitOrder& order);

// Gathers the best `keep` hits of a stream cheaply: a hit whose rough key is
// above the worst rough key kept so far is refused with one comparison, the
// rest are buffered and cut back to `keep` whenever the buffer fills.
class BestHits {
 public:
  // Keeps a reference to `order`, which must outlive this object.
  BestHits(const HitOrder& order, size_t keep) : order_(&order), keep_(keep) {}

  // True when every hit with a rough key of at least `least` would be
  // refused: such hits need not be offered (nor their keys worked out).
  bool refuses(uint64_t least) const { return least > bar_ || keep_ == 0; }
  // Offers one hit with its rough key (HitOrder::rough_key).
  void offer(HitId id, uint64_t rough) {
    if (rough > bar_ || keep_ == 0) return;
    hits_.push_back(Hit{rough, id});
    if (hits_.size() >= 2 * keep_ + 64) cut();
  }
  // Offers every hit the other one kept.
  void merge(const BestHits& other);
  // The best min(keep, offered) ids, in no particular order.
  std::vector<HitId> take();

 private:
  struct Hit {
    uint64_t rough;
    HitId id;
  };
  void cut();

  const HitOrder* order_;
  size_t keep_;
  std::vector<Hit> hits_;
  uint64_t bar_ = ~uint64_t{0};  // largest rough key a hit may still have
};

// Brings the page window into order: `ids` holds the best min(total, window
// end) ids (or all of them); afterwards positions min(size, offset) to
// min(size, window_end) hold the window in result order.
void order_window(std::vector<HitId>& ids, uint64_t offset, uint64_t window_end,
                  const HitOrder& order);

// Every id of `parts` (each hit in one of them) in result order, as the
// 32-bit ids a ranking keeps; keyed, sorted and copied out on the
// work-stealing pool. Requires: every id below 2^32.
std::vector<uint32_t> sort_all(std::span<const std::vector<HitId>> parts, const HitOrder& order);

namespace search {

// The last "/"-separated component of a path.
std::string_view name(std::string_view path);
// The path before its last "/", or empty when it has none.
std::string_view folder(std::string_view path);

}  // namespace search
}  // namespace pw::core
