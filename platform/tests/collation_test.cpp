/*
 * Holds the three collation functions to one order. localizedStandardCompare is checked by sign
 * against fixed pairs and then serves as the reference for localizedSortKey, whose keys must sort
 * bytewise the same way. localizedStandardLess is then run on four threads at once, and each
 * result must match a sort done beforehand on the test's own thread.
 */
#include "platform/collation.h"

#include <algorithm>
#include <thread>

#include <QStringList>

#include <gtest/gtest.h>

namespace pw::platform {
namespace {

TEST(Collation, NumbersByValueCaseAndAccentsIgnored) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"X9", "x10", -1}, {"file2.txt", "file10.txt", -1},
      {"abc", "ABC", 0}, {"résumé", "resume", 0},
      {"a", "b", -1},    {"报告 副本 2", "报告 副本 10", -1},
      {"阿", "不", -1},  // pinyin: a before bu
      {"阿", "a", -1},   // the Chinese order puts Han characters before Latin letters
      {"007", "7", 0},
  };
  for (const auto& c : cases) {
    int r = localizedStandardCompare(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
    // Only the sign counts: r = -7 becomes 0 - 1 = -1, and r = 0 stays 0.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so a pair called equal has to be equal both ways.
    int back = localizedStandardCompare(QString::fromUtf8(c.b), QString::fromUtf8(c.a));
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

// Keys must order exactly as the comparison does, including names whose key
// outgrows the first buffer and names the collation calls equal.
TEST(Collation, SortKeysOrderAsTheComparisonDoes) {
  // 30 * 6 + 8 = 188 characters. The variants in the list end in 1, 12 and 120, so these long keys
  // differ only near their end.
  const QString longName =
      QString::fromUtf8("报告 副本 ").repeated(30) + QStringLiteral("Ärger 12");
  const QStringList names = {"X9",
                             "x10",
                             "file2.txt",
                             "file10.txt",
                             "abc",
                             "ABC",
                             "résumé",
                             "resume",
                             "报告 副本 2",
                             "报告 副本 10",
                             "阿",
                             "不",
                             "a",
                             "007",
                             "7",
                             "",
                             " ",
                             "a b",
                             "a-b",
                             "Datei 1",
                             longName,
                             longName + "0",
                             longName.left(longName.size() - 1)};
  for (const QString& a : names) {
    const std::string ka = localizedSortKey(a);
    // Only the empty name may have an empty key; a single space still needs one.
    EXPECT_FALSE(ka.empty() && !a.isEmpty()) << a.toStdString();
    EXPECT_EQ(ka.find('\0'), std::string::npos) << a.toStdString();
    for (const QString& b : names) {
      int byCompare = localizedStandardCompare(a, b);
      // std::string compares as unsigned bytes, so a key's order needs no collator.
      int byKey = ka.compare(localizedSortKey(b));
      EXPECT_EQ((byKey > 0) - (byKey < 0), (byCompare > 0) - (byCompare < 0))
          << a.toStdString() << " vs " << b.toStdString();
    }
  }
}

TEST(Collation, SortsTheSameOnEveryThread) {
  QStringList names = {"x10", "X9", "b", "阿", "A1", "a2"};
  QStringList expected = names;
  std::stable_sort(expected.begin(), expected.end(), localizedStandardLess);
  EXPECT_EQ(expected, (QStringList{"阿", "A1", "a2", "b", "X9", "x10"}));
  std::vector<std::thread> threads;
  // Sized before the threads start, because each thread keeps a reference to its own element and a
  // reallocation would leave it dangling.
  std::vector<QStringList> results(4, names);
  for (auto& r : results)
    threads.emplace_back([&r] { std::stable_sort(r.begin(), r.end(), localizedStandardLess); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace pw::platform
