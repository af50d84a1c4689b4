// Shared pieces of the index writer tests: the content index's schema, its
// documents, and what a reopened index really holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessivo/index/index.h"
#include "tessivo/reader/segment_reader.h"
#include "tessivo/writer/index_writer.h"

namespace tessivo::writer_testing {

// Above the minimum of 15,000,000 bytes per thread, below which creating a writer fails.
inline constexpr size_t kContentBudget = 20'000'000;

// "relative" is indexed raw, so a whole path is one term and a delete by term hits exactly that
// file. It is also stored and fast, so tests can read it back in two ways. "body" is not stored
// and can be checked only through postings and field norms.
inline Schema content_schema() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG | STORED_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  return b.build();
}

// Throws when the schema has no field of that name.
inline Field field(const Index& index, std::string_view name) {
  return index.schema().get_field(name).value();
}

inline CompactDoc file_doc(const Index& index, const std::string& relative,
                           const std::string& body) {
  CompactDoc doc;
  doc.add_text(field(index, "relative"), relative);
  doc.add_text(field(index, "body"), body);
  return doc;
}

inline Term relative_term(const Index& index, const std::string& relative) {
  return Term::from_field_text(field(index, "relative"), relative);
}

// The content index's update of one file: its old document goes, the new
// one comes.
inline void update_file(const IndexWriter& writer, const std::string& relative,
                        const std::string& body) {
  // The delete has to come first: it reaches only documents added before it, so in the reverse
  // order it would remove the new document too. A failed ASSERT returns from this helper only, and
  // the calling test goes on.
  ASSERT_TRUE(writer.delete_term(relative_term(writer.index(), relative)).has_value());
  auto added = writer.add_document(file_doc(writer.index(), relative, body));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
}

// The "relative" values of the live documents of every committed segment,
// sorted, read from the document store.
inline std::vector<std::string> surviving(const Index& index) {
  std::vector<std::string> out;
  auto segments = index.searchable_segments();
  EXPECT_TRUE(segments.has_value());
  for (const Segment& segment : segments.value_or(std::vector<Segment>{})) {
    auto reader = SegmentReader::open(segment);
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    auto store = reader->get_store_reader(4);
    EXPECT_TRUE(store.has_value());
    // A delete leaves the segment's max_doc unchanged, so the ids come from the alive iterator and
    // not from counting up.
    DocIdsAlive alive = reader->doc_ids_alive();
    while (auto doc = alive.next()) {
      auto stored = store->get(*doc);
      EXPECT_TRUE(stored.has_value());
      auto value = stored->get_first(field(index, "relative"));
      EXPECT_TRUE(value.has_value());
      out.emplace_back(value->as_str().value_or(""));
    }
  }
  // Segments are not listed by name, so sorting gives callers a fixed order to compare with.
  std::ranges::sort(out);
  return out;
}

// A single indexing thread keeps the documents of a small commit in one segment, in the order they
// were added.
inline IndexWriter open_writer(const Index& index) {
  auto writer = index.writer_with_num_threads(1, kContentBudget);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  return std::move(*writer);
}

// The payload has to be set between the two steps, since commit_future consumes the prepared
// commit. The wait blocks until the commit is done; a failure is reported and answers 0.
inline Opstamp commit_with_payload(IndexWriter& writer, const std::string& payload) {
  auto prepared = writer.prepare_commit();
  EXPECT_TRUE(prepared.has_value()) << prepared.error().to_string();
  prepared->set_payload(payload);
  auto done = std::move(*prepared).commit_future().wait();
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
  return done.value_or(0);
}

}  // namespace tessivo::writer_testing
