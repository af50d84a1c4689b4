/*
 * Surveys files to be copied into a folder against what that folder already holds, then turns the
 * choice made for each conflict into edits. CopyPlan::build looks at the disk and records
 * conflicts and replaceable targets by position in the file list; CopyConflicts keeps those
 * positions, holds the choices and produces the batch. The edits are inspected here and not
 * performed, so the folders stay as each test set them up.
 */
#include "fileops/copy_plan.h"

#include <unistd.h>

#include "edit_fixture.h"

namespace pw::fileops {
namespace {

using Choice = CopyConflicts::Choice;
using testing::EditFixture;
using testing::writeFile;

class CopyPlanTest : public EditFixture {
 protected:
  CopyPlanTest() {
    ::mkdir(path("A").c_str(), 0755);
    ::mkdir(path("B").c_str(), 0755);
  }
  QUrl folder(const std::string& name) { return url(name); }
  // Null when the edit is not a copy. The tests dereference the result at once, so they may pass
  // in nothing but edits that must be copies.
  static const FileEdit::Copy* copyOf(const FileEdit& e) {
    return std::get_if<FileEdit::Copy>(&e.value());
  }
};

TEST_F(CopyPlanTest, ConflictsAndWhatMayBeReplaced) {
  writeFile(path("A/own.txt"), "1");
  writeFile(path("A/x"), "a");
  writeFile(path("B/x"), "b");
  writeFile(path("B/file"), "new");
  writeFile(path("A/file"), "old");
  writeFile(path("B/dangling"), "d");
  // The link leads nowhere, yet the name is taken: a check that followed links would see a free
  // place here.
  ASSERT_EQ(::symlink("nowhere", path("A/dangling").c_str()), 0);
  writeFile(path("B/folder"), "f");
  ::mkdir(path("A/folder").c_str(), 0755);
  ::mkdir(path("B/sub").c_str(), 0755);
  writeFile(path("A/sub"), "s");
  writeFile(path("B/linked"), "l");
  ASSERT_EQ(::link(path("B/linked").c_str(), path("A/linked").c_str()), 0);
  writeFile(path("B/free"), "f");

  struct Case {
    std::string source;
    bool conflict;
    bool replaceable;
  };
  const Case cases[] = {
      {"A/own.txt", false, false},                        // already in the target folder
      {"A/x", false, false},       {"B/x", true, false},  // its target A/x is being copied too
      {"B/file", true, true},      {"B/dangling", true, false},
      {"B/folder", true, false},  // the target is a folder
      {"B/sub", true, false},     // the source is a folder
      {"B/linked", true, false},  // two names of one file
      {"B/free", false, false},
  };
  std::vector<FileItem> files;
  for (const auto& c : cases) files.push_back(item(c.source));
  CopyPlan plan = CopyPlan::build(files, folder("A"), false);
  EXPECT_FALSE(plan.id.isNull());
  EXPECT_EQ(plan.files, files);
  // Positions in cases equal positions in files, so the expected conflicts come out as 2 to 7,
  // which gives the 6 in the heading and 36 * 6 + 18 = 234 for the list height.
  std::vector<int> conflicts;
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].source);
    if (cases[i].conflict) conflicts.push_back(i);
    EXPECT_EQ(plan.replaceable.contains(i), cases[i].replaceable);
  }
  EXPECT_EQ(plan.conflicts, conflicts);
  ASSERT_TRUE(plan.replaceable.contains(3));
  EXPECT_EQ(plan.replaceable.at(3), *FileItem::regular(url("A/file")));

  CopyConflicts sheet(plan);
  // options() takes the position in the file list, not in the conflicts: 4 is B/dangling, 3 is
  // B/file.
  EXPECT_EQ(sheet.options(4), std::vector<Choice>({Choice::duplicate, Choice::skip}));
  EXPECT_EQ(sheet.options(3),
            std::vector<Choice>({Choice::duplicate, Choice::skip, Choice::replace}));
  EXPECT_EQ(sheet.heading(), QStringLiteral("目标文件夹中有 6 个同名项目"));
  EXPECT_EQ(sheet.listHeight(), 36 * 6 + 18);
  CopyPlan ten;
  for (int i = 0; i < 10; ++i) ten.conflicts.push_back(i);
  // Ten rows would need 36 * 10 + 18 = 378, so the height stops at 280.
  EXPECT_EQ(CopyConflicts(ten).listHeight(), 280);

  // The same survey off the main thread.
  platform::testing::coreApplication();
  std::optional<platform::Result<CopyPlan>> surveyed;
  auto task = [&]() -> platform::Task<void> {
    surveyed = co_await CopyPlan::survey(files, folder("A"), false);
  };
  // The coroutine reads its captures through the lambda object, so task must stay in scope until
  // the wait below has seen it finish.
  platform::spawn(task());
  ASSERT_TRUE(platform::testing::runUntil([&] { return surveyed.has_value(); }));
  ASSERT_TRUE(surveyed->has_value());
  EXPECT_EQ((*surveyed)->conflicts, conflicts);
  EXPECT_EQ((*surveyed)->replaceable, plan.replaceable);

  // Pasted into their own folder: no conflicts, plain copies.
  CopyPlan own = CopyPlan::build({item("A/own.txt"), item("A/x")}, folder("A"), false);
  EXPECT_TRUE(own.conflicts.empty());
  CopyConflicts ownSheet(own);
  Batch copies = ownSheet.edits();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copyOf(copies[1])->into, folder("A"));
}

TEST_F(CopyPlanTest, ChoicesBecomeEdits) {
  for (const char* n : {"p", "q", "r"}) {
    writeFile(path(std::string("A/") + n), "old");
    writeFile(path(std::string("B/") + n), "new");
  }
  ASSERT_EQ(::unlink(path("A/q").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("A/q").c_str()), 0);  // q may not be replaced
  writeFile(path("B/s"), "free");
  std::vector<FileItem> files = {item("B/p"), item("B/q"), item("B/r"), item("B/s")};

  // Both rounds can share the same files because none of the edits is carried out.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip by default" : "copy by default");
    CopyConflicts sheet(CopyPlan::build(files, folder("A"), skip));
    ASSERT_EQ(sheet.plan().conflicts, std::vector<int>({0, 1, 2}));
    EXPECT_EQ(sheet.listHeight(), 126);
    Choice fallback = skip ? Choice::skip : Choice::duplicate;
    EXPECT_EQ(sheet.choice(1), fallback);
    // Untouched conflicts follow the default; the free item is always copied.
    EXPECT_EQ(sheet.edits().size(), skip ? 1u : 4u);

    // With apply-to-all on, replace lands only where it is offered.
    sheet.choose(2, Choice::duplicate);
    sheet.applyAll = true;
    sheet.choose(0, Choice::replace);
    EXPECT_EQ(sheet.choice(0), Choice::replace);
    EXPECT_EQ(sheet.choice(1), fallback);
    // r loses its own earlier choice of duplicate to the one applied to all.
    EXPECT_EQ(sheet.choice(2), Choice::replace);
    Batch edits = sheet.edits();
    // With skip as the default, the replacements of p and r and the copy of s remain; otherwise q
    // adds a plain copy.
    ASSERT_EQ(edits.size(), skip ? 3u : 4u);
    EXPECT_TRUE(std::holds_alternative<FileEdit::Replace>(edits[0].value()));
    EXPECT_EQ(std::get<FileEdit::Replace>(edits[0].value()).target, *FileItem::regular(url("A/p")));

    // Everything skipped: an empty list.
    sheet.choose(0, Choice::skip);
    // The skip above went to all three conflicts while applyAll was on; switching it off
    // afterwards leaves those choices in place.
    sheet.applyAll = false;
    sheet.choose(3, Choice::skip);  // not a conflict: stays a copy
    Batch rest = sheet.edits();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(copyOf(rest[0])->item, files[3]);
  }
}

}  // namespace
}  // namespace pw::fileops
