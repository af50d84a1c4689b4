// The window's file commands: which items a command acts on (fetching every
// hit when all are selected), the clipboard, pasting, copy plans, the Trash
// confirmation, undo, redo and retry, the name dialog, and the one submit
// path whose completion reports, updates the catalogues, selects the results
// and reads the folder again.
#include <QFile>
#include <QPointer>
#include <algorithm>
#include <filesystem>

#include "platform/runtime/task.h"
#include "search_rows.h"
#include "window/browser_controller.h"

namespace pw::window {

namespace {

// Largest number of hits asked for in one step when a command needs all of them; 10000 hits take
// three requests if each page comes back full.
constexpr int64_t kGatherPage = 4096;
const char* const kReadOnly = "离线记录和 NAS 搜索结果只读。请打开已挂载的文件夹后操作。";

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Decides whether a batch needs the confirmation prompt; a single edit with a Trash target is
// enough. Undo, redo and retry ask this because their batches come from the queue and can hold
// such edits too.
bool movesToTrash(const Batch& edits) {
  return std::any_of(edits.begin(), edits.end(),
                     [](const FileEdit& e) { return e.trashTarget().has_value(); });
}

// The registry's view of a change: paths as the file system's bytes.
std::vector<sources::FileChange> catalogueChanges(const std::vector<fileops::FileChange>& changes) {
  // A side that is missing in the change stays missing here, so the registry can still tell a
  // change without a source or without a destination from a move.
  std::vector<sources::FileChange> out;
  out.reserve(changes.size());
  for (const auto& c : changes) {
    sources::FileChange change;
    if (c.from) change.from = fileops::localPath(*c.from);
    if (c.to) change.to = fileops::localPath(*c.to);
    change.directory = c.directory;
    change.undoable = c.undo.has_value();
    change.historyID = c.historyID;
    out.push_back(std::move(change));
  }
  return out;
}

}  // namespace

// Items.

void BrowserController::withItems(const BrowserFile* row, bool paths, ItemAction action) {
  // A row outside the selection is acted on alone and leaves the selection as it is. A null row,
  // or one inside the selection, means the whole selection.
  const WindowState& s = state_;
  const auto& results = s.browser.results();
  std::vector<BrowserFile> rows;
  bool fromSelection = !row || s.selected.ids.contains(row->id);
  if (!fromSelection) {
    rows.push_back(*row);
  } else {
    for (const BrowserFile& r : results) {
      if (s.selected.ids.contains(r.id)) rows.push_back(r);
    }
  }
  // Loaded rows are only part of the hits, so select-all has to fetch the rest. With 500 rows
  // loaded and selected out of 12000, the action waits for gatherHits; if one loaded row is not
  // selected, only the selected rows are delivered.
  if (fromSelection && s.selectAllHits && s.session &&
      static_cast<int64_t>(rows.size()) < s.browser.total && rows.size() == results.size()) {
    keepOneShot(gatherHits(s.session, s.browser.total, s.browser.searchDevices(), paths,
                           std::move(action)));
    return;
  }
  deliverItems(rows, paths, action);
}

// The action is called at most once, and not at all for an empty list. Commands that only need
// paths pass true and so also work on read-only rows.
void BrowserController::deliverItems(const std::vector<BrowserFile>& rows, bool paths,
                                     const ItemAction& action) {
  if (rows.empty()) return;
  if (!paths) {
    auto offline = state_.browser.offline();
    // A single NAS or offline row refuses the whole command, so a file operation is never carried
    // out on just part of what was selected.
    bool readOnly = std::any_of(rows.begin(), rows.end(), [&](const BrowserFile& r) {
      return r.device.nas.has_value() || offline.contains(r.device);
    });
    if (readOnly) {
      services_.registry.setAlert(kReadOnly);
      return;
    }
  }
  std::vector<FileItem> items;
  items.reserve(rows.size());
  for (const BrowserFile& r : rows) items.push_back(FileItem::fromRow(r));
  action(*this, std::move(items));
}

// Reads every hit in the background, then delivers them through the same checks as loaded rows.
// Any failed page abandons the command with an alert; a cancellation stays silent.
platform::Task<void> BrowserController::gatherHits(
    std::shared_ptr<bindings::SearchSessionProtocol> session, int64_t total,
    std::map<std::string, sources::Device> devices, bool paths, ItemAction action) {
  auto cancellation = co_await platform::currentCancellation();
  if (cancellation.isCancelled()) co_return;
  SearchBackend* backend = &services_.search;
  auto work =
      [backend, session, total, devices = std::move(devices)](
          const platform::Cancellation& flag) -> platform::Result<std::vector<BrowserFile>> {
    sources::WorkCancellation cancel(flag);
    std::vector<BrowserFile> rows;
    while (static_cast<int64_t>(rows.size()) < total) {
      // The number of rows gathered so far is the next offset, so short pages are fine: after 4096
      // and then 1000 hits, the next request starts at 5096.
      auto page = backend->page(*session, rows.size(), static_cast<uint32_t>(kGatherPage), cancel);
      if (!page) return std::unexpected(page.error());
      // An empty page before the total is reached would repeat the same request forever, so it
      // counts as an error.
      if (page->hits.empty()) {
        return std::unexpected(platform::foundationError(platform::FileError::fileReadCorruptFile));
      }
      for (const auto& hit : page->hits) {
        auto device = devices.find(hit.sourceId);
        if (device == devices.end()) {
          return std::unexpected(platform::foundationError(platform::FileError::fileNoSuchFile));
        }
        rows.push_back(BrowserFile::hit(hit, device->second));
      }
    }
    return rows;
  };
  auto rows = co_await platform::runInBackground(services_.queue, work);
  if (cancellation.isCancelled()) co_return;
  if (!rows) {
    if (!platform::isCancellation(rows.error()))
      services_.registry.setAlert(rows.error().description);
    co_return;
  }
  // The hits were gathered for one search with everything selected. If the search or that
  // selection changed meanwhile, the action would hit items the user no longer has selected.
  if (state_.session != session || !state_.selectAllHits) co_return;
  deliverItems(*rows, paths, action);
}

// The clipboard.

void BrowserController::copyFiles(const std::vector<FileItem>& items) {
  if (items.empty()) return;
  if (!services_.commands.clipboard().write(items)) {
    services_.registry.setAlert("无法将所选项目写入剪贴板。");
    return;
  }
  showCopied("已复制 " + std::to_string(items.size()) + " 项");
}

void BrowserController::copyPaths(const std::vector<FileItem>& items) {
  QStringList paths;
  for (const FileItem& item : items)
    paths.append(QFile::decodeName(fileops::plainPath(item.url).c_str()));
  services_.commands.clipboard().paths(paths);
  showCopied("已复制路径");
}

// Needs an open folder. Copies go through prepareCopy, which looks for conflicts first; moves are
// submitted directly, each item keeping its file name in the current folder.
void BrowserController::paste(bool moving) {
  auto folder = state_.browser.directory();
  if (!folder) return;
  auto items = services_.commands.clipboard().read();
  if (items.empty()) {
    services_.registry.setAlert("剪贴板中没有可粘贴的文件或文件夹。");
    return;
  }
  if (!moving) {
    prepareCopy(std::move(items), *folder);
    return;
  }
  Batch edits;
  for (const FileItem& item : items) {
    auto name = std::filesystem::path(fileops::plainPath(item.url)).filename();
    std::string to = (std::filesystem::path(*folder) / name).string();
    edits.push_back(FileEdit::Move{item, fileops::fileUrl(to)});
  }
  submit(std::move(edits), false, false, false, false);
}

void BrowserController::prepareCopy(std::vector<FileItem> items, const std::string& folder) {
  // One copy at a time: a new one is ignored while a plan is being made or while conflicts wait
  // for an answer. Closing the conflict sheet clears the second condition.
  if (state_.preparingCopy || state_.copies) return;
  state_.preparingCopy = true;
  touch();
  keepOneShot(planCopy(std::move(items), folder, state_.skipCopies));
}

platform::Task<void> BrowserController::planCopy(std::vector<FileItem> items, std::string folder,
                                                 bool skip) {
  auto cancellation = co_await platform::currentCancellation();
  QUrl target = fileops::fileUrl(folder);
  auto survey = fileops::CopyPlan::survey(std::move(items), target, skip);
  auto plan = co_await std::move(survey);
  if (cancellation.isCancelled()) co_return;  // the window is closing
  state_.preparingCopy = false;
  // Leaving the folder during the survey drops the plan. With conflicts the plan is parked in the
  // state for the sheet to resolve; without any, it is submitted right here.
  if (plan && state_.browser.directory() == folder) {
    if (!plan->conflicts.empty()) {
      state_.copies = std::move(*plan);
    } else {
      Batch edits;
      for (const FileItem& item : plan->files) {
        edits.push_back(FileEdit::Copy{item, plan->directory});
      }
      submit(std::move(edits), false, false, skip, false);
    }
  }
  touch();
}

// The Trash, undo, redo and retry.

void BrowserController::confirmTrash(const std::vector<FileItem>& items) {
  if (items.empty()) return;
  Batch edits;
  for (const FileItem& item : items) edits.push_back(FileEdit::Trash{item});
  askTrash(std::move(edits), false, false);
}

// Only stores the batch and its direction; nothing is submitted until answerTrash confirms. The
// flags travel with the prompt so that a confirmed undo still reaches the queue as an undo.
void BrowserController::askTrash(std::vector<FileEdit> edits, bool undoing, bool redoing) {
  state_.trashPrompt = TrashPrompt{std::move(edits), undoing, redoing};
  touch();
}

void BrowserController::answerTrash(bool confirmed) {
  auto prompt = std::move(state_.trashPrompt);
  // Moving from an optional leaves it engaged, so the reset is what closes the prompt. A refusal
  // drops the batch, and a second answer finds nothing to submit.
  state_.trashPrompt.reset();
  if (confirmed && prompt) submit(prompt->edits, prompt->undoing, prompt->redoing, false, false);
  touch();
}

void BrowserController::undoEdits(bool redo) {
  FileCommands& queue = services_.commands;
  // Undo and redo batches are taken from the queue only while it is idle.
  if (queue.running()) return;
  Batch edits = redo ? queue.redo() : queue.undo();
  if (movesToTrash(edits)) {
    askTrash(std::move(edits), !redo, redo);
    return;
  }
  submit(std::move(edits), !redo, redo, false, false);
}

void BrowserController::retry() {
  Batch edits = services_.commands.retry();
  if (movesToTrash(edits)) {
    askTrash(std::move(edits), false, false);
    return;
  }
  submit(std::move(edits), false, false, false, false);
}

// The one way into the queue.

void BrowserController::submit(Batch edits, bool undoing, bool redoing, bool skip, bool restoring) {
  QPointer<BrowserController> self(this);
  // The completion can run long after this call, when the window is gone or shows another folder.
  // The guarded pointer covers the first case and the remembered folder the second.
  auto submittedIn = state_.browser.directory();
  auto completion = [self, submittedIn, undoing, catalogueUndo = undoing || redoing || restoring,
                     lease = state_.browser.lease](const FileReport& report) {
    (void)lease;  // held until the batch has ended
    if (!self) return;
    BrowserController& c = *self;
    // The message comes before the check for changes, so a batch that changed nothing can still
    // report why.
    if (auto summary = report.message()) c.services_.registry.setAlert(summary->toStdString());
    if (report.changes.empty()) return;
    c.services_.registry.apply(catalogueChanges(report.changes), catalogueUndo);
    WindowState& s = c.state_;
    // Kept listings may predate the change, and loadDirectory would show them at once, so all of
    // them are dropped, not just the current folder's.
    s.recentDirectories.clear();
    auto now = s.browser.directory();
    if (!now) {
      c.touch();
      return;
    }
    // Results are selected only if the window still shows the folder the batch was submitted from;
    // both are set here, so submittedIn can be dereferenced below.
    if (submittedIn == now) {
      std::set<std::string> names;
      for (const auto& change : report.changes) {
        if (!change.to) continue;
        std::string to = fileops::localPath(*change.to);
        if (undoing && parentOf(to) != *submittedIn) continue;
        names.insert(std::filesystem::path(to).filename().string());
      }
      s.pendingSelection = std::move(names);
    }
    // The revision is part of the directory request, so raising it makes the current request
    // differ from the one already loaded and the folder is read again.
    ++s.refreshRevision;
    c.touch();
  };
  services_.commands.submit(std::move(edits), undoing, redoing, skip, std::move(completion));
}

// Row commands of the inspector.

void BrowserController::copyInspectedPath(const BrowserFile& row) {
  copyPaths({FileItem::fromRow(row)});
}

void BrowserController::toggleStar(const BrowserFile& row) {
  auto done = state_.browser.toggleStar(row);
  if (!done) services_.registry.setAlert(done.error().description);
  touch();
}

// The name dialog and the sheets.

void BrowserController::renameItems(std::vector<FileItem> items) {
  // A single item gets the name dialog, several get the batch sheet. An empty list also takes the
  // second path, where batchRename ignores it.
  if (items.size() == 1) {
    promptName(items.front());
  } else {
    batchRename(std::move(items));
  }
}

void BrowserController::batchRename(std::vector<FileItem> items) {
  if (items.empty()) return;
  state_.batch = std::move(items);
  touch();
}

void BrowserController::tagItems(std::vector<FileItem> items) {
  if (items.empty()) return;
  state_.tagging = std::move(items);
  touch();
}

// With an item the prompt renames it within its parent folder; without one it creates a folder in
// the current directory, and does nothing if none is open. The fresh id lets acceptName recognise
// answers meant for an earlier prompt.
void BrowserController::promptName(const std::optional<FileItem>& item) {
  std::optional<std::string> folder =
      item ? std::optional(parentOf(fileops::plainPath(item->url))) : state_.browser.directory();
  if (!folder) return;
  state_.namePrompt = NamePrompt{QUuid::createUuid(), *folder, item};
  touch();
}

bool BrowserController::nameValid(const NamePrompt& prompt, const QString& name) {
  if (!FileEdit::validName(name)) return false;
  // An unchanged name is refused, so accepting the dialog as it opened cannot queue an empty
  // rename.
  return !prompt.item || name != nameOf(*prompt.item);
}

QString BrowserController::nameOf(const FileItem& item) {
  return QFile::decodeName(std::filesystem::path(fileops::plainPath(item.url)).filename().c_str());
}

// Turns the prompt and the typed name into the edit that acceptName expects, or nothing if the
// name is not valid. The prompt's item alone decides between renaming and creating a folder.
std::optional<FileEdit> BrowserController::nameEdit(const NamePrompt& prompt, const QString& name) {
  if (!nameValid(prompt, name)) return std::nullopt;
  if (prompt.item) return FileEdit(FileEdit::Rename{*prompt.item, name});
  return FileEdit(FileEdit::CreateFolder{fileops::fileUrl(prompt.directory), name});
}

void BrowserController::acceptName(const QUuid& id, FileEdit edit) {
  // An answer for a prompt that has been closed or replaced is ignored, which also stops a double
  // accept from submitting twice.
  if (!state_.namePrompt || state_.namePrompt->id != id) return;
  state_.namePrompt.reset();
  state_.focus = Focus::results;
  submit({std::move(edit)}, false, false, false, false);
  touch();
}

// Clears the state behind the closed sheet without submitting anything. The name sheet also hands
// the focus back to the results.
void BrowserController::commandSheetClosed(CommandSheet sheet) {
  switch (sheet) {
    case CommandSheet::name:
      state_.namePrompt.reset();
      state_.focus = Focus::results;
      break;
    case CommandSheet::tags:
      state_.tagging.clear();
      break;
    case CommandSheet::batchRename:
      state_.batch.clear();
      break;
    case CommandSheet::copyConflicts:
      state_.copies.reset();
      break;
  }
  touch();
}

void BrowserController::submitFromSheet(Batch edits, bool skip) {
  submit(std::move(edits), false, false, skip, false);
}

// Items put back where they came from are reported to the catalogues like an undo; those restored
// elsewhere count as ordinary changes.
void BrowserController::restoreFromTrash(Batch edits, bool toOriginal) {
  submit(std::move(edits), false, false, false, toOriginal);
}

}  // namespace pw::window
