/*
 * Carries out real file edits in a temporary folder and checks what is left on disk, the message
 * of a refusal and the undo edit that comes with a success. A returned change goes to undo(),
 * whose own result can be undone again, which is how redo is tested. Faults and hooks set on sys_
 * act on the edits until sys_.clear(). Once a test has stopped control_, its later edits need a
 * fresh TransferControl. The mount and cross-volume tests run in a private mount namespace and are
 * skipped where there is none.
 */
#include "fileops/file_edit.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <future>
#include <thread>

#include "edit_fixture.h"
#include "platform/fileops/xattr_tags.h"

namespace pw::fileops {
namespace {

using platform::SysOp;
using platform::SystemCalls;
using testing::EditFixture;
using testing::exists;
using testing::outcome;
using testing::readFile;
using testing::run;
using testing::stagingLeft;
using testing::writeFile;

// Expected user messages, spelled out in full: the tests tell one refusal from another by its
// text, so a change of wording has to be made here too.
const std::string kAlreadyThere = "项目已在目标位置。";
const std::string kNameTaken = "目标位置已有同名项目，已保留原件。";
const std::string kIntoItself = "不能将文件夹放入自身或其子目录。";
const std::string kGuarded = "无法操作挂载点或包含应用索引的目录。";
const std::string kTagsChanged = "标签已经更改，已保留现在的标签。";

class FileEditTest : public EditFixture {
 protected:
  // Asks the getfattr tool, a separate process, so faults set on sys_ do not reach this reading. A
  // missing attribute gives an empty string, since the error text is dropped. The single quotes
  // keep blanks in the path together, but a name with such a quote in it would break the command.
  std::string tags(const std::string& name) {
    return run("getfattr --only-values -n user.xdg.tags '" + path(name) + "' 2>/dev/null");
  }
};

TEST_F(FileEditTest, CopiesIntoTheirOwnFolderUnderCopyNames) {
  writeFile(path("报告.txt"), "report");
  writeFile(path("README"), "r");
  ASSERT_EQ(::mkdir(path("资料").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("v1.0").c_str(), 0755), 0);
  writeFile(path("资料/inner.txt"), "inner");
  struct Case {
    std::string source;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"报告.txt", {"报告 副本.txt", "报告 副本 2.txt", "报告 副本 3.txt"}},
      {"资料", {"资料 副本", "资料 副本 2"}},
      {"README", {"README 副本"}},
      {"v1.0", {"v1.0 副本"}},  // folders never split an extension
  };
  for (const auto& c : cases) {
    bool folder = S_ISDIR(testing::lstatOf(path(c.source)).st_mode);
    // The copies pile up on purpose: each one stays on disk, so the same source gets "副本" first,
    // then "副本 2", then "副本 3".
    for (const auto& name : c.names) {
      auto change = perform(
          FileEdit::Copy{item(c.source), QUrl::fromLocalFile(QString::fromStdString(root_))});
      ASSERT_TRUE(change) << outcome(change);
      EXPECT_EQ(change->to, url(name));
      // A copy leaves no place behind, so there is no from; its undo is to trash the new item.
      EXPECT_EQ(change->from, std::nullopt);
      EXPECT_EQ(change->directory, folder);
      ASSERT_TRUE(change->undo);
      EXPECT_TRUE(std::holds_alternative<FileEdit::Trash>(change->undo->value()));
    }
  }
  EXPECT_EQ(readFile(path("报告 副本 3.txt")), "report");
  EXPECT_EQ(readFile(path("资料 副本 2/inner.txt")), "inner");
  EXPECT_EQ(stagingLeft(root_), 0);

  // Skipping existing names: nothing new.
  auto skipped = perform(
      FileEdit::Copy{item("报告.txt"), QUrl::fromLocalFile(QString::fromStdString(root_))}, true);
  // With skipping on, the source's own name in the folder already counts as existing, so no
  // further copy name is tried.
  EXPECT_EQ(outcome(skipped), "skipped");
  EXPECT_FALSE(exists(path("报告 副本 4.txt")));
}

TEST_F(FileEditTest, RenamesNeverOverwriteAndRefuseBadNames) {
  writeFile(path("a"), "A");
  writeFile(path("b"), "B");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0755), 0);
  const std::string invalid = "文件名无效。";
  struct Case {
    std::string what;
    FileEdit edit;
    std::string expected;
  };
  // The items record their inodes while this table is built. As no case may succeed, "a" and "dir"
  // stay where they are and the items remain valid for the whole table. The 300-letter name is
  // over the 255 bytes that Linux file systems commonly allow.
  const Case cases[] = {
      {"onto an existing name", FileEdit::Rename{item("a"), "b"}, kNameTaken},
      {"to its own name", FileEdit::Rename{item("a"), "a"}, kAlreadyThere},
      {"blanks only", FileEdit::Rename{item("a"), "  "}, invalid},
      {"a line break only", FileEdit::Rename{item("a"), "\n"}, invalid},
      {"dot", FileEdit::Rename{item("a"), "."}, invalid},
      {"dot dot", FileEdit::Rename{item("a"), ".."}, invalid},
      {"a slash", FileEdit::Rename{item("a"), "x/y"}, invalid},
      {"folder into its sub-folder", FileEdit::Move{item("dir"), url("dir/sub/dir")}, kIntoItself},
      {"folder into itself", FileEdit::Move{item("dir"), url("dir/dir")}, kIntoItself},
      {"folder onto its own place", FileEdit::Move{item("dir"), url("dir")}, kAlreadyThere},
      {"skip an existing name", FileEdit::Rename{item("a"), "b"}, "skipped"},
      // The system's refusal in Chinese, never its English text.
      {"a name too long", FileEdit::Rename{item("a"), QString(300, u'x')}, "文件名或路径太长。"},
  };
  // The case's description doubles as a switch: one that begins with "skip" is performed with
  // skipping on, which turns the name clash with "b" into "skipped".
  for (const auto& c : cases)
    EXPECT_EQ(outcome(perform(c.edit, c.what.starts_with("skip"))), c.expected) << c.what;
  EXPECT_EQ(readFile(path("a")), "A");
  EXPECT_EQ(readFile(path("b")), "B");

  // A leading blank is part of the name and is kept; a name made of nothing but blanks was refused
  // above.
  auto renamed = perform(FileEdit::Rename{item("a"), " lead"});
  ASSERT_TRUE(renamed) << outcome(renamed);
  EXPECT_EQ(readFile(path(" lead")), "A");
  EXPECT_EQ(renamed->from, url("a"));
  EXPECT_EQ(renamed->to, url(" lead"));
  ASSERT_TRUE(renamed->historyID);
  auto back = undo(renamed);
  ASSERT_TRUE(back) << outcome(back);
  EXPECT_EQ(readFile(path("a")), "A");
  // The history id follows the file through the rename and back, though its path changes twice.
  EXPECT_EQ(back->historyID, renamed->historyID);
  EXPECT_EQ(back->to, url("a"));
}

TEST_F(FileEditTest, NeverTouchesTheDataFolder) {
  std::string data = pathOf(fileUrl(env_.dataFolder));
  ASSERT_EQ(::mkdir(path("data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  writeFile(data + "/catalog.velk", "db");
  writeFile(path("x"), "x");
  const std::string noPermission =
      platform::foundationError(platform::FileError::fileWriteNoPermission).description;
  struct Case {
    std::string what;
    FileEdit edit;
    std::string expected;
  };
  // Two refusals are told apart: the data folder and places inside it give the permission error,
  // while its parent is guarded, because renaming "data" would carry the data folder along with
  // it.
  const Case cases[] = {
      {"the data folder", FileEdit::Trash{FileItem(fileUrl(env_.dataFolder))}, noPermission},
      {"a file inside it", FileEdit::Trash{FileItem(fileUrl(env_.dataFolder + "/catalog.velk"))},
       noPermission},
      {"a folder holding it", FileEdit::Rename{item("data"), "elsewhere"}, kGuarded},
      {"a move into it", FileEdit::Move{item("x"), fileUrl(env_.dataFolder + "/x")}, noPermission},
      {"a new folder in it", FileEdit::CreateFolder{fileUrl(env_.dataFolder), "n"}, noPermission},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(perform(c.edit)), c.expected) << c.what;
  EXPECT_EQ(readFile(data + "/catalog.velk"), "db");
}

TEST_F(FileEditTest, NamesThatAreNotUtf8AreFoundByTheirBytes) {
  // Decoding the byte ff as UTF-8 yields U+FFFD, which encodes as ef bf bd. A path that went
  // through such a decoding would therefore hit the second file, which is there to catch it.
  std::string bad = path("bad\xff.txt"), lossy = path("bad\xef\xbf\xbd.txt");
  writeFile(bad, "x");
  writeFile(lossy, "y");
  // The item is built with fileUrl from the raw bytes; the fixture's url() goes through
  // QString::fromStdString and would lose them.
  auto trashed = perform(FileEdit::Trash{FileItem(fileUrl(bad))});
  ASSERT_TRUE(trashed) << outcome(trashed);
  EXPECT_FALSE(exists(bad));
  EXPECT_EQ(readFile(lossy), "y");
  EXPECT_EQ(readFile(root_ + "/xdg/Trash/files/bad\xff.txt"), "x");
}

TEST_F(FileEditTest, CreatesFolders) {
  auto made = perform(FileEdit::CreateFolder{url(""), "新建文件夹"});
  ASSERT_TRUE(made) << outcome(made);
  EXPECT_TRUE(S_ISDIR(testing::lstatOf(path("新建文件夹")).st_mode));
  EXPECT_EQ(made->to, url("新建文件夹"));
  EXPECT_TRUE(made->directory);
  ASSERT_TRUE(made->undo);
  EXPECT_EQ(made->undo->trashTarget(), url("新建文件夹"));
  auto again = perform(FileEdit::CreateFolder{url(""), "新建文件夹"});
  ASSERT_FALSE(again);
  // Unlike a copy, a new folder does not look for a free name: a taken one is an error with its
  // system code.
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(outcome(perform(FileEdit::CreateFolder{url("missing"), "x"})),
            platform::foundationError(platform::FileError::fileNoSuchFile).description);
}

TEST_F(FileEditTest, TrashAndRestoreUndoEachOther) {
  writeFile(path("doc.txt"), "d");
  auto trashed = perform(FileEdit::Trash{item("doc.txt")});
  ASSERT_TRUE(trashed) << outcome(trashed);
  EXPECT_FALSE(exists(path("doc.txt")));
  EXPECT_EQ(trashed->from, url("doc.txt"));
  EXPECT_EQ(trashed->to, std::nullopt);
  ASSERT_TRUE(trashed->undo);
  auto* restore = std::get_if<FileEdit::Move>(&trashed->undo->value());
  ASSERT_NE(restore, nullptr);
  EXPECT_TRUE(restore->item.fromTrash);
  EXPECT_EQ(restore->to, url("doc.txt"));
  std::string inTrash = pathOf(restore->item.url);
  EXPECT_EQ(inTrash, root_ + "/xdg/Trash/files/doc.txt");
  EXPECT_TRUE(exists(root_ + "/xdg/Trash/info/doc.txt.trashinfo"));

  auto restored = undo(trashed);
  ASSERT_TRUE(restored) << outcome(restored);
  EXPECT_EQ(readFile(path("doc.txt")), "d");
  // The info file has to go with the file; left behind, it would describe an item no longer in the
  // Trash.
  EXPECT_FALSE(exists(root_ + "/xdg/Trash/info/doc.txt.trashinfo"));
  EXPECT_EQ(restored->historyID, trashed->historyID);
  ASSERT_TRUE(restored->undo);
  EXPECT_EQ(restored->undo->trashTarget(), url("doc.txt"));  // undoing a restore trashes again

  auto again = undo(restored);
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_FALSE(exists(path("doc.txt")));
  ASSERT_TRUE(again->undo);
  // Trashed again, its way back is once more a move out of the Trash.
  auto* out = std::get_if<FileEdit::Move>(&again->undo->value());
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->item.fromTrash);
  EXPECT_EQ(out->to, url("doc.txt"));
  EXPECT_EQ(out->item.historyID, trashed->historyID);
}

TEST_F(FileEditTest, TagEditsUndoOnlyWhileNobodyChangedTheTags) {
  writeFile(path("f"), "x");
  auto tagged = perform(FileEdit::Tag{item("f"), TagEdit{TagEdit::Add{"红"}}});
  ASSERT_TRUE(tagged) << outcome(tagged);
  EXPECT_EQ(tags("f"), "红");
  EXPECT_EQ(tagged->to, url("f"));
  EXPECT_EQ(outcome(perform(FileEdit::Tag{item("f"), TagEdit{TagEdit::Add{"红"}}})), "skipped");

  // Undo and redo alternate through restores.
  auto undone = undo(tagged);
  ASSERT_TRUE(undone) << outcome(undone);
  EXPECT_EQ(tags("f"), "");
  auto redone = undo(undone);
  ASSERT_TRUE(redone) << outcome(redone);
  EXPECT_EQ(tags("f"), "红");

  run("setfattr -n user.xdg.tags -v 蓝 '" + path("f") + "'");
  // The undo knows which tags it expects to find. It expects 红, finds 蓝 set from outside and
  // leaves it alone.
  EXPECT_EQ(outcome(undo(redone)), kTagsChanged);
  EXPECT_EQ(tags("f"), "蓝");
}

TEST_F(FileEditTest, TagEditTable) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
    int label;
    // Restore reads as the names and label to put back, then the names and label that must be
    // there now. In the last row "a" with label 2 is found as expected and becomes "x" with label
    // 5.
    TagEdit edit;
    std::vector<std::string> after;
    int label_after;
    std::string expected;
  };
  // Order counts in a restore's comparison: "b", "a" is not "a", "b", so that file is left alone.
  const Case cases[] = {
      {"remove both copies", {"a", "b", "a"}, 0, {TagEdit::Remove{"a"}}, {"b"}, 0, "ok"},
      {"remove a missing tag", {"a"}, 0, {TagEdit::Remove{"z"}}, {"a"}, 0, "skipped"},
      {"set the label", {"a"}, 0, {TagEdit::Color{3}}, {"a"}, 3, "ok"},
      {"the same label", {}, 3, {TagEdit::Color{3}}, {}, 3, "skipped"},
      {"restore in another order",
       {"b", "a"},
       0,
       {TagEdit::Restore{{}, 0, {"a", "b"}, 0}},
       {"b", "a"},
       0,
       kTagsChanged},
      {"restore names and label", {"a"}, 2, {TagEdit::Restore{{"x"}, 5, {"a"}, 2}}, {"x"}, 5, "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "t" + std::to_string(n++);
    writeFile(path(name), "x");
    ASSERT_TRUE(platform::write_tag_names(path(name), c.names));
    ASSERT_TRUE(platform::write_label(path(name), c.label));
    EXPECT_EQ(outcome(perform(FileEdit::Tag{item(name), c.edit})), c.expected) << c.what;
    auto now = platform::read_tags(path(name));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->names, c.after) << c.what;
    EXPECT_EQ(now->label, c.label_after) << c.what;
  }
}

TEST_F(FileEditTest, TagFailuresLeaveTheTagsAsTheyWere) {
  writeFile(path("f"), "x");
  ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
  EXPECT_EQ(outcome(perform(FileEdit::Tag{item("link"), TagEdit{TagEdit::Add{"a"}}})),
            "无法标记链接或特殊文件。");

  ASSERT_TRUE(platform::write_tag_names(path("f"), {"old"}));
  // The names are written, the label is not: the old names come back.
  sys_.fail(SysOp::SetXattr, EIO, 1);
  // This restore writes twice, names first and label second, and the second write is made to fail.
  // Putting "old" back is a further write, so the fault must not last beyond that one call.
  auto failed =
      perform(FileEdit::Tag{item("f"), TagEdit{TagEdit::Restore{{"new"}, 4, {"old"}, 0}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_EQ(tags("f"), "old");
  sys_.clear();

  // A file system that accepts the write and keeps nothing.
  sys_.fail(SysOp::SetXattr, platform::SystemCalls::kPretend, 0, -1);
  // The write reports success, so the loss can be noticed only by reading the tags back.
  EXPECT_EQ(outcome(perform(FileEdit::Tag{item("f"), TagEdit{TagEdit::Add{"b"}}})),
            "此位置不支持修改标签。");
  sys_.clear();
  sys_.fail(SysOp::GetXattr, ENOTSUP, 0, -1);
  auto unsupported = perform(FileEdit::Tag{item("f"), TagEdit{TagEdit::Add{"b"}}});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code, ENOTSUP);
}

TEST_F(FileEditTest, ReplaceSwapsInACopyAndKeepsTheOldFileInTheTrash) {
  ASSERT_EQ(::mkdir(path("dst").c_str(), 0755), 0);
  writeFile(path("new.txt"), "new content");
  writeFile(path("dst/new.txt"), "old");
  // regular() records the target as it is now; the replacement compares that with the disk and
  // refuses if the file has changed.
  auto target = FileItem::regular(url("dst/new.txt"));
  ASSERT_TRUE(target);
  auto replaced = perform(FileEdit::Replace{item("new.txt"), *target});
  ASSERT_TRUE(replaced) << outcome(replaced);
  EXPECT_EQ(readFile(path("dst/new.txt")), "new content");
  EXPECT_EQ(readFile(path("new.txt")), "new content");
  EXPECT_EQ(replaced->to, url("dst/new.txt"));
  EXPECT_EQ(stagingLeft(path("dst")), 0);
  ASSERT_TRUE(replaced->undo);
  // Used again after the undo and the redo: an exchange swaps in place, so the Trash copy keeps
  // this path throughout.
  auto* swap = std::get_if<FileEdit::Exchange>(&replaced->undo->value());
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(readFile(pathOf(swap->backup.url)), "old");

  auto undone = undo(replaced);
  ASSERT_TRUE(undone) << outcome(undone);
  EXPECT_EQ(readFile(path("dst/new.txt")), "old");
  auto redone = undo(undone);
  ASSERT_TRUE(redone) << outcome(redone);
  EXPECT_EQ(readFile(path("dst/new.txt")), "new content");

  // The Trash copy changed: the exchange is refused and nothing moves.
  writeFile(pathOf(swap->backup.url), "edited in the trash");
  EXPECT_EQ(outcome(undo(redone)), "替换后的文件或废纸篓备份已改变，未交换文件。");
  EXPECT_EQ(readFile(path("dst/new.txt")), "new content");
}

// The old file of a replacement is swapped out to a hidden staging name; in
// the Trash it is the file it was, under its own name and with its own place
// to go back to.
TEST_F(FileEditTest, AReplacedFileIsInTheTrashAsItself) {
  ASSERT_EQ(::mkdir(path("dst").c_str(), 0755), 0);
  const std::string trash = root_ + "/xdg/Trash";
  struct Case {
    std::string old;
    std::string inTrash;  // its name in the Trash: a second one is numbered
  };
  // The order matters. The first round leaves its file in the Trash, so the second one finds
  // 报告.docx taken and gets the number 2 before the extension.
  for (const Case& c : {Case{"old", "报告.docx"}, Case{"older", "报告.2.docx"}}) {
    writeFile(path("报告.docx"), "new " + c.old);
    writeFile(path("dst/报告.docx"), c.old);
    auto target = FileItem::regular(url("dst/报告.docx"));
    ASSERT_TRUE(target);
    auto replaced = perform(FileEdit::Replace{item("报告.docx"), *target});
    ASSERT_TRUE(replaced) << outcome(replaced);
    EXPECT_EQ(readFile(trash + "/files/" + c.inTrash), c.old);
    // Path= by hand: the folder's bytes need no escapes, the name's UTF-8 does.
    const std::string info = "[Trash Info]\nPath=" + root_ + "/dst/%E6%8A%A5%E5%91%8A.docx\n";
    EXPECT_EQ(readFile(trash + "/info/" + c.inTrash + ".trashinfo").substr(0, info.size()), info);
    EXPECT_EQ(platform::Trash::origin_of(trash + "/files/" + c.inTrash), path("dst/报告.docx"));
    for (const auto& folder : {"/files", "/info"})
      for (const auto& name : testing::namesIn(trash + folder))
        EXPECT_FALSE(name.starts_with(".parrowind-")) << name;

    // The undo finds it there and swaps it back.
    auto* swap = std::get_if<FileEdit::Exchange>(&replaced->undo.value().value());
    ASSERT_NE(swap, nullptr);
    EXPECT_EQ(pathOf(swap->backup.url), trash + "/files/" + c.inTrash);
    auto undone = undo(replaced);
    ASSERT_TRUE(undone) << outcome(undone);
    EXPECT_EQ(readFile(path("dst/报告.docx")), c.old);
    // The undo is an exchange too: the new file takes the old one's place in the Trash, under the
    // same name.
    EXPECT_EQ(readFile(trash + "/files/" + c.inTrash), "new " + c.old);
  }
}

TEST_F(FileEditTest, ReplaceRefusals) {
  ASSERT_EQ(::mkdir(path("dst").c_str(), 0755), 0);
  writeFile(path("src"), "new");
  writeFile(path("dst/src"), "old");
  auto target = FileItem::regular(url("dst/src"));
  ASSERT_TRUE(target);
  std::thread stopper;
  struct Case {
    std::string what;
    std::function<void()> arm;
    std::string expected;  // the message, or its beginning
    // Hidden staging files expected after the refusal; it is 1 where the message itself points the
    // user to the file that was kept.
    int staging_left = 0;
  };
  const Case cases[] = {
      {"target edited since planning", [&] { writeFile(path("dst/src"), "older"); },
       "同名文件已改变或与源文件相同，已保留原件。"},
      {"no swap on this volume", [&] { sys_.fail(SysOp::Rename, EINVAL, 1); },
       "目标发生变化或磁盘不支持交换，未替换原件。"},
      // Swapped, then the old file cannot go to the Trash: swapped back.
      {"no Trash for the old file", [&] { sys_.fail(SysOp::Mkdir, EACCES, 1, -1); },
       platform::posixError(EACCES).description},
      // The swap reports success but did nothing: nothing can be swapped back,
      // and the staged copy stays where the message says.
      {"a swap that did nothing", [&] { sys_.fail(SysOp::Rename, SystemCalls::kPretend, 1); },
       "无法恢复替换前的文件，原件保留在 " + path("dst/.parrowind-"), 1},
      {"stopped while its copy waits paused",
       [&] {
         sys_.before(SysOp::CopyRange, [this, &stopper] {
           // A copy may ask for several chunks, and assigning to a std::thread that is still
           // joinable would end the program, so the hook acts once.
           if (stopper.joinable()) return;
           control_.setPaused(true, false);
           // The pause is meant to hold the copying thread, which also runs this hook, so the stop
           // has to come from another one.
           stopper = std::thread([this] { control_.setPaused(false, true); });
         });
       },
       "任务已取消"},
  };
  for (const auto& c : cases) {
    // Earlier rounds may have left other content, so the target is reset and recorded again.
    // Recording it before arm() makes the first case's rewrite come after planning.
    writeFile(path("dst/src"), "old");
    target = FileItem::regular(url("dst/src"));
    c.arm();
    std::string said = outcome(perform(FileEdit::Replace{item("src"), *target}));
    // One message ends in a staging name that the test does not know in advance, hence the check
    // of the beginning.
    EXPECT_TRUE(said.starts_with(c.expected)) << c.what << ": " << said;
    if (stopper.joinable()) stopper.join();
    sys_.clear();
    EXPECT_EQ(stagingLeft(path("dst")), c.staging_left) << c.what;
    // Not compared with "old", since the first case leaves "older"; what matters is that the new
    // content did not get in.
    EXPECT_NE(readFile(path("dst/src")), "new") << c.what;
    // The pattern stands outside the quotes so that the shell expands it. Removing the kept
    // staging file lets the next count start at zero.
    run("rm -f '" + path("dst") + "'/.parrowind-*");
  }
  // The last case left control_ stopped, so an edit after it needs a control of its own. The
  // target here is the source itself, which is refused with the same message as a changed one.
  TransferControl fresh;
  EXPECT_EQ(outcome(FileEdit(FileEdit::Replace{item("src"), *FileItem::regular(url("src"))})
                        .perform(fresh, false, env_)),
            "同名文件已改变或与源文件相同，已保留原件。");
}

TEST_F(FileEditTest, MountPointsAreNeverEdited) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("bound").c_str(), 0755), 0);
  writeFile(path("folder/f"), "f");
  // An ASSERT in this lambda leaves just the lambda. ran tells whether the private namespace was
  // there at all; without it the test is skipped, not failed.
  bool ran = platform::testing::inPrivateMounts([&] {
    ASSERT_TRUE(platform::testing::bindMount(path("folder"), path("bound")));
    // The same file system: only the mount table tells.
    ASSERT_EQ(testing::lstatOf(path("bound")).st_dev, testing::lstatOf(root_).st_dev);
    EXPECT_EQ(outcome(perform(FileEdit::Rename{item("bound"), "renamed"})), kGuarded);
    EXPECT_EQ(outcome(perform(FileEdit::Trash{item("bound")})), kGuarded);
    EXPECT_TRUE(exists(path("bound/f")));
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
}

TEST_F(FileEditTest, MovesOntoAnotherVolumeThroughAStagedCopy) {
  ASSERT_EQ(::mkdir(path("vol").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0755), 0);
  // 3 MiB, so there is real data to copy when the stop hooked to CopyRange comes in.
  writeFile(path("tree/a"), std::string(3 << 20, 'a'));
  writeFile(path("tree/b"), "b");
  bool ran = platform::testing::inPrivateMounts([&] {
    // A tmpfs is a file system of its own, and rename cannot cross from one to another; the move
    // has to copy and then delete.
    ASSERT_TRUE(platform::testing::mountTmpfs(path("vol")));
    // Stopped in the middle of the copy: the source stays whole, nothing arrives.
    sys_.before(SysOp::CopyRange, [this] { control_.setPaused(false, true); });
    EXPECT_EQ(outcome(perform(FileEdit::Move{item("tree"), url("vol/tree")})), "任务已取消");
    sys_.clear();
    EXPECT_EQ(readFile(path("tree/a")), std::string(3 << 20, 'a'));
    EXPECT_EQ(readFile(path("tree/b")), "b");
    // ls -A lists hidden names as well, so a staged leftover would show.
    EXPECT_EQ(run("ls -A '" + path("vol") + "'"), "");

    // control_ was stopped by the hook, so the rest goes through a fresh one and calls perform on
    // the edits directly.
    TransferControl fresh;
    auto moved =
        FileEdit(FileEdit::Move{item("tree"), url("vol/tree")}).perform(fresh, false, env_);
    ASSERT_TRUE(moved) << outcome(moved);
    EXPECT_FALSE(exists(path("tree")));
    EXPECT_EQ(readFile(path("vol/tree/b")), "b");
    EXPECT_EQ(moved->to, url("vol/tree"));
    EXPECT_TRUE(moved->directory);
    auto back = moved->undo->perform(fresh, false, env_);
    ASSERT_TRUE(back) << outcome(back);
    EXPECT_EQ(readFile(path("tree/a")), std::string(3 << 20, 'a'));
    EXPECT_EQ(run("ls -A '" + path("vol") + "'"), "");

    // Trashed on that volume: the Trash at its top, with a relative path.
    writeFile(path("vol/报告 1.txt"), "r");
    auto trashed = FileEdit(FileEdit::Trash{item("vol/报告 1.txt")}).perform(fresh, false, env_);
    ASSERT_TRUE(trashed) << outcome(trashed);
    std::string info =
        readFile(path("vol/.Trash-" + std::to_string(::getuid()) + "/info/报告 1.txt.trashinfo"));
    // The line breaks on both sides make this the whole line: a path relative to the volume's top,
    // with the blank as %20.
    EXPECT_NE(info.find("\nPath=%E6%8A%A5%E5%91%8A%201.txt\n"), std::string::npos) << info;
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
}

TEST_F(FileEditTest, ACrossVolumeMoveKeepsWhatChangedWhileCopying) {
  ASSERT_EQ(::mkdir(path("vol").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0755), 0);
  writeFile(path("tree/a"), "a");
  writeFile(path("tree/b"), "b");
  bool ran = platform::testing::inPrivateMounts([&] {
    ASSERT_TRUE(platform::testing::mountTmpfs(path("vol")));
    std::string b = path("tree/b");
    // "b" is rewritten once it has been copied (its times are the copy's last step).
    int calls = 0;
    sys_.before(SysOp::Utimens, [&calls, b] {
      // The new content also differs in size, 2 bytes instead of 1, so the change shows even if
      // the clock has not moved on.
      if (++calls == 2) writeFile(b, "bb");
    });
    EXPECT_EQ(outcome(perform(FileEdit::Move{item("tree"), url("vol/tree")})),
              "复制期间源项目发生了变化。");
    sys_.clear();
    // The move reports an error, yet keeps what it could finish: the unchanged "a" is gone from
    // the source and stands on the other volume, while the newer "b" is not deleted.
    EXPECT_EQ(readFile(path("tree/b")), "bb");
    EXPECT_FALSE(exists(path("tree/a")));
    EXPECT_EQ(readFile(path("vol/tree/a")), "a");

    // Another file system mounted inside: copied as an empty folder, and what
    // is mounted there stays where it is.
    ASSERT_EQ(::mkdir(path("outer").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("outer/mnt").c_str(), 0755), 0);
    ASSERT_TRUE(platform::testing::mountTmpfs(path("outer/mnt")));
    writeFile(path("outer/mnt/inside"), "i");
    EXPECT_EQ(outcome(perform(FileEdit::Move{item("outer"), url("vol/outer")})),
              "复制期间源项目发生了变化。");
    EXPECT_EQ(readFile(path("outer/mnt/inside")), "i");
    EXPECT_EQ(run("ls -A '" + path("vol/outer/mnt") + "'"), "");
    ::umount(path("outer/mnt").c_str());
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
}

}  // namespace
}  // namespace pw::fileops
