// The live preview of a local file, chosen by its MIME type: pictures (GIFs
// animated) shown whole, scaled down to fit and never enlarged, the first MiB of text, the pages of
// a PDF, audio and video in a player with its controls, and for anything else the file's large
// thumbnail over its type icon. Setting the file it already shows does nothing, so a view that
// re-reads its state does not reload.
#pragma once

#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <memory>

#include "browser/browser_file.h"
#include "platform/runtime/cancellation.h"
#include "preview/media_player.h"
#include "preview/thumbnails.h"

class QLabel;
class QMediaPlayer;
class QMovie;
class QPlainTextEdit;
class QScrollArea;
class QUrl;
class QVBoxLayout;

namespace pw::preview {

class FileIcon;
class FittedPicture;

class PreviewWidget : public QStackedWidget {
  Q_OBJECT
 public:
  enum class Mode { none, picture, animation, text, pages, media, thumbnail };
  static constexpr qint64 kTextLimit = 1024 * 1024;
  static constexpr int kPageLimit = 20;  // pages rendered at most

  explicit PreviewWidget(QWidget* parent = nullptr, Thumbnails* thumbnails = nullptr);
  ~PreviewWidget() override;

  // Shows `file` (a local file); the same path again keeps what is shown.
  void setFile(const browser::BrowserFile& file);

  Mode mode() const { return mode_; }
  // How many times a file was (re)loaded.
  int loads() const { return loads_; }
  // The text shown in text mode; the number of pages rendered in page mode.
  QString text() const;
  int pages() const { return pages_; }
  // The content has been read (text and pages load in the background).
  bool ready() const { return ready_; }
  // The player of media mode (paused at the start until played); none in
  // the other modes.
  QMediaPlayer* player() const;
  // Pictures and animations: drawn whole, fitted into the widget, never
  // enlarged.
  const FittedPicture* picture() const { return picture_; }

  struct Content;  // what a background read hands over

 private:
  static Mode modeOf(const QString& path);
  void startFill();
  void showContent(Content& content);
  void startPlayer(const QUrl& source);
  void endPlayer();

  std::string path_;
  Mode mode_ = Mode::none;
  int loads_ = 0;
  int pages_ = 0;
  bool ready_ = false;
  FittedPicture* picture_;
  QMovie* movie_ = nullptr;
  QPlainTextEdit* text_;
  QScrollArea* scroll_;
  QWidget* pageList_;
  QVBoxLayout* pageLayout_;
  FileIcon* icon_;
  QWidget* media_;
  QVBoxLayout* mediaLayout_;
  std::unique_ptr<MediaPlayerView> player_;
  platform::Cancellation fill_;
};

}  // namespace pw::preview
