// The window's keys, menus and openings with fakes: the key table as one
// table of cases, the edit and context menus with their live counts, the
// menu bar's bundle, clicks, and every branch of opening a row (links and
// NAS originals resolved on a queue the test releases).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support.h"
#include "window/browser_controller.h"
#include "window/preferences.h"
#include "window_fixtures.h"

namespace pw::window {
namespace {

using platform::testing::runUntil;
using testing::NoFolders;
using testing::pathRow;

// Background work waits here until the test lets it run (on the test's
// thread), so that a test can change the window in between.
class HeldQueue final : public platform::JobQueue {
 public:
  // Storing the job is all that happens here; it runs on the thread that calls release(). The list
  // has no lock, so submit and release must not run on two threads at once.
  void submit(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  void release() {
    // The list is moved out before the jobs run, because a job may submit another one. That
    // push_back would invalidate the iterators of a loop over `jobs` itself; this way the new job
    // waits for the next release.
    auto now = std::move(jobs);
    // A moved-from vector is valid but has no promised content, so it is emptied explicitly before
    // jobs can add to it.
    jobs.clear();
    for (auto& job : now) job();
  }
  std::vector<std::function<void()>> jobs;
};

// Runs turns and releases the held work until `done` (false after a minute).
template <typename F>
bool settle(HeldQueue& held, F done) {
  // Work is released on every turn and not once up front, since a job may reach the queue only
  // after events were processed, and its result may need another turn to arrive. `done` is asked
  // after the release of the same turn.
  return runUntil([&] {
    held.release();
    return done();
  });
}

const sources::Device& local() { return sources::Device::startup(); }

// Rows are numbered from 0 and their ids are their paths, so files(3) gives /home/u/f0.txt to
// /home/u/f2.txt and tests can name a row by its path. Nothing is created on disk.
std::vector<BrowserFile> files(int n, const std::string& folder = "/home/u") {
  std::vector<BrowserFile> rows;
  for (int i = 0; i < n; ++i) rows.push_back(pathRow(folder + "/f" + std::to_string(i) + ".txt"));
  return rows;
}

// Every call makes a new share id, so two calls give two different shares even though their names
// are equal. Rows meant to lie on one share need one device that is made once and reused. Without
// `mapping` the share has no local path.
sources::Device nasDevice(std::optional<std::string> mapping) {
  sources::NASLocation share;
  share.id = QUuid::createUuid();
  share.name = "家里";
  share.mapping = std::move(mapping);
  sources::Device device = browser::shareDevice(share);
  device.nas = share;
  return device;
}

// The menu's order is kept, so comparing with a list of titles checks the order and the absence of
// further entries as well as the wording.
std::vector<std::string> titles(const std::vector<FileAction>& list) {
  std::vector<std::string> out;
  for (const auto& action : list) out.push_back(action.title);
  return out;
}

// Runs the first entry with exactly this title, counts included, so "复制 1 项" does not match a menu
// that says "复制 2 项". A missing entry is recorded as a failure but does not stop the test, and
// later expectations may then fail as a consequence.
void perform(const std::vector<FileAction>& list, const std::string& title) {
  for (const auto& action : list) {
    if (action.title == title) return action.perform();
  }
  ADD_FAILURE() << "no entry " << title;
}

struct Fixture : testing::RecordedServices {
  // The application object has to exist before events can be processed, which the destructor and
  // the waiting loops rely on.
  Fixture() { platform::testing::coreApplication(); }
  ~Fixture() {
    // The order matters: the windows go first, so that leftover jobs run with no window to change;
    // then the jobs are released, and the event turns deliver what they posted while the services
    // and fakes are still alive. Leaving this to the member destructors would deliver nothing.
    windows.clear();
    held.release();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  // A window attached to `top`, showing `rows` of a search (or of `folder`).
  BrowserController& window(std::vector<BrowserFile> rows,
                            std::optional<std::string> folder = std::nullopt) {
    // The services are given by position, so this list must follow the field order of
    // WindowServices. The ninth one is passed as null.
    WindowServices services{registry, search, commands, connections, folders,
                            settings, clock,  held,     nullptr,     &workspace};
    // attach runs as the `prepare` step, that is before the rows are placed and the first one is
    // selected. Windows of one fixture share `top` and `field`, as well as the recorded services.
    windows.push_back(
        testing::rowsWindow(services, std::move(rows), folder,
                            [&](BrowserController& c) { c.attach(&top, &field, 1); }));
    // The controller lives behind a unique_ptr, so this reference stays valid when a later call
    // makes the vector grow.
    return *windows.back();
  }
  NoFolders folders;
  HeldQueue held;
  RecordingWorkspace workspace;
  // A key names its window by a QObject pointer, so plain objects will do. `other` is not handed
  // to attach by any test and stands for a different window.
  QObject top, field, other;
  // Declared last, so the windows would be destroyed before the fakes above even without the
  // explicit clear in the destructor.
  std::vector<std::unique_ptr<BrowserController>> windows;
};

// A key of the window's own top-level widget, results focused unless said.
KeyPress key(int code, Qt::KeyboardModifiers mods = Qt::NoModifier,
             const QObject* window = nullptr) {
  // The window stays null unless given. A key built without it has to be pointed at the fixture's
  // `top` before it is sent, as the loops over the case tables do.
  KeyPress k;
  k.key = code;
  k.modifiers = mods;
  k.window = window;
  return k;
}

constexpr auto Ctrl = Qt::ControlModifier;
constexpr auto Shift = Qt::ShiftModifier;
constexpr auto Alt = Qt::AltModifier;
constexpr auto Meta = Qt::MetaModifier;

// A case starts from its own window with f0 to f2 and f0 selected, so cases do not affect one
// another. handleKey answers true when the window took the key and false when it is left to the
// focused control. Some keys are taken without any effect, such as Up on the first row, so the
// answer and the state are checked separately.
TEST(KeyTableTest, RowsGatesAndPassThroughs) {
  struct Case {
    const char* name;
    bool folder;  // a folder is shown, else search results
    std::function<void(Fixture&, WindowState&)> setup;
    std::vector<KeyPress> keys;  // sent in order; the last one's answer is checked
    bool consumed;
    std::function<void(const WindowState&, const PendingOperations&)> expect;
  };
  // Returns the setup step for a given icon size. The inner lambda has to capture `size` by value,
  // because it runs long after this call has returned. Icons go from 32 to 144 in steps of 8 with
  // 62 as the reset value: 62 becomes 70, while 144 stays 144 although the key is still taken.
  auto icons = [](double size) {
    return [size](Fixture&, WindowState& s) {
      s.mode = ResultMode::icons;
      s.iconSize = size;
    };
  };
  // The mode decides what the zoom keys change: in the list it is the row height, in steps of 2
  // (20 becomes 22), not below 18, and back to 20 on Ctrl+0.
  auto rows = [](double height) {
    return [height](Fixture&, WindowState& s) {
      s.mode = ResultMode::list;
      s.rowHeight = height;
    };
  };
  auto nothing = [](Fixture&, WindowState&) {};
  auto searchFocused = [](Fixture&, WindowState& s) { s.focus = Focus::search; };
  // Shows only that no operation is pending, which holds both for a key that was passed on and for
  // one taken without effect. The `consumed` column tells these two apart.
  auto noCalls = [](const WindowState&, const PendingOperations& p) {
    EXPECT_TRUE(p.calls.empty());
  };
  auto calls = [](std::vector<std::string> expected) {
    return [expected](const WindowState&, const PendingOperations& p) {
      EXPECT_EQ(p.calls, expected);
    };
  };
  // A press generated by holding the key down. Sent after a real Ctrl+C, it must not copy a second
  // time.
  KeyPress held = key(Qt::Key_C, Ctrl);
  held.autoRepeat = true;
  // Marks the press as going to a text control, where Ctrl+C has to copy the marked text and not
  // the selected rows.
  KeyPress inField = key(Qt::Key_C, Ctrl);
  inField.textInput = true;
  // Qt reports the keypad's Enter with a code of its own, apart from Key_Return. The difference
  // matters in a folder, where Return renames and the keypad's Enter opens Quick Look.
  KeyPress keypadEnter = key(Qt::Key_Enter);
  keypadEnter.keypad = true;
  // While an input method composes, Return confirms the text being composed. Taking it would start
  // a rename in the middle of typing.
  KeyPress composing = key(Qt::Key_Return);
  composing.composing = true;

  std::vector<Case> cases = {
      {"Ctrl+= at the largest icons",
       false,
       icons(144),
       {key(Qt::Key_Equal, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.iconSize, 144); }},
      {"Ctrl+Shift++ grows icons by 8",
       false,
       icons(62),
       {key(Qt::Key_Plus, Ctrl | Shift)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.iconSize, 70); }},
      {"Ctrl+- at the smallest icons",
       false,
       icons(32),
       {key(Qt::Key_Minus, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.iconSize, 32); }},
      {"Ctrl+0 resets icons",
       false,
       icons(100),
       {key(Qt::Key_0, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.iconSize, 62); }},
      {"Ctrl+= in the list from 20",
       false,
       rows(20),
       {key(Qt::Key_Equal, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.rowHeight, 22); }},
      {"Ctrl+- in the list from 18",
       false,
       rows(18),
       {key(Qt::Key_Minus, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.rowHeight, 18); }},
      {"Ctrl+0 resets rows",
       false,
       rows(30),
       {key(Qt::Key_0, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.rowHeight, 20); }},
      {"Ctrl+0 in the columns mode",
       false,
       [](Fixture&, WindowState& s) { s.mode = ResultMode::columns; },
       {key(Qt::Key_0, Ctrl)},
       false,
       noCalls},
      {"Ctrl+5 in the gallery",
       false,
       [](Fixture&, WindowState& s) { s.mode = ResultMode::gallery; },
       {key(Qt::Key_5, Ctrl)},
       false,
       noCalls},
      {"Ctrl+C with the search field focused", false, searchFocused, {inField}, false, noCalls},
      {"Ctrl+C copies the selection",
       false,
       nothing,
       {key(Qt::Key_C, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.copied, "已复制 1 项");
         // The expected item is made from an equal row by FileItem::fromRow, so the whole item is
         // compared and not just its path.
         EXPECT_EQ(s.operations->clipboard().read(),
                   (std::vector<FileItem>{FileItem::fromRow(pathRow("/home/u/f0.txt"))}));
       }},
      {"a held Ctrl+C copies once",
       false,
       nothing,
       {key(Qt::Key_C, Ctrl), held},
       false,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.copied, "已复制 1 项");
         // The change count is the real proof: a second copy would leave the same message and the
         // same content on the clipboard. The repeat itself is answered with false, and that is
         // the answer the case records.
         EXPECT_EQ(s.operations->clipboard().changeCount(), 1u);
       }},
      {"Ctrl+Alt+C copies paths",
       false,
       nothing,
       {key(Qt::Key_C, Ctrl | Alt)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.copied, "已复制路径"); }},
      {"Ctrl+V while a folder error is shown",
       true,
       [](Fixture&, WindowState& s) { s.directoryError = "无法读取"; },
       {key(Qt::Key_V, Ctrl)},
       false,
       noCalls},
      {"Ctrl+Alt+V pastes by moving",
       true,
       [](Fixture& f, WindowState&) {
         // The clipboard is filled through the fixture's commands, the same object the window has
         // as its operations, so the key finds this item when it pastes.
         f.commands.clipboard().write({FileItem(QUrl::fromLocalFile("/tmp/x.txt"), 5)});
       },
       {key(Qt::Key_V, Ctrl | Alt)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // `expect` receives no fixture, so it gets to the recorder through the window's state.
         // The cast holds only as long as the fixture hands a RecordingFileCommands to its
         // windows.
         auto& queue = static_cast<RecordingFileCommands&>(*s.operations);
         // ASSERT leaves this lambda at once, which keeps submissions[0] from being read in an
         // empty list. The loop over the cases still goes on.
         ASSERT_EQ(queue.submissions.size(), 1u);
         // The target is the shown folder plus the item's own name: /tmp/x.txt goes to
         // /home/u/x.txt. A move is expected where plain Ctrl+V would stand for a copy.
         EXPECT_EQ(queue.submissions[0].edits,
                   (Batch{FileEdit::Move{FileItem(QUrl::fromLocalFile("/tmp/x.txt"), 5),
                                         QUrl::fromLocalFile("/home/u/x.txt")}}));
       }},
      {"Ctrl+Shift+N makes a folder",
       true,
       nothing,
       {key(Qt::Key_N, Ctrl | Shift)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         ASSERT_TRUE(s.namePrompt);
         EXPECT_EQ(s.namePrompt->directory, "/home/u");
         // One prompt serves two purposes: without an item it asks for the name of a new folder
         // inside `directory`, with an item it asks for that item's new name.
         EXPECT_FALSE(s.namePrompt->item);
       }},
      {"Ctrl+Shift+Z redoes",
       false,
       [](Fixture& f, WindowState&) {
         // Nothing has run in this fixture, so the batch that can be redone is put into the
         // recorder by hand.
         f.commands.redoBatch = {FileEdit::CreateFolder{QUrl::fromLocalFile("/home/u"), "n"}};
       },
       {key(Qt::Key_Z, Ctrl | Shift)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         auto& queue = static_cast<RecordingFileCommands&>(*s.operations);
         ASSERT_EQ(queue.submissions.size(), 1u);
         EXPECT_EQ(queue.submissions[0].edits, queue.redoBatch);
         // The flag has to go along with the batch, as the edits alone look the same as a first
         // run.
         EXPECT_TRUE(queue.submissions[0].redoing);
         EXPECT_FALSE(queue.submissions[0].undoing);
       }},
      {"Ctrl+Backspace moves to the Trash",
       false,
       nothing,
       {key(Qt::Key_Backspace, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // The key is answered with a question, so the batch is found in the prompt, ready to be
         // submitted, and not in the queue.
         ASSERT_TRUE(s.trashPrompt);
         EXPECT_EQ(s.trashPrompt->edits,
                   (Batch{FileEdit::Trash{FileItem::fromRow(pathRow("/home/u/f0.txt"))}}));
       }},
      {"Ctrl+A on search results selects every hit",
       false,
       nothing,
       {key(Qt::Key_A, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // The flag stands for hits beyond the loaded rows, while `ids` holds just the three rows
         // the window has. The primary row stays where it was, so the next arrow key goes on from
         // f0.
         EXPECT_TRUE(s.selectAllHits);
         EXPECT_EQ(s.selected.ids.size(), 3u);
         EXPECT_EQ(s.selected.primary, "/home/u/f0.txt");
       }},
      {"Ctrl+A in a folder with an error still selects",
       true,
       [](Fixture&, WindowState& s) { s.directoryError = "x"; },
       {key(Qt::Key_A, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // A folder listing is complete, so its rows are selected without the flag for further
         // hits. The folder error that blocks pasting does not block selecting.
         EXPECT_FALSE(s.selectAllHits);
         EXPECT_EQ(s.selected.ids.size(), 3u);
       }},
      {"Shift+Down extends the selection",
       false,
       nothing,
       {key(Qt::Key_Down, Shift)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // The selection grows from f0 to f0 and f1, and the primary row is the one just reached,
         // not the one it began at.
         EXPECT_EQ(s.selected.ids.size(), 2u);
         EXPECT_EQ(s.selected.primary, "/home/u/f1.txt");
       }},
      {"Return in a folder renames",
       true,
       nothing,
       {key(Qt::Key_Return)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // The two assertions build on each other: the prompt must exist before its item can be
         // looked at, and the item before its url.
         ASSERT_TRUE(s.namePrompt);
         ASSERT_TRUE(s.namePrompt->item);
         EXPECT_EQ(s.namePrompt->item->url, QUrl::fromLocalFile("/home/u/f0.txt"));
       }},
      {"keypad Enter in a folder is Quick Look",
       true,
       nothing,
       {keypadEnter},
       true,
       [](const WindowState& s, const PendingOperations& p) {
         EXPECT_TRUE(s.quickLook);
         EXPECT_TRUE(p.calls.empty());
       }},
      {"Return with search results is Quick Look",
       false,
       nothing,
       {key(Qt::Key_Return)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_TRUE(s.quickLook); }},
      {"Return in the search field without a focused row",
       false,
       [](Fixture&, WindowState& s) {
         // With the field focused and no row selected, Return is still taken by the window, but
         // there is no row to preview.
         s.focus = Focus::search;
         s.selected = FileSelection();
       },
       {key(Qt::Key_Return)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_FALSE(s.quickLook); }},
      {"Space in the search field types a space",
       false,
       searchFocused,
       {key(Qt::Key_Space)},
       false,
       [](const WindowState& s, const PendingOperations&) { EXPECT_FALSE(s.quickLook); }},
      {"Space in Quick Look closes it",
       false,
       [](Fixture&, WindowState& s) { s.quickLook = true; },
       {key(Qt::Key_Space)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_FALSE(s.quickLook); }},
      {"Down in Quick Look steps one row, also in the grid",
       false,
       [](Fixture&, WindowState& s) {
         // Two columns are set so that the steps differ: a grid step from f0 would land on f2,
         // while Quick Look goes through the rows one by one and lands on f1.
         s.quickLook = true;
         s.mode = ResultMode::icons;
         s.gridColumns = 2;
       },
       {key(Qt::Key_Down)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.selected.primary, "/home/u/f1.txt");
       }},
      {"Down in the grid steps a grid row",
       false,
       [](Fixture&, WindowState& s) {
         // A step down in the grid adds the number of columns to the index: 0 + 2 gives f2.
         s.mode = ResultMode::icons;
         s.gridColumns = 2;
       },
       {key(Qt::Key_Down)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.selected.primary, "/home/u/f2.txt");
       }},
      // Paging itself is the search task's (its tests run it on a scripted
      // session); without a session the ends keep the selection.
      {"Down past the last row of every hit",
       false,
       [](Fixture&, WindowState& s) { s.selected = FileSelection("/home/u/f2.txt"); },
       {key(Qt::Key_Down)},
       true,
       [](const WindowState& s, const PendingOperations& p) {
         // The window was made with a total equal to its three rows, so f2 is the last hit as well
         // as the last row. The key is taken and the selection stays.
         EXPECT_EQ(s.selected.primary, "/home/u/f2.txt");
         EXPECT_FALSE(s.loadingMore);
         EXPECT_TRUE(p.calls.empty());
       }},
      {"Up from the first row with rows before it but no session",
       false,
       [](Fixture&, WindowState& s) { s.rowOffset = 200; },
       {key(Qt::Key_Up)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.selected.primary, "/home/u/f0.txt");
         // An offset of 200 says that rows lie before the loaded ones, but without a session they
         // cannot be fetched. The loading state must not be set then, as nothing would arrive to
         // end it.
         EXPECT_FALSE(s.loadingMore);
       }},
      {"Up from the first row of the first page", false, nothing, {key(Qt::Key_Up)}, true, noCalls},
      {"Down from the search field takes the first row",
       false,
       [](Fixture&, WindowState& s) {
         s.focus = Focus::search;
         s.selected = FileSelection();
       },
       {key(Qt::Key_Down)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // One press does both: focus leaves the field and the first row becomes selected, so the
         // next Down already moves on from f0.
         EXPECT_EQ(s.focus, Focus::results);
         EXPECT_EQ(s.selected.primary, "/home/u/f0.txt");
       }},
      {"Left in the search field moves the caret",
       false,
       searchFocused,
       {key(Qt::Key_Left)},
       false,
       noCalls},
      {"Left in a list of search results is the list's",
       false,
       [](Fixture&, WindowState& s) { s.mode = ResultMode::list; },
       {key(Qt::Key_Left)},
       false,
       noCalls},
      {"Right in the files column stays there",
       false,
       [](Fixture&, WindowState& s) { s.mode = ResultMode::columns; },
       {key(Qt::Key_Right)},
       true,
       [](const WindowState& s, const PendingOperations& p) {
         // There is no column further right, yet the key is taken and does not open the selected
         // file.
         EXPECT_EQ(s.activeColumn, ResultColumn::files);
         EXPECT_TRUE(p.calls.empty());
       }},
      {"Left moves to the folders column, keeping the selection",
       false,
       [](Fixture&, WindowState& s) { s.mode = ResultMode::columns; },
       {key(Qt::Key_Left)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // Only the active column changes. The selected file stays, so going back to the files
         // column finds it again.
         EXPECT_EQ(s.activeColumn, ResultColumn::folders);
         EXPECT_EQ(s.selected.primary, "/home/u/f0.txt");
       }},
      {"Ctrl+Shift+. shows hidden items in a folder",
       true,
       nothing,
       {key(Qt::Key_Greater, Ctrl | Shift)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_TRUE(s.showHidden); }},
      {"Ctrl+Shift+. with search results",
       false,
       nothing,
       {key(Qt::Key_Period, Ctrl | Shift)},
       false,
       [](const WindowState& s, const PendingOperations&) { EXPECT_FALSE(s.showHidden); }},
      {"Ctrl+Up with search results", false, nothing, {key(Qt::Key_Up, Ctrl)}, false, noCalls},
      {"Ctrl+Down without a focused row",
       false,
       [](Fixture&, WindowState& s) { s.selected = FileSelection(); },
       {key(Qt::Key_Down, Ctrl)},
       true,
       [](const WindowState&, const PendingOperations&) {}},
      {"Ctrl+R re-reads a folder",
       true,
       [](Fixture&, WindowState& s) { s.refreshRevision = 5; },
       {key(Qt::Key_R, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.refreshRevision, 6); }},
      {"Ctrl+R runs a search again",
       false,
       nothing,
       {key(Qt::Key_R, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // Repeating a search shows in the revision of the shares, which must no longer be null.
         // For a folder the sign is a different one: refreshRevision goes up by one, from 5 to 6
         // in the case before.
         EXPECT_FALSE(s.browser.storage().sharesRevision().isNull());
       }},
      {"Ctrl+K opens the storage dialog",
       false,
       nothing,
       {key(Qt::Key_K, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_TRUE(s.managingStorage); }},
      {"Ctrl+Shift+G opens go to folder",
       true,
       nothing,
       {key(Qt::Key_G, Ctrl | Shift)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_TRUE(s.enteringPath); }},
      {"Ctrl+F focuses the search field",
       false,
       nothing,
       {key(Qt::Key_F, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) { EXPECT_EQ(s.focus, Focus::search); }},
      {"Ctrl+1 picks the icons",
       false,
       searchFocused,
       {key(Qt::Key_1, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // Picking a mode also takes focus away from the search field, so the arrow keys act on
         // the results right after.
         EXPECT_EQ(s.mode, ResultMode::icons);
         EXPECT_EQ(s.focus, Focus::results);
       }},
      {"Escape ends a search begun nowhere by clearing its query",
       false,
       nothing,
       {key(Qt::Key_Escape)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         // The search has no folder in its history to return to, so ending it leaves the scope
         // without a folder and empties the query.
         EXPECT_EQ(s.browser.query, "");
         EXPECT_FALSE(s.browser.directory());
       }},
      {"Escape ends a search begun in a folder by going back to it",
       false,
       [](Fixture&, WindowState& s) {
         // The folder is set directly, which adds no history, and the search is then begun through
         // navigate. That makes /home/u/x the place the search started from, which Escape has to
         // find.
         s.browser.scope = browser::Scope::directory("/home/u/x");
         s.browser.query = "";
         s.browser.navigate(browser::Scope::mac(), std::nullopt, "f");
       },
       {key(Qt::Key_Escape)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.browser.directory(), "/home/u/x");
       }},
      {"Ctrl+[ travels back",
       false,
       [](Fixture&, WindowState& s) {
         s.browser.navigate(browser::Scope::directory("/home/u/x"), std::nullopt, "");
       },
       {key(Qt::Key_BracketLeft, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_FALSE(s.browser.directory());
         // Going back restores the query along with the scope; the search would otherwise come
         // back empty.
         EXPECT_EQ(s.browser.query, "f");
       }},
      {"Ctrl+[ then Ctrl+] comes forward again",
       false,
       [](Fixture&, WindowState& s) {
         s.browser.navigate(browser::Scope::directory("/home/u/x"), std::nullopt, "");
       },
       {key(Qt::Key_BracketLeft, Ctrl), key(Qt::Key_BracketRight, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.browser.directory(), "/home/u/x");
       }},
      {"Ctrl+Up in a folder goes up",
       true,
       nothing,
       {key(Qt::Key_Up, Ctrl)},
       true,
       [](const WindowState& s, const PendingOperations&) {
         EXPECT_EQ(s.browser.directory(), "/home");
       }},
      {"a combination with Meta", false, nothing, {key(Qt::Key_C, Ctrl | Meta)}, false, noCalls},
      {"Meta alone on an arrow",
       false,
       nothing,
       {key(Qt::Key_Down, Meta)},
       false,
       [](const WindowState& s, const PendingOperations&) {
         // A plain Down would have moved the primary row to f1, so its staying on f0 shows that
         // Meta made the window pass the key on.
         EXPECT_EQ(s.selected.primary, "/home/u/f0.txt");
       }},
      {"Return while an input method composes", true, nothing, {composing}, false, noCalls},
      {"every key while the error alert is up",
       true,
       [](Fixture& f, WindowState&) { f.registry.setAlert("无法完成"); },
       {key(Qt::Key_C, Ctrl), key(Qt::Key_A, Ctrl), key(Qt::Key_Return), key(Qt::Key_Escape),
        key(Qt::Key_Down), key(Qt::Key_Space)},
       false,
       [](const WindowState& s, const PendingOperations& p) {
         // Six keys are sent but only the last answer is kept, so the state has to show that the
         // earlier ones did nothing: Ctrl+A would have left three ids, Space would have opened
         // Quick Look.
         EXPECT_TRUE(p.calls.empty());
         EXPECT_FALSE(s.quickLook);
         EXPECT_EQ(s.selected.ids.size(), 1u);
       }},
      {"every key while a sheet of the window is up",
       true,
       [](Fixture&, WindowState& s) { s.namePrompt = NamePrompt{}; },
       {key(Qt::Key_Return), key(Qt::Key_Escape)},
       false,
       noCalls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BrowserController& w =
        c.folder ? f.window(files(3), std::string("/home/u")) : f.window(files(3));
    // Setup comes after the window is made, because making it places the rows and selects the
    // first one, which would overwrite a selection set earlier.
    c.setup(f, w.stateForTests());
    bool consumed = false;
    // The key is copied because the cases are const and the address of `top` is known only now,
    // with this round's fixture.
    for (KeyPress k : c.keys) {
      k.window = &f.top;
      // Each key overwrites the answer of the one before, so in a sequence the effect of earlier
      // keys shows only in the state.
      consumed = w.handleKey(k);
    }
    EXPECT_EQ(consumed, c.consumed);
    c.expect(w.state(), w.pending());
  }
}

TEST(KeyTableTest, KeysOfOtherWindowsPassUntouched) {
  Fixture f;
  BrowserController& w = f.window(files(3));
  // This is a copy, not a reference, so it keeps the values from before the keys and the
  // comparisons below mean something.
  WindowState before = w.state();
  // The codes are keys this window would take if they were its own, with Ctrl or without, so an
  // answer of false can only come from the foreign window.
  for (int code : {Qt::Key_C, Qt::Key_A, Qt::Key_Down, Qt::Key_Return, Qt::Key_Equal}) {
    EXPECT_FALSE(w.handleKey(key(code, Ctrl, &f.other)));
    EXPECT_FALSE(w.handleKey(key(code, Qt::NoModifier, &f.other)));
  }
  EXPECT_EQ(w.state().selected, before.selected);
  EXPECT_EQ(w.state().selectAllHits, before.selectAllHits);
  EXPECT_EQ(w.state().quickLook, before.quickLook);
  EXPECT_TRUE(w.pending().calls.empty());
  // A sheet of this window is ours, but leaves the edit rows out.
  KeyPress sheet = key(Qt::Key_C, Ctrl, &f.other);
  // A sheet is a window of its own, so the key still names `other`; the parent is what ties it to
  // this window. Copying is left to the sheet, while Ctrl+F is still taken.
  sheet.sheetParent = &f.top;
  EXPECT_FALSE(w.handleKey(sheet));
  EXPECT_TRUE(w.handleKey([&] {
    KeyPress k = key(Qt::Key_F, Ctrl, &f.other);
    k.sheetParent = &f.top;
    return k;
  }()));
  // A window not yet attached takes nothing.
  w.attach(nullptr, nullptr, 0);
  EXPECT_FALSE(w.handleKey(key(Qt::Key_F, Ctrl, &f.top)));
}

// The Linux desktop's keys beside the table's own: the same commands, and
// in a text field (or with a composing input method) they pass through.
TEST(KeyTableTest, TheLinuxDesktopsKeys) {
  // The setup step gets the state alone here, as none of these cases has to prepare the fixture's
  // fakes.
  struct Case {
    const char* name;
    bool folder;
    std::function<void(WindowState&)> setup;
    std::vector<KeyPress> keys;
    bool consumed;
    std::function<void(const WindowState&)> expect;
  };
  auto nothing = [](WindowState&) {};
  // Goes from the search to a folder through navigate, so that there is a step in the history for
  // Alt+Left to take back.
  auto visited = [](WindowState& s) {
    s.browser.navigate(browser::Scope::directory("/home/u/x"), std::nullopt, "");
  };
  // The second argument makes f0 the primary row, so the selection has two rows but still one row
  // that single-row commands could take by mistake.
  auto twoSelected = [](WindowState& s) {
    s.selected.replace({pathRow("/home/u/f0.txt"), pathRow("/home/u/f1.txt")}, "/home/u/f0.txt");
  };
  // Takes the key by value and returns the marked copy, so it can be used directly inside the case
  // table.
  auto typing = [](KeyPress k) {
    k.textInput = true;
    return k;
  };
  // Covers the three things F2 and Delete can open: the name prompt, the Trash prompt and batch
  // rename. Where both keys are sent, this is what catches an F2 that acted, since only the answer
  // to Delete is kept.
  auto noPrompt = [](const WindowState& s) {
    EXPECT_FALSE(s.namePrompt);
    EXPECT_FALSE(s.trashPrompt);
    EXPECT_TRUE(s.batch.empty());
  };
  std::vector<Case> cases = {
      {"F2 renames the selected row",
       true,
       nothing,
       {key(Qt::Key_F2)},
       true,
       [](const WindowState& s) {
         ASSERT_TRUE(s.namePrompt);
         ASSERT_TRUE(s.namePrompt->item);
         EXPECT_EQ(s.namePrompt->item->url, QUrl::fromLocalFile("/home/u/f0.txt"));
       }},
      {"F2 on a search hit renames it too",
       false,
       nothing,
       {key(Qt::Key_F2)},
       true,
       [](const WindowState& s) { EXPECT_TRUE(s.namePrompt); }},
      {"F2 with two rows opens batch rename",
       true,
       twoSelected,
       {key(Qt::Key_F2)},
       true,
       [](const WindowState& s) {
         // From two rows on, the rename goes to the batch list instead of the name prompt. The two
         // must not open together.
         EXPECT_FALSE(s.namePrompt);
         EXPECT_EQ(s.batch.size(), 2u);
       }},
      {"F2 with nothing selected",
       true,
       [](WindowState& s) { s.selected = FileSelection(); },
       {key(Qt::Key_F2)},
       false,
       noPrompt},
      {"Delete asks to move to the Trash",
       true,
       nothing,
       {key(Qt::Key_Delete)},
       true,
       [](const WindowState& s) {
         ASSERT_TRUE(s.trashPrompt);
         EXPECT_EQ(s.trashPrompt->edits,
                   (Batch{FileEdit::Trash{FileItem::fromRow(pathRow("/home/u/f0.txt"))}}));
       }},
      {"Delete held down asks once",
       true,
       nothing,
       {[] {
         // Only the repeated press is sent, with no first press before it, so no prompt at all may
         // appear.
         KeyPress k = key(Qt::Key_Delete);
         k.autoRepeat = true;
         return k;
       }()},
       false,
       noPrompt},
      {"F2 and Delete in a text field edit the text",
       true,
       nothing,
       {typing(key(Qt::Key_F2)), typing(key(Qt::Key_Delete))},
       false,
       noPrompt},
      {"F2 and Delete while a folder error is shown",
       true,
       [](WindowState& s) { s.directoryError = "x"; },
       {key(Qt::Key_F2), key(Qt::Key_Delete)},
       false,
       noPrompt},
      {"Alt+Left goes back",
       false,
       visited,
       {key(Qt::Key_Left, Alt)},
       true,
       [](const WindowState& s) { EXPECT_FALSE(s.browser.directory()); }},
      {"Alt+Left then Alt+Right comes forward again",
       false,
       visited,
       {key(Qt::Key_Left, Alt), key(Qt::Key_Right, Alt)},
       true,
       [](const WindowState& s) { EXPECT_EQ(s.browser.directory(), "/home/u/x"); }},
      {"Alt+Left in the search field moves its caret",
       false,
       visited,
       {typing(key(Qt::Key_Left, Alt))},
       false,
       [](const WindowState& s) { EXPECT_EQ(s.browser.directory(), "/home/u/x"); }},
      {"Alt+Up goes to the enclosing folder",
       true,
       nothing,
       {key(Qt::Key_Up, Alt)},
       true,
       [](const WindowState& s) { EXPECT_EQ(s.browser.directory(), "/home"); }},
      {"Alt+Up with search results passes",
       false,
       nothing,
       {key(Qt::Key_Up, Alt)},
       false,
       [](const WindowState& s) { EXPECT_FALSE(s.browser.directory()); }},
      {"Alt+Home goes to the home folder",
       true,
       nothing,
       {key(Qt::Key_Home, Alt)},
       true,
       [](const WindowState& s) { EXPECT_EQ(s.browser.directory(), browser::Browser::home()); }},
      {"Alt+Home while a sheet is up",
       true,
       [](WindowState& s) { s.enteringPath = true; },
       {key(Qt::Key_Home, Alt)},
       false,
       [](const WindowState& s) { EXPECT_EQ(s.browser.directory(), "/home/u"); }},
      {"the table's own keys still act: Return renames, Ctrl+Backspace asks",
       true,
       nothing,
       {key(Qt::Key_Return)},
       true,
       [](const WindowState& s) { EXPECT_TRUE(s.namePrompt); }},
      {"Ctrl+Backspace still asks to move to the Trash",
       true,
       nothing,
       {key(Qt::Key_Backspace, Ctrl)},
       true,
       [](const WindowState& s) { EXPECT_TRUE(s.trashPrompt); }},
      {"Alt with a letter matches nothing", true, nothing, {key(Qt::Key_C, Alt)}, false, noPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BrowserController& w =
        c.folder ? f.window(files(3), std::string("/home/u")) : f.window(files(3));
    // As in the table above, setup must follow the making of the window, which sets the selection.
    c.setup(w.stateForTests());
    bool consumed = false;
    for (KeyPress k : c.keys) {
      k.window = &f.top;
      consumed = w.handleKey(k);
    }
    EXPECT_EQ(consumed, c.consumed);
    c.expect(w.state());
  }
}

// The edit menu's window commands: present exactly while the window's own
// command of the file menu is offered, and acting as it does.
TEST(WindowActionsTest, TheEditMenusWindowCommandsFollowTheFileMenusConditions) {
  // Both windows below share this fixture's clipboard and queue, so a batch placed in the recorder
  // is offered by whichever window is asked next.
  Fixture f;
  BrowserController& search = f.window(files(3));
  // The members are functions that are empty when a command is not offered, so testing one as a
  // boolean asks whether it is there. Paste is missing because search results are no folder to
  // paste into, undo and redo because the recorder has no batches yet.
  auto none = search.windowEdits();
  EXPECT_TRUE(none.copy);  // the first row is selected
  EXPECT_FALSE(none.paste);
  EXPECT_FALSE(none.undo);
  EXPECT_FALSE(none.redo);
  ASSERT_TRUE(none.selectAll);
  // The function acts on the window itself, not on a copy of its state, so the change shows in
  // state() at once.
  none.selectAll();
  EXPECT_TRUE(search.state().selectAllHits);
  EXPECT_EQ(search.state().selected.ids.size(), 3u);

  BrowserController& folder = f.window(files(2), std::string("/home/u"));
  // The batches must be in place before windowEdits() is called, because that call decides which
  // commands are present.
  f.commands.undoBatch = {FileEdit::CreateFolder{QUrl::fromLocalFile("/home/u"), "n"}};
  f.commands.redoBatch = f.commands.undoBatch;
  auto edits = folder.windowEdits();
  ASSERT_TRUE(edits.paste && edits.undo && edits.redo && edits.copy);
  edits.copy();
  EXPECT_EQ(f.commands.clipboard().read().size(), 1u);
  edits.undo();
  ASSERT_EQ(f.commands.submissions.size(), 1u);
  // The flag marks the batch as an undo; its edits alone could not be told from a new operation.
  EXPECT_TRUE(f.commands.submissions[0].undoing);

  f.commands.busy = true;  // while a batch runs, undo and redo wait
  // The bundle is asked for again, as the earlier one was put together while the queue was idle.
  // The batches are still there, so only `busy` can make undo and redo go away.
  auto running = folder.windowEdits();
  EXPECT_FALSE(running.undo);
  EXPECT_FALSE(running.redo);
  f.commands.busy = false;

  folder.stateForTests().selected = FileSelection();
  EXPECT_FALSE(folder.windowEdits().copy);
  folder.stateForTests().directoryError = "x";
  auto error = folder.windowEdits();
  EXPECT_FALSE(error.paste || error.undo || error.redo || error.copy);
}

// A file no application opens: the window's own alert, keys pass while it is
// up, and "打开方式…" hands the file to the desktop's chooser.
TEST(OpenItemTest, AFileNoApplicationOpensOffersOpenWith) {
  Fixture f;
  BrowserController& w = f.window(files(2), std::string("/home/u"));
  // The fake's answer has to be set before the file is opened, because openInDefaultApp acts on
  // the outcome straight away.
  f.workspace.outcome = OpenOutcome::noApplication;
  w.openInDefaultApp("/home/u/f0.txt");
  // This alert belongs to the one window and is kept as the file's path in its state. The
  // registry's alert stays empty, so two alerts do not appear for one failure.
  EXPECT_EQ(w.state().unopenable, "/home/u/f0.txt");
  EXPECT_FALSE(f.registry.alert());
  KeyPress down = key(Qt::Key_Down);
  down.window = &f.top;
  EXPECT_FALSE(w.handleKey(down));
  // Answering no closes the alert without calling the chooser, as the empty list of choices shows.
  w.answerUnopenable(false);
  EXPECT_FALSE(w.state().unopenable);
  EXPECT_TRUE(f.workspace.choices.empty());

  w.openInDefaultApp("/home/u/f1.txt");
  // The launch error is set after the file failed to open, so it can only concern the chooser. The
  // window's alert closes even so, and the message moves to the registry's alert.
  f.workspace.launchError = "无法启动";
  w.answerUnopenable(true);
  EXPECT_FALSE(w.state().unopenable);
  EXPECT_EQ(f.workspace.choices, (std::vector<std::string>{"/home/u/f1.txt"}));
  EXPECT_EQ(f.registry.alert(), "无法启动");
}

TEST(QuickLookHostTest, PositionAndCountFollowTheShownRows) {
  Fixture f;
  BrowserController& w = f.window(files(3));
  WindowState& s = w.stateForTests();
  s.browser.total = 1234;
  s.rowOffset = 200;
  s.selected = FileSelection("/home/u/f1.txt");
  auto content = w.quickLookContent();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->file.id, "/home/u/f1.txt");
  // The index counts from 0 over the whole search: 200 rows before the loaded ones plus position 1
  // gives 201. The count is the search's total of 1234, not the three rows held.
  EXPECT_EQ(content->index, 201);
  EXPECT_EQ(content->count, 1234);
  EXPECT_FALSE(content->offline);

  // The columns of search results: the position inside the focused folder.
  auto rows = files(2, "/a");
  // The rows of /b follow those of /a, so f2 of /b is at 4 in the whole list but at 2 within its
  // folder.
  for (auto& row : files(3, "/b")) rows.push_back(row);
  s.browser.setRows(rows);
  s.mode = ResultMode::columns;
  s.folderTotal = 2;
  s.selected = FileSelection("/b/f2.txt");
  content = w.quickLookContent();
  ASSERT_TRUE(content);
  // rowOffset is still 200 here and must not be added, and the count is the three files of /b,
  // neither the search's total nor folderTotal.
  EXPECT_EQ(content->index, 2);
  EXPECT_EQ(content->count, 3);

  s.selected = FileSelection();
  EXPECT_FALSE(w.quickLookContent());
}

TEST(WindowActionsTest, SelectAllCountsEveryHitOfTheSearch) {
  Fixture f;
  BrowserController& w = f.window(files(200));
  // The window was made with a total of 200, its number of rows. Raising it makes a search of
  // which only the first part is loaded.
  w.stateForTests().browser.total = 1234;
  ASSERT_TRUE(w.handleKey(key(Qt::Key_A, Ctrl, &f.top)));
  // The menu is built after Ctrl+A because its titles carry the counts of that moment. They name
  // the 1234 hits of the search, not the 200 loaded rows.
  auto edits = w.workspaceActions().edits;
  EXPECT_EQ(titles(edits),
            (std::vector<std::string>{"批量重命名…", "复制 1234 条路径", "复制 1234 项",
                                      "标签与颜色…", "将 1234 项移到废纸篓…"}));
  // The window holds 200 of the 1234 hits but has no session to fetch the
  // others from: the loaded rows are copied.
  perform(edits, "复制 1234 项");
  // The message reports what was really copied, which here is fewer than the title announced.
  EXPECT_EQ(w.state().copied, "已复制 200 项");
}

TEST(WindowActionsTest, EditCommandsByCountFolderAndQueue) {
  // Undo is a number because its title shows the size of the batch; for redo and retry only their
  // presence matters.
  struct Queue {
    bool busy = false;
    size_t undo = 0;
    bool redo = false, retry = false;
  };
  struct Case {
    const char* name;
    bool folder;
    int selected;  // rows selected from the first
    int row;       // the row the menu is for; -1 none
    bool background;
    Queue queue;
    std::vector<std::string> expected;
  };

  Queue idle;
  // The values are busy, undo, redo and retry in that order. `running` differs from `history` in
  // the first one alone, so the missing history entries in its case are due to the running batch.
  Queue history{false, 3, true, true};
  Queue running{true, 3, true, true};
  // Three things shape a list. One row gives a plain rename, two or more give batch rename and the
  // copying of paths. A shown folder adds the new folder and the two paste entries. The background
  // drops the entries about rows, whatever is selected.
  std::vector<Case> cases = {
      {"one selected row in a folder",
       true,
       1,
       -1,
       false,
       idle,
       {"新建文件夹…", "重命名…", "复制 1 项", "标签与颜色…", "粘贴到当前文件夹",
        "移动剪贴板项目到此处", "将 1 项移到废纸篓…"}},
      {"two selected rows",
       true,
       2,
       -1,
       false,
       idle,
       {"新建文件夹…", "批量重命名…", "复制 2 条路径", "复制 2 项", "标签与颜色…",
        "粘贴到当前文件夹", "移动剪贴板项目到此处", "将 2 项移到废纸篓…"}},
      {"a right click outside the selection",
       false,
       5,
       7,
       false,
       idle,
       {"重命名…", "复制 1 项", "标签与颜色…", "将 1 项移到废纸篓…"}},
      {"a right click inside a selection of 5",
       false,
       5,
       2,
       false,
       idle,
       {"批量重命名…", "复制 5 条路径", "复制 5 项", "标签与颜色…", "将 5 项移到废纸篓…"}},
      {"the background of a listing",
       true,
       2,
       -1,
       true,
       history,
       {"新建文件夹…", "粘贴到当前文件夹", "移动剪贴板项目到此处", "撤销上次操作（3 项）",
        "重做上次操作", "重试未完成项目…"}},
      {"the background of search results",
       false,
       2,
       -1,
       true,
       history,
       {"撤销上次操作（3 项）", "重做上次操作", "重试未完成项目…"}},
      {"while a batch runs",
       false,
       1,
       -1,
       false,
       running,
       {"重命名…", "复制 1 项", "标签与颜色…", "将 1 项移到废纸篓…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Ten rows leave room for a click on row 7, outside a selection of the first five.
    auto rows = files(10);
    BrowserController& w = c.folder ? f.window(rows, std::string("/home/u")) : f.window(rows);
    std::vector<BrowserFile> chosen(rows.begin(), rows.begin() + c.selected);
    w.stateForTests().selected.replace(chosen, std::nullopt);
    FileEdit edit = FileEdit::CreateFolder{QUrl::fromLocalFile("/home/u"), "n"};
    f.commands.busy = c.queue.busy;
    // Parentheses make a batch of that many equal edits, so 3 gives the title its "3 项". With 0
    // the batch is empty and no undo entry appears.
    f.commands.undoBatch = Batch(c.queue.undo, edit);
    f.commands.redoBatch = c.queue.redo ? Batch{edit} : Batch{};
    f.commands.retryBatch = c.queue.retry ? Batch{edit} : Batch{};
    // The row comes from the test's own list, not from the window's, so it has to be matched with
    // the selection by its id. Row 7 is not selected and gets a menu for itself alone, while row 2
    // gets the menu for all five.
    const BrowserFile* row = c.row >= 0 ? &rows[c.row] : nullptr;
    EXPECT_EQ(titles(w.editActions(row, c.background)), c.expected);
  }
}

TEST(WindowActionsTest, AFolderErrorEmptiesEditMenusButKeepsTheRowsOwnEntries) {
  Fixture f;
  auto rows = files(2);
  BrowserController& w = f.window(rows, std::string("/home/u"));
  w.stateForTests().directoryError = "无法读取";
  // Both forms are empty, that of the selection and that of the background, although a row is
  // selected and a folder is shown.
  EXPECT_TRUE(w.editActions(nullptr, false).empty());
  EXPECT_TRUE(w.editActions(nullptr, true).empty());
  // The row's own entries remain, and the edit entries that would normally follow them in a folder
  // are left out.
  EXPECT_EQ(titles(w.actions(rows[0])),
            (std::vector<std::string>{"打开", "快速查看", "打开方式…", "在文件管理器中显示",
                                      "复制路径"}));
}

TEST(WindowActionsTest, ContextMenusByKindOfRow) {
  Fixture f;
  // The two shares differ in their mapping, which decides whether the menu offers to open the
  // mapped original.
  sources::Device unmapped = nasDevice(std::nullopt);
  sources::Device mapped = nasDevice("/mnt/nas");
  sources::SavedFolder away = testing::awayFolder();
  // The location has to be known to the registry for its row to count as lying on a saved but
  // absent volume. Such a row loses the entries that need the file itself, such as opening and
  // showing it, but keeps copying its path and being starred.
  f.registry.folderList.push_back(away);
  BrowserFile nasFile = pathRow("/家里/a.txt", false, unmapped);
  BrowserFile nasFolder = pathRow("/家里/docs", true, mapped);
  BrowserFile offlineFile = pathRow("/media/old/b.txt", false, away.device());
  BrowserFile hit = pathRow("/home/u/c.txt");
  BrowserFile folderHit = pathRow("/home/u/d", true);
  BrowserController& w = f.window({nasFile, nasFolder, offlineFile, hit, folderHit});
  // The star is set before a menu is asked for, so the entry for this row reads as removing it.
  f.registry.starredSet.insert(hit.id);
  const char* pins = R"(["/home/u/d"])";
  // The pins are stored as the bytes of a JSON array. strlen leaves out the terminating zero,
  // which is not part of the JSON.
  w.stateForTests().places = platform::Bytes(pins, pins + std::strlen(pins));

  EXPECT_EQ(titles(w.actions(nasFile)), (std::vector<std::string>{"快速查看", "复制路径"}));
  EXPECT_EQ(titles(w.actions(nasFolder)),
            (std::vector<std::string>{"浏览共享目录", "快速查看", "打开已映射原件", "复制路径"}));
  EXPECT_EQ(titles(w.actions(offlineFile)),
            (std::vector<std::string>{"快速查看", "复制路径", "添加收藏"}));
  EXPECT_EQ(titles(w.actions(hit)),
            (std::vector<std::string>{"打开", "快速查看", "打开方式…", "打开所在文件夹",
                                      "在文件管理器中显示", "复制路径", "取消收藏", "重命名…",
                                      "复制 1 项", "标签与颜色…", "将 1 项移到废纸篓…"}));
  // The list is kept because one of its entries is performed further down; its titles stay as they
  // were when it was built.
  auto folderMenu = w.actions(folderHit);
  auto folderTitles = titles(folderMenu);
  // Guards begin() + 4 below, which would run past the end of a shorter menu.
  ASSERT_GE(folderTitles.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(folderTitles.begin(), folderTitles.begin() + 4),
            (std::vector<std::string>{"打开", "快速查看", "在新标签页中打开", "从侧栏移除"}));
  auto notPinned = titles(w.actions(pathRow("/home/u/e", true)));
  // Adding and removing a pin share the fourth place in the menu, so the index is the same for
  // pinned and unpinned folders.
  EXPECT_EQ(notPinned[3], "添加到侧栏");

  // The entries act on the window when chosen.
  perform(folderMenu, "从侧栏移除");
  perform(w.actions(hit), "在文件管理器中显示");
  perform(w.actions(hit), "复制路径");
  // Removing the only pin stores an empty array.
  EXPECT_EQ(f.settings.bytes(keys::sidebarPlaces), platform::Bytes({'[', ']'}));
  // The menu is built anew, since the kept list would still show the old title.
  EXPECT_EQ(titles(w.actions(folderHit))[3], "添加到侧栏");
  EXPECT_EQ(w.state().copied, "已复制路径");
  EXPECT_EQ(f.commands.board.contents()->text(), "/home/u/c.txt");
  EXPECT_EQ(f.workspace.revealed, (std::vector<std::string>{"/home/u/c.txt"}));
  perform(w.actions(hit), "取消收藏");
  EXPECT_FALSE(f.registry.starredSet.contains(hit.id));
  perform(w.actions(nasFile), "快速查看");
  EXPECT_TRUE(w.state().quickLook);
  // Choosing Quick Look from the menu also selects the row, so the preview shows the file that was
  // clicked and not the one selected before.
  EXPECT_EQ(w.state().selected.primary, nasFile.id);

  // A failed launch of "打开方式…" goes to the alert.
  f.workspace.launchError = "无法启动应用程序";
  // The chooser is recorded as asked for even though the launch fails, and the error text reaches
  // the registry's alert unchanged.
  perform(w.actions(hit), "打开方式…");
  EXPECT_EQ(f.workspace.choices, (std::vector<std::string>{"/home/u/c.txt"}));
  EXPECT_EQ(f.registry.alert(), "无法启动应用程序");
}

TEST(WindowActionsTest, NoFavouriteOrEnclosingFolderWhileAFolderIsShown) {
  Fixture f;
  auto rows = files(1);
  BrowserController& w = f.window(rows, std::string("/home/u"));
  // The full list is compared, so an extra entry for starring or for the enclosing folder would
  // fail. In their place the folder brings its edit entries for creating and pasting.
  EXPECT_EQ(
      titles(w.actions(rows[0])),
      (std::vector<std::string>{"打开", "快速查看", "打开方式…", "在文件管理器中显示", "复制路径",
                                "新建文件夹…", "重命名…", "复制 1 项", "标签与颜色…",
                                "粘贴到当前文件夹", "移动剪贴板项目到此处", "将 1 项移到废纸篓…"}));
}

TEST(WindowActionsTest, TheMenuBarBundleActsOnItsWindow) {
  Fixture f;
  BrowserController& w = f.window(files(2), std::string("/home/u/sub"));
  // The bundle is taken once and used to the end. Its entries must therefore act on the window as
  // it is when they run, not as it was at this point.
  auto bundle = w.workspaceActions();
  EXPECT_EQ(titles(bundle.navigation),
            (std::vector<std::string>{"后退", "前进", "上层文件夹", "个人主目录", "前往文件夹…",
                                      "搜索文件…", "存储管理…"}));
  perform(bundle.navigation, "存储管理…");
  EXPECT_TRUE(w.state().managingStorage);
  // No dialog exists here to close itself, so the state is put back by hand before the next
  // entries are tried.
  w.stateForTests().managingStorage = false;
  perform(bundle.navigation, "搜索文件…");
  EXPECT_EQ(w.state().focus, Focus::search);
  // The steps depend on each other: up leads from /home/u/sub to /home/u, back returns to the
  // subfolder, and forward comes to /home/u again. Leaving one out changes what the next one
  // finds.
  perform(bundle.navigation, "上层文件夹");
  EXPECT_EQ(w.state().browser.directory(), "/home/u");
  perform(bundle.navigation, "后退");
  EXPECT_EQ(w.state().browser.directory(), "/home/u/sub");
  perform(bundle.navigation, "前进");
  EXPECT_EQ(w.state().browser.directory(), "/home/u");
  EXPECT_TRUE(w.pending().calls.empty());
  perform(bundle.navigation, "个人主目录");
  EXPECT_EQ(w.state().browser.directory(), browser::Browser::home());
  perform(bundle.navigation, "前往文件夹…");
  EXPECT_TRUE(w.state().enteringPath);

  // Mode, hidden items and inspector are pairs of get and set tied to the window, so a value that
  // was set can be read back through the same bundle.
  bundle.mode.set(ResultMode::gallery);
  EXPECT_EQ(bundle.mode.get(), ResultMode::gallery);
  bundle.hidden.set(true);
  EXPECT_TRUE(w.state().showHidden);
  bundle.inspector.set(false);
  EXPECT_FALSE(bundle.inspector.get());
}

TEST(WindowActionsTest, ClicksExtendAndToggle) {
  Fixture f;
  auto rows = files(5);
  BrowserController& w = f.window(rows);
  w.stateForTests().selectAllHits = true;
  w.click(rows[1], Qt::NoModifier);
  // A plain click ends the selection of all hits. If the flag stayed, later commands would still
  // act on hits the user no longer sees selected.
  EXPECT_FALSE(w.state().selectAllHits);
  EXPECT_EQ(w.state().selected, FileSelection(rows[1].id));
  w.click(rows[3], Qt::ShiftModifier);
  // The range runs from the row of the last plain click to this one: 1, 2 and 3.
  EXPECT_EQ(w.state().selected.ids.size(), 3u);
  // Row 2 is already in the selection, so Ctrl takes it out and leaves 1 and 3 with a gap between
  // them.
  w.click(rows[2], Qt::ControlModifier);
  EXPECT_EQ(w.state().selected.ids, (std::set<std::string>{rows[1].id, rows[3].id}));

  // The limit belongs to the files of the chosen folder: picking a file keeps it at 1500, while
  // picking in the folders column sets it back to 500.
  w.stateForTests().columnLimit = 1500;
  w.select(rows[0], ResultColumn::files, false);
  EXPECT_EQ(w.state().columnLimit, 1500);
  w.select(rows[0], ResultColumn::folders, false);
  EXPECT_EQ(w.state().columnLimit, 500);
  EXPECT_EQ(w.state().activeColumn, ResultColumn::folders);
}

// Opening rows.

struct TempTree {
  // Opening a link resolves it on the real file system, so real links are needed. The random part
  // of the name keeps runs at the same time from sharing a folder.
  TempTree() {
    root = std::filesystem::temp_directory_path() /
           ("pw-open-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    std::filesystem::create_directories(root / "target");
    std::ofstream(root / "plain.txt") << "x";
    std::filesystem::create_directory_symlink(root / "target", root / "to-folder");
    std::filesystem::create_symlink(root / "plain.txt", root / "to-file");
  }
  // remove_all deletes the links themselves and does not follow them.
  ~TempTree() { std::filesystem::remove_all(root); }
  // The row is marked as a link by hand, as pathRow does not look at the disk. isDirectory stays
  // false even for the link to a folder, so the window learns what lies behind it only by
  // resolving it.
  BrowserFile link(const char* name) const {
    BrowserFile row = pathRow((root / name).string());
    row.isLink = true;
    return row;
  }
  std::filesystem::path root;
};

// The blocks use new windows but one fixture, so alerts, recorded openings and the workspace's
// outcome carry over from block to block. That is why blocks reset what they set and compare with
// the number of openings before.
TEST(OpenItemTest, EveryBranch) {
  Fixture f;
  sources::SavedFolder away = testing::awayFolder();
  f.registry.folderList.push_back(away);
  TempTree tree;
  BrowserFile offlineFolder = pathRow("/media/old/docs", true, away.device());
  BrowserFile nasFolder = pathRow("/家里/docs", true, nasDevice(std::nullopt));
  // The path within the share is what browsing goes by; the scope below must hold "docs" and not
  // the row's whole path.
  nasFolder.relative = "docs";
  BrowserFile nasFile = pathRow("/家里/a.txt", false, nasDevice(std::nullopt));
  // The share has a mapping, but to a folder assumed not to exist, which leads to the case that
  // cannot be confirmed.
  BrowserFile mappedFile = pathRow("/elsewhere/a.txt", false, nasDevice("/nonexistent-mount"));
  BrowserFile plain = pathRow((tree.root / "plain.txt").string());
  BrowserFile toFolder = tree.link("to-folder");
  BrowserFile toFile = tree.link("to-file");
  std::vector<BrowserFile> rows = {offlineFolder, nasFolder, nasFile, mappedFile,
                                   plain,         toFolder,  toFile};
  auto fresh = [&]() -> BrowserController& { return f.window(rows); };

  {  // An offline device's folder is previewed, not entered.
    BrowserController& w = fresh();
    w.openItem(offlineFolder);
    EXPECT_TRUE(w.state().quickLook);
    EXPECT_FALSE(w.state().browser.directory());
    EXPECT_EQ(w.state().selected.primary, offlineFolder.id);
  }
  {  // A NAS folder is browsed inside the window.
    BrowserController& w = fresh();
    w.openItem(nasFolder);
    const auto* remote = w.state().browser.scope.as<browser::Scope::Remote>();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->path, "docs");
    // The history keeps the selection from before the opening, which is the first row that the new
    // window selected, and not the folder that was opened.
    EXPECT_EQ(w.state().browser.past.back().selection, rows[0].id);
  }
  {  // A NAS file of a share without mapping, and a NAS folder opened mapped.
    BrowserController& w = fresh();
    w.openItem(nasFile);
    EXPECT_TRUE(w.state().quickLook);
    BrowserController& v = fresh();
    // The second argument asks for the mapped original. Without a mapping there is none, so the
    // folder is previewed and the window stays in the search.
    v.openItem(nasFolder, true);
    EXPECT_TRUE(v.state().quickLook);
    EXPECT_TRUE(v.state().browser.scope.is<browser::Scope::Mac>());
  }
  {  // A mapping that cannot be confirmed.
    BrowserController& w = fresh();
    w.openItem(mappedFile);
    // The mapping is checked on the held queue, so the alert appears only once that work was
    // released.
    ASSERT_TRUE(settle(f.held, [&] { return f.registry.alert().has_value(); }));
    EXPECT_EQ(f.registry.alert(), "请先挂载对应的共享，并确认路径映射。");
    EXPECT_EQ(w.state().selected.primary, mappedFile.id);
    // Cleared because the registry is shared: a leftover alert would be taken for the result of a
    // later block.
    f.registry.setAlert(std::nullopt);
  }
  {  // A file opens in its application; a refusal names it in the alert.
    BrowserController& w = fresh();
    w.openItem(plain);
    EXPECT_EQ(f.workspace.opened.back(), plain.path());
    f.workspace.outcome = OpenOutcome::failed;
    w.openItem(plain);
    EXPECT_EQ(f.registry.alert(), "无法打开“plain.txt”。");
    // The outcome is put back, or the link to a file further down would be refused as well.
    f.workspace.outcome = OpenOutcome::opened;
    f.registry.setAlert(std::nullopt);
  }
  {  // A link to a folder enters the resolved folder.
    BrowserController& w = fresh();
    w.openItem(toFolder);
    EXPECT_FALSE(w.state().browser.directory());  // resolved off the main thread
    ASSERT_TRUE(settle(f.held, [&] { return w.state().browser.directory().has_value(); }));
    // The expected path is made canonical because the temporary folder may itself lie behind a
    // link, and the window enters the fully resolved one.
    EXPECT_EQ(w.state().browser.directory(),
              std::filesystem::canonical(tree.root / "target").string());
  }
  {  // A link to a file opens the link itself.
    BrowserController& w = fresh();
    // Earlier blocks already opened files, so the wait is for the list to grow and not for it to
    // hold something.
    size_t before = f.workspace.opened.size();
    w.openItem(toFile);
    ASSERT_TRUE(settle(f.held, [&] { return f.workspace.opened.size() > before; }));
    // The link is resolved only to learn what kind of thing it leads to; the path handed over is
    // still the link's.
    EXPECT_EQ(f.workspace.opened.back(), toFile.path());
  }
  {  // The selection moved before the link was resolved: nothing opens.
    BrowserController& w = fresh();
    size_t before = f.workspace.opened.size();
    w.openItem(toFolder);
    w.openItem(toFile);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // both resolutions start
    // Makes sure that both resolutions are really waiting. Otherwise the click below would come
    // too early, and the test would pass without trying the case.
    ASSERT_EQ(f.held.jobs.size(), 2u);
    // The click lands between the request and its result, which the held queue makes possible at
    // an exact point.
    w.click(plain, Qt::NoModifier);
    // The awaited result is that nothing happens, so there is no condition to wait for. A fixed
    // number of rounds gives late work the chance to show up.
    for (int i = 0; i < 50; ++i) {
      f.held.release();
      QCoreApplication::processEvents();
    }
    EXPECT_FALSE(w.state().browser.directory());
    EXPECT_EQ(f.workspace.opened.size(), before);
  }
}

TEST(OpenItemTest, CtrlDownAndTheColumnsRightKeyOpenTheFocusedRow) {
  Fixture f;
  auto rows = files(2);
  BrowserController& w = f.window(rows);
  ASSERT_TRUE(w.handleKey(key(Qt::Key_Down, Ctrl, &f.top)));
  EXPECT_EQ(f.workspace.opened, (std::vector<std::string>{rows[0].path()}));
  KeyPress repeat = key(Qt::Key_Down, Ctrl, &f.top);
  repeat.autoRepeat = true;
  // Unlike a held Ctrl+C, the repeat is taken by the window, but the file is not opened a second
  // time.
  EXPECT_TRUE(w.handleKey(repeat));
  EXPECT_EQ(f.workspace.opened.size(), 1u);

  BrowserController& columns = f.window({pathRow("/home/u/sub", true)}, std::string("/home/u"));
  // The mode is what gives Right and Left their meaning here: in columns they enter the selected
  // folder and leave it again.
  columns.stateForTests().mode = ResultMode::columns;
  ASSERT_TRUE(columns.handleKey(key(Qt::Key_Right, Qt::NoModifier, &f.top)));
  EXPECT_EQ(columns.state().browser.directory(), "/home/u/sub");
  ASSERT_TRUE(columns.handleKey(key(Qt::Key_Left, Qt::NoModifier, &f.top)));
  EXPECT_EQ(columns.state().browser.directory(), "/home/u");
  // Leaving a folder selects it in its parent, so Right would enter the same one again.
  EXPECT_EQ(columns.state().selected.primary, "/home/u/sub");
}

}  // namespace
}  // namespace pw::window
