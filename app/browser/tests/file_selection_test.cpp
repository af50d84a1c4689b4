/*
 * Checks how a FileSelection reacts to clicks, to being replaced and to a new list of rows. Tests
 * build a starting value, apply the operation and compare the whole value, so ids, primary and
 * anchor must all agree. The primary is the focused row; the anchor is the fixed end of a shift
 * range and can differ from it.
 */
#include "browser/file_selection.h"

#include <gtest/gtest.h>

namespace pw::browser {
namespace {

// Rows "0" .. "9" in list order.
std::vector<BrowserFile> rows(std::initializer_list<int> numbers) {
  std::vector<BrowserFile> files;
  for (int n : numbers) {
    BrowserFile file;
    file.id = std::to_string(n);
    files.push_back(file);
  }
  return files;
}
// Each row's index equals its id, so a click on row 6 is a click on "6".
const std::vector<BrowserFile> kTen = rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

// Sets the three parts independently, for states the one-row constructor cannot express, such as
// an anchor away from the primary.
FileSelection state(std::set<std::string> ids, std::optional<std::string> primary,
                    std::optional<std::string> anchor) {
  FileSelection s;
  s.ids = std::move(ids);
  s.primary = std::move(primary);
  s.anchor = std::move(anchor);
  return s;
}

TEST(FileSelectionTest, ClicksFromAStartingSelection) {
  struct Click {
    int row;
    bool extend, toggle;
  };
  struct Case {
    const char* name;
    FileSelection start;
    std::vector<Click> clicks;
    FileSelection expected;
  };
  // A shift range is always measured from the anchor: from 5, a click on 2 gives 2 to 5, and a
  // following click on 7 gives 5 to 7, dropping 2 to 4. With ctrl as well, the old ids stay: {0,
  // 5} plus 5 to 7 gives {0, 5, 6, 7}.
  const Case cases[] = {
      {"plain click", FileSelection("3"), {{6, false, false}}, FileSelection("6")},
      {"shift without anchor acts as a click",
       FileSelection(std::nullopt),
       {{4, true, false}},
       FileSelection("4")},
      {"shift back from 5 to 2, then to 7: the anchor stays on 5",
       FileSelection("5"),
       {{2, true, false}, {7, true, false}},
       state({"5", "6", "7"}, "7", "5")},
      {"shift from 5 to 2",
       FileSelection("5"),
       {{2, true, false}},
       state({"2", "3", "4", "5"}, "2", "5")},
      {"shift-ctrl adds the range",
       state({"0", "5"}, "5", "5"),
       {{7, true, true}},
       state({"0", "5", "6", "7"}, "7", "5")},
      {"anchor not among the rows acts as a click",
       state({"42"}, "42", "42"),
       {{1, true, false}},
       FileSelection("1")},
      {"ctrl adds a row", FileSelection("2"), {{4, false, true}}, state({"2", "4"}, "4", "4")},
      {"ctrl on the only selected row changes nothing",
       FileSelection("2"),
       {{2, false, true}},
       FileSelection("2")},
      {"ctrl removing the primary moves primary and anchor to the first selected row",
       state({"3", "5", "8"}, "5", "3"),
       {{5, false, true}},
       state({"3", "8"}, "3", "3")},
      {"ctrl removing another row moves the anchor onto the primary",
       state({"3", "5", "8"}, "5", "8"),
       {{8, false, true}},
       state({"3", "5"}, "5", "5")},
  };
  for (const auto& c : cases) {
    // The clicks of a case act on one copy in turn, so later clicks see the anchor left by earlier
    // ones.
    FileSelection s = c.start;
    for (const auto& click : c.clicks) {
      s.select(kTen[click.row], kTen, click.extend, click.toggle);
    }
    EXPECT_EQ(s, c.expected) << c.name;
  }
}

TEST(FileSelectionTest, ReplaceFocusesTheGivenRowOrTheFirst) {
  FileSelection s;
  EXPECT_EQ(s, state({}, std::nullopt, std::nullopt));
  s.replace(rows({4, 2}), "2");
  EXPECT_EQ(s, state({"2", "4"}, "2", "2"));
  // "9" is not among the rows, so the focus falls on the first row as given, 4, and not on the
  // smallest id, 2.
  s.replace(rows({4, 2}), "9");
  EXPECT_EQ(s, state({"2", "4"}, "4", "4"));
  // With no rows the requested focus is ignored and everything is cleared.
  s.replace({}, "2");
  EXPECT_EQ(s, FileSelection());
}

TEST(FileSelectionTest, ReconcileKeepsWhatSurvives) {
  struct Case {
    const char* name;
    FileSelection start;
    std::vector<BrowserFile> files;
    FileSelection expected;
  };
  // Ids still in the list stay selected. When all survive, primary and anchor are kept even if the
  // rows are reordered. When the primary or anchor is lost, both end on the survivor: {1, 2} with
  // primary 2 and anchor 1 becomes 2 alone. With no survivor the first row of the new list is
  // taken, also when nothing was selected before.
  const Case cases[] = {
      {"two selected, the primary gone: the other stays", state({"1", "2"}, "1", "1"),
       rows({0, 2, 3}), FileSelection("2")},
      {"two selected, the other gone: the primary stays", state({"1", "2"}, "2", "1"), rows({2, 3}),
       FileSelection("2")},
      {"three of three survive in another order: unchanged", state({"1", "2", "3"}, "2", "3"),
       rows({3, 2, 1}), state({"1", "2", "3"}, "2", "3")},
      {"none survives: the first row alone", state({"1", "2"}, "1", "1"), rows({7, 8}),
       FileSelection("7")},
      {"no rows clears", state({"1", "2"}, "1", "1"), {}, FileSelection()},
      {"single selection gone: the new first row", FileSelection("1"), rows({5, 6}),
       FileSelection("5")},
      {"single selection kept", FileSelection("6"), rows({5, 6}), FileSelection("6")},
      {"nothing selected and rows arrive", FileSelection(), rows({5, 6}), FileSelection("5")},
      {"nothing selected, no rows", FileSelection(), {}, FileSelection()},
  };
  for (const auto& c : cases) {
    FileSelection s = c.start;
    s.reconcile(c.files);
    EXPECT_EQ(s, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pw::browser
