#include "services/core_search.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/internal_fault.h"
#include "core/content.h"
#include "core/normalize.h"
#include "core/ranking.h"
#include "services/core_catalogue.h"
#include "services/service_messages.h"
#include "services/stream_heads.h"

namespace pw::bridge::services {
namespace {

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

SearchHit hit_of(core::SearchEntry&& entry) {
  SearchHit hit{};
  hit.source_id = std::move(entry.source_id);
  hit.relative = std::move(entry.relative);
  hit.bytes = entry.bytes;
  if (entry.modified) {
    hit.modified = entry.modified->secs;
    hit.nanos = entry.modified->nanos;
  }
  hit.kind = entry.kind;
  hit.excerpt = std::move(entry.excerpt);
  hit.score = entry.score;
  return hit;
}

class CoreMergedSearch final : public MergedSearch {
 public:
  explicit CoreMergedSearch(NasStreams streams) : streams_(std::move(streams)) {}

  Result<SearchPage> page(std::span<const SourceView> views, const Search& search,
                          const CancelFlag& cancel) override {
    if (failed_) return std::unexpected(failure(std::string(kMsgSessionFailed)));
    std::vector<core::SourceView> local;
    local.reserve(views.size());
    for (const auto& view : views) local.push_back(core_view(view));
    core::Search request = core_search(search);
    if (streams_.empty()) return local_page(local, request, cancel);

    // Every stream's first window-end hits hold the merged window.
    const uint64_t end = window_end(search);
    request.offset = 0;
    request.limit = end;
    auto mine = local_page(local, request, cancel);
    if (!mine) return mine;
    SearchPage page;
    page.total = mine->total;
    std::vector<SearchHit> hits = std::move(mine->hits);
    std::vector<std::string_view> devices;
    devices.reserve(hits.size());
    std::map<std::string_view, std::string_view> device_of;
    for (const auto& view : views) device_of.emplace(view.source_id, view.device);
    for (const auto& hit : hits) devices.push_back(device_of[hit.source_id]);

    auto asked = ask_streams(streams_, search, end, cancel, failed_, page,
                             [&](SearchHit&& hit, const std::string& id) {
                               hits.push_back(std::move(hit));
                               devices.push_back(id);
                             });
    if (!asked) return std::unexpected(asked.error());
    if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());

    MergeOrder order(search.sort, search.descending);
    std::vector<MergeOrder::Keyed> keyed;
    keyed.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) keyed.push_back(order.keyed(hits[i], devices[i]));
    std::stable_sort(keyed.begin(), keyed.end(), order);
    const uint64_t from = std::min<uint64_t>(search.offset, keyed.size());
    const uint64_t to = std::min<uint64_t>(end, keyed.size());
    page.hits.reserve(to - from);
    for (uint64_t i = from; i < to; ++i) page.hits.push_back(*keyed[i].hit);
    return page;
  }

 private:
  Result<SearchPage> local_page(std::span<const core::SourceView> views,
                                const core::Search& request, const CancelFlag& cancel) {
    auto found = core::search::search_cached(views, request, cancel, &ranking_);
    if (!found) return std::unexpected(from_search_error(found.error()));
    SearchPage page;
    page.total = found->total;
    page.hits.reserve(found->entries.size());
    for (auto& entry : found->entries) page.hits.push_back(hit_of(std::move(entry)));
    return page;
  }

  NasStreams streams_;
  bool failed_ = false;
  // The ranking cache of the session's local pages.
  std::optional<core::Ranking> ranking_;
};

}  // namespace

Failure from_search_error(const core::SearchError& error) {
  Failure::Kind kind = error.kind == core::SearchErrorKind::Interrupted ? Failure::Kind::Cancelled
                                                                        : Failure::Kind::Other;
  return Failure{kind, error.message};
}

core::Search core_search(const Search& search) {
  core::Search out;
  out.query = search.query;
  out.directory = search.nas_folder;
  if (search.since) {
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(search.since->time_since_epoch());
    out.since = core::FileTime::from_nanos(nanos.count());
  }
  if (search.favorites) {
    auto& map = out.favorites.emplace();
    for (const auto& [source, keys] : *search.favorites)
      map[source].insert(keys.begin(), keys.end());
  }
  out.offset = search.offset;
  out.limit = search.limit;
  out.descending = search.descending;
  out.kind = search.kind;
  out.sort = search.sort;
  return out;
}

core::SourceView core_view(const SourceView& view) {
  PW_ASSERT(view.index != nullptr);
  const std::shared_ptr<const core::Index>& snapshot = core_snapshot(*view.index);
  return core::SourceView{.within = view.within,
                          .excluded = view.excluded,
                          .source_id = view.source_id,
                          .device = view.device,
                          .catalogue = snapshot,
                          .content = core::content_search(snapshot)};
}

MergeOrder::Keyed MergeOrder::keyed(const SearchHit& hit, std::string_view device) const {
  Keyed k;
  k.hit = &hit;
  if (sort_ == SortField::Name || sort_ == SortField::Extension || sort_ == SortField::Folder)
    k.normalized = core::normalize(hit.relative);
  if (sort_ == SortField::Device) k.device = core::normalize(device);
  return k;
}

int MergeOrder::primary(const Keyed& a, const Keyed& b) const {
  const SearchHit& x = *a.hit;
  const SearchHit& y = *b.hit;
  switch (sort_) {
    case SortField::Name:
      return compare_text(core::search::name(a.normalized), core::search::name(b.normalized));
    case SortField::Kind:
      return three_way(static_cast<uint8_t>(x.kind), static_cast<uint8_t>(y.kind));
    case SortField::Size:
      return three_way(x.bytes, y.bytes);
    case SortField::Modified:
      if (x.modified != y.modified) return three_way(x.modified, y.modified);
      return three_way(x.nanos, y.nanos);
    case SortField::Extension: {
      auto ext = [](const Keyed& k) {
        return k.hit->kind == FileKind::Folder ? std::string_view()
                                               : core::extension(core::search::name(k.normalized));
      };
      return compare_text(ext(a), ext(b));
    }
    case SortField::Folder:
      return compare_text(core::search::folder(a.normalized), core::search::folder(b.normalized));
    case SortField::Device:
      return compare_text(a.device, b.device);
    case SortField::Relevance:
      return core::compare_scores(x.score, y.score);
  }
  return 0;
}

bool MergeOrder::operator()(const Keyed& a, const Keyed& b) const {
  if (int p = primary(a, b); p != 0) return descending_ ? p > 0 : p < 0;
  if (int c = compare_text(a.hit->relative, b.hit->relative); c != 0) return c < 0;
  return a.hit->source_id < b.hit->source_id;
}

std::unique_ptr<MergedSearch> CoreSearchService::merged_search(
    std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams) {
  return std::make_unique<CoreMergedSearch>(std::move(streams));
}

}  // namespace pw::bridge::services
