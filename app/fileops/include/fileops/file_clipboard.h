// Files on the system clipboard for copy and paste. Files copied inside the
// application keep their identity (inode, expected state) from the copy to
// the paste while the application still owns the clipboard; files put there
// by other programs come back as plain items. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QMimeData>
#include <QObject>
#include <QStringList>

#include "fileops/file_item.h"

namespace pw::fileops {

// The clipboard as FileClipboard needs it. The application's wraps
// QClipboard (in the widgets library); tests use MemoryPasteboard.
class Pasteboard : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // The contents now; null when there are none.
  virtual const QMimeData* contents() const = 0;
  // Replaces the contents, taking `data` over.
  virtual void setContents(std::unique_ptr<QMimeData> data) = 0;
  // True while the contents are the ones this process set last.
  virtual bool ownsContents() const = 0;

 signals:
  // The contents changed, whoever changed them.
  void changed();
};

// A pasteboard in memory; otherProgram() stands for a change made elsewhere.
class MemoryPasteboard final : public Pasteboard {
 public:
  using Pasteboard::Pasteboard;
  const QMimeData* contents() const override { return data_.get(); }
  void setContents(std::unique_ptr<QMimeData> data) override;
  bool ownsContents() const override { return owned_; }
  void otherProgram(std::unique_ptr<QMimeData> data);

 private:
  std::unique_ptr<QMimeData> data_;
  bool owned_ = false;
};

class FileClipboard : public QObject {
  Q_OBJECT

 public:
  // Watches `board`, which must outlive the clipboard.
  explicit FileClipboard(Pasteboard& board, QObject* parent = nullptr);

  // Puts the items' file URLs on the board as "text/uri-list" and as
  // "x-special/gnome-copied-files" ("copy", then one URI a line) and
  // remembers the items. False, with the board untouched, for no items; false
  // when the board did not take them.
  bool write(const std::vector<FileItem>& items);
  // The remembered items while the board is unchanged since the last write
  // and still ours; else the file URLs on the board, in order, as plain items.
  std::vector<FileItem> read();
  // Puts the paths on the board as one plain text, one a line. Nothing for
  // an empty list.
  void paths(const QStringList& paths);

  // Raised on every change of the board.
  uint64_t changeCount() const { return changes_; }

  static constexpr const char* kGnomeFormat = "x-special/gnome-copied-files";

 private:
  Pasteboard& board_;
  uint64_t changes_ = 0;
  std::optional<uint64_t> written_;  // changeCount right after the last write
  std::vector<FileItem> items_;      // the items of that write
};

}  // namespace pw::fileops
