// The Quick Look sheet a browser window shows over itself for one row: a
// header with the row's icon, name and facts, its position among the rows
// and the previous / next / done buttons; a preview chosen by where the row
// lives (a NAS share's thumbnail, an offline row's saved preview, else the
// live preview of the file); and a footer with the full path.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <functional>
#include <string>

#include "browser/browser_file.h"
#include "platform/runtime/task.h"

class QLabel;
class QStackedWidget;
class QToolButton;
class QPushButton;

namespace pw::preview {
class FileArtwork;
class FileIcon;
class FittedPicture;
class PreviewWidget;
class Thumbnails;
}  // namespace pw::preview

namespace pw::inspector {

class QuickLook : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kWidth = 680;
  static constexpr int kPreviewHeight = 430;

  // Moves the window's selection by a step (−1 previous, +1 next); the
  // window then shows the sheet again for the row it selected.
  using Move = std::function<void(int step)>;
  // The thumbnail bytes of `relative` on the NAS share `nas`, its account
  // read from the keyring. Blocking: runs on the background pool.
  using NasThumbnail = std::function<platform::Result<std::vector<uint8_t>>(
      const sources::NASLocation& nas, const std::string& relative)>;
  // Through the stored token and the core's NAS client.
  static NasThumbnail coreThumbnail();

  // What the preview area shows.
  enum class Area { nas, saved, live };

  // `thumbnails` must outlive the sheet (the shared one when none).
  QuickLook(NasThumbnail fetch, Move move, QWidget* parent = nullptr,
            preview::Thumbnails* thumbnails = nullptr);
  ~QuickLook() override;

  // Shows `file`, the row at `index` of `count`; `offline` when its source
  // is answered from its offline catalogue. A NAS row's thumbnail is fetched
  // again whenever the row's id changes; a fetch for the row left is dropped.
  void setRow(const browser::BrowserFile& file, bool offline, int index, int count);

  Area area() const { return area_; }
  // The NAS area's notice title (empty while a thumbnail shows) and its text.
  const QString& message() const { return message_; }
  QString notice() const;
  bool showsThumbnail() const { return !thumbnail_.isNull(); }
  bool fetching() const { return fetch_task_ && !fetch_task_.isDone(); }
  QString position() const;
  QString facts() const;
  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QPushButton* doneButton() const { return done_; }
  const preview::FileArtwork& artwork() const { return *artwork_; }
  const preview::PreviewWidget& livePreview() const { return *live_; }
  // The NAS thumbnail, drawn whole and never enlarged.
  const preview::FittedPicture& nasPicture() const { return *nas_image_; }

 private:
  friend platform::Task<void> fetchThumbnail(QPointer<QuickLook> sheet, NasThumbnail fetch,
                                             sources::NASLocation nas, std::string relative);
  void startNasTask();
  void setMessage(const QString& message);
  void setThumbnail(QImage image);

  NasThumbnail fetch_;
  Move move_;
  preview::Thumbnails* thumbnails_;
  std::optional<browser::Timestamp> live_modified_;  // the live preview's file date
  browser::BrowserFile file_;
  bool offline_ = false;
  int index_ = 0, count_ = 0;
  Area area_ = Area::live;
  std::optional<std::string> nas_row_;  // the id whose NAS task ran last
  QImage thumbnail_;
  QString message_;
  platform::TaskHandle fetch_task_;

  preview::FileIcon* icon_;
  QLabel* name_;
  QLabel* facts_;
  QLabel* offline_label_;
  QToolButton* previous_;
  QLabel* position_;
  QToolButton* next_;
  QPushButton* done_;
  QStackedWidget* area_stack_;
  preview::FittedPicture* nas_image_;
  QWidget* nas_notice_;
  QLabel* notice_title_;
  QLabel* notice_text_;
  preview::FileArtwork* artwork_;
  preview::PreviewWidget* live_;
  QLabel* symbol_;
  QLabel* path_;
};

}  // namespace pw::inspector
