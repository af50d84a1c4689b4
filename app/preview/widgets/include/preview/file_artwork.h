// The large picture of a file in a rounded 3 : 2 frame: the file's large
// thumbnail over the window colour (its type icon until then), or for a row
// whose source is offline the preview saved for it, or the notice that the
// file itself is not available.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "browser/browser_file.h"
#include "platform/runtime/task.h"
#include "preview/file_icon.h"

namespace pw::preview {

class FileArtwork : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kUnavailable = "原文件暂不可用";
  static constexpr const char* kUnavailableSymbol = "externaldrive.badge.xmark";

  explicit FileArtwork(QWidget* parent = nullptr, Thumbnails* thumbnails = nullptr);
  ~FileArtwork() override;

  // Shows `file`; `large` makes the type icon 126 pixels instead of 78.
  // Offline rows read their saved preview again whenever its path changes.
  void setFile(const browser::BrowserFile& file, bool large = false, bool offline = false);

  bool showsSaved() const { return !saved_.isNull(); }
  // The notice shows: offline with no saved preview (yet).
  bool showsNotice() const { return offline_ && saved_.isNull(); }
  const FileIcon& icon() const { return *icon_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width * 2 / 3; }
  QSize sizeHint() const override { return {390, 260}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend platform::Task<void> readSaved(QPointer<FileArtwork> artwork, std::string path);
  // The 3 : 2 frame centred in the widget.
  QRect frame() const;

  FileIcon* icon_;
  bool offline_ = false;
  std::optional<std::string> savedPath_;
  QImage saved_;
  platform::TaskHandle read_;
};

}  // namespace pw::preview
