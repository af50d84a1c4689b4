// The NAS part of a merged page, shared by the merged searches: every NAS
// stream is asked for the head of its own result list, which holds whatever
// that stream adds to the merged page window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/services.h"

namespace pw::bridge::services {

// (account id, connection) pairs, in account order.
using NasStreams = std::vector<std::pair<std::string, std::unique_ptr<Remote>>>;

// The end of a search's page window: offset + limit, or the largest value
// when the sum does not fit.
inline uint64_t window_end(const Search& search) {
  uint64_t end = search.offset + search.limit;
  return end < search.offset ? std::numeric_limits<uint64_t>::max() : end;
}

// Asks every stream, in order, for its first `end` hits of `search`. Each hit
// gets its stream's id as source id and goes to `take(hit, id)`; a stream
// answering from its offline copy is named in `page.offline`, and every
// stream's total is added to `page.total`. The first failure ends the walk;
// one other than cancellation sets `failed`.
template <typename Take>
Result<void> ask_streams(NasStreams& streams, const Search& search, uint64_t end,
                         const CancelFlag& cancel, bool& failed, SearchPage& page, Take&& take) {
  for (auto& [id, remote] : streams) {
    Search head = search;
    head.offset = 0;
    head.limit = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
    auto part = remote->page(head, cancel);
    if (!part) {
      if (part.error().kind != Failure::Kind::Cancelled) failed = true;
      return std::unexpected(part.error());
    }
    if (part->offline) page.offline.push_back(id);
    page.total += part->total;
    for (auto& hit : part->hits) {
      hit.source_id = id;
      take(std::move(hit), id);
    }
  }
  return {};
}

}  // namespace pw::bridge::services
