// The file commands' windows and sheets on the offscreen platform: the name
// dialog, the tag dialog, the transfer window, and the sheets a browser
// window presents from its state over the real operation queue, with the
// platform's in-process clipboard. Screenshots go to build/screens/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "commands_ui/command_sheets.h"
#include "commands_ui/name_dialog.h"
#include "commands_ui/tag_dialog.h"
#include "commands_ui/transfer_window.h"
#include "fileops_ui/sheets.h"
#include "fileops_ui/system_pasteboard.h"
#include "platform/fileops/mount_points.h"
#include "platform/fileops/xattr_tags.h"
#include "platform/runtime/worker_queue.h"
#include "tagged_files.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "window/browser_controller.h"
#include "window/tag_choices.h"

namespace pw::commands {
namespace {

using fileops::ui::testing::saveScreen;
using fileops::ui::testing::settle;
using fileops::ui::testing::widgetApplication;
using platform::testing::runUntil;
using platform::testing::TempDir;
using window::Batch;
using window::FileEdit;
using window::FileItem;

// Resolves symbolic links, so that expected paths and URLs match when the temporary folder is
// reached through a link. The path must exist, or canonical throws.
std::string realOf(const std::string& p) { return std::filesystem::canonical(p).string(); }
// The stream is a temporary, so the file is written and closed by the end of the statement.
void writeFile(const std::string& path) { std::ofstream(path) << "data"; }
QUrl urlOf(const std::string& path) { return fileops::fileUrl(path); }

// A queue whose edits wait at a gate while it is closed.
struct HeldQueue {
  // The parameter hides the member of the same name, hence `this->env` in the body and in the
  // lambda. The lambda reads the member when an edit runs, so a test may still change env after
  // the queue is made, as long as it does so before submitting.
  explicit HeldQueue(fileops::Pasteboard& board, fileops::EditEnvironment env = {})
      : env(std::move(env)),
        ops(
            std::make_unique<fileops::FileClipboard>(board),
            [this](const FileEdit& e, fileops::TransferControl& c, bool skip) {
              std::unique_lock lock(mutex);
              // Each edit stops here while holding is true. The predicate is checked before the
              // first wait, so an open gate lets the edit through at once.
              gate.wait(lock, [&] { return !holding; });
              // Unlocked before the edit is performed, so that hold and release do not have to
              // wait for file work.
              lock.unlock();
              return e.perform(c, skip, this->env);
            },
            jobs) {
    // An environment that came without a mount reader gets the system's; if the mount points
    // cannot be read, an empty set is used.
    if (!this->env.mounts) {
      this->env.mounts = [] {
        return platform::MountPoints::current().value_or(platform::MountPoints());
      };
    }
  }
  // The gate is opened first, because an edit still waiting there would keep the run from ending.
  // The members are destroyed after the run is over, as the lambda uses the mutex, the gate and
  // env.
  ~HeldQueue() {
    release();
    runUntil([&] { return !ops.running(); });
  }
  // Holds back the edits that have not yet passed the gate; one that is already being performed
  // goes on.
  void hold() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    gate.notify_all();
  }
  fileops::EditEnvironment env;
  std::mutex mutex;  // guards holding
  std::condition_variable gate;
  bool holding = false;
  // Declared before ops, which refers to it, so it is destroyed after ops.
  platform::WorkerQueue jobs{1};
  fileops::FileOperations ops;
};

// Opens a fresh dialog per case, types a name and presses Return in the field. The edit must reach
// the callback exactly when the accept button is enabled.
TEST(NameDialogViewTest, TheDefaultButtonFollowsTheNameAndReturnPressesIt) {
  widgetApplication();
  QWidget window;
  window.resize(700, 400);
  window.show();
  struct Case {
    const char* what;
    bool rename;
    QString typed;  // none: the field as it starts
    bool enabled;
  };
  // An empty pair of braces gives a null QString, which leaves the field as the dialog filled it.
  // The item's own name is the one case in which the untouched text is refused.
  const Case cases[] = {
      {"the default name at once", false, {}, true},
      {"spaces only", false, "   ", false},
      {"a dot", false, ".", false},
      {"two dots", false, "..", false},
      {"a slash", false, "a/b", false},
      {"spaces around a name", false, " a ", true},
      {"the item's own name", true, {}, false},
      {"a new name", true, "b.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window::NamePrompt prompt{QUuid::createUuid(), "/w",
                              c.rename ? std::optional(FileItem(urlOf("/w/a.txt"))) : std::nullopt};
    std::vector<FileEdit> submitted;
    auto* dialog = new NameDialog(
        prompt,
        [&](const QUuid& id, FileEdit edit) {
          EXPECT_EQ(id, prompt.id);
          submitted.push_back(std::move(edit));
        },
        &window);
    dialog->open();
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->width(), 420);
    EXPECT_EQ(dialog->title()->text(), c.rename ? "重命名" : "新建文件夹");
    EXPECT_EQ(dialog->acceptButton()->text(), c.rename ? "重命名" : "创建");
    EXPECT_EQ(dialog->field()->placeholderText(), "名称");
    EXPECT_EQ(dialog->field()->text(), c.rename ? "a.txt" : "未命名文件夹");
    // Tests for null, not for empty, since null is the mark for leaving the field alone. The text
    // is typed key by key, so the button is checked again after each letter.
    if (!c.typed.isNull()) {
      dialog->field()->clear();
      QTest::keyClicks(dialog->field(), c.typed);
    }
    EXPECT_EQ(dialog->acceptButton()->isEnabled(), c.enabled);
    // The line edit passes Return on to the dialog, which clicks its default button. A disabled
    // button ignores the click, so nothing is submitted.
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    if (c.enabled) {
      ASSERT_EQ(submitted.size(), 1u);
      // The name is expected exactly as typed: \" a \" keeps its spaces in the edit. A case that
      // is enabled with nothing typed can only be the new folder, hence the default name.
      QString name = c.typed.isNull() ? "未命名文件夹" : c.typed;
      EXPECT_EQ(submitted[0], c.rename ? FileEdit(FileEdit::Rename{*prompt.item, name})
                                       : FileEdit(FileEdit::CreateFolder{urlOf("/w"), name}));
    } else {
      EXPECT_TRUE(submitted.empty()) << "Return does nothing";
    }
    if (c.typed == " a ") saveScreen(dialog, "name-dialog-new-folder");
    if (c.rename && c.typed.isNull()) saveScreen(dialog, "name-dialog-rename-unchanged");
    // This callback does not close the dialog, so it is still open here and is deleted by hand
    // before the prompt and the list it refers to go out of scope.
    delete dialog;
  }
}

// Lists the menu's entries in the order shown, so a comparison covers the sorting too.
QStringList menuNames(const TagDialog& dialog) {
  QStringList out;
  for (QAction* a : dialog.existingMenu()->menu()->actions()) out.append(a->text());
  return out;
}

// Three files carry the tags b, a and b. The menu must offer each name once and in order, and a
// click on a swatch must give one batch with an edit for each file.
TEST(TagDialogViewTest, ExistingTagsSwatchesAndTheirEdits) {
  widgetApplication();
  TempDir dir;
  QWidget window;
  window.resize(700, 400);
  window.show();
  auto items = window::testing::taggedFiles(dir, 3, {{"b"}, {"a"}, {"b"}});
  std::vector<Batch> applied;
  auto* dialog = new TagDialog(
      items, [&](Batch edits) { applied.push_back(edits); }, &window);
  dialog->open();
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->width(), 400);
  EXPECT_EQ(dialog->title()->text(), "标记 3 项");
  EXPECT_EQ(dialog->clearColour()->toolTip(), "移除颜色");
  QStringList tips;
  for (QToolButton* swatch : dialog->swatches()) tips.append(swatch->toolTip());
  EXPECT_EQ(tips, (QStringList{"灰色", "绿色", "紫色", "蓝色", "黄色", "红色", "橙色"}));
  EXPECT_EQ(dialog->field()->placeholderText(), "标签名称");
  // The tags are read by a coroutine, so the menu is not filled when the constructor returns.
  ASSERT_TRUE(runUntil([&] { return dialog->loaded(); }));
  EXPECT_TRUE(dialog->existingMenu()->isVisibleTo(dialog));
  EXPECT_EQ(dialog->existingMenu()->text(), "已有标签");
  EXPECT_EQ(menuNames(*dialog), (QStringList{"a", "b"}));
  // Choosing a name only fills the field.
  dialog->existingMenu()->menu()->actions()[1]->trigger();
  EXPECT_EQ(dialog->field()->text(), "b");
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(dialog->isVisible());
  saveScreen(dialog, "tag-dialog");

  QPointer<TagDialog> open(dialog);
  dialog->swatches()[3]->click();  // 蓝色, label 4
  ASSERT_EQ(applied.size(), 1u);
  // One edit per item in the order of the items, as the batches are compared as a whole.
  Batch expected;
  for (const auto& item : items)
    expected.push_back(FileEdit::Tag{item, {fileops::TagEdit::Color{4}}});
  EXPECT_EQ(applied[0], expected);
  EXPECT_FALSE(dialog->isVisible()) << "a choice closes the dialog";
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  // The dialog is not set to delete itself on close, which is why its result could still be read
  // above.
  delete dialog;
}

// Covers the ways out of the dialog that do not use a swatch: Return, Escape, the remove button
// and the clear button.
TEST(TagDialogViewTest, NamesAreTrimmedBlankNamesDisabledAndCancelAppliesNothing) {
  widgetApplication();
  TempDir dir;
  auto items = window::testing::taggedFiles(dir, 2, {});
  struct Case {
    const char* what;
    QString typed;
    Qt::Key key;  // Return, or Escape
    std::optional<fileops::TagEdit> expected;
  };
  // The padded name must arrive as 工作 without its spaces, while three spaces count as no name and
  // leave both tag buttons disabled.
  const Case cases[] = {
      {"spaces only and Return", "   ", Qt::Key_Return, std::nullopt},
      {"a padded name and Return", "  工作 ", Qt::Key_Return, {{fileops::TagEdit::Add{"工作"}}}},
      {"Escape", "x", Qt::Key_Escape, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Batch> applied;
    TagDialog dialog(
        items, [&](Batch edits) { applied.push_back(edits); }, nullptr);
    dialog.show();
    dialog.field()->setText(c.typed);  // as typed (keyClicks knows ASCII only)
    bool named = !c.typed.trimmed().isEmpty();
    EXPECT_EQ(dialog.addButton()->isEnabled(), named);
    EXPECT_EQ(dialog.removeButton()->isEnabled(), named);
    // The key goes to the field. Return ends in the default button, which is add, and Escape
    // rejects the dialog.
    QTest::keyClick(dialog.field(), c.key);
    if (c.expected) {
      ASSERT_EQ(applied.size(), 1u);
      EXPECT_EQ(applied[0], window::tagEdits(items, *c.expected));
    } else {
      EXPECT_TRUE(applied.empty());
    }
    ASSERT_TRUE(runUntil([&] { return dialog.loaded(); }));
    // Asks whether the menu button would show if the dialog did, because in two of the cases the
    // dialog is closed by now and a plain isVisible would be false in any case.
    EXPECT_FALSE(dialog.existingMenu()->isVisibleTo(&dialog)) << "no tags: no menu";
  }
  // "移除标签" and "移除颜色".
  for (bool colour : {false, true}) {
    std::vector<Batch> applied;
    TagDialog dialog(
        items, [&](Batch edits) { applied.push_back(edits); }, nullptr);
    dialog.show();
    dialog.field()->setText("旧");
    (colour ? static_cast<QAbstractButton*>(dialog.clearColour()) : dialog.removeButton())->click();
    // The names are read even when the dialog closed first; wait, so that
    // the read ends within the test.
    ASSERT_TRUE(runUntil([&] { return dialog.loaded(); }));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0],
              window::tagEdits(items, colour ? fileops::TagEdit{fileops::TagEdit::Color{0}}
                                             : fileops::TagEdit{fileops::TagEdit::Remove{"旧"}}));
  }
}

// Index 49 is the fiftieth file and index 50 the fifty-first. The menu must hold the first tag and
// not the second, while the title still counts all 60 items.
TEST(TagDialogViewTest, OnlyTheFirstFiftyItemsAreRead) {
  widgetApplication();
  TempDir dir;
  std::vector<std::vector<std::string>> tags(60);
  tags[49] = {"第五十"};
  tags[50] = {"第五十一"};
  auto items = window::testing::taggedFiles(dir, 60, tags);
  TagDialog dialog(
      items, [](Batch) {}, nullptr);
  // The dialog is never shown; the read starts in the constructor, so it does not depend on that.
  EXPECT_EQ(dialog.title()->text(), "标记 60 项");
  ASSERT_TRUE(runUntil([&] { return dialog.loaded(); }));
  EXPECT_EQ(menuNames(dialog), (QStringList{"第五十"}));
}

// Takes one window through the queue's states. The gate holds the first edit of a batch in place,
// so that the labels can be compared with exact texts while the batch is running.
TEST(TransferWindowTest, IdleRunningQueuedPausedAndLeftForRetry) {
  widgetApplication();
  fileops::MemoryPasteboard board;
  HeldQueue queue(board);
  TempDir dir;
  // Set before the first submit, so that what the edits store goes into the temporary folder.
  queue.env.dataFolder = dir / "data";
  TransferWindow window(queue.ops);
  window.show();
  EXPECT_EQ(window.windowTitle(), "文件传输");
  EXPECT_EQ(window.size(), QSize(480, 160));
  EXPECT_FALSE(window.runningPart()->isVisible());
  EXPECT_EQ(window.idleText()->text(), "当前没有文件传输");
  EXPECT_EQ(window.idleSymbol(), "tray");
  saveScreen(&window, "transfer-idle");

  // Makes a batch of n new folders named by the prefix and a number from 0, such as a0 to a3 for n
  // = 4.
  auto folders = [&](const std::string& prefix, int n) {
    Batch edits;
    for (int i = 0; i < n; ++i) {
      edits.push_back(FileEdit::CreateFolder{urlOf(realOf(dir.path())),
                                             QString::fromStdString(prefix + std::to_string(i))});
    }
    return edits;
  };
  // The gate closes before the submit; otherwise the four folders could be made before the window
  // is looked at.
  queue.hold();
  queue.ops.submit(folders("a", 4), false, false, false, nullptr);
  ASSERT_TRUE(runUntil([&] { return window.runningPart()->isVisible(); }));
  EXPECT_FALSE(window.idlePart()->isVisible());
  EXPECT_TRUE(window.detailTimer()->isActive());
  EXPECT_EQ(window.detailTimer()->interval(), 500);
  EXPECT_EQ(window.detailLine()->text(), "") << "no copy: no rate line";
  EXPECT_EQ(window.queuedLine()->text(), "排队中的批次  0");
  // Lets the layout give the label its real width, after which the line is cut again. Before that
  // a short text could still be shown cut.
  settle();
  EXPECT_EQ(window.progressLine()->text(), "1 / 4  a0");
  // Batch a is held at the gate, so b and c have to wait behind it and the line counts 2. The
  // running batch is not part of that number.
  queue.ops.submit(folders("b", 1), false, false, false, nullptr);
  queue.ops.submit(folders("c", 1), false, false, false, nullptr);
  EXPECT_EQ(window.queuedLine()->text(), "排队中的批次  2");

  EXPECT_EQ(window.pauseButton()->text(), "暂停");
  // The same button pauses and goes on: each click calls pause on the queue, and the text follows
  // the queue's paused state.
  window.pauseButton()->click();
  EXPECT_EQ(window.pauseButton()->text(), "继续");
  EXPECT_TRUE(queue.ops.paused());
  saveScreen(&window, "transfer-running-paused");
  window.pauseButton()->click();
  EXPECT_EQ(window.pauseButton()->text(), "暂停");

  // The waiting batches run out first; the stop is tried on a batch alone.
  queue.release();
  // Asks for an empty queue as well as no running batch, since b and c still wait when a ends.
  ASSERT_TRUE(runUntil([&] { return !queue.ops.running() && queue.ops.queued() == 0; }));
  EXPECT_EQ(window.idleText()->text(), "当前没有文件传输");
  // The gate is closed again, so the stop request comes while the first of the three edits is
  // still held.
  queue.hold();
  queue.ops.submit(folders("d", 3), false, false, false, nullptr);
  ASSERT_TRUE(runUntil([&] { return window.runningPart()->isVisible(); }));
  EXPECT_TRUE(window.stopButton()->text() == "取消当前批次");
  // The request does not end the batch at once. The edit at the gate has to return first, so the
  // window stays in its running part with the row disabled.
  window.stopButton()->click();
  EXPECT_FALSE(window.pauseButton()->isEnabled()) << "the row waits for the batch to end";
  EXPECT_FALSE(window.stopButton()->isEnabled());
  queue.release();
  ASSERT_TRUE(runUntil([&] { return !queue.ops.running(); }));
  // All three edits are left, the held one included, as the stop was asked for before it was
  // performed.
  EXPECT_EQ(window.idleText()->text(), "有 3 项未完成，可从文件菜单重试");
  EXPECT_EQ(window.idleSymbol(), "exclamationmark.circle");
  EXPECT_FALSE(window.detailTimer()->isActive());
  saveScreen(&window, "transfer-left-for-retry");
}

// The name has 2 + 200 + 2 characters, far more than the label can hold. Both ends must survive
// the cut, with an ellipsis between them.
TEST(TransferWindowTest, ALongProgressLineIsCutInTheMiddle) {
  widgetApplication();
  fileops::MemoryPasteboard board;
  HeldQueue queue(board);
  TempDir dir;
  TransferWindow window(queue.ops);
  window.show();
  QString name = QString("开头") + QString(200, 'x') + "结尾";
  queue.hold();
  queue.ops.submit({FileEdit::CreateFolder{urlOf(realOf(dir.path())), name}}, false, false, false,
                   nullptr);
  ASSERT_TRUE(runUntil([&] { return window.runningPart()->isVisible(); }));
  // The cut depends on the label's width, which is final once the layout has run.
  settle();
  QString shown = window.progressLine()->text();
  EXPECT_TRUE(shown.startsWith("1 / 1  开头")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("结尾")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  saveScreen(&window, "transfer-long-name");
  queue.release();
}

// A browser window's controller over a real queue on the system clipboard,
// its sheets hosted over a plain widget.
struct SheetsFixture {
  // The order matters: the folders and the queue's environment come first, then the controller,
  // then the sheets, and the window is reported as shown after the changed signal is connected, so
  // that no change goes by without a render.
  SheetsFixture() : root(realOf(dir.path())) {
    for (const char* folder : {"/work", "/src"}) std::filesystem::create_directories(root + folder);
    queue.env.dataFolder = root + "/data";
    // Gives the edits a trash below the temporary root, so that the test stays out of the user's
    // own.
    queue.env.trash = platform::TrashSettings{root + "/xdg", ::getuid()};
    host.resize(900, 600);
    host.show();
    browser::Browser model(registry);
    model.scope = browser::Scope::directory(root + "/work");
    window::WindowServices services{registry, search,   commands, connections,
                                    folders,  settings, clock,    workers};
    controller = std::make_unique<window::BrowserController>(
        services, model, std::nullopt, std::vector<sources::Device>{sources::Device::startup()});
    // The scripted dialogs take the place of the system ones, so no real message box can block the
    // test.
    sheets = std::make_unique<CommandSheets>(*controller, &host, &dialogs);
    QObject::connect(controller.get(), &window::BrowserController::changed, sheets.get(),
                     &CommandSheets::render);
    controller->windowShown();
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // listing is recorded and the test goes on.
    EXPECT_TRUE(listed());
  }
  ~SheetsFixture() {
    // Wakes the folder watcher has posted reach the window while it lives,
    // then it closes: a wake arriving after the window is gone would resume
    // its cancelled folder task.
    settle();
    controller->windowClosed();
    settle();
    // The sheets hold a reference to the controller, so they go first.
    sheets.reset();
    controller.reset();
    settle();
  }
  // Waits until the folder has been read, a snapshot is there and no batch is running. It gives
  // false if that does not happen in the time runUntil allows.
  bool listed() {
    return runUntil([&] {
      const auto& s = controller->state();
      return !s.reading && s.snapshot && !queue.ops.running();
    });
  }
  // Gives null while the listing has no such name. Waits call it anew in each pass, because the
  // listing can change between them.
  const browser::BrowserFile* row(const std::string& name) {
    for (const auto& r : controller->state().browser.results()) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  QApplication& application = widgetApplication();  // before the clipboard
  TempDir dir;
  std::string root;
  fileops::ui::SystemPasteboard board;
  // The order of these members is the order of their needs: the queue's clipboard uses the board
  // and the commands use the queue, so each is destroyed before what it refers to.
  HeldQueue queue{board};
  window::QueueFileCommands commands{queue.ops};
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  window::RecordingSourceRegistry registry{settings};
  window::CoreSearchBackend search;
  window::RecordingStorageConnections connections;
  window::DiskFolderReader folders;
  platform::WorkerQueue workers{2};
  fileops::ui::ScriptedDialogs dialogs;
  // Parent of the sheets object and of the dialogs. It is declared before `sheets`, which is
  // therefore destroyed first and not a second time by its parent.
  QWidget host;
  std::unique_ptr<window::BrowserController> controller;
  std::unique_ptr<CommandSheets> sheets;
};

TEST(CommandSheetsTest, TheNameSheetCreatesOnReturnAndClosesFromTheState) {
  SheetsFixture f;
  // A prompt without an item asks for a new folder. The changed signal renders within the call, so
  // the dialog is there on the next line.
  f.controller->promptName(std::nullopt);
  auto* dialog = qobject_cast<NameDialog*>(f.sheets->nameDialog());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->parentWidget(), &f.host);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  // Return runs the whole circle: the dialog submits the edit, the controller drops the prompt,
  // and the render that follows finds no key and closes the dialog.
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  EXPECT_FALSE(f.controller->state().namePrompt);
  EXPECT_EQ(f.sheets->nameDialog(), nullptr) << "the window closed it";
  // The queue makes the folder on a worker and the listing follows later, so the test waits for
  // the row and for its selection.
  ASSERT_TRUE(runUntil([&] {
    const auto* r = f.row("未命名文件夹");
    return r && f.controller->state().selected.primary == r->id;
  }));
  EXPECT_TRUE(std::filesystem::is_directory(f.root + "/work/未命名文件夹"));

  // Escape closes it and writes the prompt back; a new prompt replaces an
  // open dialog.
  f.controller->promptName(std::nullopt);
  QPointer<QDialog> first = f.sheets->nameDialog();
  // The new prompt has another id, so present closes the first dialog and opens one for the
  // rename.
  f.controller->promptName(FileItem::fromRow(*f.row("未命名文件夹")));
  // A dialog that deletes itself on close goes in a later turn of the event loop; the QPointer
  // turns null after that.
  settle();
  EXPECT_FALSE(first);
  ASSERT_TRUE(f.sheets->nameDialog());
  EXPECT_EQ(qobject_cast<NameDialog*>(f.sheets->nameDialog())->title()->text(), "重命名");
  // Here the user ends the dialog, so finished is emitted and the closing callback clears the
  // prompt in the state.
  QTest::keyClick(f.sheets->nameDialog(), Qt::Key_Escape);
  EXPECT_FALSE(f.controller->state().namePrompt);
  EXPECT_EQ(f.sheets->nameDialog(), nullptr);
}

// Both folders hold an a.txt, so the paste from /src into /work meets a taken name.
TEST(CommandSheetsTest, CopyAndPasteThroughThePlatformClipboardWithItsConflictSheet) {
  SheetsFixture f;
  writeFile(f.root + "/src/a.txt");
  writeFile(f.root + "/work/a.txt");
  f.controller->copyFiles({*FileItem::regular(urlOf(f.root + "/src/a.txt"))});
  EXPECT_EQ(f.controller->state().copied, "已复制 1 项");
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->urls(), QList<QUrl>{urlOf(f.root + "/src/a.txt")});

  // The name is taken: the conflict sheet; confirming keeps both.
  f.controller->paste(false);
  // The conflict is found after paste has returned, so the sheet is waited for, unlike the name
  // sheet.
  ASSERT_TRUE(runUntil([&] { return f.sheets->conflicts() != nullptr; }));
  auto* sheet = qobject_cast<fileops::ui::CopyConflictsSheet*>(f.sheets->conflicts());
  ASSERT_TRUE(sheet);
  saveScreen(sheet, "command-copy-conflicts");
  sheet->confirmButton()->click();
  EXPECT_FALSE(f.controller->state().copies);
  // The paste must leave one batch in the queue's history, which shows that the confirmed copies
  // were submitted together.
  ASSERT_TRUE(runUntil([&] { return f.queue.ops.past().size() == 1; }));
  ASSERT_TRUE(f.listed());
  // Counts the entries of /work: the a.txt that was there and the copy beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.root + "/work"),
                          std::filesystem::directory_iterator()),
            2);
}

// Goes through the remaining sheets in turn. For each one a controller call must open it, and
// ending it must clear the part of the state that opened it.
TEST(CommandSheetsTest, TagBatchRenameAndTrashSheetsOpenFromTheirStateAndWriteItBack) {
  SheetsFixture f;
  writeFile(f.root + "/work/a.txt");
  writeFile(f.root + "/work/b.txt");
  ++f.controller->stateForTests().refreshRevision;  // read the folder again
  f.controller->reconcile();
  ASSERT_TRUE(runUntil([&] { return f.row("a.txt") && f.row("b.txt"); }));
  std::vector<FileItem> items = {FileItem::fromRow(*f.row("a.txt")),
                                 FileItem::fromRow(*f.row("b.txt"))};

  f.controller->tagItems(items);
  auto* tags = qobject_cast<TagDialog*>(f.sheets->tagDialog());
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->title()->text(), "标记 2 项");
  // Position 5 carries label 6, as the swatches start at label 1; the files are checked for that
  // number below.
  tags->swatches()[5]->click();  // 红色
  EXPECT_TRUE(f.controller->state().tagging.empty());
  EXPECT_EQ(f.sheets->tagDialog(), nullptr);
  // Waits for the registry to record the edits as well as for the queue to stop, and prints the
  // registry's alert if either fails to happen.
  ASSERT_TRUE(runUntil([&] { return !f.queue.ops.running() && f.registry.applied.size() == 1; }))
      << f.registry.alert().value_or("");
  for (const char* name : {"a.txt", "b.txt"}) {
    // Reads the label back from the file itself, so the check does not rest on what the controller
    // believes.
    auto state = platform::read_tags(f.root + "/work/" + name);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->label, 6) << name;
  }

  f.controller->batchRename(items);
  auto* batch = qobject_cast<fileops::ui::BatchRenameSheet*>(f.sheets->batchRename());
  ASSERT_TRUE(batch);
  saveScreen(batch, "command-batch-rename");
  // Rejecting submits nothing, but it still emits finished, and so the batch list in the state is
  // emptied.
  batch->reject();
  EXPECT_TRUE(f.controller->state().batch.empty());

  // This sheet needs the queue as well as the flag in the state; the fixture's commands are built
  // over a real one.
  f.controller->showSheet(window::BrowserController::Sheet::trashBrowser);
  ASSERT_TRUE(qobject_cast<fileops::ui::TrashBrowserSheet*>(f.sheets->trashBrowser()));
  f.sheets->trashBrowser()->reject();
  EXPECT_FALSE(f.controller->state().browsingTrash);
}

}  // namespace
}  // namespace pw::commands
