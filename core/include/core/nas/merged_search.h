// `MergedSearch`: one page of a search over the local catalogues and any
// number of NAS shares. Each source is an ordered stream (one for all local
// catalogues, one per share); a page takes the smallest head among the
// streams again and again, so it equals the sorted union of all sources
// without sorting more than the heads. Streams keep their buffered hits
// between pages, so paging forward continues where the last page stopped.
// Owned by one search session and called under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/nas/nas_error.h"
#include "core/nas/remote.h"
#include "core/search/narrowing.h"
#include "core/search/ranking.h"
#include "core/search/search.h"
#include "core/text/file_kind.h"

namespace pw::core::nas {

// One hit of a merged page.
struct SearchHit {
  std::string source_id;  // a catalogue's id, or a NAS account's id
  std::string relative;
  uint64_t bytes = 0;  // 0 for folders
  int64_t modified = 0;
  uint32_t nanos = 0;
  FileKind kind = FileKind::Document;
  std::optional<std::string> excerpt;
  float score = 0;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// A NAS hit as a merged hit of the stream `source_id` (the share is dropped).
SearchHit merged_hit(RemoteHit&& hit, std::string source_id);

struct MergedPage {
  uint64_t total = 0;                 // hits of the whole search, over every source
  std::vector<SearchHit> hits;        // the page window, in order
  std::vector<std::string> offline;   // NAS accounts answered from their offline catalogue
  std::vector<std::string> warnings;  // sources that could not take part, and why
};

// Source id → device name, for the device order.
using DeviceMap = std::map<std::string, std::string, std::less<>>;

// The order of merged hits: the sort field (reversed when descending), then
// the relative path, then the source id, both ascending. Negative when `a`
// comes first, 0 when the two are equal in every key.
int compare_hits(SortField sort, bool descending, const DeviceMap& devices, const SearchHit& a,
                 const SearchHit& b);

// One local page as merged hits (no offline sources, no warnings), with the
// ranking cache and hit memory of search::search_cached.
std::expected<MergedPage, NasError> local_page(std::span<const SourceView> sources,
                                               const Search& search,
                                               const std::atomic<bool>& cancel,
                                               std::optional<Ranking>* ranking,
                                               HitMemory* memory = nullptr);

class MergedSearch {
 public:
  // Hits asked of the local stream per fetch.
  static constexpr uint64_t kLocalFetch = 500;
  // NAS streams prepared in parallel, the local stream counted.
  static constexpr size_t kGroup = 4;

  // Streams over these (account id, connection) pairs, in order; without
  // any, pages are the local search's own. The local search keeps its hits
  // in `memory` and narrows from them (search::search_cached), when given.
  explicit MergedSearch(std::vector<std::pair<std::string, Remote>> remotes = {},
                        std::shared_ptr<HitMemory> memory = nullptr);
  MergedSearch(MergedSearch&&) = default;
  MergedSearch& operator=(MergedSearch&&) = default;

  // The hits at merge positions offset … offset + limit − 1 of `search` over
  // `sources` and every share, with the exact total. A failure other than
  // cancellation discards the streams, and every later page then fails with
  // "搜索会话已失效，请刷新".
  std::expected<MergedPage, NasError> page(std::span<const SourceView> sources,
                                           const Search& search, const std::atomic<bool>& cancel);

 private:
  struct Buffered {
    SearchHit hit;
    std::string key;  // the normalised text key of a text sort
  };
  struct Stream {
    std::string id;                 // empty for the local stream
    std::optional<Remote> remote;   // absent for the local stream
    std::optional<uint64_t> total;  // absent until the first successful fetch
    std::optional<Ranking> ranking;
    std::deque<Buffered> buffer;
    std::optional<std::string> warning;
    uint64_t consumed = 0;  // hits received so far: the next fetch's offset
  };

  static std::expected<void, NasError> fill(Stream& stream, std::span<const SourceView> sources,
                                            const Search& search, const DeviceMap& devices,
                                            const std::atomic<bool>& cancel, HitMemory* memory);
  std::expected<void, NasError> prepare(std::span<const SourceView> sources, const Search& search,
                                        const DeviceMap& devices, const std::atomic<bool>& cancel);
  std::unexpected<NasError> fail(NasError error, const std::atomic<bool>& cancel);

  std::vector<Stream> streams_;
  std::optional<Ranking> ranking_;  // used only without streams
  std::shared_ptr<HitMemory> memory_;
  bool failed_ = false;
};

}  // namespace pw::core::nas
