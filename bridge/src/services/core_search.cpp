/*
 * Turns the interface's search request and source views into the core's own types. Fields are
 * copied across; the time limit, the favourites and the index handle are converted on the way.
 */
#include "services/core_search.h"

#include <chrono>

#include "base/internal_fault.h"
#include "core/content/content.h"
#include "services/core_catalogue.h"

namespace pw::bridge::services {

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
    // A map that is present but empty stays present, and map[source] makes an entry even for a
    // source without keys, so a favourites filter that names nothing does not turn into no filter.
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
  // One snapshot supplies both the catalogue and the content index, so the two cannot come from
  // different publishes.
  const std::shared_ptr<const core::Index>& snapshot = core_snapshot(*view.index);
  return core::SourceView{.within = view.within,
                          .excluded = view.excluded,
                          .source_id = view.source_id,
                          .device = view.device,
                          .catalogue = snapshot,
                          .content = core::content_search(snapshot)};
}

}  // namespace pw::bridge::services
