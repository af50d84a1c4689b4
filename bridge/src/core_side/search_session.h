// The core object behind a `SearchSession` handle: one fixed search request
// over a fixed list of catalogues, optionally widened to NAS shares, read page
// by page. It pins every catalogue's snapshot at creation, so all its pages
// agree while scans keep publishing. Pages come from the merged search, which
// sits behind the session's mutex with its ranking cache.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "core_side/catalog.h"
#include "core_side/records.h"
#include "core_side/shared_ref.h"
#include "services/services.h"

namespace pw::bridge {

class SearchSession {
 public:
  static constexpr std::string_view kHandleName = "SearchSession";
  // Hits read per pass of `columns`.
  static constexpr uint32_t kColumnPass = 8192;

  // Takes every catalogue's published snapshot, in order; starts with no NAS
  // streams. With `previous` (a session of the same window before this one)
  // the two share their hit memory, so that a query that extends the
  // previous one is answered from its hits.
  SearchSession(std::shared_ptr<const services::Services> services,
                std::vector<Ref<Catalog>> catalogs, SearchOptions options,
                const SearchSession* previous = nullptr);
  SearchSession(const SearchSession&) = delete;
  SearchSession& operator=(const SearchSession&) = delete;

  // Replaces the NAS part for all later pages. The first account that fails
  // to connect ends the call with its failure and changes nothing.
  std::expected<void, IndexError> include_nas(const std::vector<NasAccount>& accounts);

  // One page; `offset` and `limit`, when given, replace the options' own.
  std::expected<SearchPage, IndexError> page(std::optional<uint64_t> offset,
                                             std::optional<uint32_t> limit,
                                             const services::CancelFlag& cancel);

  // The column-browser rows for `selected` in catalogue `source`: every hit of
  // the selected folder (at most `limit`, plus `selected` itself) and the first
  // hit of every other folder, with their positions in the full result order.
  std::expected<ColumnPage, IndexError> columns(const std::string& source,
                                                const std::string& selected, uint64_t limit,
                                                const services::CancelFlag& cancel);

  // The search layer's request for one page (exposed for tests).
  services::Search build_search(std::optional<uint64_t> offset,
                                std::optional<uint32_t> limit) const;
  // One view per catalogue that takes part (exposed for tests).
  std::vector<services::SourceView> build_views() const;

 private:
  const std::shared_ptr<const services::Services> services_;
  const SearchOptions options_;
  const std::vector<Ref<Catalog>> catalogs_;
  const std::vector<services::IndexPtr> snapshots_;
  // Shared with the window's other sessions; none when the services keep none.
  const std::shared_ptr<services::SearchMemory> memory_;
  // The merged search with its NAS streams and ranking cache. Held only
  // around MergedSearch::page and its replacement; no other lock is taken
  // while it is held, apart from the catalogue services' own inner locks.
  pw::Mutex<std::unique_ptr<services::MergedSearch>> merged_;
};

// A session over `catalogs` and `options` asked for one page with the options'
// own offset and limit.
std::expected<SearchPage, IndexError> search_catalogs(
    std::shared_ptr<const services::Services> services, std::vector<Ref<Catalog>> catalogs,
    SearchOptions options, const services::CancelFlag& cancel);

// A connection to the account's share, keeping its online-only flag.
std::expected<std::unique_ptr<services::Remote>, IndexError> connect_nas(services::NasService& nas,
                                                                         const NasAccount& account);

// Checks that the share answers on line and returns its number of entries
// (after downloading its offline catalogue when `synchronize`).
std::expected<uint64_t, IndexError> check_nas(services::NasService& nas, const NasAccount& account,
                                              bool synchronize, const services::CancelFlag& cancel);

// The thumbnail bytes of `path` on the account's share, unchanged.
std::expected<std::vector<uint8_t>, IndexError> nas_thumbnail(services::NasService& nas,
                                                              const NasAccount& account,
                                                              const std::string& path);

}  // namespace pw::bridge
