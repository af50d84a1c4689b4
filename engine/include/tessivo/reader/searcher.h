// A consistent, read-only snapshot of an index for queries: a fixed list of
// segment readers (a reader's position is its segment ordinal), one document
// store reader per segment, the schema, the index and the snapshot's
// generation. A `Searcher` is a cheap shared handle; it stays valid and
// unchanged while any holder keeps it, whatever commits or merges happen
// afterwards. It is also the BM25 statistics provider of its own searches.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/collector/collector.h"
#include "tessivo/index/index.h"
#include "tessivo/index/inventory.h"
#include "tessivo/query/query.h"
#include "tessivo/reader/segment_reader.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/store/store_reader.h"

namespace tessivo {

struct SearcherSpaceUsage;

// One document inside a searcher.
struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;

  // {"segment_ord": n, "doc_id": n}; type errors name "struct DocAddress".
  pw::json::Value to_json() const;
  static std::expected<DocAddress, pw::json::Error> from_json(const pw::json::Value& value);
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

// The identity of a searcher's content: the segments with their delete
// opstamps, and the generation number the index reader gave it.
struct SearcherGeneration {
  std::map<SegmentId, std::optional<uint64_t>> segments;
  uint64_t generation_id = 0;

  static SearcherGeneration from_segment_readers(const std::vector<SegmentReader>& readers,
                                                 uint64_t generation_id);
};

// The generations some searcher still carries.
using SearcherGenerationInventory = Inventory<SearcherGeneration>;
using TrackedGeneration = std::shared_ptr<const SearcherGeneration>;

class Searcher final : public Bm25StatisticsProvider {
 public:
  // Opens one store reader per segment with `doc_store_cache_num_blocks`
  // blocks of cache. The generation must describe exactly these readers (a
  // programming error otherwise).
  static IoResult<Searcher> create(Schema schema, Index index, std::vector<SegmentReader> readers,
                                   TrackedGeneration generation, size_t doc_store_cache_num_blocks);

  const Schema& schema() const { return inner_->schema; }
  const Index& index() const { return inner_->index; }
  const std::vector<SegmentReader>& segment_readers() const { return inner_->segment_readers; }
  // Requires ord < segment_readers().size().
  const SegmentReader& segment_reader(uint32_t ord) const;
  const SearcherGeneration& generation() const { return *inner_->generation; }

  // Live documents over all segments.
  uint64_t num_docs() const;
  // The stored document. Requires an ordinal of this searcher. A store
  // whose mapping faulted answers the mapped read's I/O error.
  Result<CompactDoc> doc(DocAddress address) const;
  // Block-cache counters summed over the store readers.
  CacheStats doc_store_cache_stats() const;

  // Statistics over all segments, deleted documents included.
  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> doc_freq(const Term& term) const override;

  // Searches with scoring from `provider`, on the index's executor.
  template <Collector C>
  Result<typename C::Fruit> search_with_statistics_provider(
      const Query& query, const C& collector, const Bm25StatisticsProvider& provider) const {
    return search_with_executor(query, collector, index().search_executor(),
                                EnableScoring::enabled_from_statistics_provider(provider, *this));
  }
  // Searches with this searcher's own statistics; scoring only when the
  // collector needs it.
  template <Collector C>
  Result<typename C::Fruit> search(const Query& query, const C& collector) const {
    EnableScoring scoring = collector.requires_scoring()
                                ? EnableScoring::enabled_from_searcher(*this)
                                : EnableScoring::disabled_from_searcher(*this);
    return search_with_executor(query, collector, index().search_executor(), scoring);
  }
  // Compiles the query once, collects every segment through the executor (in
  // ordinal order when single-threaded, stopping at the first error) and
  // merges the segment fruits in segment order. A collector with a
  // SearchState gets one for the search, shared by its segments. A search
  // that read a segment file whose mapping faulted answers the mapped
  // read's I/O error, whatever it made of the zeros it read.
  template <Collector C>
  Result<typename C::Fruit> search_with_executor(const Query& query, const C& collector,
                                                 const Executor& executor,
                                                 const EnableScoring& scoring) const {
    auto weight = query.weight(scoring);
    if (!weight) {
      if (auto sound = check_mapped_reads(); !sound) return std::unexpected(sound.error());
      return std::unexpected(std::move(weight.error()));
    }
    const Weight& w = **weight;
    std::vector<uint32_t> ords(segment_readers().size());
    for (uint32_t i = 0; i < ords.size(); ++i) ords[i] = i;
    std::optional<Result<std::vector<typename C::SegmentFruit>>> fruits;
    if constexpr (requires { typename C::SearchState; }) {
      // What the segments of this search share while they are collected.
      typename C::SearchState state;
      fruits.emplace(executor.map<typename C::SegmentFruit>(
          [&](uint32_t ord) {
            return collector.collect_segment(w, ord, segment_reader(ord), state);
          },
          std::move(ords)));
    } else {
      fruits.emplace(executor.map<typename C::SegmentFruit>(
          [&](uint32_t ord) { return collector.collect_segment(w, ord, segment_reader(ord)); },
          std::move(ords)));
    }
    if (auto sound = check_mapped_reads(); !sound) return std::unexpected(sound.error());
    if (!*fruits) return std::unexpected(std::move(fruits->error()));
    return collector.merge_fruits(std::move(**fruits));
  }

  // The mapped read's I/O error when a read of some segment's files faulted
  // (SegmentReader::faulted); nothing otherwise.
  Result<void> check_mapped_reads() const;

  // Bytes per segment, file, field and section.
  IoResult<SearcherSpaceUsage> space_usage() const;

  // Searcher([Seg("1a2b3c4d"), ...]).
  std::string debug_string() const;

 private:
  struct Inner {
    Schema schema;
    Index index;
    std::vector<SegmentReader> segment_readers;
    std::vector<StoreReader> store_readers;  // one per segment reader
    TrackedGeneration generation;            // registered while this searcher lives
  };
  explicit Searcher(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

}  // namespace tessivo
