// The state of the Trash browser sheet: what lies in the Trash folders of the
// window's local volumes and what the queue's history moved there, the
// selection, and the restore edits made of it. It moves nothing itself: the
// edits go to the window's `restore` callback as one batch. Main thread only.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUrl>

#include "fileops/file_operations.h"
#include "fileops/trash_entry.h"
#include "platform/runtime/keyed_task.h"
#include "sources/device.h"

namespace pw::fileops {

class TrashBrowser : public QObject {
  Q_OBJECT

 public:
  // Receives the restore edits; true for "放回原处", false for "恢复到…".
  using Restore = std::function<void(Batch, bool)>;
  // The "files/" folders of the Trash of each volume root (found, never
  // made); blocking, runs on a worker.
  using Locate = std::function<std::vector<QUrl>(const std::vector<std::string>& roots)>;

  // `operations` must outlive the browser.
  TrashBrowser(std::vector<sources::Device> volumes, FileOperations& operations, Restore restore,
               Locate locate = standardTrashFolders, QObject* parent = nullptr);

  // Starts a load (when the sheet is shown; again when shown again).
  void start();
  // Loads again ("刷新"); refused while a load runs.
  void refresh();

  const std::vector<TrashEntry>& entries() const { return entries_; }
  bool loading() const { return loading_; }
  int unavailable() const { return unavailable_; }
  int revision() const { return revision_; }
  // Entry ids; ids not in the list are ignored.
  void setSelected(std::set<std::string> ids);
  const std::set<std::string>& selected() const { return selected_; }
  // The selected entries in list order.
  std::vector<TrashEntry> selection() const;

  bool canRefresh() const { return !loading_; }
  bool canRestoreInto() const;
  // Every selected entry has an origin whose folder was there at the load.
  bool canRestoreToOriginal() const;
  // "已选 S / N".
  QString footer() const;

  // Hands the selection's moves back to their places, then asks to close.
  void restoreToOriginal();
  // Hands the selection's moves into `folder`, then asks to close.
  void restoreInto(const QUrl& folder);

  // The folder of `original`, or "未知"; the Trash folder holding the item
  // (for display).
  static QString originalFolder(const TrashEntry& entry);
  static QString trashFolder(const TrashEntry& entry);

  // The application's lookup: the Trash "files/" folders that exist on the
  // file system of each root (the home Trash on its own volume included).
  static std::vector<QUrl> standardTrashFolders(const std::vector<std::string>& roots);

 signals:
  // Entries, selection, loading or unavailable changed.
  void changed();
  // A restore was handed over; the sheet closes.
  void finished();

 private:
  static platform::Task<void> load(QPointer<TrashBrowser> self, int revision);

  std::vector<sources::Device> volumes_;
  FileOperations& operations_;
  Restore restore_;
  Locate locate_;
  std::vector<TrashEntry> entries_;
  std::set<std::string> reachable_;  // ids of entries whose origin's folder exists
  std::set<std::string> selected_;
  int revision_ = 0;
  bool loading_ = true;
  int unavailable_ = 0;
  platform::KeyedTask<int> loader_;
};

}  // namespace pw::fileops
