/*
 * Finds which files would meet an existing item in the target folder and turns the user's choices
 * into a batch of edits. CopyPlan::survey runs build() on a worker because it reads the disk;
 * CopyConflicts then answers from the finished plan. Positions in `plan.files` tie conflicts,
 * replaceable targets and choices together, so the order of that list must stay fixed.
 */
#include "fileops/copy_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "fileops/batch_rename.h"

namespace pw::fileops {
namespace {

// Names compare as people see them: UTF-8 in its composed form; paths that
// are not UTF-8 by their bytes (they never equal a UTF-8 path).
std::string key(const std::string& path) {
  if (!is_utf8(path)) return path;
  return QString::fromStdString(path).normalized(QString::NormalizationForm_C).toStdString();
}

}  // namespace

CopyPlan CopyPlan::build(std::vector<FileItem> files, QUrl directory, bool skip) {
  CopyPlan plan{QUuid::createUuid(), std::move(files), std::move(directory), {}, {}, skip};
  std::set<std::string> sources;
  // Read from the plan, since `files` has already been moved into it.
  for (const auto& f : plan.files) sources.insert(key(plainPath(f.url)));
  std::string folder = plainPath(plan.directory);
  for (int i = 0; i < static_cast<int>(plan.files.size()); ++i) {
    const FileItem& item = plan.files[i];
    std::string own = plainPath(item.url);
    std::string dest = (folder == "/" ? folder : folder + '/') + lastName(own);
    // A file copied into its own folder is no conflict; edits() gives it a plain Copy.
    if (key(dest) == key(own)) continue;
    struct stat st;
    // lstat does not follow links, so a dangling link also holds its name. A path that cannot be
    // read counts as free here.
    if (::lstat(dest.c_str(), &st) != 0) continue;
    plan.conflicts.push_back(i);
    // A target that is itself being copied must not be replaced. Copying /a/x and /b/x into /b
    // makes /a/x a conflict at /b/x, but without the replace option.
    if (sources.contains(key(dest))) continue;
    auto target = FileItem::regular(fileUrl(dest));
    auto source = FileItem::regular(item.url);
    // Equal file IDs can mean two names of one file, which leaves nothing to replace. Both sides
    // must also pass as regular files.
    if (target && source && target->fileID != source->fileID) plan.replaceable.emplace(i, *target);
  }
  return plan;
}

platform::Task<platform::Result<CopyPlan>> CopyPlan::survey(std::vector<FileItem> files,
                                                            QUrl directory, bool skip) {
  auto work = [files = std::move(files), directory = std::move(directory),
               skip](const platform::Cancellation&) -> platform::Result<CopyPlan> {
    return build(files, directory, skip);
  };
  co_return co_await platform::runInBackground(work);
}

// A conflict without a choice follows the plan's default, the same rule edits() applies.
CopyConflicts::Choice CopyConflicts::choice(int position) const {
  if (auto it = choices_.find(position); it != choices_.end()) return it->second;
  return plan_.skip ? Choice::skip : Choice::duplicate;
}

std::vector<CopyConflicts::Choice> CopyConflicts::options(int position) const {
  std::vector<Choice> out{Choice::duplicate, Choice::skip};
  if (plan_.replaceable.contains(position)) out.push_back(Choice::replace);
  return out;
}

void CopyConflicts::choose(int position, Choice c) {
  std::vector<int> affected = applyAll ? plan_.conflicts : std::vector<int>{position};
  for (int p : affected) {
    // With applyAll, conflicts that cannot be replaced keep their earlier choice. For conflicts 0
    // and 2 with just 2 replaceable, choosing replace changes 2 and leaves 0 alone.
    if (c == Choice::replace && !plan_.replaceable.contains(p)) continue;
    choices_[p] = c;
  }
}

Batch CopyConflicts::edits() const {
  Batch batch;
  const auto& conflicts = plan_.conflicts;
  for (int i = 0; i < static_cast<int>(plan_.files.size()); ++i) {
    const FileItem& f = plan_.files[i];
    FileEdit copy = FileEdit::Copy{f, plan_.directory};
    // The binary search needs ascending positions; build() appends them in loop order.
    if (!std::binary_search(conflicts.begin(), conflicts.end(), i)) {
      batch.push_back(copy);
      continue;
    }
    auto made = choices_.find(i);
    if (made == choices_.end()) {
      if (!plan_.skip) batch.push_back(copy);
      continue;
    }
    switch (made->second) {
      case Choice::duplicate:
        batch.push_back(copy);
        break;
      case Choice::skip:
        break;
      case Choice::replace:
        if (auto r = plan_.replaceable.find(i); r != plan_.replaceable.end())
          batch.push_back(FileEdit::Replace{f, r->second});
        break;
    }
  }
  return batch;
}

QString CopyConflicts::heading() const {
  return QStringLiteral("目标文件夹中有 %1 个同名项目").arg(plan_.conflicts.size());
}

int CopyConflicts::listHeight() const {
  // Three conflicts give 36 * 3 + 18 = 126; from eight on (306) the height stays at 280.
  return std::min(36 * static_cast<int>(plan_.conflicts.size()) + 18, 280);
}

QString CopyConflicts::label(Choice c) {
  switch (c) {
    case Choice::duplicate:
      return QStringLiteral("保留副本");
    case Choice::skip:
      return QStringLiteral("跳过");
    case Choice::replace:
      return QStringLiteral("替换");
  }
  return {};
}

}  // namespace pw::fileops
