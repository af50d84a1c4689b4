// The merged search over the core's local search: the local stream of every
// page comes from `core::search::search_cached` over the session's catalogue
// snapshots (each with its own content index for content terms), with the
// session's ranking cache; NAS streams come from the connections of another
// NAS service and are merged into the core's result order (primary key, then
// relative path, then source id).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/search.h"
#include "core/search_error.h"
#include "services/services.h"

namespace pw::bridge::services {

// A search failure as the interface's layers report it: the message
// unchanged, the interrupted failure as kind Cancelled.
Failure from_search_error(const core::SearchError& error);

// The core's request for `search` (the NAS folder as the directory).
core::Search core_search(const Search& search);

// The core's source view for `view`, whose index must be a CoreIndex; it
// searches the snapshot's content index when the snapshot has one.
core::SourceView core_view(const SourceView& view);

// The order of merged hits: the core's local order (primary key by the sort
// field, turned when descending, then relative path, then source id), with
// each hit's device name (a catalogue's, or a share's account id). Keys are
// worked out once per hit by `keyed`.
class MergeOrder {
 public:
  struct Keyed {
    const SearchHit* hit = nullptr;
    std::string normalized;  // of the relative path
    std::string device;      // normalised
  };
  MergeOrder(SortField sort, bool descending) : sort_(sort), descending_(descending) {}
  Keyed keyed(const SearchHit& hit, std::string_view device) const;
  bool operator()(const Keyed& a, const Keyed& b) const;

 private:
  int primary(const Keyed& a, const Keyed& b) const;
  SortField sort_;
  bool descending_;
};

// Local pages from the core, NAS connections from `remote`.
class CoreSearchService final : public NasService {
 public:
  explicit CoreSearchService(std::shared_ptr<NasService> remote) : remote_(std::move(remote)) {}

  Result<std::unique_ptr<Remote>> connect(const std::string& endpoint, const std::string& share,
                                          const std::string& token,
                                          const std::optional<std::string>& cache_path) override {
    return remote_->connect(endpoint, share, token, cache_path);
  }
  std::unique_ptr<MergedSearch> merged_search(
      std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams) override;

  NasService& remote() const { return *remote_; }

 private:
  const std::shared_ptr<NasService> remote_;
};

}  // namespace pw::bridge::services
