// The multi-collector over a searcher: fan-out to every collector, merge per
// collector, errors.
#include <gtest/gtest.h>

#include "query/query_test_support.h"
#include "tessivo/collector/multi_collector.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

using query_testing::Doc;
using query_testing::SegmentPlan;

// Counts live matches, or sums their scores; can fail in for_segment.
class Tally final : public BoxableCollector {
 public:
  explicit Tally(bool scores, bool fail = false) : scores_(scores), fail_(fail) {}
  mutable int asked = 0;

  struct Child final : BoxableSegmentCollector {
    double total = 0;
    bool scores = false;
    void collect(uint32_t, float score) override { total += scores ? score : 1.0; }
    std::any harvest() && override { return total; }
  };
  Result<std::unique_ptr<BoxableSegmentCollector>> for_segment(
      uint32_t, const SegmentReader&) const override {
    ++asked;
    if (fail_) return std::unexpected(TessivoError::invalid_argument("tally refused"));
    auto c = std::make_unique<Child>();
    c->scores = scores_;
    return std::unique_ptr<BoxableSegmentCollector>(std::move(c));
  }
  bool requires_scoring() const override { return scores_; }
  Result<std::any> merge_fruits(std::vector<std::any> fruits) const override {
    double total = 0;
    for (const std::any& f : fruits) total += std::any_cast<double>(f);
    return std::any(total);
  }

 private:
  bool scores_;
  bool fail_;
};

TEST(MultiCollector, FansOutToEveryCollectorAndMergesEachOnItsOwn) {
  std::vector<SegmentPlan> plans(2);
  plans[0].docs = {Doc{{"a"}}, Doc{{"a", "a"}}, Doc{{"b"}}};
  plans[0].deleted = {1};
  plans[1].docs = {Doc{{"a"}}, Doc{{"c"}}};
  Index index = query_testing::build_index(plans);
  Searcher searcher = query_testing::searcher_of(index);
  TermQuery query(Term::from_field_text(index.schema().get_field("body").value(), "a"),
                  IndexRecordOption::WithFreqs);

  MultiCollector counting;
  const size_t count_at = counting.add(std::make_shared<Tally>(false));
  EXPECT_FALSE(counting.requires_scoring());
  auto counted = searcher.search(query, counting);
  ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
  EXPECT_EQ(std::any_cast<double>(*counted->fruits[count_at]), 2.0);

  MultiCollector both;
  both.add(std::make_shared<Tally>(false));
  both.add(std::make_shared<Tally>(true));
  EXPECT_TRUE(both.requires_scoring());
  auto found = searcher.search(query, both);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->fruits.size(), 2u);
  EXPECT_EQ(std::any_cast<double>(*found->fruits[0]), 2.0);
  EXPECT_GT(std::any_cast<double>(*found->fruits[1]), 0.0);

  MultiCollector none;
  auto empty = searcher.search(query, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->fruits.empty());

  MultiCollector failing;
  auto first = std::make_shared<Tally>(false), second = std::make_shared<Tally>(false, true),
       third = std::make_shared<Tally>(false);
  failing.add(first);
  failing.add(second);
  failing.add(third);
  auto refused = searcher.search(query, failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessivoError::Kind::InvalidArgument);
  EXPECT_EQ(third->asked, 0);
}

}  // namespace
}  // namespace tessivo
