#include "fileops/file_edit.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <QFile>

#include "base/internal_fault.h"
#include "platform/fileops/copy_engine.h"
#include "platform/fileops/rename.h"
#include "platform/paths.h"

namespace pw::fileops {
namespace {

const QString kAlreadyThere = QStringLiteral("项目已在目标位置。");
const QString kNameTaken = QStringLiteral("目标位置已有同名项目，已保留原件。");
const QString kIntoItself = QStringLiteral("不能将文件夹放入自身或其子目录。");
const QString kGuarded = QStringLiteral("无法操作挂载点或包含应用索引的目录。");
const QString kNotTaggable = QStringLiteral("无法标记链接或特殊文件。");
const QString kSourceChanged = QStringLiteral("复制期间源项目发生了变化。");
const QString kTargetChanged = QStringLiteral("同名文件已改变或与源文件相同，已保留原件。");
const QString kStagedUnknown = QStringLiteral("无法核对暂存文件。");
const QString kNoSwap = QStringLiteral("目标发生变化或磁盘不支持交换，未替换原件。");
const QString kChangedInSwap = QStringLiteral("交换时目标发生变化，已停止替换。");
const QString kBackupChanged = QStringLiteral("替换后的文件或废纸篓备份已改变，未交换文件。");

std::string bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

// A local path without trailing slashes ("/" stays "/").
QString trimmed_path(const QUrl& url) {
  QString p = url.toLocalFile();
  while (p.size() > 1 && p.endsWith('/')) p.chop(1);
  return p;
}

QString parent_path(const QString& path) {
  qsizetype slash = path.lastIndexOf('/');
  if (slash < 0) return {};
  return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString last_component(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

QString join(const QString& folder, const QString& name) {
  return folder == QStringLiteral("/") ? folder + name : folder + '/' + name;
}

bool within(const QString& path, const QString& folder) {
  return platform::path_within(path.toStdString(), folder.toStdString());
}

QString data_root(const EditEnvironment& env) {
  return canonicalPath(fileUrl(env.dataFolder)).value_or(env.dataFolder);
}

// The canonical path of `name` inside `folder`, refused for bad names, folders
// that do not resolve, and anything in the data folder.
EditResult<QString> destination(const QUrl& folder, const QString& name,
                                const EditEnvironment& env) {
  if (!FileEdit::validName(name)) return fail(invalidNameError());
  auto canonical = canonicalPath(folder);
  if (!canonical) return fail(platform::foundationError(platform::FileError::fileNoSuchFile));
  QString result = join(*canonical, name);
  if (within(result, data_root(env)))
    return fail(platform::foundationError(platform::FileError::fileWriteNoPermission));
  return result;
}

EditResult<bool> exists(const QString& path) {
  struct stat st;
  if (::lstat(bytes(path).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(systemError(errno));
}

std::optional<FileEdit> exchange_of(const QString& a, const QString& b) {
  auto x = FileItem::regular(fileUrl(a));
  auto y = FileItem::regular(fileUrl(b));
  if (!x || !y) return std::nullopt;
  return FileEdit(FileEdit::Exchange{*x, *y});
}

FileChange created(const QString& path, bool directory) {
  FileChange change{std::nullopt, fileUrl(path), directory, std::nullopt, std::nullopt};
  struct stat st;
  if (::lstat(bytes(path).c_str(), &st) == 0)
    change.undo = FileEdit(FileEdit::Trash{FileItem(fileUrl(path), st.st_ino)});
  return change;
}

EditResult<void> gate(TransferControl& control) {
  if (!control.checkpoint()) return fail(platform::cancelledError());
  return {};
}

// The item after a move or a trip to the Trash, and the edit that takes it back.
void follow(FileChange& change, const FileItem& before, const QString& now, const QString& was,
            bool trashed) {
  struct stat st;
  if (::lstat(bytes(now).c_str(), &st) != 0) return;
  FileItem moved(fileUrl(now), st.st_ino);
  moved.historyID = change.historyID;
  if (trashed) {
    moved.fromTrash = true;
    moved.trashDevice = static_cast<uint64_t>(st.st_dev);
  }
  if (before.fromTrash)
    change.undo = FileEdit(FileEdit::Trash{moved});
  else
    change.undo = FileEdit(FileEdit::Move{moved, fileUrl(was)});
}

// Performs one edit on an existing item; holds what the steps share.
class Performer {
 public:
  Performer(TransferControl& control, bool skip, const EditEnvironment& env)
      : control_(control), skip_(skip), env_(env), sys_(*env.sys) {}

  EditResult<FileChange> run(const FileEdit::Case& c) {
    if (auto g = gate(control_); !g) return fail(g.error());
    if (auto* cf = std::get_if<FileEdit::CreateFolder>(&c)) {
      auto target = destination(cf->folder, cf->name, env_);
      if (!target) return fail(target.error());
      if (::mkdir(bytes(*target).c_str(), 0777) != 0) return fail(systemError(errno));
      return created(*target, true);
    }
    const FileItem& item = std::visit(
        [](const auto& v) -> const FileItem& {
          if constexpr (requires { v.item; })
            return v.item;
          else
            internal_fault("an edit without an item reached the item steps");
        },
        c);
    QString own = trimmed_path(item.url);
    auto current = destination(fileUrl(parent_path(own)), last_component(own), env_);
    if (!current) return fail(current.error());
    current_ = *current;
    auto st = checkIdentity(item, current_);
    if (!st) return fail(st.error());
    st_ = *st;
    folder_ = S_ISDIR(st_.st_mode);
    if (folder_)
      if (auto guarded = guard(); !guarded) return fail(guarded.error());

    return std::visit(
        [&](const auto& v) -> EditResult<FileChange> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FileEdit::Rename>)
            return relocate(item, destination(fileUrl(parent_path(current_)), v.newName, env_),
                            false);
          else if constexpr (std::is_same_v<T, FileEdit::Copy>)
            return relocate(item, destination(v.into, last_component(current_), env_), true);
          else if constexpr (std::is_same_v<T, FileEdit::Move>) {
            QString to = trimmed_path(v.to);
            return relocate(item, destination(fileUrl(parent_path(to)), last_component(to), env_),
                            false);
          } else if constexpr (std::is_same_v<T, FileEdit::Trash>)
            return trash(item);
          else if constexpr (std::is_same_v<T, FileEdit::Tag>)
            return tag(v.edit);
          else if constexpr (std::is_same_v<T, FileEdit::Replace>)
            return replace(v.target);
          else if constexpr (std::is_same_v<T, FileEdit::Exchange>)
            return exchange(item, v.backup);
          else
            return fail(systemError(EINVAL));
        },
        c);
  }

 private:
  // Folders that are mount points (or gvfs share roots), that are the data
  // folder or hold it, are never edited.
  EditResult<void> guard() {
    QString root = data_root(env_);
    QString c = canonicalPath(fileUrl(current_)).value_or(current_);
    struct stat parent;
    bool refused = ::stat(bytes(parent_path(current_)).c_str(), &parent) != 0 ||
                   parent.st_dev != st_.st_dev || c == root || within(root, c);
    if (!refused && env_.mounts) {
      platform::MountPoints mounts = env_.mounts();
      refused = mounts.is_mount_point(bytes(c)) || mounts.is_gvfs_share_root(bytes(c));
    }
    if (refused) return fail(editError(kGuarded));
    return {};
  }

  platform::Trash trash_layer() const {
    return platform::Trash(env_.trash, env_.mounts ? env_.mounts() : platform::MountPoints(), sys_);
  }

  EditResult<FileChange> relocate(const FileItem& item, EditResult<QString> target, bool copy) {
    if (!target) return fail(target.error());
    if (folder_ && within(parent_path(*target), current_)) return fail(editError(kIntoItself));
    if (skip_) {
      auto taken = exists(*target);
      if (!taken) return fail(taken.error());
      if (*taken) return fail(skippedError());
    }
    return copy ? copy_named(*target) : rename_to(item, *target);
  }

  EditResult<FileChange> copy_named(const QString& target) {
    QString name = last_component(target);
    QString folder = parent_path(target);
    QString ext;
    if (!folder_) {
      qsizetype dot = name.lastIndexOf('.');
      if (dot > 0 && dot < name.size() - 1) ext = name.mid(dot + 1);
    }
    QString base = ext.isEmpty() ? name : name.left(name.size() - ext.size() - 1);
    QString candidate = target;
    for (int n = 1;; ++n) {
      struct stat st;
      if (::lstat(bytes(candidate).c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(systemError(errno));
        if (auto copied = control_.copy(bytes(current_), bytes(candidate), st_); !copied)
          return fail(copied.error());
        return created(candidate, folder_);
      }
      if (control_.stopped()) return fail(platform::cancelledError());
      QString suffix = n == 1 ? QStringLiteral(" 副本") : QStringLiteral(" 副本 %1").arg(n);
      candidate = join(folder, base + suffix + (ext.isEmpty() ? QString() : '.' + ext));
    }
  }

  EditResult<FileChange> rename_to(const FileItem& item, const QString& target) {
    if (current_ == target) return fail(editError(kAlreadyThere));
    auto renamed = platform::rename_exclusive(bytes(current_), bytes(target), sys_);
    if (!renamed) {
      int err = renamed.error().code;
      if (err == EEXIST) return fail(editError(kNameTaken));
      if (err != EXDEV) return fail(systemError(err));
      if (auto moved = move_across(target); !moved) return fail(moved.error());
    }
    trash_layer().forget(bytes(current_));
    FileChange change{fileUrl(current_), fileUrl(target), folder_, std::nullopt,
                      item.historyID.value_or(QUuid::createUuid())};
    follow(change, item, target, current_, false);
    return change;
  }

  // Another volume: a staged copy published exclusively, then the source
  // removed entry by entry, each only while it is what was copied.
  EditResult<void> move_across(const QString& target) {
    std::vector<platform::CopiedEntry> entries;
    if (auto copied = control_.copy(bytes(current_), bytes(target), st_, &entries); !copied)
      return fail(copied.error());
    auto kept = platform::remove_copied(bytes(current_), entries, sys_);
    if (!kept) return fail(systemError(kept.error().code));
    if (*kept > 0) return fail(editError(kSourceChanged));
    return {};
  }

  EditResult<FileChange> trash(const FileItem& item) {
    auto trashed = trash_layer().move_in(bytes(current_));
    if (!trashed) return fail(systemError(trashed.error().code));
    QString now = QFile::decodeName(QByteArray::fromStdString(*trashed));
    FileChange change{fileUrl(current_), std::nullopt, folder_, std::nullopt,
                      item.historyID.value_or(QUuid::createUuid())};
    follow(change, item, now, current_, true);
    return change;
  }

  EditResult<FileChange> tag(const TagEdit& edit) {
    if (!folder_ && !S_ISREG(st_.st_mode)) return fail(editError(kNotTaggable));
    auto inverse = edit.apply(current_, sys_);
    if (!inverse) return fail(inverse.error());
    return FileChange{std::nullopt, fileUrl(current_), folder_,
                      FileEdit(FileEdit::Tag{FileItem(fileUrl(current_), st_.st_ino), *inverse}),
                      std::nullopt};
  }

  EditResult<FileChange> replace(const FileItem& target) {
    QString own = trimmed_path(target.url);
    auto at = destination(fileUrl(parent_path(own)), last_component(own), env_);
    if (!at) return fail(at.error());
    if (!S_ISREG(st_.st_mode) || *at != own || *at == current_ || !target.matchesRegular() ||
        (target.fileID && *target.fileID == static_cast<uint64_t>(st_.st_ino)))
      return fail(editError(kTargetChanged));
    QString staging = join(parent_path(*at), stagingName());
    if (auto copied = control_.copy(bytes(current_), bytes(staging), st_); !copied)
      return fail(copied.error());
    auto staged = FileItem::regular(fileUrl(staging));
    if (!staged) return fail(editError(kStagedUnknown));
    auto clean_up = [&] {
      if (staged->matchesRegular()) ::unlink(bytes(staging).c_str());
    };
    if (!control_.checkpoint()) {
      clean_up();
      return fail(platform::cancelledError());
    }
    platform::MountPoints mounts = env_.mounts ? env_.mounts() : platform::MountPoints();
    if (!target.matchesRegular(fileUrl(*at)) || !staged->matchesRegular() ||
        !platform::rename_exchange(bytes(staging), bytes(*at), mounts, sys_)) {
      clean_up();
      return fail(editError(kNoSwap));
    }
    // The copy now sits at `at`, the old target at `staging`.
    Error error;
    if (target.matchesRegular(fileUrl(staging)) && staged->matchesRegular(fileUrl(*at))) {
      auto trashed = trash_layer().move_in(bytes(staging));
      if (trashed) {
        QString backup = QFile::decodeName(QByteArray::fromStdString(*trashed));
        return FileChange{std::nullopt, fileUrl(*at), false, exchange_of(*at, backup),
                          std::nullopt};
      }
      error = systemError(trashed.error().code);
    } else {
      error = editError(kChangedInSwap);
    }
    auto now_at = FileItem::regular(fileUrl(*at));
    auto now_staging = FileItem::regular(fileUrl(staging));
    if (now_at && now_at->fileID == staged->fileID && now_staging &&
        now_staging->fileID == target.fileID &&
        platform::rename_exchange(bytes(staging), bytes(*at), mounts, sys_)) {
      clean_up();
      return fail(error);
    }
    return fail(editError(QStringLiteral("无法恢复替换前的文件，原件保留在 ") + staging +
                          QStringLiteral("。")));
  }

  EditResult<FileChange> exchange(const FileItem& item, const FileItem& backup) {
    platform::MountPoints mounts = env_.mounts ? env_.mounts() : platform::MountPoints();
    if (current_ != trimmed_path(item.url) || !item.matchesRegular() || !backup.matchesRegular() ||
        !platform::rename_exchange(bytes(current_), bytes(trimmed_path(backup.url)), mounts, sys_))
      return fail(editError(kBackupChanged));
    return FileChange{std::nullopt, fileUrl(current_), false,
                      exchange_of(current_, trimmed_path(backup.url)), std::nullopt};
  }

  TransferControl& control_;
  bool skip_;
  const EditEnvironment& env_;
  platform::SystemCalls& sys_;
  QString current_;  // the item's canonical location
  struct stat st_ = {};
  bool folder_ = false;
};

}  // namespace

EditEnvironment EditEnvironment::standard() {
  EditEnvironment env;
  env.trash = platform::TrashSettings::from_environment();
  env.dataFolder = QFile::decodeName(QByteArray::fromStdString(platform::dataDirectory()));
  env.mounts = [] { return platform::MountPoints::current().value_or(platform::MountPoints()); };
  return env;
}

QString FileEdit::name() const {
  if (auto* cf = std::get_if<CreateFolder>(&case_)) return cf->name;
  return std::visit(
      [](const auto& v) -> QString {
        if constexpr (requires { v.item; })
          return last_component(trimmed_path(v.item.url));
        else
          return {};
      },
      case_);
}

std::optional<QUrl> FileEdit::trashTarget() const {
  if (auto* t = std::get_if<Trash>(&case_)) return t->item.url;
  return std::nullopt;
}

bool FileEdit::validName(const QString& name) {
  if (name.trimmed().isEmpty()) return false;
  if (name == QStringLiteral(".") || name == QStringLiteral("..")) return false;
  return !name.contains('/') && !name.contains(QChar(0));
}

EditResult<FileChange> FileEdit::perform(TransferControl& control, bool skipExisting,
                                         const EditEnvironment& env) const {
  return Performer(control, skipExisting, env).run(case_);
}

}  // namespace pw::fileops
