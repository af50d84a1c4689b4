/*
 * Runs batches of file edits one after another in the background and keeps the undo, redo and
 * retry history. submit starts a coroutine, or queues the batch while another is running. run
 * performs the edits one by one and gathers their outcomes in a shared Running. finish turns those
 * outcomes into history, clears the running state, calls the completion and starts the next
 * waiting batch. Pausing and stopping reach the edit in progress through a TransferControl that
 * the job shares.
 */
#include "fileops/file_operations.h"

#include <set>

namespace pw::fileops {

// Gives nothing when each edit went through. Otherwise a line of counts comes first, then at most
// three failures: with five failures the count says 5 but three are spelled out.
std::optional<QString> FileReport::message() const {
  if (failures.isEmpty() && remaining <= 0 && skipped <= 0) return std::nullopt;
  QStringList lines{QStringLiteral("完成 %1 项，失败 %2 项，跳过 %3 项，未执行 %4 项。")
                        .arg(changes.size())
                        .arg(failures.size())
                        .arg(skipped)
                        .arg(remaining)};
  lines += failures.mid(0, 3);
  return lines.join('\n');
}

// One batch on its way: what was submitted and what it has done so far.
struct FileOperations::Running {
  // run keeps a reference into this list while it waits for a job, so the list must not change
  // while the batch is on its way.
  Batch edits;
  bool undoing = false;
  bool redoing = false;
  bool skipExisting = false;
  Completion completion;
  bool cancelled = false;  // read by the loop before each edit
  FileReport report;
  Batch leftOver;  // failed edits, then the unattempted ones
};

FileOperations::FileOperations(std::unique_ptr<FileClipboard> clipboard, QObject* parent)
    : FileOperations(
          std::move(clipboard),
          [env = EditEnvironment::standard()](const FileEdit& edit, TransferControl& control,
                                              bool skip) {
            return edit.perform(control, skip, env);
          },
          platform::backgroundQueue(), {}, parent) {
  // Copies killed with an earlier run of the application left their staging
  // folders behind; those on record go now, off the main thread.
  jobs_.submit([records = EditEnvironment::standard().stagingRecords()] {
    platform::StagingArea(records).sweepRecorded();
  });
}

// control_ is built from clock_, so the class has to declare clock_ before it; members are
// initialised in order of declaration.
FileOperations::FileOperations(std::unique_ptr<FileClipboard> clipboard, Perform perform,
                               platform::JobQueue& queue, TransferControl::Clock clock,
                               QObject* parent)
    : QObject(parent),
      clipboard_(std::move(clipboard)),
      perform_(std::move(perform)),
      jobs_(queue),
      clock_(std::move(clock)),
      control_(std::make_shared<TransferControl>(clock_)) {}

FileOperations::~FileOperations() {
  // The loop finds the queue gone at its next resume and ends; the edit in
  // progress is told to stop through its control.
  if (current_) current_->cancelled = true;
  // Wakes a job that is blocked in a pause. The job shares ownership of the control, so it can
  // still use it after this object is gone.
  control_->setPaused(false, true);
  task_.cancel();
}

// An empty batch returns at once, without calling the completion. During a run an ordinary batch
// waits its turn, but an undo or redo is dropped: finish pops whatever is on top of the stack by
// then, which the running batch may have changed.
void FileOperations::submit(Batch edits, bool undoing, bool redoing, bool skipExisting,
                            Completion completion) {
  if (edits.empty()) return;
  if (task_) {
    if (undoing || redoing) return;
    waiting_.push_back([self = QPointer<FileOperations>(this), edits = std::move(edits),
                        skipExisting, completion = std::move(completion)]() mutable {
      if (self) self->submit(std::move(edits), false, false, skipExisting, std::move(completion));
    });
    emit queuedChanged();
    return;
  }
  // A stop can't be taken back on a control, so each batch that starts needs a new one; the old
  // one could end it at its first checkpoint.
  control_ = std::make_shared<TransferControl>(clock_);
  emit controlChanged();
  auto batch = std::make_shared<Running>();
  batch->edits = std::move(edits);
  batch->undoing = undoing;
  batch->redoing = redoing;
  batch->skipExisting = skipExisting;
  batch->completion = std::move(completion);
  // stopAfterCurrentItem and the destructor find the batch through current_, so it is set before
  // the coroutine is spawned.
  current_ = batch;
  task_ = platform::spawn(run(QPointer<FileOperations>(this), batch));
  emit runningChanged();
}

// Holds the batch strongly and the object weakly. After each wait self has to be tested again
// before a member is touched, because the object may have been destroyed meanwhile.
platform::Task<void> FileOperations::run(QPointer<FileOperations> self,
                                         std::shared_ptr<Running> batch) {
  const size_t n = batch->edits.size();
  for (size_t i = 0; i < n; ++i) {
    if (!self) co_return;
    if (batch->cancelled) {
      // With five edits and a stop seen at i = 2, remaining is 3 and edits 2, 3 and 4 go to
      // leftOver.
      batch->report.remaining = static_cast<int>(n - i);
      batch->leftOver.insert(batch->leftOver.end(), batch->edits.begin() + i, batch->edits.end());
      break;
    }
    const FileEdit& edit = batch->edits[i];
    self->setProgress(QStringLiteral("%1 / %2  %3").arg(i + 1).arg(n).arg(edit.name()));
    // The job gets its own copies of the edit and the function and a share of the control, because
    // it may outlast this object.
    auto work = [perform = self->perform_, edit, control = self->control_,
                 skip = batch->skipExisting](const platform::Cancellation&) {
      return perform(edit, *control, skip);
    };
    EditResult<FileChange> outcome = co_await platform::runInBackground(self->jobs_, work);
    if (!self) co_return;
    if (outcome) {
      batch->report.changes.push_back(std::move(*outcome));
    } else if (isSkipped(outcome.error())) {
      // A skipped edit enters neither changes nor leftOver, so it can be neither undone nor
      // retried.
      ++batch->report.skipped;
    } else if (platform::isCancellation(outcome.error())) {
      // The edit that was cancelled counts as not done: n - i includes it, and it heads the edits
      // put into leftOver.
      batch->report.remaining = static_cast<int>(n - i);
      batch->leftOver.insert(batch->leftOver.end(), batch->edits.begin() + i, batch->edits.end());
      break;
    } else {
      batch->report.failures.append(QStringLiteral("“") + edit.name() + QStringLiteral("” ") +
                                    describe(outcome.error()));
      // The loop goes on after a failure; one bad edit doesn't hold up the rest.
      batch->leftOver.push_back(edit);
    }
  }
  if (self) self->finish(*batch);
}

void FileOperations::finish(Running& batch) {
  Batch inverse;
  // Built from the last change to the first, because later changes may rest on earlier ones: a to
  // b, then b to c, is taken back as c to b, then b to a. Changes without an undo are left out.
  for (auto it = batch.report.changes.rbegin(); it != batch.report.changes.rend(); ++it)
    if (it->undo) inverse.push_back(*it->undo);

  bool pastChanged = false;
  bool futureChanged = false;
  if (batch.undoing) {
    // The batch being undone is the top of past_. What failed or wasn't reached goes back there,
    // and the inverse of what worked goes to future_. Undoing three edits with one failure leaves
    // one edit to undo and up to two to redo.
    if (!past_.empty()) past_.pop_back();
    if (!batch.leftOver.empty()) past_.push_back(batch.leftOver);
    if (!inverse.empty()) {
      future_.push_back(inverse);
      futureChanged = true;
    }
    pastChanged = true;
  } else {
    if (batch.redoing) {
      if (!future_.empty()) future_.pop_back();
      if (!batch.leftOver.empty()) future_.push_back(batch.leftOver);
      futureChanged = true;
    } else {
      // Replaced even when nothing is left over, so a batch that fully succeeds clears the earlier
      // retry. Undo and redo don't touch it.
      retry_ = batch.leftOver;
      emit retryChanged();
      if (!batch.report.changes.empty()) {
        // New changes make the redo steps out of date. A batch that changed nothing leaves them in
        // place.
        if (!future_.empty()) {
          future_.clear();
          futureChanged = true;
        }
        prunePast(batch.report.changes);
        pastChanged = true;
      }
    }
    if (!inverse.empty()) {
      past_.push_back(inverse);
      pastChanged = true;
    }
    // At most one batch was added above, so dropping the oldest one is enough to return to the
    // limit.
    if (past_.size() > kHistoryLimit) past_.erase(past_.begin());
  }
  // The local flags hide the signals of the same name, hence the explicit this.
  if (pastChanged) emit this->pastChanged();
  if (futureChanged) emit this->futureChanged();

  // Must come before next() below: submit would see a running task and queue the batch again. The
  // batch reference stays valid after current_ is reset, because run holds a share.
  task_ = platform::TaskHandle();
  current_.reset();
  emit runningChanged();
  setStopping(false);
  setPaused(false);
  setProgress(QString());

  // The completion may destroy this object, so self is checked before waiting_ is read.
  QPointer<FileOperations> self(this);
  if (batch.completion) batch.completion(batch.report);
  if (!self || waiting_.empty()) return;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  emit queuedChanged();
  next();
}

// Drops undo steps that would move an item out of the trash when the new changes carry the same
// historyID. Batches emptied by this go too, so undo doesn't offer an empty one.
void FileOperations::prunePast(const std::vector<FileChange>& changes) {
  std::set<QUuid> ids;
  for (const auto& c : changes)
    if (c.historyID) ids.insert(*c.historyID);
  if (ids.empty()) return;
  auto takesBack = [&](const FileEdit& edit) {
    auto* move = std::get_if<FileEdit::Move>(&edit.value());
    return move && move->item.fromTrash && move->item.historyID &&
           ids.contains(*move->item.historyID);
  };
  std::vector<Batch> kept;
  for (auto& batch : past_) {
    std::erase_if(batch, takesBack);
    if (!batch.empty()) kept.push_back(std::move(batch));
  }
  past_ = std::move(kept);
}

void FileOperations::pause() {
  setPaused(!paused_);
  control_->setPaused(paused_, false);
}

// Sets two marks. The control's stop ends a copy in progress at its next checkpoint; cancelled
// keeps the loop from starting another edit if the current one completes anyway.
void FileOperations::stopAfterCurrentItem() {
  if (!task_) return;
  setStopping(true);
  control_->setPaused(false, true);
  if (current_) current_->cancelled = true;
}

// Returns a copy and leaves the stack alone. The step is popped in finish, once the batch has been
// submitted with undoing set and has run.
Batch FileOperations::undo() const { return past_.empty() ? Batch() : past_.back(); }

Batch FileOperations::redo() const { return future_.empty() ? Batch() : future_.back(); }

QString FileOperations::detail() const { return control_->detail(); }

// Collects the moves out of the trash found in both stacks, keyed by the item's path there. When a
// path occurs twice the later one wins, with future_ read after past_.
std::map<std::string, TrashEntry> FileOperations::trashRecords() const {
  std::map<std::string, TrashEntry> records;
  auto collect = [&](const std::vector<Batch>& stack) {
    for (const auto& batch : stack)
      for (const auto& edit : batch)
        if (auto* move = std::get_if<FileEdit::Move>(&edit.value()); move && move->item.fromTrash)
          records.insert_or_assign(localPath(move->item.url), TrashEntry{move->item, move->to});
  };
  collect(past_);
  collect(future_);
  return records;
}

void FileOperations::setProgress(const QString& text) {
  if (progress_ == text) return;
  progress_ = text;
  emit progressChanged();
}

void FileOperations::setStopping(bool value) {
  if (stopping_ == value) return;
  stopping_ = value;
  emit stoppingChanged();
}

void FileOperations::setPaused(bool value) {
  if (paused_ == value) return;
  paused_ = value;
  emit pausedChanged();
}

}  // namespace pw::fileops
