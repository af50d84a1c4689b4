// The filter aggregation: one bucket per parent bucket holding the documents
// that also match its own query text. The text is parsed per segment by the
// engine's query parser (no default fields) and evaluated once into a bit
// set of the segment's matching documents; collecting tests membership.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "tessivo/query/query.h"
#include "tessivo/reader/segment_reader.h"
#include "tessivo/tokenizer/tokenizer_manager.h"

namespace tessivo::aggregation {

struct FilterAggregation {
  std::string query;  // query-language text
};

// A JSON text is the query; any other value names a custom query builder,
// of which none is registered, so it fails with "Failed to deserialize
// QueryBuilder: ..." and the registry's error.
std::expected<FilterAggregation, pw::json::Error> filter_aggregation_from_json(
    const pw::json::Value& value);

// The query of the text over the segment's schema: InvalidArgument with the
// parser's message when it does not parse.
Result<std::unique_ptr<Query>> parse_filter_query(const FilterAggregation& filter,
                                                  const Schema& schema,
                                                  const TokenizerManager& tokenizers);

// The segment's documents matching the query (all of them for the match-all
// query, without running a scorer).
class DocumentQueryEvaluator {
 public:
  static Result<DocumentQueryEvaluator> new_for(const FilterAggregation& filter,
                                                const SegmentReader& reader,
                                                const TokenizerManager& tokenizers);
  bool contains(uint32_t doc) const { return (words_[doc >> 6] >> (doc & 63)) & 1; }
  uint64_t num_matches() const { return num_matches_; }
  // DocumentQueryEvaluator { num_matches: N }
  std::string debug_string() const;

 private:
  std::vector<uint64_t> words_;
  uint64_t num_matches_ = 0;
};

}  // namespace tessivo::aggregation
