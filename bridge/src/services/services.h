// The narrow interfaces through which the core interface reaches the layers
// behind it: the catalogue of one location and local search, the NAS client
// with the merged search, and document extraction. The objects behind the
// handles call only these. The core's catalogue, local search, NAS client,
// merged search and document preview implement them (core_catalogue.h,
// core_nas.h, core_extract.h); the in-memory services of bridge/testing/doubles
// stand in for them in tests of the interface's own behaviour.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_side/records.h"

namespace pw::bridge::services {

// The shared cancel flag every long loop polls.
using CancelFlag = std::atomic<bool>;

// A failure of a layer behind the interface, with its display text. `kind`
// tells the few callers that must tell failures apart what happened.
struct Failure {
  enum class Kind { Other, Cancelled, Missing };
  Kind kind = Kind::Other;
  std::string message;
};
template <typename T>
using Result = std::expected<T, Failure>;

Failure failure(std::string message);
Failure cancelled_failure();
// Fails with "任务已取消" once the flag is set.
inline Result<void> check_cancel(const CancelFlag& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled_failure());
  return {};
}

// A scan root as the catalogue operations take it; borrowed for one call.
struct Root {
  std::string_view path;
  std::span<const std::string> exclude;
  std::span<const std::string> delegated;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// One published, read-only snapshot of a catalogue.
class Index {
 public:
  struct Facts {
    std::optional<uint64_t> crawl_cursor;  // present while the first build runs
    uint64_t skipped = 0;
    uint64_t text_candidates = 0;
    uint64_t queued = 0;
    uint64_t revision = 0;
    bool with_text = false;
    bool extended_text = false;
  };
  virtual ~Index() = default;
  virtual const Facts& facts() const = 0;
  // Records over all blocks.
  virtual uint64_t count() const = 0;
  // Documents in the content index; 0 without one.
  virtual uint64_t text_files() const = 0;
};
using IndexPtr = std::shared_ptr<const Index>;

// One open catalogue: its database, its published snapshot and its writer lock.
class Source {
 public:
  virtual ~Source() = default;
  // The published snapshot; never fails.
  virtual IndexPtr snapshot() const = 0;
  // Continues the first build, or reconciles `files` (empty: a full walk);
  // records `with_text`, commits and publishes.
  virtual Result<void> refresh(const Root& root, std::span<const std::string> files, bool with_text,
                               const CancelFlag& cancel) = 0;
  // Walks the root completely and publishes the rebuilt catalogue.
  virtual Result<void> rebuild(const Root& root, const CancelFlag& cancel) = 0;
  // Extracts text for the next batch of queued files.
  virtual Result<void> process_batch(const Root& root, const CancelFlag& cancel) = 0;
  // Switches content indexing off and forgets its queue and issues.
  virtual Result<void> disable_text(const CancelFlag& cancel) = 0;
  // Up to `limit` lines "<relative key> · <message>".
  virtual Result<std::vector<std::string>> text_issues(size_t limit) = 0;
};

class CatalogueService {
 public:
  virtual ~CatalogueService() = default;
  // Opens or creates the catalogue in `directory` (creating the folder and its
  // database "catalog.velk"); a new catalogue starts from `seed` when given.
  virtual Result<std::unique_ptr<Source>> open(const std::string& directory, const std::string& id,
                                               const std::string& root, IndexPtr seed,
                                               const CancelFlag& cancel) = 0;
  // Reads a legacy snapshot file into a fresh index. A missing file fails with
  // kind Missing.
  virtual Result<IndexPtr> load_legacy(const std::string& root, const std::string& path,
                                       const CancelFlag& cancel) = 0;
};

// One page request of the search layer.
struct Search {
  std::string query;
  std::optional<std::string> nas_folder;
  std::optional<std::chrono::system_clock::time_point> since;
  // When present, only the records named here (source id -> relative keys).
  std::optional<std::map<std::string, std::set<std::string>>> favorites;
  uint64_t offset = 0;
  uint32_t limit = 0;
  SortField sort = SortField::Name;
  bool descending = false;
  std::optional<FileKind> kind;
};

// One catalogue's part in a search. A record is considered only when its key
// begins with `within`; it is skipped when its key begins with an excluded
// prefix and the prefix ends in "/", or equals the key, or is followed by "/".
struct SourceView {
  std::string within;
  std::vector<std::string> excluded;
  std::string source_id;
  std::string device;
  IndexPtr index;
};

// One page of a NAS share.
struct RemotePage {
  std::vector<SearchHit> hits;
  uint64_t total = 0;
  bool offline = false;   // answered from the share's offline catalogue
  uint64_t revision = 0;  // the share's index revision; 0 for an offline answer
};

// A connection to one NAS share.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual void set_online_only(bool online_only) = 0;
  // Downloads the manifest and changed blocks into the offline catalogue;
  // the manifest's record total.
  virtual Result<uint64_t> sync(const CancelFlag& cancel) = 0;
  // One page; falls back to the offline catalogue when the share cannot be
  // reached and the connection is not online-only.
  virtual Result<RemotePage> page(const Search& search, const CancelFlag& cancel) = 0;
  virtual Result<std::vector<uint8_t>> thumbnail(std::string_view relative) = 0;
};

// What the search sessions of one window share so that a search may narrow
// the hits of the one before it (the core's hit memory). Opaque.
class SearchMemory {
 public:
  virtual ~SearchMemory() = default;
};

// The merged local and NAS search of one session, with its ranking cache.
class MergedSearch {
 public:
  virtual ~MergedSearch() = default;
  // The page at the search's offset and limit over all views and NAS streams.
  // A stream failure other than cancellation marks the search failed; later
  // calls then fail at once.
  virtual Result<SearchPage> page(std::span<const SourceView> views, const Search& search,
                                  const CancelFlag& cancel) = 0;
};

class NasService {
 public:
  virtual ~NasService() = default;
  // Checks and keeps the address and credentials of one share.
  virtual Result<std::unique_ptr<Remote>> connect(const std::string& endpoint,
                                                  const std::string& share,
                                                  const std::string& token,
                                                  const std::optional<std::string>& cache_path) = 0;
  // A merged search over these (account id, connection) streams.
  virtual std::unique_ptr<MergedSearch> merged_search(
      std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams) = 0;
  // A new memory for a window's sessions; none when the service keeps none.
  virtual std::shared_ptr<SearchMemory> search_memory() { return nullptr; }
  // The same merged search, its local search keeping its hits in `memory`
  // (from search_memory of this service, or none) and narrowing from them.
  virtual std::unique_ptr<MergedSearch> merged_search(
      std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams,
      std::shared_ptr<SearchMemory> memory) {
    (void)memory;
    return merged_search(std::move(streams));
  }
};

class ExtractService {
 public:
  virtual ~ExtractService() = default;
  // Preview lines of a document, of an archive's member list, or of member `entry`.
  virtual Result<std::vector<std::string>> document_preview(std::string_view ext,
                                                            std::span<const uint8_t> bytes,
                                                            std::optional<uint32_t> entry) = 0;
};

// The services the core interface runs on.
struct Services {
  std::shared_ptr<CatalogueService> catalogue;
  std::shared_ptr<NasService> nas;
  std::shared_ptr<ExtractService> extract;
};

// The services of this process: the core's catalogue, local search, NAS
// client, merged search and document preview, until others are installed.
std::shared_ptr<const Services> current_services();
// Replaces the services for every later call (tests, and the real layers).
void install_services(std::shared_ptr<const Services> services);

}  // namespace pw::bridge::services
