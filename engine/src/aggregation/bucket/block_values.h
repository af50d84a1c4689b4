// What the bucket collectors share: walking the (document, value code)
// pairs of a block, charging the run's budget, and reading a bucket
// payload again from the JSON it was given as.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessivo/aggregation/limits.h"
#include "tessivo/aggregation/results.h"
#include "tessivo/aggregation/segment_collector.h"

namespace tessivo::aggregation::bucket_detail {

// Calls fn(doc, code) for every value the column holds for the documents;
// a document without a value gives nothing, one with several values one call
// per value.
template <typename Fn>
void for_each_doc_value(std::span<const uint32_t> docs, const columnar::Column<uint64_t>& column,
                        columnar::ColumnBlockAccessor& accessor, Fn&& fn) {
  accessor.fetch_block(docs, column);
  const std::span<const uint64_t> values = accessor.values();
  if (column.index().kind() == columnar::ColumnIndex::Kind::Full) {
    const size_t n = std::min(values.size(), docs.size());
    for (size_t i = 0; i < n; ++i) fn(docs[i], values[i]);
    return;
  }
  const std::span<const uint32_t> owners = accessor.doc_ids();
  const size_t n = std::min(values.size(), owners.size());
  for (size_t i = 0; i < n; ++i) fn(owners[i], values[i]);
}

inline Result<void> charge(AggregationLimitsGuard& limits, uint64_t bytes) {
  if (bytes == 0) return {};
  if (auto done = limits.add_memory(bytes); !done)
    return std::unexpected(TessivoError(std::move(done.error())));
  return {};
}

// Reads a JSON-kept payload, turning a reading failure into InvalidArgument
// (requests were read once already when parsed, so this cannot fail for a
// tree that came through the parser).
template <typename Reader>
auto reread(const AggregationVariants& agg, Reader reader)
    -> Result<typename decltype(reader(std::declval<const JsonValue&>()))::value_type> {
  const auto* pending = std::get_if<PendingPayload>(&agg.payload);
  if (pending == nullptr)
    return std::unexpected(TessivoError::internal_error(
        fmt::format("unexpected payload for {}", aggregation_kind_key(agg.kind))));
  auto read = reader(pending->json);
  if (!read) return std::unexpected(TessivoError::invalid_argument(read.error().to_string()));
  return std::move(*read);
}

// The final buckets as they are, or for a keyed request as a map by each
// key's text (a later bucket of the same text replaces an earlier one).
template <typename Entry>
KeyedBuckets<Entry> listed_or_keyed(std::vector<Entry> list, bool keyed) {
  if (!keyed) return list;
  std::unordered_map<std::string, Entry> out;
  for (Entry& e : list) {
    std::string text = e.key.to_string();
    out.insert_or_assign(std::move(text), std::move(e));
  }
  return out;
}

}  // namespace tessivo::aggregation::bucket_detail
