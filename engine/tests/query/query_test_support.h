// Indexes of the content schema written through the segment writer, several
// segments with deletions, together with the token lists they were made of,
// so that query results can be checked against a brute-force reference.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/segment_fixture.h"
#include "tessivo/common/bitset.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_writer.h"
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
  Index index = Index::create_in_ram(std::move(schema));
  const Field body = index.schema().get_field("body").value();
  std::vector<SegmentMeta> metas;
  uint64_t opstamp = 1;
  for (const SegmentPlan& plan : plans) {
    Segment segment = index.new_segment();
    auto writer = indexing::SegmentWriter::for_segment(20'000'000, segment);
    EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
    for (size_t i = 0; i < plan.docs.size(); ++i) {
      CompactDoc doc;
      for (const auto& value : plan.docs[i]) doc.add_text(body, join(value));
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

inline Searcher searcher_of(const Index& index) {
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return reader->searcher();
}

}  // namespace tessivo::query_testing
