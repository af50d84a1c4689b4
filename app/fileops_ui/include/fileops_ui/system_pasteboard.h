// The system clipboard (QClipboard's Clipboard mode) as a Pasteboard.
#pragma once

#include "fileops/file_clipboard.h"
#include "fileops/file_operations.h"

namespace pw::fileops::ui {

class SystemPasteboard final : public Pasteboard {
  Q_OBJECT

 public:
  // Needs the QGuiApplication.
  explicit SystemPasteboard(QObject* parent = nullptr);
  const QMimeData* contents() const override;
  void setContents(std::unique_ptr<QMimeData> data) override;
  // Where the platform says who owns the clipboard (X11), its answer; else
  // whether the clipboard still holds the data this object set last.
  bool ownsContents() const override;

 private:
  const QMimeData* lastSet_ = nullptr;  // compared by address only
  bool ownershipReported_ = false;
};

// The application's operation queue, its clipboard on the system clipboard
// (the pasteboard belongs to the queue). Needs the QGuiApplication.
std::unique_ptr<FileOperations> applicationFileOperations();

}  // namespace pw::fileops::ui
