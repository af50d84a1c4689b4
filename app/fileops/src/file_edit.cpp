/*
 * Performs one file edit and returns the change together with the edit that undoes it.
 * FileEdit::perform makes a Performer for the call; its run() waits at the gate, resolves the
 * item's path, checks that the item is still the one listed, and hands over to the step for its
 * kind. The steps share the checked path, stat record and folder flag, so they rely on those
 * checks having run first. Undo edits carry identities read after the files were moved or changed.
 */
#include "fileops/file_edit.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/internal_fault.h"
#include "platform/fileops/copy_engine.h"
#include "platform/fileops/rename.h"
#include "platform/fileops/staging.h"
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

// Paths below are the file system's bytes, from the URL that was listed to
// the system call; only the messages and the progress line decode them.

std::string parent_path(const std::string& path) {
  // "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty path.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + '/' + name;
}

QString shown(const std::string& path) { return platform::displayPath(path); }

std::string data_root(const EditEnvironment& env) {
  return platform::canonicalPath(env.dataFolder).value_or(env.dataFolder);
}

// False for the names FileEdit::validName refuses, by their bytes.
bool valid_name(const std::string& name) {
  // Checked on the bytes first: a slash would lead into another folder, and a NUL would cut the
  // path short in a system call.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return FileEdit::validName(shown(name));
}

// The canonical path of `name` inside `folder`, refused for bad names, folders
// that do not resolve, and anything in the data folder.
EditResult<std::string> destination(const std::string& folder, const std::string& name,
                                    const EditEnvironment& env) {
  if (!valid_name(name)) return fail(invalidNameError());
  // Only the folder is resolved. If the last name is a link, the result still names the link, so
  // an edit acts on it and not on what it points to.
  auto canonical = platform::canonicalPath(folder);
  if (!canonical) return fail(platform::foundationError(platform::FileError::fileNoSuchFile));
  std::string result = join(*canonical, name);
  if (platform::path_within(result, data_root(env)))
    return fail(platform::foundationError(platform::FileError::fileWriteNoPermission));
  return result;
}

// A dangling link counts as existing, since lstat does not follow it. Errors other than ENOENT are
// passed on, so an unreadable path is not mistaken for a free name.
EditResult<bool> exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(systemError(errno));
}

// Gives nothing unless both paths hold regular files; the change is then reported without an undo.
std::optional<FileEdit> exchange_of(const std::string& a, const std::string& b,
                                    platform::SystemCalls& sys) {
  auto x = FileItem::regular(fileUrl(a), sys);
  auto y = FileItem::regular(fileUrl(b), sys);
  if (!x || !y) return std::nullopt;
  return FileEdit(FileEdit::Exchange{*x, *y});
}

// The identity of what lies at `path` now, for the edit that undoes this one:
// read after the edit's own renames, which move a change time on.
std::optional<FileItem> identified(const std::string& path, platform::SystemCalls& sys) {
  auto status = platform::fileStatus(path, sys);
  if (!status) return std::nullopt;
  return FileItem::identified(fileUrl(path), *status);
}

// Undoing a creation moves the new item to the Trash instead of deleting it. If the item cannot be
// identified, the creation still counts as done but has no undo.
FileChange created(const std::string& path, bool directory, platform::SystemCalls& sys) {
  FileChange change{std::nullopt, fileUrl(path), directory, std::nullopt, std::nullopt};
  if (auto made = identified(path, sys)) change.undo = FileEdit(FileEdit::Trash{*made});
  return change;
}

// Blocks while the batch is paused and fails once it is stopped.
EditResult<void> gate(TransferControl& control) {
  if (!control.checkpoint()) return fail(platform::cancelledError());
  return {};
}

// The item after a move or a trip to the Trash, and the edit that takes it back.
void follow(FileChange& change, const FileItem& before, const std::string& now,
            const std::string& was, bool trashed, platform::SystemCalls& sys) {
  auto moved = identified(now, sys);
  if (!moved) return;
  // The history ID travels with the undo edit's item, so a later undo reports its change under the
  // same ID.
  moved->historyID = change.historyID;
  if (trashed) {
    moved->fromTrash = true;
    moved->trashDevice = moved->device;
  }
  // An item that came out of the Trash goes back there on undo. Otherwise the undo is a move to
  // the old path: after renaming /a/x to /a/y it moves /a/y to /a/x.
  if (before.fromTrash)
    change.undo = FileEdit(FileEdit::Trash{*moved});
  else
    change.undo = FileEdit(FileEdit::Move{*moved, fileUrl(was)});
}

// Performs one edit on an existing item; holds what the steps share.
class Performer {
 public:
  // The member order matters: `staging_` is built from `env_` and `sys_`, which are declared
  // before it.
  Performer(TransferControl& control, bool skip, const EditEnvironment& env)
      : control_(control),
        skip_(skip),
        env_(env),
        sys_(*env.sys),
        staging_(env.stagingRecords(), sys_) {}

  EditResult<FileChange> run(const FileEdit::Case& c) {
    if (auto g = gate(control_); !g) return fail(g.error());
    // Handled apart from the other edits because there is no existing item to check yet.
    if (auto* cf = std::get_if<FileEdit::CreateFolder>(&c)) {
      auto target = destination(plainPath(cf->folder), cf->name.toStdString(), env_);
      if (!target) return fail(target.error());
      // mkdir fails when the name is taken, so an existing folder is not mistaken for a new one.
      // The process umask narrows the mode.
      if (::mkdir(target->c_str(), 0777) != 0) return fail(systemError(errno));
      return created(*target, true, sys_);
    }
    const FileItem& item = std::visit(
        [](const auto& v) -> const FileItem& {
          if constexpr (requires { v.item; })
            return v.item;
          else
            internal_fault("an edit without an item reached the item steps");
        },
        c);
    std::string own = plainPath(item.url);
    // The source goes through the same checks as a target, so items inside the data folder are
    // refused here too.
    auto current = destination(parent_path(own), lastName(own), env_);
    if (!current) return fail(current.error());
    current_ = *current;
    // The path may hold another item by now. The stat record from this check also decides the
    // folder flag and goes with the copies made below.
    auto status = checkIdentity(item, current_, sys_);
    if (!status) return fail(status.error());
    st_ = status->st;
    folder_ = S_ISDIR(st_.st_mode);
    if (folder_)
      if (auto guarded = guard(); !guarded) return fail(guarded.error());

    return std::visit(
        [&](const auto& v) -> EditResult<FileChange> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FileEdit::Rename>)
            return relocate(item, destination(parent_path(current_), v.newName.toStdString(), env_),
                            false);
          else if constexpr (std::is_same_v<T, FileEdit::Copy>)
            return relocate(item, destination(plainPath(v.into), lastName(current_), env_), true);
          else if constexpr (std::is_same_v<T, FileEdit::Move>) {
            std::string to = plainPath(v.to);
            return relocate(item, destination(parent_path(to), lastName(to), env_), false);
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
    std::string root = data_root(env_);
    std::string c = platform::canonicalPath(current_).value_or(current_);
    struct stat parent;
    // A device that differs from the parent's marks a mount point, and a parent that cannot be
    // read is refused as well. The last test catches folders that hold the data folder: with data
    // in /home/u/data, /home/u cannot be moved.
    bool refused = ::stat(parent_path(current_).c_str(), &parent) != 0 ||
                   parent.st_dev != st_.st_dev || c == root || platform::path_within(root, c);
    // A bind mount can have the same device as its parent, so the mount table is asked as well
    // when there is one.
    if (!refused && env_.mounts) {
      platform::MountPoints mounts = env_.mounts();
      refused = mounts.is_mount_point(c) || mounts.is_gvfs_share_root(c);
    }
    if (refused) return fail(editError(kGuarded));
    return {};
  }

  platform::Trash trash_layer() const {
    return platform::Trash(env_.trash, env_.mounts ? env_.mounts() : platform::MountPoints(), sys_);
  }

  EditResult<FileChange> relocate(const FileItem& item, EditResult<std::string> target, bool copy) {
    if (!target) return fail(target.error());
    // The target's parent is what counts: /a/b cannot go to /a/b/c/b, but renaming /a/b to /a/b2
    // is fine because its parent is /a.
    if (folder_ && platform::path_within(parent_path(*target), current_))
      return fail(editError(kIntoItself));
    // In skip mode a taken name ends the edit as skipped, before copy_named() could look for a
    // free name or rename_to() could report the clash.
    if (skip_) {
      auto taken = exists(*target);
      if (!taken) return fail(taken.error());
      if (*taken) return fail(skippedError());
    }
    return copy ? copy_named(*target) : rename_to(item, *target);
  }

  EditResult<FileChange> copy_named(const std::string& target) {
    std::string name = lastName(target);
    std::string folder = parent_path(target);
    std::string ext;
    // Folder names are not split at a dot: a folder "v1.2" becomes "v1.2 副本", while a file "a.txt"
    // becomes "a 副本.txt".
    if (!folder_) {
      size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) ext = name.substr(dot + 1);
    }
    std::string base = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
    std::string candidate = target;
    // Tries the plain name, then "a 副本.txt", then "a 副本 2.txt", until lstat reports ENOENT. Any
    // other error ends the search, as the name might be in use.
    for (int n = 1;; ++n) {
      struct stat st;
      if (::lstat(candidate.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(systemError(errno));
        // The copy is published by an exclusive rename, so a name taken after the check above
        // makes the copy fail rather than overwrite.
        if (auto copied = control_.copy(current_, candidate, st_, staging_); !copied)
          return fail(copied.error());
        return created(candidate, folder_, sys_);
      }
      // Lets a stop end a long search through taken names.
      if (control_.stopped()) return fail(platform::cancelledError());
      std::string suffix = n == 1 ? " 副本" : " 副本 " + std::to_string(n);
      candidate = join(folder, base + suffix + (ext.empty() ? std::string() : '.' + ext));
    }
  }

  EditResult<FileChange> rename_to(const FileItem& item, const std::string& target) {
    if (current_ == target) return fail(editError(kAlreadyThere));
    // The exclusive rename refuses a taken name in the same step, leaving no gap between check and
    // move. EXDEV means another file system, where a rename cannot work and the item is copied and
    // removed instead.
    auto renamed = platform::rename_exclusive(current_, target, sys_);
    if (!renamed) {
      int err = static_cast<int>(renamed.error().code);
      if (err == EEXIST) return fail(editError(kNameTaken));
      if (err != EXDEV) return fail(systemError(err));
      if (auto moved = move_across(target); !moved) return fail(moved.error());
    }
    trash_layer().forget(current_);
    // An item without a history ID gets a new one here, and follow() passes it on to the undo.
    FileChange change{fileUrl(current_), fileUrl(target), folder_, std::nullopt,
                      item.historyID.value_or(QUuid::createUuid())};
    follow(change, item, target, current_, false, sys_);
    return change;
  }

  // Another volume: a staged copy published exclusively, then the source
  // removed entry by entry, each only while it is what was copied.
  EditResult<void> move_across(const std::string& target) {
    std::vector<platform::CopiedEntry> entries;
    if (auto copied = control_.copy(current_, target, st_, staging_, &entries); !copied)
      return fail(copied.error());
    auto kept = platform::remove_copied(current_, entries, sys_);
    if (!kept) return fail(systemError(static_cast<int>(kept.error().code)));
    // Something of the source was left in place because it no longer matched the copied entries.
    // The edit fails, and the copy at `target` stays.
    if (*kept > 0) return fail(editError(kSourceChanged));
    return {};
  }

  EditResult<FileChange> trash(const FileItem& item) {
    auto trashed = trash_layer().move_in(current_);
    if (!trashed) return fail(systemError(static_cast<int>(trashed.error().code)));
    // The new place stays empty because the item has left the folders; its path in the Trash is
    // known to the undo edit alone.
    FileChange change{fileUrl(current_), std::nullopt, folder_, std::nullopt,
                      item.historyID.value_or(QUuid::createUuid())};
    follow(change, item, *trashed, current_, true, sys_);
    return change;
  }

  EditResult<FileChange> tag(const TagEdit& edit) {
    // Folders and regular files pass; links, sockets and devices do not.
    if (!folder_ && !S_ISREG(st_.st_mode)) return fail(editError(kNotTaggable));
    // Applying the tags yields the edit that reverses them, which becomes the undo.
    auto inverse = edit.apply(current_, sys_);
    if (!inverse) return fail(inverse.error());
    // Written tags move the change time on: the undo knows the file as it is now.
    FileItem tagged = identified(current_, sys_).value_or(FileItem(fileUrl(current_), st_.st_ino));
    return FileChange{std::nullopt, fileUrl(current_), folder_,
                      FileEdit(FileEdit::Tag{tagged, *inverse}), std::nullopt};
  }

  EditResult<FileChange> replace(const FileItem& target) {
    std::string own = plainPath(target.url);
    auto at = destination(parent_path(own), lastName(own), env_);
    if (!at) return fail(at.error());
    // Refuses unless the source is a regular file, the target's listed path is already canonical,
    // the two paths differ, the target still matches its listing, and the two are not the same
    // file under two names.
    if (!S_ISREG(st_.st_mode) || *at != own || *at == current_ ||
        !target.matchesRegular({}, sys_) ||
        (target.fileID && *target.fileID == static_cast<uint64_t>(st_.st_ino)))
      return fail(editError(kTargetChanged));
    // The copy gets a temporary name beside the target, so that the two can be exchanged within
    // one folder. Until then the target is untouched, and a failed copy costs nothing.
    std::string staging = join(parent_path(*at), platform::stagingName());
    if (auto copied = control_.copy(current_, staging, st_, staging_); !copied)
      return fail(copied.error());
    auto staged = FileItem::regular(fileUrl(staging), sys_);
    if (!staged) return fail(editError(kStagedUnknown));
    auto clean_up = [&] {
      // Unlinks the staging path only while it still holds the staged copy. After the exchange the
      // old target lies there and must not be deleted.
      if (staged->matchesRegular({}, sys_)) ::unlink(staging.c_str());
    };
    // The last point where a pause or stop takes effect; from the exchange on, the steps run to
    // their end.
    if (!control_.checkpoint()) {
      clean_up();
      return fail(platform::cancelledError());
    }
    platform::MountPoints mounts = env_.mounts ? env_.mounts() : platform::MountPoints();
    // Checked again because the copy may have taken long enough for either file to change.
    if (!target.matchesRegular(fileUrl(*at), sys_) || !staged->matchesRegular({}, sys_) ||
        !platform::rename_exchange(staging, *at, mounts, sys_)) {
      clean_up();
      return fail(editError(kNoSwap));
    }
    // The copy now sits at `at`, the old target at `staging`; it goes to the
    // Trash under its own name and is put back where it was.
    Error error;
    // The exchange works on paths, so this confirms that it moved the two expected files before
    // the old one goes to the Trash.
    if (target.matchesRegular(fileUrl(staging), sys_) &&
        staged->matchesRegular(fileUrl(*at), sys_)) {
      auto trashed = trash_layer().move_in(staging, *at);
      if (trashed)
        return FileChange{std::nullopt, fileUrl(*at), false, exchange_of(*at, *trashed, sys_),
                          std::nullopt};
      error = systemError(static_cast<int>(trashed.error().code));
    } else {
      error = editError(kChangedInSwap);
    }
    auto now_at = FileItem::regular(fileUrl(*at), sys_);
    auto now_staging = FileItem::regular(fileUrl(staging), sys_);
    // Swaps back only if both paths hold the files the exchange put there, compared by file ID.
    // Otherwise another swap could move a stranger's file.
    if (now_at && now_at->fileID == staged->fileID && now_staging &&
        now_staging->fileID == target.fileID &&
        platform::rename_exchange(staging, *at, mounts, sys_)) {
      clean_up();
      return fail(error);
    }
    // Nothing is removed here, since the staging path may hold the original; the message tells the
    // user where it is.
    return fail(editError(QStringLiteral("无法恢复替换前的文件，原件保留在 ") + shown(staging) +
                          QStringLiteral("。")));
  }

  EditResult<FileChange> exchange(const FileItem& item, const FileItem& backup) {
    platform::MountPoints mounts = env_.mounts ? env_.mounts() : platform::MountPoints();
    std::string other = plainPath(backup.url);
    // The item's own path must already be canonical, and both files must still match their
    // records, or nothing is exchanged.
    if (current_ != plainPath(item.url) || !item.matchesRegular({}, sys_) ||
        !backup.matchesRegular({}, sys_) ||
        !platform::rename_exchange(current_, other, mounts, sys_))
      return fail(editError(kBackupChanged));
    // The undo is an exchange of the same two paths with fresh identities, so undo and redo can
    // alternate.
    return FileChange{std::nullopt, fileUrl(current_), false, exchange_of(current_, other, sys_),
                      std::nullopt};
  }

  TransferControl& control_;
  bool skip_;
  // A reference: the environment must outlive the performer, which perform() ensures by using it
  // within one call.
  const EditEnvironment& env_;
  platform::SystemCalls& sys_;
  platform::StagingArea staging_;
  std::string current_;  // the item's canonical location
  struct stat st_ = {};
  bool folder_ = false;
};

}  // namespace

EditEnvironment EditEnvironment::standard() {
  EditEnvironment env;
  env.trash = platform::TrashSettings::from_environment();
  env.dataFolder = platform::dataDirectory();
  // A callback rather than a stored table, so each call sees the mounts of that moment. An
  // unreadable table counts as empty.
  env.mounts = [] { return platform::MountPoints::current().value_or(platform::MountPoints()); };
  return env;
}

std::string EditEnvironment::stagingRecords() const {
  // Without a data folder the path stays empty; joining would give "/staging" at the root of the
  // file system.
  return dataFolder.empty() ? std::string() : dataFolder + "/staging";
}

QString FileEdit::name() const {
  if (auto* cf = std::get_if<CreateFolder>(&case_)) return cf->name;
  // Edits with an item are named after it as it is now, so a Rename shows the old name.
  return std::visit(
      [](const auto& v) -> QString {
        if constexpr (requires { v.item; })
          return shown(lastName(plainPath(v.item.url)));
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
  // A name of nothing but white space is refused, though the file system would take it.
  if (name.trimmed().isEmpty()) return false;
  if (name == QStringLiteral(".") || name == QStringLiteral("..")) return false;
  return !name.contains('/') && !name.contains(QChar(0));
}

EditResult<FileChange> FileEdit::perform(TransferControl& control, bool skipExisting,
                                         const EditEnvironment& env) const {
  // A new performer for each call, so no path or stat record carries over from one edit to the
  // next.
  return Performer(control, skipExisting, env).run(case_);
}

}  // namespace pw::fileops
