/*
 * Checks the table's logic on plain values, without creating a table widget. Column choices go
 * through wantedColumns, whose result feeds both the header menu and the TableState. TableRowMap
 * translates between table rows and file indices once group headers take up rows of their own.
 * tableChanges compares two states and tells which parts of the table have to be updated.
 */
#include "browser/file_table.h"

#include <gtest/gtest.h>
#include "test_devices.h"

namespace pw::browser {
namespace {

const Device& kLocal = testing::kComputer;

// The facts are left at their defaults, so only the name, the folder /docs and the label can
// affect a result.
BrowserFile file(const std::string& name, int64_t label = 0) {
  BrowserFile row = BrowserFile::listing("/docs/" + name, FileFacts{}, kLocal, "/docs");
  row.labelNumber = label;
  return row;
}

TEST(FileTableTest, ColumnsByRawValueAndVisibility) {
  // Raw values must convert back to their column, as saved choices are keyed by them. The lookup
  // is case-sensitive: "name" is a column, "Name" is not.
  for (FileColumn column : kAllColumns) EXPECT_EQ(columnNamed(rawValue(column)), column);
  EXPECT_EQ(columnNamed("Name"), std::nullopt);
  EXPECT_EQ(comparator(FileColumn::size), (SortDescriptor{RowField::bytes, false}));
  EXPECT_EQ(comparator(FileColumn::opened), (SortDescriptor{RowField::lastOpened, true}));

  EXPECT_TRUE(isVisible(FileColumn::date, {}));
  EXPECT_FALSE(isVisible(FileColumn::ext, {}));
  // Keyed by raw value, and an entry overrides the column's default. The name column is the
  // exception: it stays visible even when the choices hide it.
  const ColumnChoices hidden{{"device", ColumnVisibility::hidden},
                             {"name", ColumnVisibility::hidden},
                             {"created", ColumnVisibility::visible}};
  EXPECT_FALSE(isVisible(FileColumn::device, hidden));
  EXPECT_TRUE(isVisible(FileColumn::name, hidden));

  using C = FileColumn;
  // device is gone and created is added to the default columns. With the second argument true,
  // created is left out although the choices ask for it.
  EXPECT_EQ(wantedColumns(hidden, false),
            (std::vector<C>{C::name, C::kind, C::size, C::date, C::created}));
  EXPECT_EQ(wantedColumns(hidden, true), (std::vector<C>{C::name, C::kind, C::size, C::date}));
}

TEST(FileTableTest, HeaderClicksAndHeaderMenu) {
  const std::vector<SortDescriptor> byName{{RowField::name, true}};
  auto first = sortForHeaderClick(FileColumn::size, byName);
  EXPECT_EQ(first, (std::vector<SortDescriptor>{{RowField::bytes, false}}));
  // Clicking the column that already leads the order flips its flag; the first click took the
  // column's own comparator, with false for size.
  auto second = sortForHeaderClick(FileColumn::size, first);
  EXPECT_EQ(second, (std::vector<SortDescriptor>{{RowField::bytes, true}}));
  // Only the leading descriptor decides. Name is second here, so the click counts as a first one:
  // it gives name with true, not flipped to false, and drops the rest.
  EXPECT_EQ(sortForHeaderClick(FileColumn::name, {{RowField::bytes, true}, {RowField::name, true}}),
            byName);

  const std::vector<FileColumn> shown = wantedColumns({}, true);
  auto searching = headerMenu(shown, true);
  ASSERT_EQ(searching.size(), 7u);
  EXPECT_EQ(searching[0], (HeaderMenuItem{FileColumn::name, true, false}));
  EXPECT_EQ(searching[5], (HeaderMenuItem{FileColumn::ext, false, true}));
  // Ten columns are offered normally, against seven while searching.
  EXPECT_EQ(headerMenu(shown, false).size(), 10u);
}

TEST(FileTableTest, CellMetrics) {
  struct Case {
    double rowHeight;
    double points;
  };
  // The size follows the row height up to 17 points and then stops growing: heights of 36 and 60
  // give the same.
  for (auto c : {Case{20, 13}, Case{24, 14}, Case{36, 17}, Case{60, 17}}) {
    EXPECT_EQ(cellFontSize(c.rowHeight), c.points) << c.rowHeight;
  }
  // Both values fit 16 per level on top of a base of 16: 16 + 2 * 16 = 48. With the flag set there
  // is no indent at any depth.
  EXPECT_EQ(nameIndent(2, false), 48);
  EXPECT_EQ(nameIndent(0, false), 16);
  EXPECT_EQ(nameIndent(2, true), 0);
}

TEST(FileTableTest, NameCellTexts) {
  struct Case {
    std::string what;
    BrowserFile row;
    bool starred, offline;
    std::string keyword;
    bool showFolder;
    QString text;
    bool styled;
    qsizetype prefixEnd;
    std::optional<int> label;
    std::optional<std::pair<qsizetype, qsizetype>> highlight;
  };
  using Range = std::pair<qsizetype, qsizetype>;
  // highlight is a start and a length in the complete cell text: "Annual " takes 7 characters, so
  // Report is {7, 6}. Only the first word without a colon is searched for, ignoring case and
  // accents, so "budget report" marks nothing in Report.pdf. A keyword makes the cell styled even
  // without a match. prefixEnd is 6 for "★ 离线  ", spaces included, while a label dot leaves it at
  // 0.
  const Case cases[] = {
      {"plain", file("Report.pdf"), false, false, "", false, "Report.pdf", false, 0, {}, {}},
      {"colon first, then a word",
       file("Annual Report.pdf"),
       false,
       false,
       "ext:pdf report",
       false,
       "Annual Report.pdf",
       true,
       0,
       {},
       Range{7, 6}},
      {"only colons",
       file("Report.pdf"),
       false,
       false,
       "ext:pdf kind:文档",
       false,
       "Report.pdf",
       true,
       0,
       {},
       {}},
      {"first word missing",
       file("Report.pdf"),
       false,
       false,
       "budget report",
       false,
       "Report.pdf",
       true,
       0,
       {},
       {}},
      {"accents ignored",
       file("Résumé.txt"),
       false,
       false,
       "resume",
       false,
       "Résumé.txt",
       true,
       0,
       {},
       Range{0, 6}},
      {"starred offline", file("a"), true, true, "", false, "★ 离线  a", true, 6, {}, {}},
      {"label dot", file("a", 2), false, false, "", false, "● a", true, 0, 2, {}},
      {"label beyond the colours", file("a", 8), false, false, "", false, "a", true, 0, {}, {}},
      {"folder suffix", file("a"), false, false, "", true, "a   /docs", true, 0, {}, {}},
  };
  for (const auto& c : cases) {
    // With 8 as the last argument, label 2 gets a dot, while label 8 gets neither a dot nor a
    // label value.
    auto cell = nameCellText(c.row, c.starred, c.offline, c.keyword, c.showFolder, 8);
    EXPECT_EQ(cell.text, c.text) << c.what;
    EXPECT_EQ(cell.styled, c.styled) << c.what;
    EXPECT_EQ(cell.prefixEnd, c.prefixEnd) << c.what;
    EXPECT_EQ(cell.label, c.label) << c.what;
    EXPECT_EQ(cell.highlight, c.highlight) << c.what;
    EXPECT_EQ(cell.folderStart.has_value(), c.showFolder) << c.what;
  }
}

TEST(FileTableTest, RowMappingWithGroupHeaders) {
  // Headers stand before files 0 and 3, so the seven rows are: title, files 0 to 2, title, files 3
  // and 4. positions maps a file to its row, and titles is keyed by table row, which is why 昨天
  // moves from 3 to 4.
  auto map = TableRowMap::build(5, {{0, "今天"}, {3, "昨天"}});
  EXPECT_EQ(map.rowCount(5), 7u);
  EXPECT_EQ(map.positions, (std::vector<int>{1, 2, 3, 5, 6}));
  EXPECT_EQ(map.titles, (std::map<int, std::string>{{0, "今天"}, {4, "昨天"}}));
  EXPECT_EQ(map.file(0, 5), std::nullopt);
  EXPECT_EQ(map.file(4, 5), std::nullopt);
  EXPECT_EQ(map.file(5, 5), 3u);
  // Row 7 is one past the end; like a header row it has no file.
  EXPECT_EQ(map.file(7, 5), std::nullopt);
  EXPECT_EQ(map.row(3), 5);

  // Without headers the map stays empty and rows equal file indices. The map then holds no count
  // of its own, so rowCount and file need the number of files from the caller.
  auto identity = TableRowMap::build(5, {});
  EXPECT_TRUE(identity.rows.empty() && identity.positions.empty() && identity.titles.empty());
  EXPECT_EQ(identity.rowCount(5), 5u);
  EXPECT_EQ(identity.file(4, 5), 4u);
  EXPECT_EQ(identity.file(5, 5), std::nullopt);
  // A header without any files is dropped, leaving no rows.
  EXPECT_EQ(TableRowMap::build(0, {{0, "x"}}).rowCount(0), 0u);
}

TEST(FileTableTest, WhatANewValueRequires) {
  const TableState base{1, {}, {}, 24, wantedColumns({}, false), {}, {}, false};
  struct Case {
    std::string what;
    std::function<void(TableState&)> change;
    TableChanges expected;
  };
  // The expected flags are data, rowHeight and reload, in that order. Only a new revision, new
  // headers or a new expanded set touch the data; each listed change asks for a reload, and an
  // identical state asks for nothing.
  const Case cases[] = {
      {"nothing (a keyword-only change)", [](TableState&) {}, {false, false, false}},
      {"revision", [](TableState& s) { s.revision = 2; }, {true, false, true}},
      {"headers",
       [](TableState& s) {
         s.headers = {{0, "x"}};
       },
       {true, false, true}},
      {"expanded", [](TableState& s) { s.expanded = {"/a"}; }, {true, false, true}},
      {"row height", [](TableState& s) { s.rowHeight = 36; }, {false, true, true}},
      {"columns", [](TableState& s) { s.columns.pop_back(); }, {false, false, true}},
      {"starred", [](TableState& s) { s.starred = {"/a"}; }, {false, false, true}},
      {"searching", [](TableState& s) { s.searching = true; }, {false, false, true}},
  };
  for (const auto& c : cases) {
    // A fresh copy of base for each case, so exactly one field differs in the comparison.
    TableState next = base;
    c.change(next);
    auto changes = tableChanges(base, next);
    EXPECT_EQ(changes.data, c.expected.data) << c.what;
    EXPECT_EQ(changes.rowHeight, c.expected.rowHeight) << c.what;
    EXPECT_EQ(changes.reload, c.expected.reload) << c.what;
  }
  // With no previous state there is nothing to compare with, so data and reload are both required.
  auto first = tableChanges(std::nullopt, base);
  EXPECT_TRUE(first.data && first.reload);
}

}  // namespace
}  // namespace pw::browser
