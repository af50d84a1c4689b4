// What the aggregation tests over a real index share: the parse of a JSON
// request, a run of one over every document, the single value of a metric,
// and documents drawn from a seed into three segments (some deleted) beside
// the record of what each one holds, for counting by hand.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/doc_index_support.h"
#include "query/query_test_support.h"
#include "tessivo/aggregation/aggregation_collector.h"
#include "tessivo/query/simple_queries.h"

namespace tessivo::aggregation::agg_testing {

// The request parsed from `json`; a failure fails the test and gives none.
inline Aggregations request(std::string_view json) {
  auto aggs = parse_aggregations(json);
  EXPECT_TRUE(aggs.has_value()) << aggs.error().to_string();
  return aggs ? std::move(*aggs) : Aggregations{};
}

// The aggregations of `json` over every document of `index`.
inline Result<AggregationResults> run(const Index& index, std::string_view json,
                                      AggregationLimitsGuard limits = AggregationLimitsGuard()) {
  return query_testing::searcher_of(index).search(
      AllQuery(), AggregationCollector(request(json), std::move(limits)));
}

// The value of the single-value metric `name`; a missing name fails the test.
inline std::optional<double> single(const AggregationResults& results, const std::string& name) {
  const auto it = results.results.find(name);
  EXPECT_NE(it, results.results.end()) << name;
  if (it == results.results.end()) return std::nullopt;
  return std::get<SingleMetricResult>(it->second.metric().payload).value;
}

// An index and, in document order, the record of each document written.
template <typename Record>
struct SeededIndex {
  Index index;
  std::vector<Record> docs;
};

// Three segments of `sizes` documents of the schema `b` builds, drawn from
// one generator seeded with `seed`: `draw(rng, segment, position, doc)`
// fills `doc` and answers its record; a record whose `deleted` is set is
// deleted from its segment.
template <typename Record, typename Draw>
SeededIndex<Record> seeded_index(SchemaBuilder& b, uint32_t seed, std::array<uint32_t, 3> sizes,
                                 Draw draw) {
  std::mt19937 rng(seed);
  std::vector<Record> records;
  std::vector<query_testing::DocSegment> segments(3);
  for (size_t s = 0; s < 3; ++s) {
    for (uint32_t i = 0; i < sizes[s]; ++i) {
      CompactDoc doc;
      Record record = draw(rng, s, i, doc);
      if (record.deleted) segments[s].deleted.insert(i);
      segments[s].docs.push_back(std::move(doc));
      records.push_back(std::move(record));
    }
  }
  return {query_testing::index_of_docs(b.build(), std::move(segments)), std::move(records)};
}

}  // namespace tessivo::aggregation::agg_testing
