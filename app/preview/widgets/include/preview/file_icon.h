// A file's type icon in a square, replaced by its thumbnail as soon as one is
// loaded. The thumbnail is asked for only when the row has a thumbnail key;
// a new key (another file, or the same file changed) cancels the old load and
// starts again. The thumbnail, once there, fills the widget scaled to fit.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "browser/browser_file.h"
#include "platform/runtime/task.h"
#include "preview/thumbnails.h"

namespace pw::preview {

class FileIcon : public QWidget {
  Q_OBJECT
 public:
  // `thumbnails` must outlive the widget (the shared one when none).
  explicit FileIcon(QWidget* parent = nullptr, Thumbnails* thumbnails = nullptr);
  ~FileIcon() override;

  // Shows `file`: `offline` rows get no thumbnail; `side` is the side of the
  // type icon in pixels; `preview` asks for the large thumbnail of any kind.
  void setFile(const browser::BrowserFile& file, bool offline = false, int side = 36,
               bool preview = false);

  const std::optional<std::string>& key() const { return key_; }
  // The theme name of the type icon shown (empty for a drawn fallback).
  QString iconName() const { return icon_.name(); }
  bool showsThumbnail() const { return !image_.isNull(); }
  // A load is under way.
  bool loading() const { return load_ && !load_.isDone(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  friend platform::Task<void> loadThumbnail(QPointer<FileIcon> icon, Thumbnails* thumbnails,
                                            std::string path, std::string key, bool large);
  void cancelLoad();

  Thumbnails& thumbnails_;
  browser::BrowserFile file_;
  std::optional<std::string> key_;
  bool preview_ = false;
  int side_ = 36;
  QIcon icon_;
  QImage image_;  // the thumbnail, once loaded
  platform::TaskHandle load_;
};

}  // namespace pw::preview
