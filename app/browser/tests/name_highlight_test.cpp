// The name cell's highlight as a list asks for it: many names in a row with
// one keyword, the keyword changing now and then, on more than one thread.
#include <gtest/gtest.h>

#include <thread>

#include "browser/file_table.h"
#include "test_devices.h"

namespace pw::browser {
namespace {

using Range = std::pair<qsizetype, qsizetype>;

struct Case {
  const char* name;
  const char* keyword;
  std::optional<Range> highlight;
};

// Each keyword over several names, then back to an earlier keyword, so that
// a search kept from one name or keyword would show in the next.
const Case kCases[] = {
    {"Annual Report.pdf", "report", Range{7, 6}},
    {"report-2024.txt", "report", Range{0, 6}},
    {"budget.xlsx", "report", std::nullopt},
    {"REPORT.pdf", "report", Range{0, 6}},
    {"Résumé.txt", "resume", Range{0, 6}},
    {"my resume", "resume", Range{3, 6}},
    {"季度报告第3版.pdf", "报告", Range{2, 2}},
    {"报表.pdf", "报告", std::nullopt},
    {"Quarterly report", "report", Range{10, 6}},
    {"x", "report", std::nullopt},
    {"Report", "re", Range{0, 2}},
};

std::vector<std::optional<Range>> highlights() {
  std::vector<std::optional<Range>> out;
  for (const Case& c : kCases) {
    BrowserFile row = BrowserFile::listing(std::string("/docs/") + c.name, FileFacts{},
                                           testing::kComputer, "/docs");
    out.push_back(nameCellText(row, false, false, c.keyword, false, 8).highlight);
  }
  return out;
}

TEST(NameHighlight, EachNameGetsItsOwnMatchWhateverCameBefore) {
  for (int pass = 0; pass < 2; ++pass) {
    auto found = highlights();
    for (size_t i = 0; i < std::size(kCases); ++i) {
      EXPECT_EQ(found[i], kCases[i].highlight) << kCases[i].name << " / " << kCases[i].keyword;
    }
  }
}

TEST(NameHighlight, OtherThreadsFindTheSame) {
  std::vector<std::optional<Range>> a, b;
  std::thread first([&] { a = highlights(); });
  std::thread second([&] { b = highlights(); });
  first.join();
  second.join();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(a[i], kCases[i].highlight) << kCases[i].name;
    EXPECT_EQ(b[i], kCases[i].highlight) << kCases[i].name;
  }
}

}  // namespace
}  // namespace pw::browser
