// The live preview of a local file, chosen by its MIME type: pictures (GIFs
// animated), the first MiB of text, the pages of a PDF, audio and video in a
// player with its controls, and for anything else the file's large thumbnail
// over its type icon. Setting the file it already
// shows does nothing, so a view that re-reads its state does not reload.
#pragma once

#include <QPointer>
#include <QStackedWidget>
#include <QString>

#include "browser/browser_file.h"
#include "platform/runtime/task.h"
#include "preview/thumbnails.h"

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QMovie;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;
class QVideoWidget;

namespace pw::preview {

class FileIcon;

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
  // The player of media mode (paused at the start until played).
  QMediaPlayer* player() const { return player_; }

 private:
  friend platform::Task<void> fillPreview(QPointer<PreviewWidget> widget, std::string path,
                                          Mode mode);
  static Mode modeOf(const QString& path);

  std::string path_;
  Mode mode_ = Mode::none;
  int loads_ = 0;
  int pages_ = 0;
  bool ready_ = false;
  QLabel* picture_;
  QMovie* movie_ = nullptr;
  QPlainTextEdit* text_;
  QScrollArea* scroll_;
  QWidget* pageList_;
  QVBoxLayout* pageLayout_;
  FileIcon* icon_;
  QWidget* media_;
  QVideoWidget* video_;
  QMediaPlayer* player_;
  QAudioOutput* audio_;
  platform::TaskHandle fill_;
};

}  // namespace pw::preview
