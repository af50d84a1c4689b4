// The application's one queue of file operations. Batches of edits run one at
// a time, each edit off the main thread; the queue keeps the undo and redo
// history as batches of inverse edits, what the last batch left to retry, and
// reports every batch to whoever submitted it. Main thread only; made once by
// the application and shared by its windows.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "fileops/file_clipboard.h"
#include "fileops/file_edit.h"
#include "fileops/transfer_control.h"
#include "fileops/trash_entry.h"
#include "platform/runtime/task.h"

namespace pw::fileops {

// What one batch did.
struct FileReport {
  std::vector<FileChange> changes;  // one per performed edit, in execution order
  QStringList failures;             // "“name” description", in execution order
  int remaining = 0;                // never attempted, or given up by a stop
  int skipped = 0;                  // edits that reported themselves skipped

  // Nothing when nothing failed, remained or was skipped; else the line
  // "完成 C 项，失败 F 项，跳过 S 项，未执行 R 项。" followed by the first three
  // failure lines, joined by "\n".
  std::optional<QString> message() const;
};

class FileOperations : public QObject {
  Q_OBJECT

 public:
  // Carries out one edit; runs on a worker thread.
  using Perform = std::function<EditResult<FileChange>(const FileEdit&, TransferControl&, bool)>;
  using Completion = std::function<void(const FileReport&)>;

  static constexpr size_t kHistoryLimit = 50;

  // The queue the application uses: edits performed in the standard
  // environment on the shared background pool.
  explicit FileOperations(std::unique_ptr<FileClipboard> clipboard, QObject* parent = nullptr);
  // A queue whose edits go through `perform` on `queue` (which must outlive
  // it) with transfer controls on `clock`; for tests.
  FileOperations(std::unique_ptr<FileClipboard> clipboard, Perform perform,
                 platform::JobQueue& queue, TransferControl::Clock clock = {},
                 QObject* parent = nullptr);
  ~FileOperations() override;

  FileClipboard& clipboard() { return *clipboard_; }

  // Hands a batch to the queue and returns at once. An empty batch is
  // ignored; while a batch runs an undoing or redoing batch is dropped and a
  // normal one waits. `completion` runs once when the batch ends, never for
  // an ignored batch.
  void submit(Batch edits, bool undoing, bool redoing, bool skipExisting, Completion completion);
  // Toggles the pause of the running batch.
  void pause();
  // Stops the running batch after the edit in progress; nothing when idle.
  void stopAfterCurrentItem();

  bool running() const { return static_cast<bool>(task_); }
  bool stopping() const { return stopping_; }
  QString progress() const { return progress_; }
  bool paused() const { return paused_; }
  // The failed and unattempted edits of the last normal batch.
  const Batch& retry() const { return retry_; }
  int queued() const { return static_cast<int>(waiting_.size()); }
  // The next batch to undo or redo; empty when there is none.
  Batch undo() const;
  Batch redo() const;
  // The rate and time line of the running copy.
  QString detail() const;
  // The items the history moved to the Trash and could take out again, keyed
  // by their path (bytes) in the Trash; entries of the redo stack win.
  std::map<std::string, TrashEntry> trashRecords() const;

  // The whole history, oldest batch first (for tests and inspection).
  const std::vector<Batch>& past() const { return past_; }
  const std::vector<Batch>& future() const { return future_; }

 signals:
  void runningChanged();
  void stoppingChanged();
  void progressChanged();
  void pausedChanged();
  void controlChanged();
  void pastChanged();
  void futureChanged();
  void retryChanged();
  void queuedChanged();

 private:
  struct Running;
  static platform::Task<void> run(QPointer<FileOperations> self, std::shared_ptr<Running> batch);
  void finish(Running& batch);
  void prunePast(const std::vector<FileChange>& changes);
  void setProgress(const QString& text);
  void setStopping(bool value);
  void setPaused(bool value);

  std::unique_ptr<FileClipboard> clipboard_;
  Perform perform_;
  platform::JobQueue& jobs_;
  TransferControl::Clock clock_;
  platform::TaskHandle task_;         // the running batch; empty while idle
  std::shared_ptr<Running> current_;  // its state, shared with the loop
  bool stopping_ = false;
  QString progress_;
  bool paused_ = false;
  std::shared_ptr<TransferControl> control_;  // the running batch's, shared with its edits
  std::vector<Batch> past_;                   // undo stack, last = next to undo
  std::vector<Batch> future_;                 // redo stack, last = next to redo
  Batch retry_;
  std::deque<std::function<void()>> waiting_;  // one action per waiting batch, oldest first
};

}  // namespace pw::fileops
