// Which items of a paste would land on a name already taken in the target
// folder, and which of those may replace the file there; and the choices the
// conflict sheet collects for them, turned into copy and replace edits.
#pragma once

#include <map>
#include <vector>

#include <QString>
#include <QUrl>
#include <QUuid>

#include "fileops/file_edit.h"
#include "fileops/file_item.h"
#include "platform/runtime/task.h"

namespace pw::fileops {

struct CopyPlan {
  QUuid id;                             // new for every plan
  std::vector<FileItem> files;          // in the caller's order
  QUrl directory;                       // the target folder
  std::vector<int> conflicts;           // positions whose name is taken, ascending
  std::map<int, FileItem> replaceable;  // conflict position -> the regular file it may replace
  bool skip = false;  // an unresolved conflict is skipped (else copied under a free name)

  // Surveys the target folder. Blocking (lstat of every destination): never
  // on the main thread. Never fails: an unreadable name counts as free.
  static CopyPlan build(std::vector<FileItem> files, QUrl directory, bool skip);
  // build() on the background pool, resuming on the main thread; the
  // cancellation error when the awaiting task is cancelled first.
  static platform::Task<platform::Result<CopyPlan>> survey(std::vector<FileItem> files,
                                                           QUrl directory, bool skip);
};

// The state of the conflict sheet: one choice per conflicting position.
class CopyConflicts {
 public:
  enum class Choice { duplicate, skip, replace };

  explicit CopyConflicts(CopyPlan plan) : plan_(std::move(plan)) {}

  const CopyPlan& plan() const { return plan_; }
  // The choice shown for a conflict: the one made, else the plan's default.
  Choice choice(int position) const;
  // The choices a conflict offers: keep a copy and skip, and replace when
  // its target may be replaced.
  std::vector<Choice> options(int position) const;
  // Records `c` for the position, or for every conflict while applyAll is
  // on; replace lands only where it is offered.
  void choose(int position, Choice c);
  bool applyAll = false;

  // The edits of a confirmation, in the plan's order (possibly none).
  Batch edits() const;

  // "目标文件夹中有 N 个同名项目".
  QString heading() const;
  // The height of the conflict list: 36 per row plus 18, at most 280.
  int listHeight() const;

  static QString label(Choice c);

 private:
  CopyPlan plan_;
  std::map<int, Choice> choices_;
};

}  // namespace pw::fileops
