/*
 * Puts the core's NAS connections, merged search and hit memory behind the service interfaces.
 * CoreNas::connect makes a CoreRemote, which can be used alone or given up to merged_search, where
 * its core connection moves into a CoreMerged. Searches and views are converted on the way in,
 * hits on the way out, and failures go through from_nas_error.
 */
#include "services/core_nas.h"

#include "base/internal_fault.h"
#include "core/search/narrowing.h"
#include "services/core_search.h"
#include "services/service_messages.h"

namespace pw::bridge::services {
namespace {

// Consumes the core hit: its strings are moved out, so the caller must not read them afterwards.
SearchHit bridge_hit(core::nas::SearchHit&& hit) {
  SearchHit out{};
  out.source_id = std::move(hit.source_id);
  out.relative = std::move(hit.relative);
  out.bytes = hit.bytes;
  out.modified = hit.modified;
  out.nanos = hit.nanos;
  out.kind = hit.kind;
  out.excerpt = std::move(hit.excerpt);
  out.score = hit.score;
  return out;
}

class CoreRemote final : public Remote {
 public:
  explicit CoreRemote(core::nas::Remote remote) : remote_(std::move(remote)) {}

  void set_online_only(bool online_only) override { remote_.set_online_only(online_only); }

  Result<uint64_t> sync(const CancelFlag& cancel) override {
    auto total = remote_.sync(cancel);
    if (!total) return std::unexpected(from_nas_error(total.error()));
    return *total;
  }

  Result<RemotePage> page(const Search& search, const CancelFlag& cancel) override {
    auto reply = remote_.page(core_search(search), cancel);
    if (!reply) return std::unexpected(from_nas_error(reply.error()));
    RemotePage out;
    out.total = reply->total;
    // Whether the page came from the offline catalogue; the reply's own
    // flag only says whether the share allows one.
    out.offline = remote_.offline();
    // The reply carries a list of revisions and the page has room for one: an empty list gives 0,
    // and {7, 9} gives 7.
    out.revision = reply->revision.empty() ? 0 : reply->revision.front();
    out.hits.reserve(reply->hits.size());
    // Each hit takes two steps, first to the core's merged form and then to the interface's, so
    // single-share pages and merged pages share bridge_hit.
    for (auto& hit : reply->hits)
      out.hits.push_back(bridge_hit(core::nas::merged_hit(std::move(hit), {})));
    return out;
  }

  Result<std::vector<uint8_t>> thumbnail(std::string_view relative) override {
    // The interface passes no cancel flag for thumbnails, so the core gets one that stays false;
    // being static, it outlives every call.
    static const CancelFlag never{false};
    auto bytes = remote_.thumbnail(relative, never);
    if (!bytes) return std::unexpected(from_nas_error(bytes.error()));
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }

  // Callable only on an rvalue, because it empties the wrapper: after this the CoreRemote holds a
  // moved-from connection and must not be used for requests.
  core::nas::Remote take() && { return std::move(remote_); }

 private:
  core::nas::Remote remote_;
};

// The core's hit memory behind a SearchMemory.
struct CoreSearchMemory final : SearchMemory {
  core::HitMemory hits;
};

// Holds the core's merged search between calls, so successive pages run on the same object and its
// connections.
class CoreMerged final : public MergedSearch {
 public:
  explicit CoreMerged(core::nas::MergedSearch merged) : merged_(std::move(merged)) {}

  Result<SearchPage> page(std::span<const SourceView> views, const Search& search,
                          const CancelFlag& cancel) override {
    std::vector<core::SourceView> local;
    local.reserve(views.size());
    // Keeps the order of `views`, one core view for each.
    for (const auto& view : views) local.push_back(core_view(view));
    auto page = merged_.page(local, core_search(search), cancel);
    if (!page) return std::unexpected(from_nas_error(page.error()));
    SearchPage out;
    out.total = page->total;
    out.hits.reserve(page->hits.size());
    for (auto& hit : page->hits) out.hits.push_back(bridge_hit(std::move(hit)));
    out.offline = std::move(page->offline);
    out.warnings = std::move(page->warnings);
    return out;
  }

 private:
  core::nas::MergedSearch merged_;
};

}  // namespace

// An interruption becomes kind Cancelled and gets the standard text if the core left its message
// empty; other kinds go through failure() with their message as it is.
Failure from_nas_error(const core::nas::NasError& error) {
  if (error.kind == core::nas::NasErrorKind::Interrupted)
    return Failure{Failure::Kind::Cancelled,
                   error.message.empty() ? std::string(kMsgCancelled) : error.message};
  return failure(error.message);
}

Result<std::unique_ptr<Remote>> CoreNas::connect(const std::string& endpoint,
                                                 const std::string& share, const std::string& token,
                                                 const std::optional<std::string>& cache_path) {
  auto remote = core::nas::Remote::make(endpoint, share, token, cache_path);
  if (!remote) return std::unexpected(from_nas_error(remote.error()));
  return std::make_unique<CoreRemote>(std::move(*remote));
}

std::unique_ptr<MergedSearch> CoreNas::merged_search(
    std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams) {
  // The null memory makes the full overload pass a null hit memory to the core.
  return merged_search(std::move(streams), nullptr);
}

std::shared_ptr<SearchMemory> CoreNas::search_memory() {
  return std::make_shared<CoreSearchMemory>();
}

std::unique_ptr<MergedSearch> CoreNas::merged_search(
    std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams,
    std::shared_ptr<SearchMemory> memory) {
  std::shared_ptr<core::HitMemory> hits;
  if (memory) {
    auto* own = dynamic_cast<CoreSearchMemory*>(memory.get());
    PW_ASSERT_MSG(own != nullptr, "a search memory of another service");
    // Shares ownership with `memory` but points at the `hits` inside it, so the whole
    // CoreSearchMemory lives as long as the merged search holds this pointer, even after the
    // caller drops its own.
    hits = std::shared_ptr<core::HitMemory>(memory, &own->hits);
  }
  std::vector<std::pair<std::string, core::nas::Remote>> remotes;
  remotes.reserve(streams.size());
  for (auto& [id, remote] : streams) {
    // A null stream also gives null here and meets the same assertion as a connection of a foreign
    // type.
    auto* core_remote = dynamic_cast<CoreRemote*>(remote.get());
    PW_ASSERT_MSG(core_remote != nullptr, "a NAS connection of another service");
    // Moves the core connection out of its wrapper; the emptied wrappers die with `streams`.
    // Settings such as online-only must therefore be made before the connection is handed over.
    remotes.emplace_back(std::move(id), std::move(*core_remote).take());
  }
  return std::make_unique<CoreMerged>(core::nas::MergedSearch(std::move(remotes), std::move(hits)));
}

}  // namespace pw::bridge::services
