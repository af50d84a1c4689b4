// The window's file commands over the real operation queue: batches run in
// temporary folders with a Trash of their own, the clipboard in memory, the
// window's clock manual. What a command acts on, the clipboard, pasting and
// copy plans, the Trash confirmation of undo, the name dialog's rules and the
// selection after a batch, the fetch of every hit, and the tag choices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/fileops/mount_points.h"
#include "platform/fileops/xattr_tags.h"
#include "search_fakes.h"
#include "tagged_files.h"
#include "test_support.h"
#include "window/browser_controller.h"
#include "window/tag_choices.h"
#include "window_fixtures.h"

namespace pw::window {
namespace {

using platform::testing::runUntil;
using platform::testing::TempDir;
using testing::SearchFixture;

// The message of an undo that trashes files opens with this text and a line break, followed by
// more; a plain Trash request has the paths alone.
const std::string kUndoWarning = "撤销会将以下项目连同后来添加或修改的内容移到废纸篓。";

// Throws when the path does not exist, so it is applied to folders already made. It removes
// symlinks that would spoil the path comparisons in the tests.
std::string realOf(const std::string& p) { return std::filesystem::canonical(p).string(); }
void writeFile(const std::string& path) { std::ofstream(path) << "data"; }
QUrl urlOf(const std::string& path) { return fileops::fileUrl(path); }

// A world of folders with a Trash of its own, and a queue whose edits can be
// held at their start (to change the window while a batch runs).
struct CommandsFixture {
  CommandsFixture() : root(realOf(dir.path())) {
    platform::testing::coreApplication();
    // Data folder and Trash both lie inside the temporary root, so edits leave the user's own
    // Trash alone and a trashed file can be looked up under "/xdg/Trash/files".
    env.dataFolder = root + "/data";
    env.trash = platform::TrashSettings{root + "/xdg", ::getuid()};
    env.mounts = [] { return platform::MountPoints::current().value_or(platform::MountPoints()); };
    for (const char* folder : {"/work", "/other", "/src"}) {
      std::filesystem::create_directories(root + folder);
    }
  }
  // The gate opens first, because a batch held there would keep the wait below from seeing the
  // queue stop. Windows go next, then the worker queue, and the last event rounds run while the
  // remaining members are still alive.
  ~CommandsFixture() {
    release();
    windows.clear();
    runUntil([&] { return !ops.running(); });
    queue.reset();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }

  // A shown window browsing `folder`, its first listing read.
  BrowserController& window(const std::string& folder) {
    browser::Browser model(registry);
    model.scope = browser::Scope::directory(folder);
    WindowServices services{registry, search, commands, connections, folders,
                            settings, clock,  *queue,   nullptr};
    windows.push_back(std::make_unique<BrowserController>(
        services, model, std::nullopt, std::vector<sources::Device>{sources::Device::startup()}));
    BrowserController& w = *windows.back();
    w.windowShown();
    // Waiting here lets a test look up a row straight after this call.
    EXPECT_TRUE(listed(w, folder));
    return w;
  }
  // Waits until the window shows a finished listing of `folder`.
  static bool listed(BrowserController& w, const std::string& folder) {
    return runUntil([&] {
      const auto& s = w.state();
      return !s.reading && s.snapshot && s.browser.directory() == folder &&
             s.snapshot->request.url == folder;
    });
  }
  // The row of `name` in the window's listing, if shown.
  static const BrowserFile* row(const BrowserController& w, const std::string& name) {
    for (const BrowserFile& r : w.state().browser.results()) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
  // Waits for the queue to finish its batches and the window to settle.
  bool idle(BrowserController& w) {
    return runUntil([&] {
      return !ops.running() && ops.queued() == 0 && !w.state().reading && !w.state().preparingCopy;
    });
  }

  // Stops edits that reach the gate from now on; one that has already passed it runs to its end.
  void hold() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    gate.notify_all();
  }

  // Declared ahead of root, which the constructor computes from it; members are initialised in the
  // order of declaration, not in that of the initialiser list.
  TempDir dir;
  std::string root;
  fileops::EditEnvironment env;
  std::mutex mutex;  // guards holding
  std::condition_variable gate;
  bool holding = false;
  platform::WorkerQueue jobs{1};
  fileops::MemoryPasteboard board;
  // The edit waits at the gate under the lock but runs after unlocking, so hold() and release() on
  // the test's thread are not blocked for as long as an edit takes. The environment is passed on
  // each run, which lets the constructor's body fill it in after this member exists.
  fileops::FileOperations ops{std::make_unique<fileops::FileClipboard>(board),
                              [this](const FileEdit& e, fileops::TransferControl& c, bool skip) {
                                std::unique_lock lock(mutex);
                                gate.wait(lock, [&] { return !holding; });
                                lock.unlock();
                                return e.perform(c, skip, env);
                              },
                              jobs};
  // Built on ops and declared after it, so it is destroyed before the queue it refers to.
  QueueFileCommands commands{ops};
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  RecordingSourceRegistry registry{settings};
  CoreSearchBackend search;
  RecordingStorageConnections connections;
  DiskFolderReader folders;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
  // Declared last, so that windows are destroyed before the services they were given even without
  // the explicit clear in the destructor.
  std::vector<std::unique_ptr<BrowserController>> windows;
};

TEST(NameDialogTest, NamesAreCheckedAsTypedAndAnUnchangedRenameIsRefused) {
  struct Case {
    const char* what;
    QString name;
    bool rename;  // renaming "x.txt", else a new folder
    bool valid;
  };
  // The NUL case passes its length of 3 explicitly. Read as a plain C string it would end at the
  // NUL and become "a", which is a valid name.
  const Case cases[] = {
      {"spaces only", "   ", false, false},
      {"a dot", ".", false, false},
      {"two dots", "..", false, false},
      {"a slash", "a/b", false, false},
      {"a NUL", QString::fromUtf8("a\0b", 3), false, false},
      {"a newline only", "\n", false, false},
      {"spaces around a name", " a ", false, true},
      {"the default name", "未命名文件夹", false, true},
      {"dots inside a name", "...a", false, true},
      {"the unchanged name", "x.txt", true, false},
      {"a new name", "y.txt", true, true},
      {"the name with a leading space", " x.txt", true, true},
  };
  const FileItem item(urlOf("/w/x.txt"), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A prompt with an item renames it and one without creates a folder; that alone decides which
    // rule and which edit apply.
    NamePrompt prompt{QUuid::createUuid(), "/w", c.rename ? std::optional(item) : std::nullopt};
    EXPECT_EQ(BrowserController::nameValid(prompt, c.name), c.valid);
    auto edit = BrowserController::nameEdit(prompt, c.name);
    // Validity and the edit have to agree: a refused name gives no edit, so a dialog cannot submit
    // what it marks as invalid.
    ASSERT_EQ(edit.has_value(), c.valid);
    if (!edit) continue;
    // The name as typed, never trimmed.
    FileEdit expected = c.rename ? FileEdit(FileEdit::Rename{item, c.name})
                                 : FileEdit(FileEdit::CreateFolder{urlOf("/w"), c.name});
    // Comparing whole edits also catches a trimmed name: " a " has to arrive with both of its
    // spaces.
    EXPECT_EQ(*edit, expected);
  }
}

TEST(NameDialogTest, AFolderIsNamedWithoutTheSlashOfItsUrl) {
  const FileItem folder(urlOf("/w/sub/"), 8);
  // Guards the premise. Without the trailing slash in the URL, the checks below would pass for a
  // plain path and prove nothing about folders.
  ASSERT_TRUE(folder.url.path().endsWith('/'));
  EXPECT_EQ(BrowserController::nameOf(folder), "sub");
  NamePrompt prompt{QUuid::createUuid(), "/w", folder};
  // The name is compared with "sub", as nameOf gives it. Taking the text after the last slash
  // would give an empty string, and the unchanged name would count as new.
  EXPECT_FALSE(BrowserController::nameValid(prompt, "sub")) << "unchanged";
  EXPECT_TRUE(BrowserController::nameValid(prompt, "sub2"));
  // The root has no last component, so its name is empty and no part of the path is made up for
  // it.
  EXPECT_EQ(BrowserController::nameOf(FileItem(urlOf("/"))), "");
}

TEST(NameDialogTest, PromptsOpenOnAFolderOnlyAndAStalePromptIsDropped) {
  CommandsFixture f;
  BrowserController& w = f.window(f.root + "/work");
  w.promptName(std::nullopt);
  ASSERT_TRUE(w.state().namePrompt);
  EXPECT_EQ(w.state().namePrompt->directory, f.root + "/work");
  // Kept for the stale answer below: the id tells one dialog's reply from that of another opened
  // later.
  QUuid first = w.state().namePrompt->id;

  // A rename asks in the item's own folder; a new prompt replaces the first.
  w.promptName(FileItem(urlOf(f.root + "/src/a.txt")));
  ASSERT_TRUE(w.state().namePrompt);
  EXPECT_EQ(w.state().namePrompt->directory, f.root + "/src");
  EXPECT_NE(w.state().namePrompt->id, first);
  // The edit itself is valid, and only its id belongs to the replaced prompt. The prompt now open
  // must survive, and no folder may be made.
  w.acceptName(first, *BrowserController::nameEdit(NamePrompt{first, f.root + "/work"}, "stale"));
  EXPECT_TRUE(w.state().namePrompt) << "the stale dialog's edit is dropped";
  w.commandSheetClosed(BrowserController::CommandSheet::name);
  EXPECT_FALSE(w.state().namePrompt);
  // The wait gives a wrongly submitted batch time to finish; checking the disk at once could miss
  // a folder that appears a moment later.
  EXPECT_TRUE(f.idle(w));
  EXPECT_FALSE(std::filesystem::exists(f.root + "/work/stale"));

  // A folder's parent is the folder above it, not the folder itself.
  w.promptName(FileItem(urlOf(f.root + "/work/sub/")));
  EXPECT_EQ(w.state().namePrompt->directory, f.root + "/work");
  w.commandSheetClosed(BrowserController::CommandSheet::name);

  // Search results: no folder, no dialog.
  w.updateSearch("x");
  w.promptName(std::nullopt);
  EXPECT_FALSE(w.state().namePrompt);
}

TEST(NameDialogTest, ANewFolderIsCreatedWithItsSpacesAndSelected) {
  // A name with outer spaces and a Han name both have to reach the disk, the registry and the
  // selection unchanged.
  for (QString name : {QString(" a "), QString("未命名文件夹")}) {
    SCOPED_TRACE(name.toStdString());
    CommandsFixture f;
    BrowserController& w = f.window(f.root + "/work");
    w.promptName(std::nullopt);
    // Copied, because accepting the name clears the prompt in the state and a reference into it
    // would be left dangling.
    const NamePrompt prompt = *w.state().namePrompt;
    w.acceptName(prompt.id, *BrowserController::nameEdit(prompt, name));
    EXPECT_FALSE(w.state().namePrompt);
    // The folder becomes selectable after the batch has run and the listing has been read again,
    // so the wait looks for the row and the selection together.
    ASSERT_TRUE(runUntil([&] {
      const BrowserFile* r = CommandsFixture::row(w, name.toStdString());
      return r && w.state().selected.primary == r->id;
    }));
    EXPECT_TRUE(std::filesystem::is_directory(f.root + "/work/" + name.toStdString()));
    // One batch is reported to the registry, as a plain edit and not an undo; its change carries
    // the full target path, spaces included.
    ASSERT_EQ(f.registry.applied.size(), 1u);
    EXPECT_FALSE(f.registry.applied[0].undoing);
    EXPECT_EQ(f.registry.applied[0].changes[0].to, f.root + "/work/" + name.toStdString());
    EXPECT_EQ(f.registry.alert(), std::nullopt) << "nothing failed";
  }
}

TEST(FileCommandsTest, ARenameSelectsTheNewNameUnlessTheUserMovedOn) {
  for (bool movedOn : {false, true}) {
    SCOPED_TRACE(movedOn ? "moved to another folder" : "stayed");
    CommandsFixture f;
    writeFile(f.root + "/work/old.txt");
    writeFile(f.root + "/other/keep.txt");
    BrowserController& w = f.window(f.root + "/work");
    const BrowserFile* old = CommandsFixture::row(w, "old.txt");
    ASSERT_TRUE(old);
    w.promptName(FileItem::fromRow(*old));
    const NamePrompt prompt = *w.state().namePrompt;
    // Held before the name is accepted, so the rename cannot finish until the window has either
    // stayed or moved to the other folder.
    f.hold();
    w.acceptName(prompt.id, *BrowserController::nameEdit(prompt, "new.txt"));
    if (movedOn) {
      w.open(f.root + "/other");
      ASSERT_TRUE(CommandsFixture::listed(w, f.root + "/other"));
    }
    // Read after the move, so that opening the other folder is not counted and the difference of
    // one belongs to the batch.
    int64_t revision = w.state().refreshRevision;
    f.release();
    // Waits for the registry's report and not for an idle window, so the revision is checked as
    // soon as the batch has been applied.
    ASSERT_TRUE(runUntil([&] { return !f.registry.applied.empty(); }));
    EXPECT_EQ(w.state().refreshRevision, revision + 1) << "the folder is read again";
    ASSERT_TRUE(f.idle(w));
    EXPECT_TRUE(std::filesystem::exists(f.root + "/work/new.txt"));
    if (!movedOn) {
      ASSERT_TRUE(runUntil([&] {
        const BrowserFile* r = CommandsFixture::row(w, "new.txt");
        return r && w.state().selected.primary == r->id;
      }));
      EXPECT_EQ(w.state().selected.ids.size(), 1u);
    } else {
      // After the move, "new.txt" must not stay behind as a selection to make later, since the
      // folder now shown has no such row.
      EXPECT_TRUE(w.state().pendingSelection.empty());
      EXPECT_TRUE(CommandsFixture::row(w, "keep.txt"));
      EXPECT_EQ(w.state().browser.directory(), f.root + "/other");
    }
  }
}

TEST(FileCommandsTest, UndoingACopyAsksFirstAndCancelLeavesTheStacks) {
  CommandsFixture f;
  writeFile(f.root + "/src/a.txt");
  BrowserController& w = f.window(f.root + "/work");
  ASSERT_TRUE(f.board.contents() == nullptr);
  // The clipboard is filled directly and not through a window command, so the test begins at the
  // paste.
  ASSERT_TRUE(f.ops.clipboard().write({*FileItem::regular(urlOf(f.root + "/src/a.txt"))}));
  w.paste(false);
  // Planning starts within the call and ends later; this flag is what turns away a second paste in
  // the meantime.
  EXPECT_TRUE(w.state().preparingCopy);
  ASSERT_TRUE(runUntil([&] { return f.ops.past().size() == 1 && !f.ops.running(); }));
  ASSERT_TRUE(std::filesystem::exists(f.root + "/work/a.txt"));
  ASSERT_TRUE(runUntil([&] {
    const BrowserFile* r = CommandsFixture::row(w, "a.txt");
    return r && w.state().selected.primary == r->id;
  })) << "the pasted copy is selected";

  // The undo of a copy moves the copy to the Trash: the alert asks first.
  const Batch undo = f.ops.undo();
  w.undoEdits(false);
  ASSERT_TRUE(w.state().trashPrompt);
  EXPECT_TRUE(w.state().trashPrompt->undoing);
  EXPECT_FALSE(w.state().trashPrompt->redoing);
  EXPECT_TRUE(w.state().trashPrompt->message().starts_with(kUndoWarning + "\n"));
  EXPECT_EQ(w.state().trashPrompt->title(), "将 1 项移到废纸篓？");
  w.answerTrash(false);
  EXPECT_FALSE(w.state().trashPrompt);
  ASSERT_TRUE(f.idle(w));
  // Both stacks are checked: a cancel that took the batch off one or pushed it onto the other
  // would lose the undo or offer a redo of something that never happened.
  EXPECT_EQ(f.ops.undo(), undo) << "取消 leaves the undo stack";
  EXPECT_TRUE(f.ops.future().empty()) << "and the redo stack";
  EXPECT_TRUE(std::filesystem::exists(f.root + "/work/a.txt"));

  // Asked again and confirmed: submitted as the undo it is.
  w.undoEdits(false);
  ASSERT_TRUE(w.state().trashPrompt);
  w.answerTrash(true);
  // A finished undo moves its batch from past to future, so the sizes go from one and zero to zero
  // and one.
  ASSERT_TRUE(runUntil([&] { return f.ops.future().size() == 1 && !f.ops.running(); }));
  EXPECT_TRUE(f.ops.past().empty());
  EXPECT_FALSE(std::filesystem::exists(f.root + "/work/a.txt"));
  // The first report is the paste and the second its undo; the cancelled attempt in between has
  // left none.
  ASSERT_EQ(f.registry.applied.size(), 2u);
  EXPECT_TRUE(f.registry.applied[1].undoing);
  // Redoing puts the copy back (no Trash involved, so no question).
  w.undoEdits(true);
  EXPECT_FALSE(w.state().trashPrompt);
  ASSERT_TRUE(runUntil([&] { return f.ops.past().size() == 1 && !f.ops.running(); }));
  EXPECT_TRUE(std::filesystem::exists(f.root + "/work/a.txt"));
  EXPECT_TRUE(f.registry.applied.back().undoing) << "a redo updates the catalogues as one";
}

TEST(FileCommandsTest, UndoWhileABatchRunsDoesNothing) {
  CommandsFixture f;
  writeFile(f.root + "/work/a.txt");
  BrowserController& w = f.window(f.root + "/work");
  // This rename gives the undo stack an entry. With an empty stack the undo further down would do
  // nothing anyway, and the test could not fail.
  w.promptName(FileItem::fromRow(*CommandsFixture::row(w, "a.txt")));
  NamePrompt prompt = *w.state().namePrompt;
  w.acceptName(prompt.id, *BrowserController::nameEdit(prompt, "b.txt"));
  ASSERT_TRUE(f.idle(w));
  ASSERT_EQ(f.ops.past().size(), 1u);
  f.hold();
  w.promptName(std::nullopt);
  prompt = *w.state().namePrompt;
  w.acceptName(prompt.id, *BrowserController::nameEdit(prompt, "folder"));
  // The undo must come while the batch is running, and the gate keeps it running until release.
  ASSERT_TRUE(runUntil([&] { return f.ops.running(); }));
  w.undoEdits(false);
  EXPECT_FALSE(w.state().trashPrompt);
  f.release();
  ASSERT_TRUE(f.idle(w));
  // Two entries, the rename and the new folder. An undo that was merely put off would have taken
  // one away and given b.txt its old name back.
  EXPECT_EQ(f.ops.past().size(), 2u) << "the undo was never submitted";
  EXPECT_TRUE(std::filesystem::exists(f.root + "/work/b.txt"));
}

TEST(FileCommandsTest, PasteNeedsFilesAFolderAndOnePlanAtATime) {
  CommandsFixture f;
  writeFile(f.root + "/src/a.txt");
  BrowserController& w = f.window(f.root + "/work");

  // Nothing on the clipboard (or only text).
  w.paste(false);
  EXPECT_EQ(f.registry.alert(), "剪贴板中没有可粘贴的文件或文件夹。");
  f.registry.setAlert(std::nullopt);
  // Copying a path leaves text on the clipboard, so it is no longer empty but still holds no file
  // to paste.
  w.copyPaths({FileItem(urlOf(f.root + "/src/a.txt"))});
  w.paste(true);
  EXPECT_EQ(f.registry.alert(), "剪贴板中没有可粘贴的文件或文件夹。");
  // Cleared so that the checks that follow cannot be met by the alert of an earlier paste.
  f.registry.setAlert(std::nullopt);

  // A second paste while the first plan is being made is dropped.
  ASSERT_TRUE(f.ops.clipboard().write({*FileItem::regular(urlOf(f.root + "/src/a.txt"))}));
  w.paste(false);
  // No event loop turn lies between the two calls, so the first plan is certainly still in
  // preparation here.
  w.paste(false);
  ASSERT_TRUE(runUntil([&] { return f.ops.past().size() == 1; }));
  ASSERT_TRUE(f.idle(w));
  // Counting the folder's entries would also show a second copy made under another name, which a
  // check for a.txt alone would miss.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.root + "/work"),
                          std::filesystem::directory_iterator()),
            1)
      << "one copy only";

  // The name is taken now: the plan waits in the conflict sheet, and pastes
  // are dropped until it closes.
  w.paste(false);
  ASSERT_TRUE(runUntil([&] { return w.state().copies.has_value(); }));
  // Conflicts are positions in the plan and not paths; the plan has one file, so the list holds
  // index 0.
  EXPECT_EQ(w.state().copies->conflicts, std::vector<int>{0});
  QUuid plan = w.state().copies->id;
  w.paste(false);
  EXPECT_FALSE(w.state().preparingCopy);
  // The id shows that the waiting plan is the same one, neither replaced nor planned again by the
  // dropped paste.
  EXPECT_EQ(w.state().copies->id, plan);
  w.commandSheetClosed(BrowserController::CommandSheet::copyConflicts);
  EXPECT_FALSE(w.state().copies);

  // Search results: no folder to paste into, whatever the clipboard holds.
  w.updateSearch("a");
  w.paste(false);
  w.paste(true);
  EXPECT_FALSE(w.state().preparingCopy);
  // The clipboard still holds a file, so an alert about an empty one would be wrong here; both
  // pastes end without a word.
  EXPECT_EQ(f.registry.alert(), std::nullopt);
  EXPECT_EQ(f.ops.past().size(), 1u);
}

TEST(FileCommandsTest, PasteByMovingMovesIntoTheFolderAndSelects) {
  CommandsFixture f;
  writeFile(f.root + "/src/a.txt");
  writeFile(f.root + "/src/b.txt");
  BrowserController& w = f.window(f.root + "/work");
  // Written with b before a, which is not the order of a listing, so the check of changes[0] below
  // shows that a move keeps the clipboard's order.
  ASSERT_TRUE(f.ops.clipboard().write({*FileItem::regular(urlOf(f.root + "/src/b.txt")),
                                       *FileItem::regular(urlOf(f.root + "/src/a.txt"))}));
  w.paste(true);
  // Both moved files have to be selected, so the wait counts ids and does not look at the primary
  // row.
  ASSERT_TRUE(runUntil([&] { return w.state().selected.ids.size() == 2; }));
  EXPECT_TRUE(std::filesystem::exists(f.root + "/work/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(f.root + "/src/b.txt"));
  ASSERT_EQ(f.registry.applied.size(), 1u);
  EXPECT_EQ(f.registry.applied[0].changes[0].from, f.root + "/src/b.txt");
  EXPECT_EQ(f.registry.applied[0].changes[0].to, f.root + "/work/b.txt");

  // Undoing the move puts them back where they came from: not into the
  // folder shown, so nothing of it is selected.
  w.undoEdits(false);
  // Taking back the move trashes nothing, so the undo runs without an answer to any question.
  ASSERT_TRUE(runUntil([&] { return f.ops.future().size() == 1 && !f.ops.running(); }));
  ASSERT_TRUE(f.idle(w));
  EXPECT_TRUE(std::filesystem::exists(f.root + "/src/b.txt"));
  EXPECT_TRUE(w.state().pendingSelection.empty());
}

TEST(FileCommandsTest, ABatchWithFailuresShowsItsSummaryAndKeepsWhatHappened) {
  CommandsFixture f;
  writeFile(f.root + "/work/a.txt");
  BrowserController& w = f.window(f.root + "/work");
  // The first rename can succeed and the second names a file that does not exist. The failure must
  // neither stop the batch nor take back the rename to c.txt.
  Batch edits = {FileEdit::Rename{FileItem::fromRow(*CommandsFixture::row(w, "a.txt")), "c.txt"},
                 FileEdit::Rename{FileItem(urlOf(f.root + "/work/gone.txt"), 12345), "d.txt"}};
  w.submit(edits, false, false, false, false);
  ASSERT_TRUE(runUntil([&] { return f.registry.alert().has_value(); }));
  EXPECT_TRUE(f.registry.alert()->starts_with("完成 1 项，失败 1 项，跳过 0 项，未执行 0 项。\n"))
      << *f.registry.alert();
  ASSERT_TRUE(runUntil([&] {
    const BrowserFile* r = CommandsFixture::row(w, "c.txt");
    return r && w.state().selected.primary == r->id;
  }));
  // The retry edits are offered again; without a Trash edit they run at once.
  EXPECT_EQ(f.ops.retry().size(), 1u);
  // Without this reset the wait after the retry would end at once on the first batch's summary.
  f.registry.setAlert(std::nullopt);
  w.retry();
  EXPECT_FALSE(w.state().trashPrompt);
  ASSERT_TRUE(runUntil([&] { return f.registry.alert().has_value(); }));
  // The missing file is still missing, so the retried batch of one fails again: none done, one
  // failed.
  EXPECT_TRUE(f.registry.alert()->starts_with("完成 0 项，失败 1 项"));
}

TEST(FileCommandsTest, RetryAndTheTrashAskWithTheirOwnFlags) {
  CommandsFixture f;
  writeFile(f.root + "/work/a.txt");
  writeFile(f.root + "/work/b.txt");
  BrowserController& w = f.window(f.root + "/work");
  // Listed as b, then a, so the checks below can tell the order given from an alphabetical one.
  std::vector<FileItem> items = {FileItem::fromRow(*CommandsFixture::row(w, "b.txt")),
                                 FileItem::fromRow(*CommandsFixture::row(w, "a.txt"))};
  // An empty selection must not open a question about zero files.
  w.confirmTrash({});
  EXPECT_FALSE(w.state().trashPrompt);
  w.confirmTrash(items);
  ASSERT_TRUE(w.state().trashPrompt);
  EXPECT_EQ(w.state().trashPrompt->edits,
            (Batch{FileEdit::Trash{items[0]}, FileEdit::Trash{items[1]}}));
  EXPECT_FALSE(w.state().trashPrompt->undoing);
  // Just the paths, one to a line: the warning about later changes belongs to undoing a copy and
  // is absent here.
  EXPECT_EQ(w.state().trashPrompt->message(), f.root + "/work/b.txt\n" + f.root + "/work/a.txt");
  w.answerTrash(true);
  ASSERT_TRUE(runUntil([&] { return f.ops.past().size() == 1 && !f.ops.running(); }));
  EXPECT_FALSE(std::filesystem::exists(f.root + "/work/a.txt"));
  EXPECT_FALSE(f.registry.applied.back().undoing);
  // The file lies under the fixture's own Trash folder, which shows that it was moved there and
  // not deleted.
  EXPECT_TRUE(std::filesystem::exists(f.root + "/xdg/Trash/files/a.txt"));

  // A stopped batch leaves its Trash edits for retry, which asks again.
  f.hold();
  writeFile(f.root + "/work/c.txt");
  writeFile(f.root + "/work/d.txt");
  w.submit({FileEdit::Trash{*FileItem::regular(urlOf(f.root + "/work/c.txt"))},
            FileEdit::Trash{*FileItem::regular(urlOf(f.root + "/work/d.txt"))}},
           false, false, false, false);
  ASSERT_TRUE(runUntil([&] { return f.ops.running(); }));
  // With c.txt held at the gate, c.txt is the current item, so the stop takes effect before d.txt
  // and leaves work for the retry.
  f.ops.stopAfterCurrentItem();
  f.release();
  ASSERT_TRUE(f.idle(w));
  ASSERT_FALSE(f.ops.retry().empty());
  w.retry();
  ASSERT_TRUE(w.state().trashPrompt);
  EXPECT_FALSE(w.state().trashPrompt->undoing);
  EXPECT_FALSE(w.state().trashPrompt->redoing);
  // The question shows the very batch the queue offers for retry, so the user confirms what will
  // run. Neither flag is set, because a retry is neither an undo nor a redo.
  EXPECT_EQ(w.state().trashPrompt->edits, f.ops.retry());
}

// Rows shown in a window that is not shown on screen: the selection and
// its items, read-only rows, the clipboard.
struct RowsFixture : CommandsFixture {
  // The rows are put straight into the state and windowShown is not called, so a test decides
  // exactly which rows there are. The total follows the list, so the window does not seem to have
  // more hits than it shows.
  BrowserController& rows(std::vector<BrowserFile> list) {
    browser::Browser model(registry);
    model.scope = browser::Scope::mac();
    model.query = "f";
    model.total = static_cast<int64_t>(list.size());
    WindowServices services{registry, search, commands, connections, folders,
                            settings, clock,  *queue,   nullptr};
    windows.push_back(std::make_unique<BrowserController>(services, model));
    windows.back()->stateForTests().browser.setRows(std::move(list));
    return *windows.back();
  }
  // The paths need not exist on disk. The id equals the path, which lets tests compare clipboard
  // text with ids. The file id depends on the length of the name alone: "f0" to "f4" all get 42,
  // so it is the URL that tells such items apart.
  static BrowserFile file(const std::string& path,
                          sources::Device device = sources::Device::startup()) {
    BrowserFile row;
    row.device = std::move(device);
    row.url = path;
    row.name = std::filesystem::path(path).filename().string();
    row.folder = std::filesystem::path(path).parent_path().string();
    row.id = path;
    row.fileID = 40 + row.name.size();
    return row;
  }
  std::vector<std::string> clipboardPaths() {
    std::vector<std::string> out;
    for (const FileItem& item : ops.clipboard().read()) out.push_back(fileops::localPath(item.url));
    return out;
  }
};

TEST(FileCommandsTest, CommandsActOnTheClickedRowOrTheSelectionInResultOrder) {
  RowsFixture f;
  std::vector<BrowserFile> list;
  for (int i = 0; i < 5; ++i) list.push_back(RowsFixture::file("/w/f" + std::to_string(i)));
  BrowserController& w = f.rows(list);
  // Selected as 3, then 1, the reverse of the listing; the expected "/w/f1", "/w/f3" shows that
  // commands follow the order of the results and not that of the clicks.
  w.stateForTests().selected.replace({list[3], list[1]}, list[3].id);
  auto copy = [](BrowserController& c, std::vector<FileItem> items) { c.copyFiles(items); };
  struct Case {
    const char* what;
    int row;  // -1: no row
    std::vector<std::string> copied;
    const char* notice;
  };
  const Case cases[] = {
      {"an unselected row acts alone", 4, {"/w/f4"}, "已复制 1 项"},
      {"a selected row acts with the selection", 3, {"/w/f1", "/w/f3"}, "已复制 2 项"},
      {"no row: the selection", -1, {"/w/f1", "/w/f3"}, "已复制 2 项"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Row 4 acts alone and must leave the selection as it was, because the two cases after it
    // still expect rows 1 and 3.
    w.withItems(c.row >= 0 ? &list[c.row] : nullptr, false, copy);
    EXPECT_EQ(f.clipboardPaths(), c.copied);
    EXPECT_EQ(w.state().copied, c.notice);
  }
  // Items keep the rows' identity for the queue's checks.
  EXPECT_EQ(f.ops.clipboard().read()[0], FileItem::fromRow(list[1]));
  // Nothing selected, no row: nothing runs.
  w.stateForTests().selected = FileSelection();
  bool ran = false;
  // The callback must not even be called with an empty list, or a command would run on nothing.
  w.withItems(nullptr, false, [&](BrowserController&, std::vector<FileItem>) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(FileCommandsTest, OfflineAndNasRowsAreReadOnlyButTheirPathsCopy) {
  RowsFixture f;
  sources::SavedFolder away = testing::awayFolder();
  f.registry.folderList.push_back(away);
  sources::NASLocation share;
  share.id = QUuid::createUuid();
  share.name = "家里";
  sources::Device nas = browser::shareDevice(share);
  // The location is attached to the device itself, so the row can be recognised as a share's
  // without a look at the registry.
  nas.nas = share;
  const std::vector<BrowserFile> list = {RowsFixture::file("/home/u/a.txt"),
                                         RowsFixture::file("/media/old/b.txt", away.device()),
                                         RowsFixture::file("/家里/c.txt", nas)};
  BrowserController& w = f.rows(list);
  auto copy = [](BrowserController& c, std::vector<FileItem> items) { c.copyFiles(items); };
  auto paths = [](BrowserController& c, std::vector<FileItem> items) { c.copyPaths(items); };
  for (int i : {1, 2}) {
    SCOPED_TRACE(list[i].id);
    f.registry.setAlert(std::nullopt);
    // Kept from before the refused command, because the notice of the previous round may still be
    // standing.
    auto before = w.state().copied;
    w.withItems(&list[i], false, copy);
    EXPECT_EQ(f.registry.alert(), "离线记录和 NAS 搜索结果只读。请打开已挂载的文件夹后操作。");
    EXPECT_EQ(w.state().copied, before) << "nothing copied";
    f.registry.setAlert(std::nullopt);
    // The second argument lets read-only rows through; it suits copying a path, which does not
    // touch the file.
    w.withItems(&list[i], true, paths);
    EXPECT_EQ(f.registry.alert(), std::nullopt);
    EXPECT_EQ(w.state().copied, "已复制路径");
    EXPECT_EQ(f.board.contents()->text().toStdString(), list[i].id);
  }
  // One read-only row among several refuses the whole command.
  w.stateForTests().selected.replace(list, list[0].id);
  // The first of the three rows is an ordinary local one. The command is refused as a whole and
  // not run on that row alone, so the user is not left with a partial result.
  bool ran = false;
  w.withItems(nullptr, false, [&](BrowserController&, std::vector<FileItem>) { ran = true; });
  EXPECT_FALSE(ran);
  // The same selection passes once read-only rows are allowed, and its paths are joined by line
  // breaks in result order.
  w.withItems(nullptr, true, paths);
  EXPECT_EQ(f.board.contents()->text().toStdString(),
            "/home/u/a.txt\n/media/old/b.txt\n/家里/c.txt");
  // The inspector's copy path is the same command for one row.
  w.copyInspectedPath(list[0]);
  EXPECT_EQ(f.board.contents()->text().toStdString(), "/home/u/a.txt");
}

TEST(FileCommandsTest, MenuEntriesRunTheRealCommands) {
  CommandsFixture f;
  writeFile(f.root + "/work/a.txt");
  writeFile(f.root + "/work/b.txt");
  BrowserController& w = f.window(f.root + "/work");
  // Copies, since the tag edit and its undo below read the folder again and pointers into the old
  // rows would not survive.
  const BrowserFile a = *CommandsFixture::row(w, "a.txt");
  const BrowserFile b = *CommandsFixture::row(w, "b.txt");
  // Entries are found by their exact title, so a changed wording or count fails the test here and
  // does not silently skip the command.
  auto run = [&](const std::vector<FileAction>& list, const std::string& title) {
    for (const auto& action : list) {
      if (action.title == title) return action.perform();
    }
    ADD_FAILURE() << "no entry " << title;
  };
  run(w.fileActions(a), "重命名…");
  ASSERT_TRUE(w.state().namePrompt);
  EXPECT_EQ(w.state().namePrompt->item, FileItem::fromRow(a));
  w.commandSheetClosed(BrowserController::CommandSheet::name);
  run(w.fileActions(a), "标签与颜色…");
  EXPECT_EQ(w.state().tagging, std::vector<FileItem>{FileItem::fromRow(a)});
  w.commandSheetClosed(BrowserController::CommandSheet::tags);
  EXPECT_TRUE(w.state().tagging.empty());
  // Two selected rows are what turns the Trash entry's title into "将 2 项移到废纸篓…" below and fills
  // the batch rename with both files.
  w.stateForTests().selected.replace({a, b}, a.id);
  run(w.editActions(nullptr, false), "批量重命名…");
  EXPECT_EQ(w.state().batch, (std::vector<FileItem>{FileItem::fromRow(a), FileItem::fromRow(b)}));
  w.commandSheetClosed(BrowserController::CommandSheet::batchRename);
  EXPECT_TRUE(w.state().batch.empty());
  run(w.editActions(nullptr, false), "将 2 项移到废纸篓…");
  ASSERT_TRUE(w.state().trashPrompt);
  EXPECT_EQ(w.state().trashPrompt->edits.size(), 2u);
  // Answered with no, so both files stay on disk for the tag edit that follows.
  w.answerTrash(false);
  run(w.editActions(nullptr, true), "新建文件夹…");
  ASSERT_TRUE(w.state().namePrompt);
  EXPECT_FALSE(w.state().namePrompt->item);

  // The tag sheet's edits and a batch rename with its skip choice.
  w.submitFromSheet(
      tagEdits({FileItem::fromRow(a)}, fileops::TagEdit{fileops::TagEdit::Add{"工作"}}), false);
  ASSERT_TRUE(runUntil([&] { return f.ops.past().size() == 1 && !f.ops.running(); }));
  // Read from the file itself and not from the window, so the tag is shown to have reached the
  // disk.
  auto tags = platform::read_tags(f.root + "/work/a.txt");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->names, std::vector<std::string>{"工作"});
  // The title counts the items of the last batch, which is the tag edit on one file; the cancelled
  // Trash request does not count.
  run(w.editActions(nullptr, true), "撤销上次操作（1 项）");
  ASSERT_TRUE(runUntil([&] { return f.ops.future().size() == 1 && !f.ops.running(); }));
  EXPECT_TRUE(platform::read_tags(f.root + "/work/a.txt")->names.empty());
  EXPECT_EQ(f.registry.applied.back().undoing, true);
}

// With all hits selected, the window knows more hits than it has rows, so a command first has to
// fetch the rest. The cases cover the full fetch, a session replaced during it, and a total that
// promises more than the pages deliver.
TEST(FileCommandsTest, SelectingAllHitsFetchesEveryHitInPagesOf4096) {
  struct Case {
    const char* what;
    int64_t total;      // the search's total as the window knows it
    bool replaced;      // a new search replaces the session meanwhile
    std::string alert;  // none: copied
  };
  const Case cases[] = {
      {"all 12,000 hits", 12000, false, ""},
      {"a new search meanwhile", 12000, true, ""},
      {"a page without hits", 12500, false,
       platform::foundationDescription(platform::FileError::fileReadCorruptFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchFixture f;
    // A hundred files to a folder: hit 11999 lies in folder 11999 / 100 = 119, which gives the
    // last path expected below.
    f.search.hits = testing::makeHits(f.sourceId, 12000, 100);
    f.search.firstPageSize = 500;
    auto w = f.window(browser::Scope::mac(), "txt");
    ASSERT_TRUE(SearchFixture::until([&] { return w->state().session && !w->state().searching; }));
    WindowState& s = w->stateForTests();
    ASSERT_EQ(s.browser.rows().size(), 500u);
    // Overwriting the total sets up the corrupt case. With 12500 the fetch still asks at offset
    // 12288, but there are 12000 hits, so that page comes back empty.
    s.browser.total = c.total;
    s.selectAllHits = true;
    s.selected.replace(s.browser.results(), s.selected.primary);
    // Page calls made while the window was loading are left out by counting from here.
    size_t before = f.search.callsOf("page").size();
    // The first page is held so that the session can be replaced while the fetch is certainly
    // under way.
    if (c.replaced) f.search.holdNext();
    // The stand-in catalogues give no folder access, so these rows count as
    // offline: their paths are what may be copied.
    w->withItems(nullptr, true,
                 [](BrowserController& b, std::vector<FileItem> items) { b.copyPaths(items); });
    if (c.replaced) {
      ASSERT_TRUE(SearchFixture::until([&] { return f.search.held(); }));
      // The fetch began with the former session; when its pages arrive they no longer belong to
      // the search shown, so their result has to be dropped.
      s.session = std::make_shared<testing::ScriptedSession>(bindings::SearchOptions{}, 1);
      f.search.release();
      SearchFixture::settle();
      // More than two further calls means that all three pages were asked for; an empty clipboard
      // before that point could just mean an unfinished fetch.
      ASSERT_TRUE(
          SearchFixture::until([&] { return f.search.callsOf("page").size() > before + 2; }));
      SearchFixture::settle();
      EXPECT_EQ(s.copied, std::nullopt);
      EXPECT_EQ(f.commands.board.contents(), nullptr) << "nothing is copied";
      continue;
    }
    // Ends on success or on an alert, so a failing case is reported by the checks below and does
    // not run into the timeout.
    ASSERT_TRUE(SearchFixture::until([&] { return s.copied || f.registry.alert(); }));
    auto pages = f.search.callsOf("page");
    std::vector<std::optional<uint64_t>> offsets;
    for (size_t i = before; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].limit, 4096u);
      offsets.push_back(pages[i].offset);
    }
    if (!c.alert.empty()) {
      EXPECT_EQ(f.registry.alert(), c.alert);
      // Offsets 0, 4096, 8192 and 12288: the fourth page is the empty one, and nothing from the
      // first three may be copied.
      EXPECT_EQ(offsets.size(), 4u);
      EXPECT_EQ(f.commands.board.contents(), nullptr);
      continue;
    }
    // The fetch starts at 0 although 500 rows are loaded, and the last page carries 12000 - 8192 =
    // 3808 hits.
    EXPECT_EQ(offsets, (std::vector<std::optional<uint64_t>>{0, 4096, 8192}));
    EXPECT_EQ(s.copied, "已复制路径");
    ASSERT_TRUE(f.commands.board.contents());
    QStringList paths = f.commands.board.contents()->text().split('\n');
    ASSERT_EQ(paths.size(), 12000);
    EXPECT_EQ(paths[0], "/data/d0/f0.txt");
    EXPECT_EQ(paths[11999], "/data/d119/f11999.txt");
  }
}

TEST(TagChoicesTest, ExistingTagsAreTheSortedNamesOfTheFirstFiftyItems) {
  TempDir dir;
  auto tagged = [&](int n, std::vector<std::vector<std::string>> tags) {
    return testing::taggedFiles(dir, n, tags);
  };
  struct Case {
    const char* what;
    std::vector<FileItem> items;
    QStringList expected;
  };
  // Index 10 lies within the first fifty items and index 55 beyond them, so just one of the two
  // names may be found.
  std::vector<std::vector<std::string>> sixty(60);
  sixty[10] = {"在前五十"};
  sixty[55] = {"第五十六"};
  std::vector<Case> cases = {
      {"b, a, b on three items", tagged(3, {{"b"}, {"a"}, {"b"}}), {"a", "b"}},
      {"only the first 50 of 60 are read", tagged(60, sixty), {"在前五十"}},
      {"no tags", tagged(2, {}), {}},
      {"a missing item adds nothing", {FileItem(urlOf(dir / "missing"))}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The repeated "b" of the first case appears once, and the names come sorted, not in the order
    // of the files.
    EXPECT_EQ(existingTags(c.items), c.expected);
  }
  platform::testing::coreApplication();
  std::optional<platform::Result<QStringList>> loaded;
  // The coroutine reaches loaded and cases through the lambda's captures, so the lambda is a named
  // variable that outlives the run; a temporary would be gone by the time the coroutine resumes.
  auto load = [&]() -> platform::Task<void> { loaded = co_await loadExistingTags(cases[0].items); };
  auto handle = platform::spawn(load());
  ASSERT_TRUE(runUntil([&] { return loaded.has_value(); }));
  ASSERT_TRUE(loaded->has_value());
  // The first star opens the optional, which says that the task has ended, and the second the
  // result, which says that it did not fail.
  EXPECT_EQ(**loaded, (QStringList{"a", "b"}));
}

TEST(TagChoicesTest, OneChoiceGivesOneTagEditPerItemInOrder) {
  std::vector<FileItem> items = {FileItem(urlOf("/t/c")), FileItem(urlOf("/t/a")),
                                 FileItem(urlOf("/t/b"))};
  EXPECT_EQ(tagTitle(items.size()), "标记 3 项");
  // Color 0 is among the choices because it must give an edit like any other and not be taken for
  // no choice.
  const fileops::TagEdit choices[] = {{fileops::TagEdit::Color{4}},
                                      {fileops::TagEdit::Color{0}},
                                      {fileops::TagEdit::Add{"x"}},
                                      {fileops::TagEdit::Remove{"x"}}};
  for (const auto& choice : choices) {
    Batch edits = tagEdits(items, choice);
    ASSERT_EQ(edits.size(), 3u);
    for (size_t i = 0; i < items.size(); ++i) {
      // The items are listed as c, a, b, so an edit list that had been sorted on the way would not
      // match.
      EXPECT_EQ(edits[i], FileEdit(FileEdit::Tag{items[i], choice}));
    }
  }
  // No items give an empty batch, whatever the choice.
  EXPECT_TRUE(tagEdits({}, choices[0]).empty());
}

}  // namespace
}  // namespace pw::window
