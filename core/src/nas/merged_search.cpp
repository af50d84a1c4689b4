/*
 * Merges hits from the local catalogues and from several remotes into one sorted, paged list.
 * MergedSearch keeps one stream for the local sources and one for each remote; fill fetches sorted
 * hits into a stream's buffer, and page repeatedly takes the first hit in order among the buffer
 * heads. Buffers and positions survive between calls, so the next page goes on where the last one
 * ended, and successive calls on one object must carry the same query, filters and sort. Without
 * remotes there are no streams and page asks local_page directly.
 */
#include "core/nas/merged_search.h"

#include <exception>
#include <thread>

#include "core/text/normalize.h"

namespace pw::core::nas {
namespace {

// Needs only operator<, and avoids subtraction, which would wrap for unsigned sizes.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Reduced to -1, 0 or 1, so compare_keyed can negate the result without overflow.
int compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// These are the sorts for which fill stores a key with each hit. The list must agree with the
// cases of text_key and with the default branch of compare_keyed, or hits would be compared by
// empty keys.
bool text_sort(SortField sort) {
  return sort == SortField::Name || sort == SortField::Extension || sort == SortField::Folder ||
         sort == SortField::Device;
}

// The normalised text key of a hit under a text sort; empty for the others.
std::string text_key(SortField sort, const DeviceMap& devices, const SearchHit& hit) {
  std::string_view relative = hit.relative;
  const size_t slash = relative.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  switch (sort) {
    case SortField::Name:
      return normalize(name);
    case SortField::Extension: {
      // Folders have no extension: a folder "v1.2" gets the empty key, not "2".
      if (hit.kind == FileKind::Folder) return {};
      // Only the part after the last dot counts: "a/b.tar.gz" gives "gz", and "README" gives the
      // empty key.
      const size_t dot = name.rfind('.');
      return dot == std::string_view::npos ? std::string() : normalize(name.substr(dot + 1));
    }
    // The key of "a/b/c.txt" is "a/b"; a hit without a slash has the empty key and so comes first
    // in ascending order.
    case SortField::Folder:
      return slash == std::string_view::npos ? std::string() : normalize(relative.substr(0, slash));
    case SortField::Device: {
      auto found = devices.find(hit.source_id);
      return found == devices.end() ? std::string() : normalize(found->second);
    }
    default:
      return {};
  }
}

// Descending order flips only the primary comparison. Ties are broken by path and then by source
// id, both ascending: with two hits of 10 bytes, "a" comes before "b" whether sizes rise or fall.
// Zero is left for hits that agree in all three.
int compare_keyed(SortField sort, bool descending, const SearchHit& a, std::string_view key_a,
                  const SearchHit& b, std::string_view key_b) {
  int primary = 0;
  switch (sort) {
    case SortField::Kind:
      primary = three_way(static_cast<uint8_t>(a.kind), static_cast<uint8_t>(b.kind));
      break;
    case SortField::Size:
      primary = three_way(a.bytes, b.bytes);
      break;
    case SortField::Modified:
      // Nanoseconds decide only between hits of the same second.
      primary = a.modified != b.modified ? three_way(a.modified, b.modified)
                                         : three_way(a.nanos, b.nanos);
      break;
    case SortField::Relevance:
      primary = compare_scores(a.score, b.score);
      break;
    default:
      primary = compare_text(key_a, key_b);
  }
  if (primary != 0) return descending ? -primary : primary;
  if (int c = compare_text(a.relative, b.relative); c != 0) return c;
  return compare_text(a.source_id, b.source_id);
}

// The message is passed on unchanged because fill compares it with kTextIndexOffMessage.
NasError from_search(const SearchError& error) {
  if (error.kind == SearchErrorKind::Interrupted) return NasError::cancelled();
  return NasError::other(error.message);
}

SearchHit hit_of(Entry&& entry) {
  SearchHit hit;
  hit.source_id = std::move(entry.source_id);
  hit.relative = std::move(entry.relative);
  hit.bytes = entry.bytes;
  // An entry without a time keeps the hit's default values; a time before 1970 loses its fraction
  // in whole_seconds.
  if (entry.modified) std::tie(hit.modified, hit.nanos) = whole_seconds(*entry.modified);
  hit.kind = entry.kind;
  hit.excerpt = std::move(entry.excerpt);
  hit.score = entry.score;
  return hit;
}

// Relaxed order is enough, as the flag only asks to stop and publishes no other data.
bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

}  // namespace

// The share name in the remote hit is not carried over. The hit gets the id its stream was
// registered under, which is the id text_key looks up in the device map.
SearchHit merged_hit(RemoteHit&& hit, std::string source_id) {
  return SearchHit{.source_id = std::move(source_id),
                   .relative = std::move(hit.path),
                   .bytes = hit.bytes,
                   .modified = hit.modified,
                   .nanos = hit.nanos,
                   .kind = hit.kind,
                   .excerpt = std::move(hit.excerpt),
                   .score = hit.score};
}

// Normalises both texts on every call; the merge loop compares the keys stored in the buffers
// instead.
int compare_hits(SortField sort, bool descending, const DeviceMap& devices, const SearchHit& a,
                 const SearchHit& b) {
  return compare_keyed(sort, descending, a, text_key(sort, devices, a), b,
                       text_key(sort, devices, b));
}

std::expected<MergedPage, NasError> local_page(std::span<const SourceView> sources,
                                               const Search& search,
                                               const std::atomic<bool>& cancel,
                                               std::optional<Ranking>* ranking, HitMemory* memory) {
  auto found = search::search_cached(sources, search, cancel, ranking, {}, memory);
  if (!found) return std::unexpected(from_search(found.error()));
  MergedPage page;
  page.total = found->total;
  page.hits.reserve(found->entries.size());
  for (auto& entry : found->entries) page.hits.push_back(hit_of(std::move(entry)));
  return page;
}

// The first stream has no remote and stands for the local sources. With no remotes even that one
// is left out, and the empty list is what sends page straight to local_page.
MergedSearch::MergedSearch(std::vector<std::pair<std::string, Remote>> remotes,
                           std::shared_ptr<HitMemory> memory)
    : memory_(std::move(memory)) {
  if (remotes.empty()) return;
  streams_.reserve(remotes.size() + 1);
  streams_.emplace_back();
  for (auto& [id, remote] : remotes) {
    Stream& stream = streams_.emplace_back();
    stream.id = std::move(id);
    stream.remote.emplace(std::move(remote));
  }
}

// Makes sure the stream has a head to compare, unless it is at its end. The consumed count covers
// hits fetched, not hits handed out. With 250 hits and batches of 100, the fetches start at 0, 100
// and 200, after which consumed is 250 and this returns at once.
std::expected<void, NasError> MergedSearch::fill(Stream& stream,
                                                 std::span<const SourceView> sources,
                                                 const Search& search, const DeviceMap& devices,
                                                 const std::atomic<bool>& cancel,
                                                 HitMemory* memory) {
  if (!stream.buffer.empty()) return {};
  // A soft failure below sets the total to 0, so this test also keeps a failed stream from being
  // asked again.
  if (stream.total && stream.consumed >= *stream.total) return {};
  Search copy = search;
  // The offset is the stream's own position; the offset of the merged page means nothing to a
  // single stream.
  copy.offset = stream.consumed;
  copy.limit = kLocalFetch;
  auto keep = [&](SearchHit&& hit) {
    // The key is worked out once here, since a head may be compared many times before it is taken.
    std::string key = text_sort(search.sort) ? text_key(search.sort, devices, hit) : std::string();
    stream.buffer.push_back(Buffered{std::move(hit), std::move(key)});
  };
  uint64_t added = 0;
  if (!stream.remote) {
    auto page = local_page(sources, copy, cancel, &stream.ranking, memory);
    if (!page) {
      bool any_text = false;
      for (const SourceView& view : sources)
        any_text |= view.catalogue && view.catalogue->with_text;
      // Only "no text index" is a soft failure of the local stream: a query
      // that does not parse or a damaged catalogue fails the page.
      if (any_text || cancelled(cancel) || page.error().message != kTextIndexOffMessage)
        return std::unexpected(page.error());
      // The warning is kept for the page, and the zero total retires this stream while the others
      // go on.
      stream.warning = page.error().message;
      stream.total = 0;
      return {};
    }
    stream.total = page->total;
    added = page->hits.size();
    for (auto& hit : page->hits) keep(std::move(hit));
  } else {
    auto page = stream.remote->page(copy, cancel);
    if (!page) {
      // A remote that fails before giving any hit only costs a warning. Once it has given some,
      // earlier pages may contain them, and going on without the rest would leave a silent gap, so
      // the page fails.
      if (stream.consumed != 0 || cancelled(cancel)) return std::unexpected(page.error());
      stream.warning = stream.remote->share() + " · " + page.error().message;
      stream.total = 0;
      return {};
    }
    stream.total = page->total;
    added = page->hits.size();
    for (auto& remote : page->hits) keep(merged_hit(std::move(remote), stream.id));
  }
  stream.consumed += added;
  return {};
}

// Contacts the remotes in parallel, at most kGroup at a time. A remote without a total gets its
// first fetch; one that has a total only has its revision checked, so buffered hits are not mixed
// with those of a changed index. The local stream is filled later by page. Each thread writes only
// its own stream and its own result slot, so neither needs a lock.
std::expected<void, NasError> MergedSearch::prepare(std::span<const SourceView> sources,
                                                    const Search& search, const DeviceMap& devices,
                                                    const std::atomic<bool>& cancel) {
  for (size_t first = 0; first < streams_.size(); first += kGroup) {
    const size_t end = std::min(streams_.size(), first + kGroup);
    std::vector<std::optional<std::expected<void, NasError>>> results(end - first);
    {
      std::vector<std::jthread> threads;
      for (size_t i = first; i < end; ++i) {
        if (!streams_[i].remote) {
          // Stores a success. An empty slot would be taken for an aborted thread below.
          results[i - first].emplace();
          continue;
        }
        // The index is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, i] {
          Stream& stream = streams_[i];
          try {
            results[i - first] =
                stream.total ? stream.remote->validate_revision(cancel)
                             : fill(stream, sources, search, devices, cancel, memory_.get());
          } catch (...) {
            // Left empty: the thread ended abnormally.
          }
        });
      }
    }  // joins every thread of the group
    for (auto& result : results) {
      if (!result) return std::unexpected(NasError::other(kMsgStreamAborted));
      if (!*result) return std::unexpected(result->error());
    }
  }
  return {};
}

// Ends the session, so that page refuses later calls. After a cancellation the streams are left as
// they are, and the same object can be asked again.
std::unexpected<NasError> MergedSearch::fail(NasError error, const std::atomic<bool>& cancel) {
  if (!cancelled(cancel)) {
    failed_ = true;
    streams_.clear();
  }
  return std::unexpected(std::move(error));
}

std::expected<MergedPage, NasError> MergedSearch::page(std::span<const SourceView> sources,
                                                       const Search& search,
                                                       const std::atomic<bool>& cancel) {
  if (failed_) return std::unexpected(NasError::other(kMsgSessionFailed));
  if (streams_.empty()) return local_page(sources, search, cancel, &ranking_, memory_.get());

  DeviceMap devices;
  // emplace keeps the first name for an id, so a local source wins over a remote with the same id.
  for (const SourceView& view : sources) devices.emplace(view.source_id, view.device);
  for (const Stream& stream : streams_)
    if (stream.remote) devices.emplace(stream.id, stream.remote->share());

  // Counts the hits the merge has already taken: those fetched less those still buffered. Two
  // streams with 100 and 40 fetched and 70 and 20 buffered give 30 + 20 = 50.
  uint64_t position = 0;
  for (const Stream& stream : streams_) position += stream.consumed - stream.buffer.size();

  if (auto prepared = prepare(sources, search, devices, cancel); !prepared)
    return fail(prepared.error(), cancel);

  // The merge only runs forward. At position 50, a request for offset 20 empties all streams, and
  // the first 20 hits are merged again and dropped. Resetting the totals also gives a stream that
  // had failed another try.
  if (position > search.offset) {
    for (Stream& stream : streams_) {
      stream.buffer.clear();
      stream.consumed = 0;
      stream.total.reset();
      stream.warning.reset();
    }
    position = 0;
  }
  if (cancelled(cancel)) return std::unexpected(NasError::interrupted());

  MergedPage page;
  while (page.hits.size() < search.limit) {
    // Every stream needs a head or must be at its end before heads are compared; a hit not fetched
    // yet could belong before the one chosen.
    for (Stream& stream : streams_)
      if (auto filled = fill(stream, sources, search, devices, cancel, memory_.get()); !filled)
        return fail(filled.error(), cancel);
    Stream* best = nullptr;
    for (Stream& stream : streams_) {
      if (stream.buffer.empty()) continue;
      if (best == nullptr) {
        best = &stream;
        continue;
      }
      const Buffered& a = best->buffer.front();
      const Buffered& b = stream.buffer.front();
      // On a full tie the earlier stream stays, which puts the local one first.
      if (compare_keyed(search.sort, search.descending, a.hit, a.key, b.hit, b.key) > 0)
        best = &stream;
    }
    if (best == nullptr) break;
    Buffered head = std::move(best->buffer.front());
    best->buffer.pop_front();
    // Hits before the requested offset still have to be merged to be counted, but are not
    // returned.
    if (position >= search.offset) page.hits.push_back(std::move(head.hit));
    ++position;
    // Leaves before the next fill, so a full page causes no further fetch, and before the cancel
    // check, so a finished page is still returned.
    if (page.hits.size() == search.limit) break;
    if (cancelled(cancel)) return std::unexpected(NasError::interrupted());
  }
  // limit 0 still gives every stream its first fetch, for the totals.
  if (search.limit == 0)
    for (Stream& stream : streams_)
      if (auto filled = fill(stream, sources, search, devices, cancel, memory_.get()); !filled)
        return fail(filled.error(), cancel);

  // A stream that failed softly adds 0 to the total and shows up through its warning.
  for (const Stream& stream : streams_) {
    page.total += stream.total.value_or(0);
    if (stream.remote && stream.remote->offline()) page.offline.push_back(stream.id);
    if (stream.warning) page.warnings.push_back(*stream.warning);
  }
  return page;
}

}  // namespace pw::core::nas
