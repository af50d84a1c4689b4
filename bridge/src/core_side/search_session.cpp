/*
 * Runs searches over a fixed set of catalogs together with NAS accounts. A session takes a
 * snapshot of each catalog's index when it is built, and every page is computed from those
 * snapshots and the merged search behind a lock. include_nas swaps that merged search for one with
 * connected accounts, while columns walks the pages to pick rows for a folder view. The free
 * functions cover one-off searches and NAS calls that need no lasting session.
 */
#include "core_side/search_session.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/search/search.h"
#include "core_side/messages.h"

namespace pw::bridge {
namespace {

std::vector<services::IndexPtr> take_snapshots(const std::vector<Ref<Catalog>>& catalogs) {
  std::vector<services::IndexPtr> out;
  out.reserve(catalogs.size());
  for (const auto& c : catalogs) out.push_back(c->snapshot());
  return out;
}

// An entry without a slash lies at the top and gets the empty folder: "a/b.txt" gives "a", "b.txt"
// gives "".
std::string_view folder_of(std::string_view relative) {
  auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

}  // namespace

// The initialisers build on one another: snapshots_ reads catalogs_, and memory_ and merged_ read
// services_. Members are initialised in the order of their declaration in the class, so that order
// must not be changed carelessly.
SearchSession::SearchSession(std::shared_ptr<const services::Services> services,
                             std::vector<Ref<Catalog>> catalogs, SearchOptions options,
                             const SearchSession* previous)
    : services_(std::move(services)),
      options_(std::move(options)),
      catalogs_(std::move(catalogs)),
      snapshots_(take_snapshots(catalogs_)),
      memory_(previous && previous->memory_ ? previous->memory_ : services_->nas->search_memory()),
      merged_(services_->nas->merged_search({}, memory_)) {
  for (const auto& c : catalogs_) PW_ASSERT(c);
}

std::expected<void, IndexError> SearchSession::include_nas(
    const std::vector<NasAccount>& accounts) {
  // All accounts are connected before anything in the session changes. If one fails, the function
  // returns early and the earlier merged search stays in use.
  std::vector<std::pair<std::string, std::unique_ptr<services::Remote>>> streams;
  for (const auto& account : accounts) {
    auto remote = connect_nas(*services_->nas, account);
    if (!remote) return std::unexpected(remote.error());
    streams.emplace_back(account.id, std::move(*remote));
  }
  // The new search replaces the old one, so a second call drops the accounts of the first. The
  // search memory is carried over.
  auto fresh = services_->nas->merged_search(std::move(streams), memory_);
  auto merged = merged_.lock_or_fault("search session lock");
  *merged = std::move(fresh);
  return {};
}

services::Search SearchSession::build_search(std::optional<uint64_t> offset,
                                             std::optional<uint32_t> limit) const {
  services::Search s;
  s.query = options_.query;
  s.nas_folder = options_.nas_directory;
  if (options_.since) {
    using Clock = std::chrono::system_clock;
    auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    // A value too large for the clock would overflow in the conversion, so it is ignored and no
    // lower time bound is set. With a nanosecond clock the largest accepted value is 9223372036
    // seconds.
    if (*options_.since <= static_cast<uint64_t>(max_seconds))
      s.since = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(static_cast<int64_t>(*options_.since))));
  }
  if (options_.favorites) {
    // Created even when the list is empty, so "no favorites" stays distinct from "no favorites
    // filter".
    auto& map = s.favorites.emplace();
    for (const auto& item : *options_.favorites) {
      auto slash = item.find('/');
      if (slash == std::string::npos) continue;
      // Split at the first slash only: "cat/docs/a.txt" files "docs/a.txt" under "cat". An item
      // without a slash names no source and is skipped.
      map[item.substr(0, slash)].insert(item.substr(slash + 1));
    }
  }
  s.offset = offset.value_or(options_.offset);
  s.limit = limit.value_or(options_.limit);
  s.sort = options_.sort;
  s.descending = options_.descending;
  s.kind = options_.kind;
  return s;
}

std::vector<services::SourceView> SearchSession::build_views() const {
  std::vector<std::string_view> roots;
  roots.reserve(catalogs_.size());
  for (const auto& c : catalogs_) roots.push_back(c->root());
  std::vector<services::SourceView> views;
  for (auto& plan : core::search::plan_view_paths(roots, options_.within, options_.excluded)) {
    services::SourceView view;
    view.within = std::move(plan.within);
    view.excluded = std::move(plan.excluded);
    view.source_id = catalogs_[plan.catalogue]->id();
    view.device = std::move(plan.device);
    // snapshots_ was filled in the order of catalogs_, so one index serves both.
    view.index = snapshots_[plan.catalogue];
    views.push_back(std::move(view));
  }
  return views;
}

std::expected<SearchPage, IndexError> SearchSession::page(std::optional<uint64_t> offset,
                                                          std::optional<uint32_t> limit,
                                                          const services::CancelFlag& cancel) {
  services::Search search = build_search(offset, limit);
  std::vector<services::SourceView> views = build_views();
  // Held until the page is done, so pages of one session run one after another and include_nas
  // cannot swap the search midway.
  auto merged = merged_.lock_or_fault("search session lock");
  auto page = (*merged)->page(views, search, cancel);
  if (!page) return std::unexpected(index_error(page.error()));
  return std::move(*page);
}

std::expected<ColumnPage, IndexError> SearchSession::columns(const std::string& source,
                                                             const std::string& selected,
                                                             uint64_t limit,
                                                             const services::CancelFlag& cancel) {
  std::string_view selected_folder = folder_of(selected);
  ColumnPage out{};
  std::set<std::pair<std::string, std::string>> seen;
  uint64_t position = 0;
  // The most results any pass reported: a pass that comes back empty short
  // of it read past the end of a result set that shrank under the walk, and
  // the rows gathered so far no longer index the results of now.
  uint64_t largest_total = 0;
  while (true) {
    // The lock is taken anew for each pass, so the results may change between passes.
    auto pass = page(position, kColumnPass, cancel);
    if (!pass) return std::unexpected(pass.error());
    largest_total = std::max(largest_total, pass->total);
    if (pass->hits.empty() && position < largest_total)
      return std::unexpected(IndexError{std::string(kMsgIncompleteColumns)});
    for (auto& hit : pass->hits) {
      std::string_view folder = folder_of(hit.relative);
      if (hit.source_id != source || folder != selected_folder) {
        // Any other folder is represented by its first hit alone; later hits from the same source
        // and folder only advance the position.
        if (seen.emplace(hit.source_id, std::string(folder)).second) {
          out.rows.push_back(std::move(hit));
          out.positions.push_back(position);
        }
      } else {
        ++out.folder_total;
        // Every hit in the folder is counted, but rows stop at the limit except for the selected
        // one. With limit 2 and the selection fifth, rows 1, 2 and 5 are returned and folder_total
        // still counts them all.
        if (out.folder_total <= limit || hit.relative == selected) {
          out.rows.push_back(std::move(hit));
          out.positions.push_back(position);
        }
      }
      // Counts skipped hits too, so each stored position is the row's place in the full result
      // list.
      ++position;
    }
    // A total that shrank below what was read also ends the walk.
    if (position >= pass->total) return out;
  }
}

std::expected<SearchPage, IndexError> search_catalogs(
    std::shared_ptr<const services::Services> services, std::vector<Ref<Catalog>> catalogs,
    SearchOptions options, const services::CancelFlag& cancel) {
  SearchSession session(std::move(services), std::move(catalogs), std::move(options));
  // No values are passed, so the offset and limit of the options apply. NAS accounts are not
  // included.
  return session.page(std::nullopt, std::nullopt, cancel);
}

std::expected<std::unique_ptr<services::Remote>, IndexError> connect_nas(
    services::NasService& nas, const NasAccount& account) {
  auto remote = nas.connect(account.endpoint, account.share, account.token, account.cache_path);
  if (!remote) return std::unexpected(index_error(remote.error()));
  (*remote)->set_online_only(account.online_only);
  return std::move(*remote);
}

std::expected<uint64_t, IndexError> check_nas(services::NasService& nas, const NasAccount& account,
                                              bool synchronize,
                                              const services::CancelFlag& cancel) {
  auto remote = connect_nas(nas, account);
  if (!remote) return std::unexpected(remote.error());
  if (synchronize) {
    // Synchronizing returns its own total, so the probe below is not needed.
    auto total = (*remote)->sync(cancel);
    if (!total) return std::unexpected(index_error(total.error()));
    return *total;
  }
  // Only an answer of the share itself proves that it can be reached.
  (*remote)->set_online_only(true);
  services::Search probe;
  probe.sort = SortField::Modified;
  auto page = (*remote)->page(probe, cancel);
  if (!page) return std::unexpected(index_error(page.error()));
  // A page may be answered while marked offline; that counts as a failure here, even if it has a
  // total.
  if (page->offline) return std::unexpected(IndexError{std::string(kMsgNasNotOnline)});
  return page->total;
}

std::expected<std::vector<uint8_t>, IndexError> nas_thumbnail(services::NasService& nas,
                                                              const NasAccount& account,
                                                              const std::string& path) {
  auto remote = connect_nas(nas, account);
  if (!remote) return std::unexpected(remote.error());
  auto bytes = (*remote)->thumbnail(path);
  if (!bytes) return std::unexpected(index_error(bytes.error()));
  return std::move(*bytes);
}

}  // namespace pw::bridge
