// What the window's menus offer (the edit commands with their live counts, a
// row's context menu, the menu bar's bundle) and what opening or clicking a
// row does.
#include <QPointer>
#include <algorithm>
#include <filesystem>

#include "platform/runtime/task.h"
#include "window/browser_controller.h"
#include "window/frame_views.h"

namespace pw::window {

namespace {

std::string count(uint64_t n) { return std::to_string(n); }

}  // namespace

std::vector<std::string> BrowserController::sidebarShortcuts() const {
  return pinnedFolders(state_.places, true);
}

// Without a row the commands are for the selection; with background set only the folder's and the
// queue's commands remain. The titles carry counts from the moment the list is built, while the
// items are gathered when a command is chosen.
std::vector<FileAction> BrowserController::editActions(const BrowserFile* row, bool background) {
  const WindowState& s = state_;
  std::vector<FileAction> list;
  // A folder that could not be read offers nothing, not even undo.
  if (s.directoryError) return list;
  bool folder = s.browser.directory().has_value();
  // With all hits selected the count is the search's total, not the number of selected ids. A
  // negative total counts as 0.
  uint64_t selection = s.selectAllHits
                           ? static_cast<uint64_t>(std::max<int64_t>(s.browser.total, 0))
                           : s.selected.ids.size();
  // A row inside the selection stands for all of it, a row outside for itself alone. With three
  // rows selected, n is 3 on one of them, 1 on another row and 0 on the background.
  uint64_t n = background ? 0 : !row || s.selected.ids.contains(row->id) ? selection : 1;
  // A menu may outlive the controller. The pointer then reads null and the commands do nothing.
  QPointer<BrowserController> self(this);
  // Copied, because the caller's row may be gone by the time a command is chosen.
  std::optional<BrowserFile> target = row ? std::optional<BrowserFile>(*row) : std::nullopt;
  using C = BrowserController;
  using Items = std::vector<FileItem>;
  auto items = [self, target](bool paths, ItemAction then) {
    return [self, target, paths, then] {
      if (self) self->withItems(target ? &*target : nullptr, paths, then);
    };
  };
  // The body is a plain function pointer, so the lambdas given to it cannot capture and must reach
  // the window through their argument. That keeps the test of self in one place.
  auto command = [self](void (*body)(C&)) {
    return [self, body] {
      if (self) body(*self);
    };
  };

  if (folder) {
    list.push_back(
        {"新建文件夹…", command([](C& c) { c.promptName(std::nullopt); }), "Ctrl+Shift+N"});
  }
  if (n == 1) {
    list.push_back({"重命名…", items(false, [](C& c, Items i) { c.promptName(i.front()); }), "F2"});
  }
  // Shares F2 with the single rename above; the two conditions exclude each other, so the key
  // appears once in a list.
  if (n >= 2) {
    list.push_back({"批量重命名…", items(false, [](C& c, Items i) { c.batchRename(i); }), "F2"});
    list.push_back({"复制 " + count(n) + " 条路径",
                    items(true, [](C& c, Items i) { c.copyPaths(i); }), "Ctrl+Alt+C"});
  }
  if (n >= 1) {
    list.push_back({"复制 " + count(n) + " 项", items(false, [](C& c, Items i) { c.copyFiles(i); }),
                    "Ctrl+C"});
    list.push_back({"标签与颜色…", items(false, [](C& c, Items i) { c.tagItems(i); })});
  }
  if (folder) {
    list.push_back({"粘贴到当前文件夹", command([](C& c) { c.paste(false); }), "Ctrl+V"});
    list.push_back({"移动剪贴板项目到此处", command([](C& c) { c.paste(true); }), "Ctrl+Alt+V"});
  }
  if (n >= 1) {
    list.push_back({"将 " + count(n) + " 项移到废纸篓…",
                    items(false, [](C& c, Items i) { c.confirmTrash(i); }), "Delete"});
  }
  const FileCommands& queue = services_.commands;
  // While the queue is running, undo, redo and retry are left out altogether.
  if (!queue.running()) {
    if (size_t undo = queue.undo().size(); undo > 0) {
      list.push_back({"撤销上次操作（" + count(undo) + " 项）",
                      command([](C& c) { c.undoEdits(false); }), "Ctrl+Z"});
    }
    if (!queue.redo().empty()) {
      list.push_back({"重做上次操作", command([](C& c) { c.undoEdits(true); }), "Ctrl+Shift+Z"});
    }
    if (!queue.retry().empty()) {
      list.push_back({"重试未完成项目…", command([](C& c) { c.retry(); })});
    }
  }
  return list;
}

// Tells three kinds of row apart, in this order: on a NAS, on another device that is offline, and
// reachable on this computer. The first two return early with short lists, so the edit commands at
// the end are added for the third kind only. The closures hold copies of the row or its path, as
// the menu outlasts the call.
std::vector<FileAction> BrowserController::actions(const BrowserFile& r) {
  const WindowState& s = state_;
  std::vector<FileAction> list;
  QPointer<BrowserController> self(this);
  bool folder = s.browser.directory().has_value();
  bool offline = s.browser.offline().contains(r.device);
  std::string path = r.path();

  FileAction quickLook{"快速查看", [self, r] {
                         if (self) self->select(r, ResultColumn::files, true);
                       }};
  FileAction copyPath{"复制路径", [self, r] {
                        if (self) self->copyInspectedPath(r);
                      }};
  // The title shows the star as it is now, while choosing the entry flips whatever holds then. A
  // failure is shown as an alert, and the views are refreshed either way.
  auto favourite = [&] {
    bool starred = s.browser.starred().contains(r.id);
    list.push_back({starred ? "取消收藏" : "添加收藏", [self, r] {
                      if (!self) return;
                      auto done = self->state_.browser.toggleStar(r);
                      if (!done) self->services_.registry.setAlert(done.error().description);
                      self->touch();
                    }});
  };

  if (const auto& nas = r.device.nas) {
    if (r.isDirectory) {
      list.push_back({"浏览共享目录", [self, r] {
                        if (self) self->openItem(r, false);
                      }});
    }
    list.push_back(quickLook);
    // An offline NAS loses only this entry; browsing and the quick look stay on offer.
    if (nas->mapping && !offline) {
      list.push_back({"打开已映射原件", [self, r] {
                        if (self) self->openItem(r, true);
                      }});
    }
    list.push_back(copyPath);
    return list;
  }
  if (offline) {
    list.push_back(quickLook);
    list.push_back(copyPath);
    // The favourite entry is offered among search results, not while browsing a folder.
    if (!folder) favourite();
    return list;
  }

  list.push_back({"打开", [self, r] {
                    if (self) self->openItem(r, false);
                  }});
  list.push_back(quickLook);
  if (r.isDirectory) {
    list.push_back({"在新标签页中打开", [self, path] {
                      if (self) self->openTab(path);
                    }});
    auto pinned = sidebarShortcuts();
    // Both entries make the same call: no position takes the folder out of the sidebar, position 0
    // puts it in.
    if (std::find(pinned.begin(), pinned.end(), path) != pinned.end()) {
      list.push_back({"从侧栏移除", [self, path] {
                        if (self) self->moveShortcut(path, std::nullopt);
                      }});
    } else {
      list.push_back({"添加到侧栏", [self, path] {
                        if (self) self->moveShortcut(path, 0);
                      }});
    }
  } else {
    list.push_back({"打开方式…", [self, path] {
                      if (!self) return;
                      // The answer may come after the window has gone, so self is tested again
                      // inside. No error text means there is nothing to report.
                      self->workspace().openWith(self->state_.reference.window, path,
                                                 [self](std::optional<std::string> error) {
                                                   if (self && error)
                                                     self->services_.registry.setAlert(*error);
                                                 });
                    }});
  }
  if (!folder) {
    // Passing the name lets enter() select this row in the folder it opens.
    list.push_back({"打开所在文件夹", [self, r] {
                      if (self) self->enter(r.directory(), r.name);
                    }});
  }
  list.push_back({"在文件管理器中显示", [self, path] {
                    if (self) self->workspace().reveal(path);
                  }});
  list.push_back(copyPath);
  if (!folder) favourite();
  for (FileAction& action : editActions(&r, false)) list.push_back(std::move(action));
  return list;
}

// Values and commands go through self, so a bundle still held after the controller is gone reads
// as list mode with both switches off, and its actions do nothing.
WorkspaceActions BrowserController::workspaceActions() {
  QPointer<BrowserController> self(this);
  auto act = [self](void (*body)(BrowserController&)) {
    return [self, body] {
      if (self) body(*self);
    };
  };
  WorkspaceActions bundle;
  bundle.edits = editActions(nullptr, false);
  // travel() takes true for back and false for forward. These entries are listed in every state;
  // whether a move is possible is not tested here.
  bundle.navigation = {
      {"后退", act([](BrowserController& c) { c.travel(true); }), "Alt+← / Ctrl+["},
      {"前进", act([](BrowserController& c) { c.travel(false); }), "Alt+→ / Ctrl+]"},
      {"上层文件夹", act([](BrowserController& c) { c.goUp(); }), "Alt+↑ / Ctrl+↑"},
      {"个人主目录", act([](BrowserController& c) { c.open(browser::Browser::home()); }),
       "Alt+Home"},
      {"前往文件夹…", act([](BrowserController& c) { c.showSheet(Sheet::goToFolder); }),
       "Ctrl+Shift+G"},
      {"搜索文件…", act([](BrowserController& c) { c.focusSearch(); }), "Ctrl+F"},
      {"存储管理…", act([](BrowserController& c) { c.showSheet(Sheet::storage); }), "Ctrl+K"},
  };
  bundle.editing = windowEdits();
  bundle.mode = {[self] { return self ? self->state_.mode : ResultMode::list; },
                 [self](ResultMode mode) {
                   if (self) self->setMode(mode);
                 }};
  bundle.inspector = {[self] { return self && self->state_.showInspector; },
                      [self](bool on) {
                        if (self) self->setShowInspector(on);
                      }};
  bundle.hidden = {[self] { return self && self->state_.showHidden; },
                   [self](bool on) {
                     if (self) self->setShowHidden(on);
                   }};
  return bundle;
}

// A command that cannot act now is left as an empty function, which is how the caller tells that
// it is unavailable. As in editActions(), a folder error withholds everything that depends on the
// folder, the selection or the queue.
WindowEdits BrowserController::windowEdits() {
  const WindowState& s = state_;
  QPointer<BrowserController> self(this);
  auto act = [self](void (*body)(BrowserController&)) {
    return [self, body] {
      if (self) body(*self);
    };
  };
  WindowEdits edits;
  // Set before the error test below, so selecting all stays possible whenever there are rows.
  if (!s.browser.results().empty()) {
    edits.selectAll = act([](BrowserController& c) { c.selectAll(); });
  }
  // The same conditions as the edit commands of the file menu.
  if (s.directoryError) return edits;
  // The same count as editActions() makes without a row, so copying is available here exactly when
  // that menu lists it.
  uint64_t selection = s.selectAllHits
                           ? static_cast<uint64_t>(std::max<int64_t>(s.browser.total, 0))
                           : s.selected.ids.size();
  if (selection >= 1) {
    edits.copy = act([](BrowserController& c) {
      // The null row stands for the whole selection, which is gathered only when the command is
      // chosen.
      c.withItems(nullptr, false,
                  [](BrowserController& w, std::vector<FileItem> i) { w.copyFiles(i); });
    });
  }
  if (s.browser.directory()) edits.paste = act([](BrowserController& c) { c.paste(false); });
  const FileCommands& queue = services_.commands;
  if (!queue.running() && !queue.undo().empty()) {
    edits.undo = act([](BrowserController& c) { c.undoEdits(false); });
  }
  if (!queue.running() && !queue.redo().empty()) {
    edits.redo = act([](BrowserController& c) { c.undoEdits(true); });
  }
  return edits;
}

// Selection and opening.

void BrowserController::click(const BrowserFile& row, Qt::KeyboardModifiers modifiers) {
  // A click chooses particular rows. Were the flag left set, the edit commands would go on
  // counting the search's total instead of the selected ids.
  state_.selectAllHits = false;
  state_.selected.select(row, state_.browser.results(), modifiers.testFlag(Qt::ShiftModifier),
                         modifiers.testFlag(Qt::ControlModifier));
  state_.activeColumn = ResultColumn::files;
  state_.focus = Focus::results;
  touch();
}

void BrowserController::select(const BrowserFile& row, ResultColumn column, bool preview) {
  // A pick outside the files column takes the limit back to its starting 500; a pick among the
  // files leaves a raised limit alone.
  if (column != ResultColumn::files) state_.columnLimit = 500;
  state_.selectAllHits = false;
  state_.selected = FileSelection(row.id);
  state_.activeColumn = column;
  state_.focus = Focus::results;
  // Only ever turns the quick look on; without preview an open one stays open.
  if (preview) state_.quickLook = true;
  touch();
}

// The order of the cases matters. A NAS folder is browsed in place unless its mapped original is
// asked for, and this comes before the offline test, so it also works while the NAS is offline.
// Other offline rows get the quick look. Local rows are entered, opened or followed as links. What
// remains is on a NAS, and is opened through its mapping or, without one, shown in the quick look.
void BrowserController::openItem(const BrowserFile& row, bool mapped) {
  WindowState& s = state_;
  const auto& nas = row.device.nas;
  if (!mapped && nas && row.isDirectory && row.relative) {
    // A search scope: the search task lists the NAS folder and picks its
    // first row.
    s.browser.navigate(browser::Scope::remote(row.device, *row.relative), s.selected.primary, "");
    s.quickLook = false;
    s.activeColumn = ResultColumn::files;
    s.focus = Focus::results;
    // Emptied after navigate(), which is still given the old primary id.
    s.selected = FileSelection();
    updateSearch("");
    return;
  }
  if (s.browser.offline().contains(row.device)) {
    select(row, ResultColumn::files, true);
    return;
  }
  // Selecting first is also what lets followLink() and openMapped() finish: both give up when the
  // primary selection is no longer this row.
  select(row, ResultColumn::files, false);
  if (!nas) {
    if (row.isDirectory) {
      enter(row.path());
    } else if (!row.isLink) {
      openInDefaultApp(row.path());
    } else {
      // Resolving a link reads the disk, so it is done in the background and the opening follows
      // later.
      oneShots_.push_back(platform::spawn(followLink(row)));
    }
    return;
  }
  if (!nas->mapping) {
    s.quickLook = true;
    touch();
    return;
  }
  oneShots_.push_back(platform::spawn(openMapped(row)));
}

// The row is taken by value because the coroutine outlives the caller's reference while it waits.
platform::Task<void> BrowserController::followLink(BrowserFile row) {
  // The link's target, when it is a folder (a package counts as a file).
  auto work = [path = row.path()](
                  const platform::Cancellation&) -> platform::Result<std::optional<std::string>> {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    // A link that cannot be resolved, such as one whose target is missing, yields no folder and is
    // treated like a link to a file.
    if (error || !std::filesystem::is_directory(resolved, error) || error) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(resolved.string());
  };
  auto target = co_await platform::runInBackground(services_.queue, work);
  if (!target) co_return;  // only a cancellation fails: the window is closing
  // The user selected something else during the wait, so opening this row now would come as a
  // surprise.
  if (state_.selected.primary != row.id) co_return;
  // A folder is entered under its resolved path: a link to /data/photos leads to /data/photos.
  // Anything else is opened by the link's own path.
  if (*target) {
    enter(**target);
  } else {
    openInDefaultApp(row.path());
  }
}

// The NAS description and the path are copied into the work, so the background thread touches
// neither the row nor the state.
platform::Task<void> BrowserController::openMapped(BrowserFile row) {
  auto work = [nas = *row.device.nas, path = row.path()](const platform::Cancellation&) {
    return nas.original(path);
  };
  auto original = co_await platform::runInBackground(services_.queue, work);
  // Tested before the general failure, so that a cancelled lookup ends without an alert.
  if (!original && platform::isCancellation(original.error())) co_return;
  if (!original) {
    services_.registry.setAlert("请先挂载对应的共享，并确认路径映射。");
    co_return;
  }
  // Comes after the alert: a failed mapping is reported even if the selection has moved, but a
  // successful one opens nothing then.
  if (state_.selected.primary != row.id) co_return;
  if (row.isDirectory) {
    enter(*original);
  } else {
    openInDefaultApp(*original);
  }
}

void BrowserController::enter(const std::string& folder, const std::optional<std::string>& name) {
  open(folder);
  // The name is kept only if open() really led to this folder; otherwise it would wait to be
  // selected in a different one.
  if (name && state_.browser.directory() == folder) state_.pendingSelection = {*name};
}

// A missing application is kept in the state as a question, which answerUnopenable() settles. A
// failed start only raises an alert, naming the file without its folder.
void BrowserController::openInDefaultApp(const std::string& path) {
  switch (workspace().open(path)) {
    case OpenOutcome::opened:
      return;
    case OpenOutcome::noApplication:
      state_.unopenable = path;
      touch();
      return;
    case OpenOutcome::failed:
      break;
  }
  std::string name = std::filesystem::path(path).filename().string();
  services_.registry.setAlert("无法打开“" + name + "”。");
}

void BrowserController::answerUnopenable(bool openWith) {
  // A second answer to the same question finds nothing and does nothing.
  if (!state_.unopenable) return;
  std::string path = *state_.unopenable;
  // The path is copied before this reset, and the question is withdrawn before the chooser is
  // asked for, so the two do not stand open together.
  state_.unopenable.reset();
  touch();
  if (!openWith) return;
  QPointer<BrowserController> self(this);
  workspace().openWith(state_.reference.window, path, [self](std::optional<std::string> error) {
    if (self && error) self->services_.registry.setAlert(*error);
  });
}

}  // namespace pw::window
