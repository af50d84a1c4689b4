// The request side of the terms aggregation: the "terms" payload as read
// from JSON (`TermsAggregation`, with its include/exclude filters) and its
// form with every default applied (`TermsAggregationInternal`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessivo/aggregation/bucket/order.h"
#include "tessivo/aggregation/request.h"

namespace tessivo::aggregation {

// A pattern the whole term must match, or the exact term texts.
struct IncludeExcludeParam {
  struct Regex {
    std::string pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  std::variant<Regex, std::vector<std::string>> value;
  friend bool operator==(const IncludeExcludeParam&, const IncludeExcludeParam&) = default;
};

struct TermsAggregation {
  std::string field;
  std::optional<uint32_t> size;
  // "segment_size", also given as "shard_size" or "split_size".
  std::optional<uint32_t> segment_size;
  std::optional<bool> show_term_doc_count_error;
  std::optional<uint64_t> min_doc_count;
  std::optional<CustomOrder> order;
  std::optional<Key> missing;
  std::optional<IncludeExcludeParam> include;
  std::optional<IncludeExcludeParam> exclude;
};

// The object or nine-value array form; absent and null keys are not given,
// undeclared keys are ignored, the three spellings of segment_size count as
// one key.
std::expected<TermsAggregation, pw::json::Error> terms_aggregation_from_json(
    const pw::json::Value& value);

struct TermsAggregationInternal {
  std::string field;
  uint32_t size = 10;
  bool show_term_doc_count_error = true;
  uint32_t segment_size = 100;
  uint64_t min_doc_count = 1;
  CustomOrder order;
  std::optional<Key> missing;

  // Defaults: size 10; segment_size 10 x size (saturating at 2^32 - 1) and
  // never below size; min_doc_count 1; order by count descending; the count
  // error shown exactly when the order is by count descending.
  static TermsAggregationInternal from_req(const TermsAggregation& req);
};

}  // namespace tessivo::aggregation
