/*
 * Builds small indexes with the segment fixture and checks what a Searcher reports and collects
 * over them. The tests write segments, commit their metas and then take a searcher, in that order,
 * because the searcher covers what was committed when it was made. AllDocsQuery and
 * AddressCollector stand in for a real query and collector and keep notes on how the search drove
 * them: compilations, scoring, statistics provider, visited segments and merged lists. The two
 * belong together, since the collector expects the weight that AllDocsQuery compiles. The last
 * test reads through a searcher after its files have left the disk.
 */
#include "tessivo/reader/searcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "directory/test_support.h"
#include "segment_fixture.h"
#include "tessivo/reader/index_reader.h"

namespace tessivo {
namespace {

using testing_support::commit;
using testing_support::DocSpec;
using testing_support::write_segment;

// A query that matches every live document; it remembers how it was
// compiled.
class AllDocsQuery final : public Query {
 public:
  // Public so that AddressCollector can recognise this weight with a dynamic_cast. That collector
  // walks the live documents itself and does not ask for the scorer.
  struct Compiled : Weight {
    Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float) const override {
      return std::make_unique<AllScorer>(reader.max_doc());
    }
    Result<Explanation> explain(const SegmentReader&, uint32_t) const override {
      return Explanation("AllQuery", 1.0f);
    }
  };
  // These are mutable because weight() is const. The flag and the provider describe the latest
  // compilation only, while the counter adds up over all searches with the same query object.
  mutable bool scoring_enabled = false;
  mutable const Bm25StatisticsProvider* provider = nullptr;
  mutable int compilations = 0;
  // A clone starts with blank records, so compiling the clone leaves no trace in the original.
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllDocsQuery>(); }
  std::string debug_string() const override { return "AllDocsQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override {
    ++compilations;
    scoring_enabled = scoring.is_scoring_enabled();
    // Only the address is kept, without ownership; the tests compare it and do not call through
    // it.
    provider = scoring.statistics_provider();
    return std::make_unique<Compiled>();
  }
};

// Fails while the weight is being made, so a search has nothing to hand to a collector.
class FailingQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FailingQuery>(); }
  std::string debug_string() const override { return "FailingQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::unexpected(TessivoError::invalid_argument("no weight"));
  }
};

// Collects the addresses of live documents, segment by segment; can be told
// to fail on one segment.
class AddressCollector {
 public:
  using SegmentFruit = std::vector<DocAddress>;
  using Fruit = std::vector<DocAddress>;

  bool scoring = false;
  // While this is empty, the comparison with a segment ordinal is false for each segment and none
  // fails.
  std::optional<uint32_t> fail_at;
  // Guards visited, because segments may be collected on several pool threads at once.
  mutable std::mutex mutex;
  mutable std::vector<uint32_t> visited;
  // Stays empty until merge_fruits runs, which tells "merged zero lists" apart from "did not
  // merge".
  mutable std::optional<size_t> merged_lists;

  bool requires_scoring() const { return scoring; }
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t ord,
                                       const SegmentReader& reader) const {
    EXPECT_NE(dynamic_cast<const AllDocsQuery::Compiled*>(&weight), nullptr);
    {
      // The ordinal is noted before the failure check below, so a segment that fails still counts
      // as visited. The lock covers just this push.
      std::lock_guard lock(mutex);
      visited.push_back(ord);
    }
    if (fail_at == ord) return std::unexpected(TessivoError::internal_error("segment failed"));
    SegmentFruit out;
    for (auto ids = reader.doc_ids_alive(); auto d = ids.next();) out.push_back({ord, *d});
    return out;
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const {
    merged_lists = fruits.size();
    Fruit all;
    // Lists are joined in the order given, without sorting, so the result shows in which order the
    // search passed the segment fruits.
    for (auto& f : fruits) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};
static_assert(Collector<AddressCollector>);

// Three body tokens in total, with document ids 0 and 1.
const std::vector<DocSpec> kFirst = {
    {"a.txt", {"apple", "pie"}, "apple pie"},
    {"b.txt", {"banana"}, "banana"},
};
// Five body tokens in total (1 + 3 + 1). "apple" is in documents 0 and 1, "cherry" in 1 and 2; the
// expected counts below follow from this.
const std::vector<DocSpec> kSecond = {
    {"c.txt", {"apple"}, "apple"},
    {"d.txt", {"cherry", "apple", "tart"}, "cherry apple tart"},
    {"e.txt", {"cherry"}, "cherry"},
};

Searcher manual_searcher(const Index& index) {
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  // The reader is local and gone after the return, so the searcher has to hold on to what it needs
  // by itself.
  return reader->searcher();
}

TEST(Searcher, AnIndexWithoutSegmentsSearchesNothing) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  Searcher searcher = manual_searcher(index);
  EXPECT_EQ(searcher.num_docs(), 0u);
  EXPECT_EQ(searcher.total_num_docs(), 0u);
  EXPECT_TRUE(searcher.segment_readers().empty());
  AddressCollector collector;
  AllDocsQuery query;
  auto found = searcher.search(query, collector);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  // The merge still runs without segments, on an empty list: the value is 0, not an empty
  // optional.
  EXPECT_EQ(collector.merged_lists, 0u);
  EXPECT_EQ(searcher.debug_string(), "Searcher([])");
}

TEST(Searcher, StatisticsDocumentsAndSearchOverTwoSegments) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  const Field body = index.schema().get_field("body").value();
  const Field excerpt = index.schema().get_field("excerpt").value();
  SegmentMeta first = write_segment(index, {kFirst});
  // Deletes document 1, "d.txt". It drops out of the live count, 2 + 2 = 4, but its three tokens
  // and its terms stay in the statistics.
  SegmentMeta second = write_segment(index, {kSecond, {1}});
  commit(index, {first, second});
  Searcher searcher = manual_searcher(index);

  ASSERT_EQ(searcher.segment_readers().size(), 2u);
  EXPECT_EQ(searcher.segment_reader(0).segment_id(), first.id());
  EXPECT_EQ(searcher.num_docs(), 4u);        // one deletion
  EXPECT_EQ(searcher.total_num_docs(), 5u);  // BM25's corpus counts it
  EXPECT_EQ(searcher.total_num_tokens(body), 8u);
  // Counts "a.txt", "c.txt" and the deleted "d.txt": document frequencies are not corrected for
  // deletions.
  EXPECT_EQ(searcher.doc_freq(Term::from_field_text(body, "apple")), 3u);
  EXPECT_EQ(searcher.doc_freq(Term::from_field_text(body, "cherry")), 2u);
  EXPECT_EQ(searcher.doc_freq(Term::from_field_text(body, "kiwi")), 0u);
  EXPECT_EQ(searcher.generation().segments.size(), 2u);
  // The generation maps a segment id to its delete opstamp. The fixture writes deletes at 9; a
  // segment without deletes has no value.
  EXPECT_EQ(searcher.generation().segments.at(second.id()), std::optional<uint64_t>(9));
  EXPECT_EQ(searcher.generation().segments.at(first.id()), std::nullopt);

  // An address is the segment ordinal and then the document id inside that segment, so this is
  // "e.txt".
  auto doc = searcher.doc({1, 2});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->get_first(excerpt)->as_str(), "cherry");
  // Reading the same address again is what yields one hit after one miss.
  auto again = searcher.doc({1, 2});
  ASSERT_TRUE(again.has_value());
  CacheStats stats = searcher.doc_store_cache_stats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);

  AddressCollector collector;
  AllDocsQuery query;
  auto found = searcher.search(query, collector);
  ASSERT_TRUE(found.has_value());
  // {1, 1} is absent because that document is deleted; ids are not renumbered to close the gap.
  EXPECT_EQ(*found, (std::vector<DocAddress>{{0, 0}, {0, 1}, {1, 0}, {1, 2}}));
  EXPECT_EQ(collector.visited, (std::vector<uint32_t>{0, 1}));
  // The query is compiled once for the search, not once for each of the two segments.
  EXPECT_EQ(query.compilations, 1);
  EXPECT_FALSE(query.scoring_enabled);

  // With a statistics provider, scoring is on and the provider is passed on.
  struct FixedStats : Bm25StatisticsProvider {
    Result<uint64_t> total_num_tokens(Field) const override { return 1; }
    Result<uint64_t> total_num_docs() const override { return 1; }
    Result<uint64_t> doc_freq(const Term&) const override { return 1; }
  } stats_provider;
  // The collector still asks for no scoring here; passing a provider is enough to turn it on.
  ASSERT_TRUE(searcher.search_with_statistics_provider(query, collector, stats_provider));
  EXPECT_TRUE(query.scoring_enabled);
  EXPECT_EQ(query.provider, &stats_provider);
  collector.scoring = true;
  ASSERT_TRUE(searcher.search(query, collector));
  // When the collector wants scores and no provider is given, the searcher serves as the provider
  // itself.
  EXPECT_EQ(query.provider, &searcher);

  auto failed = searcher.search(FailingQuery(), collector);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no weight");
}

TEST(Searcher, TheFirstSegmentErrorStopsASingleThreadedSearch) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  std::vector<SegmentMeta> segments;
  for (int i = 0; i < 3; ++i) segments.push_back(write_segment(index, {kFirst}));
  commit(index, segments);
  Searcher searcher = manual_searcher(index);
  AllDocsQuery query;
  AddressCollector collector;
  // Segment 1 records its visit and then fails, so visited ends as {0, 1} and segment 2 is not
  // reached.
  collector.fail_at = 1;
  auto failed = searcher.search(query, collector);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "segment failed");
  EXPECT_EQ(collector.visited, (std::vector<uint32_t>{0, 1}));

  // On a pool every segment is collected and fruits still merge in order.
  ASSERT_TRUE(index.set_multithread_executor(3).has_value());
  // A new searcher is taken after the executor has been set, so that this search runs with the
  // pool.
  Searcher pooled = manual_searcher(index);
  AddressCollector all;
  auto found = pooled.search(query, all);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 6u);
  // Two documents per segment: index 3 gives segment 3 / 2 = 1 and document 3 % 2 = 1.
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ((*found)[i],
              (DocAddress{static_cast<uint32_t>(i / 2), static_cast<uint32_t>(i % 2)}));
  // Compared as a set, since pool threads may note their visits in any order.
  EXPECT_EQ(std::set<uint32_t>(all.visited.begin(), all.visited.end()),
            (std::set<uint32_t>{0, 1, 2}));
}

TEST(Searcher, KeepsReadingSegmentsWhoseFilesWereDeleted) {
  // Garbage collection may unlink a live searcher's files after a merge:
  // everything the searcher needs was opened when its readers were.
  testing_support::TempFolder folder;
  // A real folder is used because the test asks the file system whether a file is gone.
  Index index = Index::create_in_dir(folder.path(), testing_support::content_schema()).value();
  const Field body = index.schema().get_field("body").value();
  const Field excerpt = index.schema().get_field("excerpt").value();
  SegmentMeta meta = write_segment(index, {kSecond});
  commit(index, {meta});
  Searcher searcher = manual_searcher(index);
  // The results of the deletions are dropped; the check that follows shows that the term file no
  // longer exists.
  for (const std::string& file : meta.list_files()) (void)index.directory().delete_file(file);
  ASSERT_FALSE(std::filesystem::exists(folder.file(meta.relative_path(SegmentComponent::Terms))));

  EXPECT_EQ(searcher.doc_freq(Term::from_field_text(body, "cherry")), 2u);
  EXPECT_EQ(searcher.total_num_tokens(body), 5u);
  // The first document read of this searcher comes after the deletion, so no earlier read can have
  // cached it.
  auto doc = searcher.doc({0, 1});
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->get_first(excerpt)->as_str(), "cherry apple tart");
  auto paths = searcher.segment_reader(0).fast_fields().str("relative");
  ASSERT_TRUE(paths.has_value() && paths->has_value());
  std::string path;
  // The column stores an ordinal per document; document 2's ordinal is looked up first and then
  // turned into its string.
  ASSERT_TRUE((*paths)->ord_to_str(*(*paths)->ords().first(2), path).value_or(false));
  EXPECT_EQ(path, "e.txt");
}

}  // namespace
}  // namespace tessivo
