// The commands a browser window offers to its menus, and the services its
// keys, menus and openings call: the file actions of a menu (a title and what
// choosing it does), the bundle the menu bar shows for the active window, the
// desktop's open / reveal / open-with, and the operations whose bodies belong
// to other parts of the window (the operation queue's commands, paging,
// history), which for now only record how they were called.
#pragma once

#include <QObject>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "window/result_mode.h"

namespace pw::window {

// One menu entry: the title shown verbatim and what choosing it does. The
// entries of one list have distinct titles.
struct FileAction {
  std::string title;
  std::function<void()> perform;
  // The window's own key for the command, as the menu bar shows it beside
  // the title ("Ctrl+Shift+N", "F2"); empty when it has none. The window's
  // key handler answers it, so menus show it without binding it.
  std::string key = {};
};

// The window's own commands behind the edit menu while no text field has the
// keyboard: each is set exactly while the window's command can act (the
// operation queue's undo and redo, copying the selection to the file
// clipboard, pasting into the browsed folder, selecting every row).
struct WindowEdits {
  std::function<void()> undo, redo, copy, paste, selectAll;
};

// A two-way binding to one value of a window.
template <typename T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;
};

// What the menu bar shows for the active browser window, made fresh from its
// state each time a menu opens; every action acts on that window when chosen.
struct WorkspaceActions {
  std::vector<FileAction> edits;       // the commands for the selection and the folder
  std::vector<FileAction> navigation;  // always the seven navigation commands
  Binding<ResultMode> mode;
  Binding<bool> inspector;
  Binding<bool> hidden;
  WindowEdits editing;
};

// What came of opening a file in its default application.
enum class OpenOutcome {
  opened,
  noApplication,  // no application on this desktop can open the file's type
  failed,         // the application would not start
};

// The desktop's handling of files, behind an interface so that tests can
// answer for it. Main thread.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens `path` with its default application.
  virtual OpenOutcome open(const std::string& path) = 0;
  // Shows `path` selected in the file manager (its folder when none answers).
  virtual void reveal(const std::string& path) = 0;
  // Lets the user pick an application for `path` in a dialog over `window`
  // (a browser window; none: the active window) and launches it; `done`
  // gets the launch's error text, or nothing after a success or a cancel.
  virtual void openWith(const QObject* window, const std::string& path,
                        std::function<void(std::optional<std::string> error)> done) = 0;
};

// Keeps what it is asked; `outcome` answers open().
class RecordingWorkspace final : public Workspace {
 public:
  OpenOutcome open(const std::string& path) override {
    opened.push_back(path);
    return outcome;
  }
  void reveal(const std::string& path) override { revealed.push_back(path); }
  void openWith(const QObject*, const std::string& path,
                std::function<void(std::optional<std::string>)> done) override {
    choices.push_back(path);
    if (done) done(launchError);
  }
  OpenOutcome outcome = OpenOutcome::opened;
  std::optional<std::string> launchError;
  std::vector<std::string> opened, revealed, choices;
};

// The operations the keys and menus call whose bodies are still to come (the
// sidebar pins, paging, the history and the folder rows of the list). Each
// call is recorded as one line, its name and arguments ("travel(back)"), so
// that tests can assert on what a key or a menu entry asked for.
struct PendingOperations {
  void call(std::string line) { calls.push_back(std::move(line)); }

  std::vector<std::string> calls;
};

}  // namespace pw::window
