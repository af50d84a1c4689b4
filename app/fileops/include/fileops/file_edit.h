// One undoable file operation, held as a value. Performing it re-finds its
// item on disk, refuses dangerous targets (the data folder, mount points, a
// folder into itself), never overwrites a name, and returns the change it
// made together with the edit that reverses it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <QString>
#include <QUrl>

#include "fileops/edit_error.h"
#include "fileops/file_item.h"
#include "fileops/tag_edit.h"
#include "fileops/transfer_control.h"
#include "platform/fileops/mount_points.h"
#include "platform/fileops/system_calls.h"
#include "platform/fileops/trash.h"

namespace pw::fileops {

struct FileChange;

// What the edits need of the world around them; tests give their own. The
// records of staging folders in use are kept in the data folder's "staging".
struct EditEnvironment {
  std::string dataFolder;  // the application's data folder (bytes), never edited
  platform::SystemCalls* sys = &platform::real_system_calls();
  std::function<platform::MountPoints()> mounts;  // the mounts seen now
  platform::TrashSettings trash;

  // The running application's: its data folder, the mounts of
  // /proc/self/mountinfo, the user's Trash.
  static EditEnvironment standard();
  // The folder of the records of staging folders ("staging" in the data
  // folder; none without one).
  std::string stagingRecords() const;
};

class FileEdit {
 public:
  struct CreateFolder {
    QUrl folder;
    QString name;
    friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
  };
  struct Rename {
    FileItem item;
    QString newName;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  struct Copy {
    FileItem item;
    QUrl into;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  struct Move {
    FileItem item;
    QUrl to;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Trash {
    FileItem item;
    friend bool operator==(const Trash&, const Trash&) = default;
  };
  struct Tag {
    FileItem item;
    TagEdit edit;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  // Replaces the regular file `target` by a copy of `item`; the old target goes to the Trash.
  struct Replace {
    FileItem item;
    FileItem target;
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  // Swaps the locations of `item` and `backup` (the undo and redo of a replacement).
  struct Exchange {
    FileItem item;
    FileItem backup;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  using Case = std::variant<CreateFolder, Rename, Copy, Move, Trash, Tag, Replace, Exchange>;

  // From any one case (or a Case): FileEdit(FileEdit::Trash{item}).
  template <typename T>
  requires std::is_constructible_v<Case, T> FileEdit(T c) : case_(std::move(c)) {}
  const Case& value() const { return case_; }

  // The created folder's name, else the last path component of the first item.
  QString name() const;
  // The item's url for Trash, nothing otherwise.
  std::optional<QUrl> trashTarget() const;

  // Performs the edit. With `skipExisting`, a rename, copy or move whose
  // destination name exists fails with Skipped. Blocking: it waits while
  // `control` is paused and may copy for long. Never on the main thread.
  EditResult<FileChange> perform(TransferControl& control, bool skipExisting,
                                 const EditEnvironment& env) const;

  // False for names that are blank once trimmed, "." and "..", and names with
  // "/" or NUL. Names are used untrimmed.
  static bool validName(const QString& name);

  friend bool operator==(const FileEdit&, const FileEdit&) = default;

 private:
  Case case_;
};

// Edits handed to the queue together.
using Batch = std::vector<FileEdit>;

// The result of one performed edit.
struct FileChange {
  std::optional<QUrl> from;  // where the item was; absent for creations and in-place changes
  std::optional<QUrl> to;    // where it is now; absent when it went to the Trash
  bool directory = false;    // a folder as lstat saw it (a link to a folder is none)
  std::optional<FileEdit> undo;
  std::optional<QUuid> historyID;
};

}  // namespace pw::fileops
