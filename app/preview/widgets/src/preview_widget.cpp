#include "preview/preview_widget.h"

#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QMovie>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "platform/file_url.h"
#include "platform/runtime/task.h"
#include "preview/file_icon.h"
#include "preview/fitted_picture.h"
#include "preview/media_player.h"
#include "preview/pdf_library.h"

namespace pw::preview {

using platform::Cancellation;

// What the background read gives for a mode.
struct PreviewWidget::Content {
  QString text;
  std::vector<QImage> pages;
  QImage picture;
};

namespace {

// The first pages of a PDF at a width of 800 pixels.
std::vector<QImage> renderPages(const QString& path, const Cancellation& cancel) {
  std::vector<QImage> pages;
  std::unique_ptr<PdfDocument> document = openPdf(path);
  if (!document || document->locked()) return pages;
  const int count = std::min(document->pages(), PreviewWidget::kPageLimit);
  for (int i = 0; i < count && !cancel.isCancelled(); ++i) {
    std::unique_ptr<PdfPage> page = document->page(i);
    if (!page || page->size().width() <= 0) continue;
    const double dpi = 72.0 * 800.0 / page->size().width();
    QImage image = onWhite(page->render(dpi));
    if (!image.isNull()) pages.push_back(std::move(image));
  }
  return pages;
}

}  // namespace

PreviewWidget::PreviewWidget(QWidget* parent, Thumbnails* thumbnails)
    : QStackedWidget(parent),
      picture_(new FittedPicture),
      text_(new QPlainTextEdit),
      scroll_(new QScrollArea),
      pageList_(new QWidget),
      pageLayout_(new QVBoxLayout(pageList_)),
      icon_(new FileIcon(nullptr, thumbnails)),
      media_(new QWidget),
      mediaLayout_(new QVBoxLayout(media_)) {
  mediaLayout_->setContentsMargins(0, 0, 0, 0);
  text_->setReadOnly(true);
  scroll_->setWidget(pageList_);
  scroll_->setWidgetResizable(true);
  scroll_->setAlignment(Qt::AlignHCenter);
  for (QWidget* page : {static_cast<QWidget*>(picture_), static_cast<QWidget*>(text_),
                        static_cast<QWidget*>(scroll_), static_cast<QWidget*>(icon_), media_}) {
    addWidget(page);
  }
}

PreviewWidget::~PreviewWidget() {
  fill_.cancel();
  endPlayer();  // before the widgets it shows in
}

// The player starts the audio and video backends, so it is made for a media
// file only and goes with it: the picture (black for audio) over a play /
// pause button.
void PreviewWidget::startPlayer(const QUrl& source) {
  player_ = startMediaPlayer(media_, mediaLayout_, source, [this] {
    if (mode_ == Mode::media) ready_ = true;
  });
  if (!player_) ready_ = true;  // nothing to wait for
}

void PreviewWidget::endPlayer() { player_.reset(); }

QMediaPlayer* PreviewWidget::player() const { return player_ ? player_->player() : nullptr; }

PreviewWidget::Mode PreviewWidget::modeOf(const QString& path) {
  static const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(path);
  if (type.inherits("image/gif")) return Mode::animation;
  if (type.inherits("application/pdf")) return Mode::pages;
  if (type.name().startsWith("image/") &&
      QImageReader::supportedMimeTypes().contains(type.name().toUtf8())) {
    return Mode::picture;
  }
  if (type.inherits("text/plain")) return Mode::text;
  if (type.name().startsWith("audio/") || type.name().startsWith("video/")) return Mode::media;
  return Mode::thumbnail;
}

QString PreviewWidget::text() const {
  return mode_ == Mode::text ? text_->toPlainText() : QString();
}

namespace {

// Reads what a mode shows; background thread.
PreviewWidget::Content readContent(const std::string& path, PreviewWidget::Mode mode,
                                   const Cancellation& cancel) {
  using Mode = PreviewWidget::Mode;
  PreviewWidget::Content content;
  const QString name = QString::fromStdString(path);
  if (mode == Mode::text) {
    QFile file(name);
    if (file.open(QIODevice::ReadOnly)) {
      content.text = QString::fromUtf8(file.read(PreviewWidget::kTextLimit));
    }
  } else if (mode == Mode::pages) {
    content.pages = renderPages(name, cancel);
  } else if (mode == Mode::picture) {
    QImageReader reader(name);
    reader.setAutoTransform(true);
    // Large pictures are decoded at a screen's size, not their own.
    QSize size = reader.size();
    if (size.isValid() && (size.width() > 2048 || size.height() > 2048)) {
      reader.setScaledSize(size.scaled(2048, 2048, Qt::KeepAspectRatio));
    }
    content.picture = reader.read();
  }
  return content;
}

}  // namespace

// The read is a plain job on the background pool whose result is posted back
// to the main thread; only the job and that posted hand-over hold its state.
// A preview closed (or moved to another file) while it reads cancels the job
// and nothing waits for it, so no suspended task outlives the widget, even
// when the application goes before the read returns.
void PreviewWidget::startFill() {
  fill_ = Cancellation();
  QPointer<PreviewWidget> self(this);
  platform::backgroundQueue().submit([self, path = path_, mode = mode_, cancel = fill_] {
    auto content = std::make_shared<PreviewWidget::Content>(readContent(path, mode, cancel));
    platform::postToMain([self, content, cancel] {
      if (self && !cancel.isCancelled()) self->showContent(*content);
    });
  });
}

void PreviewWidget::showContent(Content& content) {
  if (mode_ == Mode::text) {
    text_->setPlainText(content.text);
  } else if (mode_ == Mode::pages) {
    for (QImage& page : content.pages) {
      auto* label = new QLabel;
      label->setPixmap(QPixmap::fromImage(page));
      pageLayout_->addWidget(label, 0, Qt::AlignHCenter);
    }
    pages_ = static_cast<int>(content.pages.size());
  } else if (mode_ == Mode::picture) {
    picture_->setImage(std::move(content.picture));
  }
  ready_ = true;
}

void PreviewWidget::setFile(const browser::BrowserFile& file) {
  if (file.path() == path_) return;
  path_ = file.path();
  ++loads_;
  fill_.cancel();
  ready_ = false;
  pages_ = 0;
  if (movie_) {
    delete movie_;
    movie_ = nullptr;
  }
  picture_->clear();
  text_->clear();
  mode_ = Mode::none;  // what the cleared player reports is not this file's
  endPlayer();
  while (QLayoutItem* item = pageLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }

  mode_ = modeOf(QString::fromStdString(path_));
  switch (mode_) {
    case Mode::animation:
      movie_ = new QMovie(QString::fromStdString(path_), QByteArray(), this);
      connect(movie_, &QMovie::frameChanged, picture_,
              [picture = picture_, movie = movie_] { picture->setImage(movie->currentImage()); });
      movie_->start();
      setCurrentWidget(picture_);
      ready_ = true;
      break;
    case Mode::picture:
    case Mode::text:
    case Mode::pages:
      setCurrentWidget(mode_ == Mode::text    ? static_cast<QWidget*>(text_)
                       : mode_ == Mode::pages ? static_cast<QWidget*>(scroll_)
                                              : static_cast<QWidget*>(picture_));
      startFill();
      break;
    case Mode::media:
      setCurrentWidget(media_);
      startPlayer(platform::fileUrl(path_));
      break;
    case Mode::thumbnail:
    case Mode::none:
      icon_->setFile(file, false, 126, true);
      setCurrentWidget(icon_);
      ready_ = true;
      break;
  }
}

}  // namespace pw::preview
