/*
 * Answers NAS and merged searches from one `Network` behind a shared mutex. `connect` checks only
 * the form of its arguments and hands out a remote that looks its share up again whenever it
 * syncs, pages or reads a thumbnail, so what `put_share` and `set_reachable` change shows at the
 * next such call. The merged search ranks the local index entries itself, keeps that ranking for
 * later pages, adds the hits of its streams and sorts both together.
 */
#include "doubles/in_memory_nas.h"

#include <algorithm>

#include "base/internal_fault.h"
#include "doubles/in_memory_catalogue.h"
#include "doubles/in_memory_search.h"
#include "services/service_messages.h"
#include "services/stream_heads.h"

namespace pw::bridge::services {
namespace {

// Records matched between two looks at the cancel flag.
constexpr size_t kCancelStride = 4096;

std::string share_key(const std::string& endpoint, const std::string& share) {
  return endpoint + "\n" + share;
}

// An empty string counts as blank too, since `all_of` holds on an empty range.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Checks the endpoint the way a URL parser and the address rule would: a
// scheme and a host, and HTTPS unless the host is the loopback address.
Result<void> check_endpoint(const std::string& endpoint) {
  auto colon = endpoint.find("://");
  if (colon == std::string::npos || colon == 0)
    return std::unexpected(failure(std::string(kMsgUrlNoScheme)));
  std::string scheme = endpoint.substr(0, colon);
  std::string rest = endpoint.substr(colon + 3);
  std::string host = rest.substr(0, rest.find('/'));
  // A bracketed IPv6 host has colons of its own, so it ends at the bracket: "[::1]:8443" gives
  // "[::1]". With no closing bracket `npos + 1` is 0, and the host comes out empty and is refused
  // below.
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::unexpected(failure(std::string(kMsgUrlEmptyHost)));
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme == "https" || (scheme == "http" && loopback)) return {};
  return std::unexpected(failure(std::string(kMsgNasAddress)));
}

// One page of `records` for `search`, in the search's order.
RemotePage page_of(const std::vector<SearchHit>& records, const Search& search) {
  auto terms = query_terms(search.query);
  std::vector<RankedHit> hits;
  for (const auto& r : records) {
    // The added slash lets folder "photos" take "photos/a.jpg" but not "photos2/a.jpg".
    if (search.nas_folder && !search.nas_folder->empty() &&
        !r.relative.starts_with(*search.nas_folder + "/"))
      continue;
    if (matches(search, terms, r.relative, r.kind, r.modified)) hits.push_back({r, ""});
  }
  sort_hits(hits, search);
  RemotePage page;
  page.total = hits.size();
  size_t from = std::min<uint64_t>(search.offset, hits.size());
  // Taking the smaller of the limit and what is left avoids the sum of offset and limit, which
  // could overflow. With 25 hits, offset 20 and limit 10 give 20 to 25; offset 30 gives 25 to 25,
  // an empty page whose total is still 25.
  size_t to = from + std::min<uint64_t>(search.limit, hits.size() - from);
  for (size_t i = from; i < to; ++i) page.hits.push_back(std::move(hits[i].hit));
  return page;
}

class InMemoryRemote final : public Remote {
 public:
  InMemoryRemote(std::shared_ptr<pw::Mutex<InMemoryNas::Network>> network, std::string key,
                 std::string token, std::optional<std::string> cache_path)
      : network_(std::move(network)),
        key_(std::move(key)),
        token_(std::move(token)),
        cache_path_(std::move(cache_path)) {}

  void set_online_only(bool online_only) override { online_only_ = online_only; }

  Result<uint64_t> sync(const CancelFlag& cancel) override {
    if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
    auto net = network_->lock_or_fault("NAS network lock");
    auto share = reachable_share(*net);
    if (!share) return std::unexpected(share.error());
    // Replaces an earlier copy whole; later changes of the share reach it only through another
    // sync. Without a cache path the call just counts the records.
    if (cache_path_) net->offline[*cache_path_] = (*share)->records;
    return (*share)->records.size();
  }

  Result<RemotePage> page(const Search& search, const CancelFlag& cancel) override {
    if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
    auto net = network_->lock_or_fault("NAS network lock");
    auto share = reachable_share(*net);
    if (share) {
      RemotePage page = page_of((*share)->records, search);
      page.revision = (*share)->revision;
      return page;
    }
    // The share's own error goes back when no offline copy may be used; a cache path that was
    // never synced gets a message of its own.
    if (online_only_ || !cache_path_) return std::unexpected(share.error());
    auto copy = net->offline.find(*cache_path_);
    if (copy == net->offline.end()) return std::unexpected(failure(std::string(kMsgNasNoOffline)));
    RemotePage page = page_of(copy->second, search);
    page.offline = true;
    return page;
  }

  Result<std::vector<uint8_t>> thumbnail(std::string_view relative) override {
    auto net = network_->lock_or_fault("NAS network lock");
    auto share = reachable_share(*net);
    if (!share) return std::unexpected(share.error());
    auto it = (*share)->thumbnails.find(std::string(relative));
    if (it == (*share)->thumbnails.end())
      return std::unexpected(failure(std::string(kMsgThumbnailMissing)));
    return it->second;
  }

 private:
  // The caller must hold the network lock for as long as it uses the pointer, which leads into the
  // map. Reachability comes before the token, so a share that is off line never reports a wrong
  // token, and an unknown share reads as unreachable.
  Result<const InMemoryShare*> reachable_share(const InMemoryNas::Network& net) const {
    auto it = net.shares.find(key_);
    if (it == net.shares.end() || !it->second.reachable)
      return std::unexpected(failure(std::string(kMsgNasUnreachable)));
    if (it->second.token != token_) return std::unexpected(failure(std::string(kMsgNasToken)));
    return &it->second;
  }

  std::shared_ptr<pw::Mutex<InMemoryNas::Network>> network_;
  std::string key_;
  std::string token_;
  std::optional<std::string> cache_path_;
  bool online_only_ = false;
};

// The key of all of a search but its window, for the ranking cache.
std::string ranking_key(const Search& s) {
  // Offset and limit stay out of the key so that turning pages reuses one ranking.
  std::string key = s.query;
  key += '\0';
  key += s.nas_folder.value_or("\x01");
  key += '\0';
  key += std::to_string(s.since ? s.since->time_since_epoch().count() : -1);
  key += '\0';
  key += std::to_string(static_cast<int>(s.sort)) + (s.descending ? "d" : "a");
  key += std::to_string(s.kind ? static_cast<int>(*s.kind) : -1);
  if (s.favorites) {
    for (const auto& [source, keys] : *s.favorites) {
      key += '\0' + source;
      for (const auto& k : keys) key += '\x01' + k;
    }
  } else {
    // An empty favourites map adds nothing to the key, yet it shuts out every local hit, while no
    // map at all filters nothing. The marker keeps the two apart.
    key += "\x02no favourites";
  }
  return key;
}

// A prefix ends at a path boundary: "notes" excludes "notes" and "notes/a.txt" but not
// "notes2/a.txt". One that already ends in a slash excludes all that starts with it.
bool view_excludes(const SourceView& view, const std::string& key) {
  for (const auto& prefix : view.excluded) {
    if (!key.starts_with(prefix)) continue;
    if (prefix.ends_with('/') || key.size() == prefix.size() || key[prefix.size()] == '/')
      return true;
  }
  return false;
}

class InMemoryMergedSearch final : public MergedSearch {
 public:
  explicit InMemoryMergedSearch(
      std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams)
      : streams_(std::move(streams)) {}

  Result<SearchPage> page(std::span<const SourceView> views, const Search& search,
                          const CancelFlag& cancel) override {
    if (failed_) return std::unexpected(failure(std::string(kMsgSessionFailed)));
    if (auto ok = rank_local(views, search, cancel); !ok) return std::unexpected(ok.error());

    const uint64_t end = window_end(search);
    SearchPage page;
    page.total = ranked_.size();
    if (streams_.empty()) {
      // Local only: the page is a slice of the ranking cache.
      for (uint64_t i = search.offset; i < std::min<uint64_t>(end, ranked_.size()); ++i)
        page.hits.push_back(ranked_[i].hit);
      return page;
    }
    // Only the first `end` local hits can fall into the window, since a later one already has
    // `end` hits before it. They are copied, not moved, because the cache serves later pages.
    std::vector<RankedHit> merged(
        ranked_.begin(),
        ranked_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(end, ranked_.size())));
    auto asked = ask_streams(streams_, search, end, cancel, failed_, page,
                             [&](SearchHit&& hit, const std::string& id) {
                               merged.push_back({std::move(hit), id});
                             });
    if (!asked) return std::unexpected(asked.error());
    // Stream hits were appended behind the local ones, so the window can be cut only after both
    // are sorted together.
    sort_hits(merged, search);
    for (uint64_t i = search.offset; i < std::min<uint64_t>(end, merged.size()); ++i)
      page.hits.push_back(std::move(merged[i].hit));
    return page;
  }

 private:
  // Fills `ranked_` with every local hit in order, unless the cache holds it.
  Result<void> rank_local(std::span<const SourceView> views, const Search& search,
                          const CancelFlag& cancel) {
    std::string key = ranking_key(search);
    std::vector<const Index*> indexes;
    for (const auto& v : views) indexes.push_back(v.index.get());
    // The pointers are compared in view order, so the same indexes in another order are ranked
    // anew.
    if (cached_ && key == cache_key_ && indexes == cache_indexes_) return {};

    auto terms = query_terms(search.query);
    std::vector<RankedHit> ranked;
    size_t seen = 0;
    for (const auto& view : views) {
      auto* index = dynamic_cast<const InMemoryIndex*>(view.index.get());
      // The ranking reads `entries()` of `InMemoryIndex`, so a view with any other index type
      // trips the assertion.
      PW_ASSERT(index != nullptr);
      const std::set<std::string>* favourites = nullptr;
      if (search.favorites) {
        auto it = search.favorites->find(view.source_id);
        // A source missing from the map has no favourites, so its whole view is passed over.
        if (it == search.favorites->end()) continue;
        favourites = &it->second;
      }
      for (const auto& e : index->entries()) {
        // Counted before the filters and across views, so a long run of entries that do not match
        // still looks at the flag, at entry 4096, 8192 and so on.
        if (++seen % kCancelStride == 0)
          if (auto ok = check_cancel(cancel); !ok) return ok;
        if (!e.relative.starts_with(view.within) || view_excludes(view, e.relative)) continue;
        if (favourites && !favourites->contains(e.relative)) continue;
        if (!matches(search, terms, e.relative, e.kind, e.modified)) continue;
        ranked.push_back({SearchHit{view.source_id, e.relative, e.bytes, e.modified, e.nanos,
                                    e.kind, e.excerpt, e.score},
                          view.device});
      }
    }
    if (auto ok = check_cancel(cancel); !ok) return ok;
    sort_hits(ranked, search);
    // The cache changes only after the last cancel check, so a cancelled ranking leaves the
    // earlier one whole. Hits, key and indexes must change together, or a later page would be
    // served from the wrong ranking.
    ranked_ = std::move(ranked);
    cache_key_ = std::move(key);
    cache_indexes_ = std::move(indexes);
    cached_ = true;
    return {};
  }

  NasStreams streams_;
  bool failed_ = false;
  // The ranking cache: every local hit of the last request, in order.
  bool cached_ = false;
  std::string cache_key_;
  std::vector<const Index*> cache_indexes_;
  std::vector<RankedHit> ranked_;
};

}  // namespace

// Remotes share ownership of the network and so can outlive this object.
InMemoryNas::InMemoryNas() : network_(std::make_shared<pw::Mutex<Network>>()) {}

Result<std::unique_ptr<Remote>> InMemoryNas::connect(const std::string& endpoint,
                                                     const std::string& share,
                                                     const std::string& token,
                                                     const std::optional<std::string>& cache_path) {
  if (auto ok = check_endpoint(endpoint); !ok) return std::unexpected(ok.error());
  if (blank(share) || blank(token)) return std::unexpected(failure(std::string(kMsgNasAddress)));
  // Whether the share exists, is reachable or takes this token is not looked at here; a test may
  // connect first and publish the share later.
  return std::make_unique<InMemoryRemote>(network_, share_key(endpoint, share), token, cache_path);
}

std::unique_ptr<MergedSearch> InMemoryNas::merged_search(
    std::vector<std::pair<std::string, std::unique_ptr<Remote>>> streams) {
  return std::make_unique<InMemoryMergedSearch>(std::move(streams));
}

void InMemoryNas::put_share(const std::string& endpoint, const std::string& share,
                            InMemoryShare content) {
  // The guard is a temporary that lives to the end of the statement, so the assignment runs under
  // the lock. The share is replaced whole, `reachable` included, so an earlier `set_reachable` is
  // lost.
  network_->lock_or_fault("NAS network lock")->shares[share_key(endpoint, share)] =
      std::move(content);
}

void InMemoryNas::set_reachable(const std::string& endpoint, const std::string& share,
                                bool reachable) {
  // An unknown share is created here with an empty token. As `connect` refuses blank tokens, no
  // remote can read it until `put_share` fills it.
  network_->lock_or_fault("NAS network lock")->shares[share_key(endpoint, share)].reachable =
      reachable;
}

std::optional<size_t> InMemoryNas::offline_copy_size(const std::string& cache_path) {
  auto net = network_->lock_or_fault("NAS network lock");
  auto it = net->offline.find(cache_path);
  // No copy gives nullopt; a synced share without records gives 0.
  if (it == net->offline.end()) return std::nullopt;
  return it->second.size();
}

}  // namespace pw::bridge::services
