// Indexes of the content schema written through the segment writer, several
// segments with deletions, together with the token lists they were made of,
// so that query results can be checked against a brute-force reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/segment_fixture.h"
#include "query/doc_index_support.h"
#include "tessivo/common/bitset.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_writer.h"
#include "tessivo/query/query.h"
#include "tessivo/reader/index_reader.h"
#include "tessivo/reader/searcher.h"

namespace tessivo::query_testing {

// One document: the values of its body field, each a list of tokens.
using Doc = std::vector<std::vector<std::string>>;

struct SegmentPlan {
  std::vector<Doc> docs;
  std::set<uint32_t> deleted;
};

inline std::string join(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

// Writes every segment through the segment writer, its deletions as a
// delete file, and commits them all. `ids` receives the segments' ids in
// plan order.
inline Index build_index(const std::vector<SegmentPlan>& plans,
                         std::vector<SegmentId>* ids = nullptr,
                         Schema schema = testing_support::content_schema()) {
  const Field body = schema.get_field("body").value();
  std::vector<DocSegment> segments;
  for (const SegmentPlan& plan : plans) {
    DocSegment& segment = segments.emplace_back();
    segment.deleted = plan.deleted;
    for (const Doc& values : plan.docs) {
      CompactDoc& doc = segment.docs.emplace_back();
      for (const auto& value : values) doc.add_text(body, join(value));
    }
  }
  return index_of_docs(std::move(schema), std::move(segments), ids);
}

// A hundred words of two syllables each: "baba", "bace" ... "meme".
inline std::vector<std::string> vocabulary() {
  const char* syllables[] = {"ba", "ce", "di", "fo", "gu", "ha", "ji", "ko", "lu", "me"};
  std::vector<std::string> words;
  for (const char* a : syllables)
    for (const char* b : syllables) words.push_back(std::string(a) + b);
  return words;
}

inline Searcher searcher_of(const Index& index) {
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return reader->searcher();
}

// The matches (document, score bits) a pruning walk hands on, its threshold
// that of a top 3, raised as it goes: the weight's own walk, or the
// scorer's walk above the threshold (the general one) for comparison.
inline std::vector<std::pair<uint32_t, uint32_t>> pruned_walk(const Weight& weight,
                                                              const SegmentReader& reader,
                                                              bool through_scorer) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::vector<float> best;
  auto keep = [&](uint32_t d, float score) {
    out.emplace_back(d, std::bit_cast<uint32_t>(score));
    best.push_back(score);
    std::sort(best.begin(), best.end(), std::greater<>());
    if (best.size() > 3) best.resize(3);
    return best.size() == 3 ? best.back() : std::numeric_limits<float>::lowest();
  };
  const float lowest = std::numeric_limits<float>::lowest();
  auto done = through_scorer ? weight.Weight::for_each_pruning(lowest, reader, keep)
                             : weight.for_each_pruning(lowest, reader, keep);
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
  return out;
}

}  // namespace tessivo::query_testing
