// The local search: one page of results over the catalogue snapshots of
// several locations at once. It parses the query, gathers content hits, tests
// every record of every catalogue in parallel (skipping runs of 64 records the
// name prefilter rules out), counts all matches exactly and puts only the
// requested page window in order, unless a ranking cache makes the later pages
// of the same search free.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/record.h"
#include "core/search/query.h"
#include "core/search/search_error.h"
#include "core/text/file_kind.h"

namespace pw::core {

class Index;
struct Ranking;
class HitMemory;

// What the search asks of a catalogue's full-text index. The content index
// implements it; tests use an in-memory one.
class ContentSearch {
 public:
  virtual ~ContentSearch() = default;
  // The documents holding the term, by relative path, with score and address.
  virtual std::expected<ContentHits, SearchError> matches(std::string_view term) const = 0;
  // A short excerpt of the document around the term, if it has one.
  virtual std::optional<std::string> excerpt(uint64_t document, std::string_view term) const = 0;
};

// Favorites: per source id, the relative paths that may be returned.
using Favorites = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// One search request.
struct Search {
  std::string query;                     // the query language text
  std::optional<std::string> directory;  // relative folder: children (blank query) or subtree
  std::optional<FileTime> since;         // only records modified at or after it
  std::optional<Favorites> favorites;    // only these records
  uint64_t offset = 0;                   // first result of the page
  uint64_t limit = 0;                    // results of the page
  bool descending = false;               // reverses the primary order only
  std::optional<FileKind> kind;          // only records of this kind
  SortField sort = SortField::Name;

  friend bool operator==(const Search&, const Search&) = default;
};

// One catalogue as a search sees it.
struct SourceView {
  // Empty, or a relative folder path followed by "/": only records below it.
  std::string within;
  // Relative paths left out with everything below them; one ending in "/"
  // leaves out everything that begins with it.
  std::vector<std::string> excluded;
  std::string source_id;  // written into every result; the key of favorites
  std::string device;     // last component of the catalogue root, or "/"
  std::shared_ptr<const Index> catalogue;
  // The catalogue's full-text index, when text indexing is on and it is open.
  std::shared_ptr<const ContentSearch> content;
};

// One result of a page: the record with its score and excerpt.
using SearchEntry = Entry;

struct SearchPage {
  std::vector<SearchEntry> entries;  // the page window, in order
  uint64_t total = 0;                // every matching record
};

namespace search {

// Answers one page of `search` over the views. `slot`, when given, is the
// caller's ranking cache: a later page of an unchanged search is cut from it,
// and a deep page stores the full order in it. `memory`, when given, keeps
// the hits of a search of plain conditions, and a search whose query narrows
// the kept one over the same blocks tests only the kept hits
// (core/search/narrowing.h): the results are those of a search of every
// record. Fails with the query's error, kTextIndexOffMessage, a content
// index's error, or kCatalogCancelledMessage when `cancel` is set; the slot
// and the memory are then left as they were.
std::expected<SearchPage, SearchError> search_cached(
    std::span<const SourceView> views, const Search& search, const std::atomic<bool>& cancel,
    std::optional<Ranking>* slot, const QueryClock& clock = {}, HitMemory* memory = nullptr);

// The same without a ranking cache.
std::expected<SearchPage, SearchError> search(std::span<const SourceView> views,
                                              const Search& search, const std::atomic<bool>& cancel,
                                              const QueryClock& clock = {});

// One snapshot searched alone: no prefixes, empty source id and device name.
std::expected<SearchPage, SearchError> search_index(std::shared_ptr<const Index> catalogue,
                                                    const Search& search,
                                                    const std::atomic<bool>& cancel,
                                                    const QueryClock& clock = {});

// How the matching step runs; for tests and benchmarks that compare the
// strategies. The results never depend on it.
struct Tuning {
  bool parallel = true;  // on the work-stealing pool, else on the calling thread
  // Skip runs of 64 records by the name prefilter and hand the run masks to
  // the reading test; off, every record is tested in full.
  bool prefilter = true;
};

std::expected<SearchPage, SearchError> search_tuned(std::span<const SourceView> views,
                                                    const Search& search,
                                                    const std::atomic<bool>& cancel,
                                                    std::optional<Ranking>* slot,
                                                    const QueryClock& clock, Tuning tuning,
                                                    HitMemory* memory = nullptr);

// Builds the search sketch of every block of `index` that has none yet, the
// blocks in parallel on the work-stealing pool, so that the first search
// after a publication does not pay for them. Blocks that already have their
// sketch cost one atomic load each. Safe to call while searches run over the
// same snapshot (each sketch is built once, by whoever comes first).
void prepare_search(const Index& index);

// How one catalogue takes part in a search over several catalogue roots: the
// path-derived fields of its source view.
struct ViewPaths {
  size_t catalogue = 0;               // its position in the roots planned over
  std::string within;                 // as SourceView::within
  std::vector<std::string> excluded;  // as SourceView::excluded
  std::string device;                 // as SourceView::device
};

// Plans the views of a search over catalogues with these absolute `roots`,
// limited to the absolute folder `within` when given and leaving out the
// absolute `excluded` folders. Returns one plan per catalogue that takes
// part, in the order of `roots`:
// - a catalogue whose root lies at or below an excluded folder is left out;
// - with `within` at or above the root the whole catalogue is searched
//   (within prefix empty); with `within` inside the root only what lies below
//   it (its relative key followed by "/"); otherwise the catalogue is left out;
// - the excluded prefixes are first the relative keys of the excluded folders
//   inside the root, in their order and without a trailing "/" (the folder and
//   all below it are left out), then those of the other roots strictly inside
//   this one, in the order of `roots`, each followed by "/" (the records below
//   a nested catalogue are left to it; its folder entry stays here). Two
//   catalogues with the same root do not exclude each other;
// - the device name is the root's last component, or "/".
// Paths are compared by whole components (see core/scan/path_key.h); an empty
// `within` or excluded text names no folder and is ignored.
std::vector<ViewPaths> plan_view_paths(std::span<const std::string_view> roots,
                                       const std::optional<std::string>& within,
                                       std::span<const std::string> excluded);

// A catalogue taking part in a search, with its absolute root folder.
struct CatalogueRoot {
  std::string root;  // absolute path
  std::string source_id;
  std::shared_ptr<const Index> catalogue;
  std::shared_ptr<const ContentSearch> content;
};

// The source views of a search over these catalogues, planned by
// plan_view_paths: one per catalogue that takes part, in order, with its
// source id, snapshot and content index.
std::vector<SourceView> plan_views(std::span<const CatalogueRoot> catalogues,
                                   const std::optional<std::string>& within,
                                   std::span<const std::string> excluded);

}  // namespace search
}  // namespace pw::core
