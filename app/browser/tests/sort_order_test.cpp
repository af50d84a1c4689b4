#include "browser/sort_order.h"

#include <gtest/gtest.h>

namespace pw::browser {
namespace {

BrowserFile row(std::string name, uint64_t bytes = 0, int64_t modified = 0) {
  BrowserFile file;
  file.name = std::move(name);
  file.bytes = bytes;
  file.modified = {modified, 0};
  return file;
}

TEST(SortOrderTest, KeysInTurnWithTheirDirections) {
  using Order = std::vector<SortDescriptor>;
  struct Case {
    const char* what;
    BrowserFile a, b;
    Order order;
    int expected;
  };
  const Case cases[] = {
      {"bytes decide names", row("B"), row("a"), {{RowField::name, true}}, -1},
      {"descending", row("B"), row("a"), {{RowField::name, false}}, 1},
      // "é" composed (U+00E9) and decomposed (e + U+0301) are one name; a
      // byte order of the raw texts would put the decomposed one first.
      {"canonically equal", row("caf\u00e9"), row("cafe\u0301"), {{RowField::name, true}}, 0},
      {"NFC code points", row("cafe\u0301"), row("cafez"), {{RowField::name, true}}, 1},
      {"not UTF-8: bytes", row("\xff"), row("\xfe"), {{RowField::name, true}}, 1},
      {"sizes as numbers", row("a", 900), row("a", 10'000), {{RowField::bytes, true}}, -1},
      {"second key on a tie", row("x", 5, 1), row("x", 5, 2),
       Order{{RowField::bytes, false}, {RowField::modified, false}}, 1},
      {"all equal", row("x", 5, 1), row("x", 5, 1), Order{{RowField::bytes, true}}, 0},
      {"no keys", row("a"), row("b"), {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareRows(c.a, c.b, c.order), c.expected) << c.what;
    EXPECT_EQ(compareRows(c.b, c.a, c.order), -c.expected) << c.what << " (swapped)";
  }
}

}  // namespace
}  // namespace pw::browser
