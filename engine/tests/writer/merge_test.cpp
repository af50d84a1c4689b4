/*
 * Builds small indexes, merges their segments and checks that the result holds the live documents
 * in source order. Most merge tests open an IndexMerger over the searchable segments, write into a
 * fresh segment that no commit lists, and read that segment back through its store, fast column,
 * field norms and postings. One test instead commits through a writer until the background merge
 * replaces the segments itself. The policy test needs no index at all: it feeds made-up segment
 * metas to LogMergePolicy and compares the candidates. Document ids in the expectations depend on
 * source order, so the larger segment, or the one written first, has to come first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "directory/test_support.h"
#include "tessivo/indexing/segment_serializer.h"
#include "tessivo/postings/block_segment_postings.h"
#include "tessivo/writer/index_merger.h"
#include "tessivo/writer/merge_policy.h"
#include "writer/writer_test_support.h"

namespace tessivo {
namespace {

using namespace writer_testing;

// What a merged segment holds, read back through every component.
struct SegmentView {
  std::vector<std::string> stored;    // "relative" from the store, by doc id
  std::vector<std::string> fast;      // "relative" from the fast column
  std::vector<uint32_t> body_tokens;  // body field norms as token counts
  // Term bytes to postings, each a doc id with its token positions, in doc id order.
  std::map<std::string, std::vector<std::pair<uint32_t, std::vector<uint32_t>>>> body;
};

// Reads doc ids 0 to max_doc - 1 without asking which are alive, so it fits a freshly merged
// segment, where deleted documents are already gone. It checks with EXPECT because the ASSERT
// macros of GoogleTest need a function that returns void.
SegmentView view(const Index& index, const Segment& segment) {
  SegmentView v;
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  auto store = reader->get_store_reader(4).value();
  auto fast = reader->fast_fields().str("relative").value();
  EXPECT_TRUE(fast.has_value());
  auto norms = reader->get_fieldnorms_reader(field(index, "body")).value();
  for (uint32_t doc = 0; doc < reader->max_doc(); ++doc) {
    auto stored = store.get(doc).value();
    v.stored.emplace_back(stored.get_first(field(index, "relative"))->as_str().value_or(""));
    std::string text;
    // Only the first ordinal is taken. A document without a value would push an empty string,
    // which keeps the fast list aligned with the stored one.
    auto ords = fast->term_ords(doc);
    if (auto ord = ords.next()) EXPECT_TRUE(fast->ord_to_str(*ord, text).value_or(false));
    v.fast.push_back(text);
    v.body_tokens.push_back(norms.token_count_of_doc(doc));
  }
  auto inverted = reader->inverted_index(field(index, "body")).value();
  const TermDictionary& dict = inverted->termdict();
  std::vector<uint8_t> key;
  for (uint64_t ord = 0; ord < dict.num_terms(); ++ord) {
    key.clear();
    EXPECT_TRUE(dict.ord_to_term(ord, key).value_or(false));
    auto postings = inverted->read_postings_from_terminfo(dict.term_info_from_ord(ord).value(),
                                                          IndexRecordOption::WithFreqsAndPositions);
    // The entry is created before any posting is read, so a term left in the dictionary with no
    // documents would still show up as a key. The checks that a term is gone rely on this.
    auto& docs = v.body[std::string(key.begin(), key.end())];
    // The postings already stand on their first document when opened, so doc() is read before the
    // first advance().
    for (uint32_t d = postings->doc(); d != postings::kTerminated; d = postings->advance()) {
      std::vector<uint32_t> positions;
      postings->positions(positions);
      docs.emplace_back(d, std::move(positions));
    }
  }
  return v;
}

// Two committed segments: a0..a2, then b0..b1.
Index two_segments() {
  // Each commit closes one segment, as the writer has a single indexing thread. Two segments are
  // too few for the merge policy, so both are still there after the wait.
  Index index = Index::create_in_ram(content_schema());
  IndexWriter writer = open_writer(index);
  for (auto [rel, body] : {std::pair{"a0", "x y"}, {"a1", "x x z"}, {"a2", "y"}})
    update_file(writer, rel, body);
  EXPECT_TRUE(writer.commit().has_value());
  for (auto [rel, body] : {std::pair{"b0", "z w w w"}, {"b1", "x"}}) update_file(writer, rel, body);
  EXPECT_TRUE(writer.commit().has_value());
  EXPECT_TRUE(std::move(writer).wait_merging_threads().has_value());
  return index;
}

// The target's doc ids follow the order of the sources. Its max_doc is known only once the write
// has skipped the deleted documents, so it is attached at the end; a failed write is reported and
// leaves it at 0.
Segment merge_all(const Index& index) {
  std::vector<Segment> sources = index.searchable_segments().value();  // 3 docs, then 2
  auto merger = IndexMerger::open(index.schema(), sources);
  EXPECT_TRUE(merger.has_value()) << merger.error().to_string();
  Segment target = index.new_segment();
  auto serializer = indexing::SegmentSerializer::for_segment(target);
  EXPECT_TRUE(serializer.has_value());
  auto max_doc = std::move(*merger).write(std::move(*serializer));
  EXPECT_TRUE(max_doc.has_value()) << max_doc.error().to_string();
  return target.with_max_doc(max_doc.value_or(0));
}

using Postings = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

TEST(IndexMerger, ConcatenatesSegmentsInOrderInEveryComponent) {
  Index index = two_segments();
  SegmentView v = view(index, merge_all(index));
  const std::vector<std::string> order = {"a0", "a1", "a2", "b0", "b1"};
  EXPECT_EQ(v.stored, order);
  EXPECT_EQ(v.fast, order);
  // Token counts of "x y", "x x z", "y", "z w w w" and "x".
  EXPECT_EQ(v.body_tokens, (std::vector<uint32_t>{2, 3, 1, 4, 1}));
  // The last posting is b1: doc 1 in its own segment, shifted by the 3 documents of the first
  // segment to 4. Positions count within a document and are not shifted.
  EXPECT_EQ(v.body["x"], (Postings{{0, {0}}, {1, {0, 1}}, {4, {0}}}));
  EXPECT_EQ(v.body["y"], (Postings{{0, {1}}, {2, {0}}}));
  EXPECT_EQ(v.body["z"], (Postings{{1, {2}}, {3, {0}}}));
  EXPECT_EQ(v.body["w"], (Postings{{3, {1, 2, 3}}}));
}

TEST(IndexMerger, DropsDeletedDocumentsAndTermsOnlyTheyHeld) {
  Index index = two_segments();
  {
    // One document goes from each source, so both segments enter the merge with deletes. The
    // writer's scope ends before the merge.
    IndexWriter writer = open_writer(index);
    ASSERT_TRUE(writer.delete_term(relative_term(index, "a1")).has_value());
    ASSERT_TRUE(writer.delete_term(relative_term(index, "b0")).has_value());
    ASSERT_TRUE(writer.commit().has_value());
  }
  SegmentView v = view(index, merge_all(index));
  const std::vector<std::string> order = {"a0", "a2", "b1"};
  EXPECT_EQ(v.stored, order);
  EXPECT_EQ(v.fast, order);
  EXPECT_EQ(v.body_tokens, (std::vector<uint32_t>{2, 1, 1}));
  // The survivors are renumbered without gaps: a0 stays 0, a2 moves from 2 to 1 and b1 from 4 to
  // 2.
  EXPECT_EQ(v.body["x"], (Postings{{0, {0}}, {2, {0}}}));
  EXPECT_FALSE(v.body.contains("z"));  // a1 and b0 only
  EXPECT_FALSE(v.body.contains("w"));
}

// Nine documents go in and one is deleted. "extra" sits in the first segment and its delete comes
// only with the eighth commit, the one that brings the segment count to eight, so the merge has to
// apply that delete to end with 8 documents and no delete record.
TEST(SegmentUpdater, EightSmallCommittedSegmentsMergeIntoOne) {
  testing_support::TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), content_schema()).value();
  IndexWriter writer = open_writer(index);
  Opstamp last = 0;
  for (int i = 0; i < 8; ++i) {
    update_file(writer, "f" + std::to_string(i), "word");
    if (i == 0) update_file(writer, "extra", "word");
    if (i == 7) ASSERT_TRUE(writer.delete_term(relative_term(index, "extra")).has_value());
    last = commit_with_payload(writer, "payload " + std::to_string(i));
  }
  ASSERT_TRUE(std::move(writer).wait_merging_threads().has_value());
  IndexMeta meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 8u);
  EXPECT_FALSE(meta.segments[0].has_deletes());
  // The merge changes the segment list but keeps the opstamp and payload of the last commit.
  EXPECT_EQ(meta.opstamp, last);
  EXPECT_EQ(meta.payload, "payload 7");
  EXPECT_EQ(surviving(index),
            (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}));
  // The sources' files were collected.
  size_t stores = 0;
  // Each comparison adds 0 or 1. A total of 1 means that just the merged segment's store is left
  // in the folder.
  for (const auto& e : std::filesystem::directory_iterator(folder.path()))
    stores += e.path().extension() == ".store";
  EXPECT_EQ(stores, 1u);
}

// Metas of segments with these live counts (no deletes) or (max_doc,
// deleted) pairs.
std::vector<SegmentMeta> metas_of(const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
  SegmentMetaInventory inventory;
  std::vector<SegmentMeta> out;
  for (auto [max_doc, deleted] : sizes) {
    SegmentMeta m = inventory.new_segment_meta(SegmentId::generate_random(), max_doc);
    // A deleted count of 0 yields a meta with no delete record, rather than a record of zero
    // deletes.
    out.push_back(deleted ? m.with_delete_meta(deleted, 1) : m);
  }
  return out;
}

TEST(LogMergePolicy, GroupsLevelsAndMergesFullOnes) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> segments;
    float ratio;                                // 1.0: the default
    std::vector<std::vector<size_t>> expected;  // candidates as input indexes
  };
  // One segment short of min_num_segments, which is 8.
  const std::vector<std::pair<uint32_t, uint32_t>> seven(7, {500, 0});
  std::vector<std::pair<uint32_t, uint32_t>> eight(8, {500, 0});
  eight[3] = {900, 0};  // sorted first; ties keep input order
  // Sizes under min_layer_size count as 10,000, and 15,000 is near enough to that to share a level
  // with the 500s. All nine therefore form one candidate, although 15,000 is thirty times 500.
  std::vector<std::pair<uint32_t, uint32_t>> big_and_small = {{15'000, 0}};
  for (int i = 0; i < 8; ++i) big_and_small.push_back({500, 0});
  // A level needs eight segments, but a high share of deletes makes a segment a candidate by
  // itself. With the ratio at 0.5, 600 of 1,000 gives 0.6 and qualifies; 500 of 1,000 only equals
  // the ratio and does not. At the default of 1.0 no share can exceed the ratio, so deletes alone
  // trigger nothing.
  const std::vector<Case> cases = {
      {"empty", {}, 1.0f, {}},
      {"seven small", seven, 1.0f, {}},
      {"eight small", eight, 1.0f, {{3, 0, 1, 2, 4, 5, 6, 7}}},
      {"two levels of two", {{100'000, 0}, {70'000, 0}, {50'000, 0}, {40'000, 0}}, 1.0f, {}},
      {"one level of nine", big_and_small, 1.0f, {{0, 1, 2, 3, 4, 5, 6, 7, 8}}},
      {"too large", {{10'000'001, 0}, {10'000'001, 0}}, 1.0f, {}},
      {"60% deleted", {{1000, 600}}, 0.5f, {{0}}},
      {"50% deleted", {{1000, 500}}, 0.5f, {}},
      {"empty segment", {{0, 0}}, 0.5f, {}},
  };
  for (const Case& c : cases) {
    LogMergePolicy policy;
    if (c.ratio != 1.0f) policy.set_del_docs_ratio_before_merge(c.ratio);
    std::vector<SegmentMeta> metas = metas_of(c.segments);
    std::vector<std::vector<size_t>> got;
    for (const MergeCandidate& candidate : policy.compute_merge_candidates(metas)) {
      std::vector<size_t> indexes;
      // Segment ids are random, so each is turned back into its input position. An id that is not
      // among the inputs would give metas.size(), which no expected list contains.
      for (const SegmentId& id : candidate.segment_ids)
        indexes.push_back(
            std::ranges::find_if(metas, [&](const SegmentMeta& m) { return m.id() == id; }) -
            metas.begin());
      got.push_back(indexes);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  LogMergePolicy policy;
  // Both refused values leave the setting alone: the debug string of the same object still shows a
  // ratio of 1.
  EXPECT_THROW(policy.set_del_docs_ratio_before_merge(1.5f), pw::InternalFault);
  EXPECT_THROW(policy.set_del_docs_ratio_before_merge(0.0f), pw::InternalFault);
  EXPECT_EQ(policy.debug_string(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1 }");
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

// Stores of many blocks: copied block by block without deletes, re-packed
// with them; either way the documents come out whole and in order.
TEST(IndexMerger, LargeStoresAreStackedOrRepacked) {
  SchemaBuilder b = Schema::builder();
  const Field relative = b.add_text_field("relative", RAW_TEXT | STORED_FLAG);
  const Field excerpt = b.add_text_field("excerpt", STORED_FLAG);
  const Schema schema = b.build();
  // The first pass merges sources without deletes, the second has one deleted document in the
  // second segment.
  for (const bool with_delete : {false, true}) {
    Index index = Index::create_in_ram(schema);
    std::vector<std::string> expected;
    {
      IndexWriter writer = open_writer(index);
      for (int seg = 0; seg < 2; ++seg) {
        for (int i = 0; i < 40; ++i) {
          const std::string name = "s" + std::to_string(seg) + "-" + std::to_string(i);
          CompactDoc doc;
          doc.add_text(relative, name);
          std::string text;  // 3,000 bytes that differ per document
          // The seeds 0 to 39 and 1000 to 1039 are all different, and each text begins with its
          // seed, as "1007 " for s1-7. The first 20 bytes are therefore enough to tell documents
          // apart. The unsigned multiplication wraps by design.
          for (uint32_t x = seg * 1000 + i; text.size() < 3000; x = x * 1103515245u + 12345u)
            text += std::to_string(x % 100000) + " ";
          doc.add_text(excerpt, text);
          ASSERT_TRUE(writer.add_document(std::move(doc)).has_value());
          if (!(with_delete && name == "s1-7")) expected.push_back(name + ":" + text.substr(0, 20));
        }
        ASSERT_TRUE(writer.commit().has_value());
      }
      if (with_delete) {
        ASSERT_TRUE(writer.delete_term(Term::from_field_text(relative, "s1-7")).has_value());
        ASSERT_TRUE(writer.commit().has_value());
      }
    }
    std::vector<Segment> sources = index.searchable_segments().value();
    ASSERT_EQ(sources.size(), 2u);
    // Equal sizes come in either order: put the first one written first.
    auto first = SegmentReader::open(sources[0]).value();
    auto first_doc = first.get_store_reader(1).value().get(0).value();
    // Neither segment's document 0 is ever deleted, so it can identify the segment in both passes.
    // The merge keeps source order, and the expected list starts with s0.
    if (first_doc.get_first(relative)->as_str() != "s0-0") std::swap(sources[0], sources[1]);
    // Makes sure the store really spans several blocks; with a single one, the block handling
    // would hardly be tested.
    ASSERT_GE(SegmentReader::open(sources[0])->get_store_reader(1)->checkpoints()->size(), 6u);

    auto merger = IndexMerger::open(index.schema(), sources);
    ASSERT_TRUE(merger.has_value());
    Segment target = index.new_segment();
    auto max_doc =
        std::move(*merger).write(indexing::SegmentSerializer::for_segment(target).value());
    ASSERT_TRUE(max_doc.has_value()) << max_doc.error().to_string();
    auto reader = SegmentReader::open(target.with_max_doc(*max_doc)).value();
    auto store = reader.get_store_reader(4).value();
    std::vector<std::string> got;
    // This covers 80 documents without the delete and 79 with it, where s1-8 moves from id 48 to
    // 47.
    for (uint32_t d = 0; d < reader.max_doc(); ++d) {
      auto doc = store.get(d).value();
      got.push_back(std::string(doc.get_first(relative)->as_str().value_or("")) + ":" +
                    std::string(doc.get_first(excerpt)->as_str().value_or("").substr(0, 20)));
    }
    EXPECT_EQ(got, expected) << "with delete " << with_delete;
  }
}

}  // namespace
}  // namespace tessivo
