/*
 * Checks the batch-rename model purely in memory, on items with made-up paths. Prefix, find text,
 * replacement and numbering go in through setters; the model answers with proposed names, changed
 * rows, whether the batch may be confirmed, and the rename edits. The answers share one indexing:
 * changed() holds positions in items(), and edits() follows the order of changed().
 */
#include "fileops/batch_rename.h"

#include <gtest/gtest.h>

namespace pw::fileops {
namespace {

std::vector<FileItem> itemsNamed(const QStringList& names) {
  std::vector<FileItem> items;
  for (const auto& n : names) items.emplace_back(QUrl::fromLocalFile("/home/u/" + n), 1);
  return items;
}

TEST(BatchRenameTest, NewNamesFollowTheFields) {
  struct Case {
    const char* what;
    QStringList names;
    QString prefix, find, replacement;
    bool number;
    QStringList expected;  // the new names
    int changed;
    bool confirmable;
  };
  QStringList twelve;
  // x1 to x11 contain no "a" and show prefix and padding alone. The twelfth, data.tar, goes
  // through each step: data becomes dbtb, then P_dbtb, then P_dbtb-012, and .tar is put back
  // untouched although it holds an "a" too.
  for (int i = 1; i < 12; ++i) twelve.append(QStringLiteral("x%1").arg(i));
  twelve.append("data.tar");
  QStringList twelveExpected;
  for (int i = 1; i < 12; ++i)
    twelveExpected.append(QStringLiteral("P_x%1-%2").arg(i).arg(i, 3, 10, QChar('0')));
  twelveExpected.append("P_dbtb-012.tar");
  const Case cases[] = {
      {"nothing set", {"a.txt", "b"}, "", "", "", false, {"a.txt", "b"}, 0, false},
      {"numbering only",
       {"报告.txt", "照片/"},
       "",
       "",
       "",
       true,
       {"报告-001.txt", "照片-002"},
       2,
       true},
      {"everything at once", twelve, "P_", "a", "b", true, twelveExpected, 12, true},
      {"find text only in the extension",
       {"报告.txt"},
       "",
       "txt",
       "doc",
       false,
       {"报告.txt"},
       0,
       false},
      {"a base name replaced by nothing",
       {"abc", "abd"},
       "",
       "abc",
       "",
       false,
       {"", "abd"},
       1,
       false},
      {"a slash in the replacement", {"a1", "a2"}, "", "1", "/", false, {"a/", "a2"}, 1, false},
      {"case counts", {"Note.md"}, "", "note", "x", false, {"Note.md"}, 0, false},
      {"hidden names have no extension", {".profile"}, "", "", "", true, {".profile-001"}, 1, true},
      {"canonically equal names are unchanged",
       {QStringLiteral("cafe\u0301")},
       "",
       QStringLiteral("e\u0301"),
       QStringLiteral("é"),
       false,
       {QStringLiteral("café")},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BatchRename model(itemsNamed(c.names));
    EXPECT_TRUE(model.skip());
    model.setPrefix(c.prefix);
    model.setFind(c.find);
    model.setReplacement(c.replacement);
    model.setNumber(c.number);
    QStringList got;
    for (size_t i = 0; i < model.items().size(); ++i) got.append(model.proposed(i));
    EXPECT_EQ(got, c.expected);
    // Canonically equal names do not count as changed: "cafe" with a combining accent is proposed
    // as the composed "café", yet the count stays 0.
    EXPECT_EQ(static_cast<int>(model.changed().size()), c.changed);
    // Changed is not the same as usable: "abc" becoming empty and "a1" becoming "a/" each count as
    // 1 change, and both keep the batch from being confirmed.
    EXPECT_EQ(model.canConfirm(), c.confirmable);
    EXPECT_EQ(model.confirmTitle(), QStringLiteral("重命名 %1 项").arg(c.changed));
    Batch edits = model.edits();
    // edits() still returns a rename for an unusable new name, so canConfirm() is the gate to ask
    // first.
    ASSERT_EQ(static_cast<int>(edits.size()), c.changed);
    for (size_t k = 0; k < edits.size(); ++k) {
      const auto& rename = std::get<FileEdit::Rename>(edits[k].value());
      EXPECT_EQ(rename.item, model.items()[model.changed()[k]]);
      EXPECT_EQ(rename.newName, model.proposed(model.changed()[k]));
    }
  }
}

TEST(BatchRenameTest, TheModelShowsBothNamesAndMarksUnusableOnes) {
  BatchRename model(itemsNamed({"a1", "b"}));
  int recomputed = 0;
  QObject::connect(&model, &BatchRename::recomputed, [&] { ++recomputed; });
  model.setFind("1");
  model.setReplacement("/");
  // One signal per setter call: after the find text "a1" is proposed as "a", after the replacement
  // as "a/".
  EXPECT_EQ(recomputed, 2);
  EXPECT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), "a1");
  EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(), "a/");
  EXPECT_FALSE(model.data(model.index(0, 1), BatchRename::kValidRole).toBool());
  EXPECT_TRUE(model.data(model.index(1, 1), BatchRename::kValidRole).toBool());
}

}  // namespace
}  // namespace pw::fileops
