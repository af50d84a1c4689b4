// Indexes of any schema written through the segment writer from documents
// built by the test, one list of documents per segment, with deletions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "index/segment_fixture.h"
#include "tessivo/common/bitset.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_writer.h"
#include "tessivo/query/query.h"
#include "tessivo/reader/index_reader.h"
#include "tessivo/reader/searcher.h"

namespace tessivo::query_testing {

struct DocSegment {
  std::vector<CompactDoc> docs;
  std::set<uint32_t> deleted;
};

// `ids` receives the segments' ids in plan order.
inline Index index_of_docs(Schema schema, std::vector<DocSegment> segments,
                           std::vector<SegmentId>* ids = nullptr) {
  Index index = Index::create_in_ram(std::move(schema));
  std::vector<SegmentMeta> metas;
  uint64_t opstamp = 1;
  for (DocSegment& plan : segments) {
    Segment segment = index.new_segment();
    auto writer = indexing::SegmentWriter::for_segment(20'000'000, segment);
    EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
    for (CompactDoc& doc : plan.docs) {
      auto added = writer->add_document({opstamp++, std::move(doc)});
      EXPECT_TRUE(added.has_value()) << added.error().to_string();
    }
    const uint32_t max_doc = writer->max_doc();
    auto done = std::move(*writer).finalize();
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
    segment = segment.with_max_doc(max_doc);
    if (!plan.deleted.empty()) {
      segment = segment.with_delete_meta(static_cast<uint32_t>(plan.deleted.size()), opstamp);
      BitSet alive = BitSet::with_max_value_and_full(max_doc);
      for (uint32_t d : plan.deleted) alive.remove(d);
      auto del = segment.open_write(SegmentComponent::Delete);
      EXPECT_TRUE(del.has_value());
      testing_support::check(alive.serialize(**del));
      testing_support::check((*del)->terminate());
    }
    if (ids) ids->push_back(segment.meta().id());
    metas.push_back(segment.meta());
  }
  testing_support::commit(index, metas, opstamp);
  return index;
}

// The documents the query's scorer (weight compiled with `scoring`, boost
// `boost`) walks in the reader's segment; with `constant`, every score must
// be the boost.
inline std::vector<uint32_t> matching_docs(const Query& query, const EnableScoring& scoring,
                                           const SegmentReader& reader, float boost = 1.0f,
                                           bool constant = false) {
  auto w = query.weight(scoring);
  EXPECT_TRUE(w.has_value()) << w.error().to_string();
  if (!w) return {};
  auto s = (*w)->scorer(reader, boost);
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  if (!s) return {};
  std::vector<uint32_t> out;
  for (uint32_t d = (*s)->doc(); d != kTerminated; d = (*s)->advance()) {
    if (constant) EXPECT_EQ((*s)->score(), boost);
    out.push_back(d);
  }
  return out;
}

}  // namespace tessivo::query_testing
