/*
 * Shows one file at a time in a window-modal sheet, with buttons that ask the owner to move to the
 * neighbouring row. The constructor builds the widgets once, and setRow fills them and picks one
 * of three preview pages: the NAS page, the saved preview or the live one. For a NAS row,
 * startNasTask spawns a coroutine that fetches the thumbnail in the background and reports through
 * setMessage and setThumbnail. A new NAS row, a move to another kind of row or the destructor
 * cancels that request.
 */
#include "inspector/quick_look.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "preview/file_artwork.h"
#include "preview/file_icon.h"
#include "preview/fitted_picture.h"
#include "preview/palette.h"
#include "preview/preview_widget.h"

namespace pw::inspector {
namespace {

const QString kOffline = QStringLiteral("离线目录不含原件");
const QString kMountFirst = QStringLiteral("请挂载共享后打开原件");
const QString kRequesting = QStringLiteral("正在请求缩略图…");
const QString kNoThumbnail = QStringLiteral("没有可用的缩略图");
const QString kFailed = QStringLiteral("无法获取缩略图");

// The desktop theme's icon for a symbol name of the models.
QIcon themeIcon(const QString& symbol) {
  static const std::pair<const char*, const char*> names[] = {
      {"chevron.left", "go-previous"},     {"chevron.right", "go-next"},
      {"internaldrive", "drive-harddisk"}, {"externaldrive", "drive-removable-media"},
      {"server.rack", "network-server"},
  };
  // A symbol missing from the table gives a null icon, so the label or button simply shows no
  // picture.
  for (const auto& [from, to] : names)
    if (symbol == QLatin1String(from)) return QIcon::fromTheme(QLatin1String(to));
  return {};
}

QString colour(const QColor& c) { return c.name(QColor::HexArgb); }

// A label of one line that elides its text in the middle to fit.
class MiddleElided : public QLabel {
 public:
  explicit MiddleElided(QWidget* parent = nullptr) : QLabel(parent) {
    // The elided text must not influence the width it was elided for, and a long path must not
    // widen the sheet, so the label takes whatever width the layout gives it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  void setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    // Elides from the full text each time rather than from the shown one, so a label that grows
    // gets its hidden middle back.
    refit();
  }
  const QString& fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    refit();
  }

 private:
  void refit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 1))); }
  QString full_;
};

}  // namespace

// Makes the default fetch function. A missing account is returned as its error, and an IndexError
// thrown by the binding is turned into one too, so callers deal with a Result for both.
QuickLook::NasThumbnail QuickLook::coreThumbnail() {
  return [](const sources::NASLocation& nas,
            const std::string& relative) -> platform::Result<std::vector<uint8_t>> {
    auto account = nas.account(std::nullopt, true, true);
    if (!account) return std::unexpected(account.error());
    try {
      return bindings::nasThumbnail(*account, relative);
    } catch (const bindings::IndexError& e) {
      return std::unexpected(platform::coreError(e.message()));
    }
  };
}

QuickLook::QuickLook(NasThumbnail fetch, Move move, QWidget* parent,
                     preview::Thumbnails* thumbnails)
    : QDialog(parent), fetch_(std::move(fetch)), move_(std::move(move)), thumbnails_(thumbnails) {
  setWindowModality(Qt::WindowModal);
  setFixedWidth(kWidth);
  const QPalette& pal = palette();
  setStyleSheet(QStringLiteral("QDialog { background: %1; color: %2; }")
                    .arg(colour(preview::surface(pal)), colour(preview::ink(pal))));
  const QString muted = QStringLiteral("color: %1;").arg(colour(preview::muted(pal)));

  auto* column = new QVBoxLayout(this);
  column->setSpacing(15);
  column->setContentsMargins(20, 20, 20, 20);

  // Header: icon, name and facts, position and the buttons.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  icon_ = new preview::FileIcon(this, thumbnails);
  icon_->setFixedSize(36, 36);
  header->addWidget(icon_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  auto* name = new MiddleElided(this);
  QFont headline = name->font();
  headline.setBold(true);
  name->setFont(headline);
  name_ = name;
  titles->addWidget(name_);
  auto* factsRow = new QHBoxLayout;
  factsRow->setSpacing(6);
  facts_ = new QLabel(this);
  facts_->setStyleSheet(muted);
  offline_label_ = new QLabel(QStringLiteral("离线缓存"), this);
  offline_label_->setStyleSheet(QStringLiteral("color: %1;").arg(colour(QColor(0xff, 0x95, 0x00))));
  factsRow->addWidget(facts_);
  factsRow->addWidget(offline_label_);
  factsRow->addStretch();
  titles->addLayout(factsRow);
  header->addLayout(titles, 1);

  auto button = [this](const char* symbol, const QString& text, const QString& tip) {
    auto* b = new QToolButton(this);
    b->setIcon(themeIcon(QLatin1String(symbol)));
    b->setText(text);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    return b;
  };
  previous_ = button("chevron.left", QStringLiteral("上一个"), QStringLiteral("上一个（← 或 ↑）"));
  // The buttons just pass on a step of -1 or 1. index_ stays as it is until setRow is called with
  // the new row.
  connect(previous_, &QToolButton::clicked, this, [this] { move_(-1); });
  header->addWidget(previous_);
  position_ = new QLabel(this);
  position_->setMinimumWidth(45);
  position_->setAlignment(Qt::AlignCenter);
  position_->setStyleSheet(muted);
  QFont digits = position_->font();
  digits.setStyleHint(QFont::Monospace);
  position_->setFont(digits);
  header->addWidget(position_);
  next_ = button("chevron.right", QStringLiteral("下一个"), QStringLiteral("下一个（→ 或 ↓）"));
  connect(next_, &QToolButton::clicked, this, [this] { move_(1); });
  header->addWidget(next_);
  done_ = new QPushButton(QStringLiteral("完成"), this);
  done_->setDefault(true);
  connect(done_, &QPushButton::clicked, this, &QDialog::accept);
  header->addWidget(done_);
  column->addLayout(header);

  // The preview area: the NAS thumbnail or its notice, the saved preview,
  // or the live preview.
  area_stack_ = new QStackedWidget(this);
  // A stack within the first page of the outer stack: it holds the notice and the picture, and
  // setThumbnail switches between them.
  auto* nas = new QStackedWidget(this);
  nas->setFixedHeight(kPreviewHeight);
  nas_image_ = new preview::FittedPicture(nas);
  nas_notice_ = new QWidget(nas);
  auto* notice = new QVBoxLayout(nas_notice_);
  notice->addStretch();
  auto* rack = new QLabel(nas_notice_);
  rack->setPixmap(themeIcon(QStringLiteral("server.rack")).pixmap(48, 48));
  rack->setAlignment(Qt::AlignCenter);
  notice->addWidget(rack);
  notice_title_ = new QLabel(nas_notice_);
  notice_title_->setAlignment(Qt::AlignCenter);
  QFont title = notice_title_->font();
  title.setBold(true);
  notice_title_->setFont(title);
  notice->addWidget(notice_title_);
  notice_text_ = new QLabel(nas_notice_);
  notice_text_->setAlignment(Qt::AlignCenter);
  notice_text_->setWordWrap(true);
  notice_text_->setStyleSheet(muted);
  notice->addWidget(notice_text_);
  notice->addStretch();
  nas->addWidget(nas_notice_);
  nas->addWidget(nas_image_);
  artwork_ = new preview::FileArtwork(this, thumbnails);
  live_ = new preview::PreviewWidget(this, thumbnails);
  live_->setFixedHeight(kPreviewHeight);
  // The order matters: setRow selects these pages by number, 0 for NAS, 1 for saved and 2 for
  // live, and setThumbnail casts page 0 to a stack.
  area_stack_->addWidget(nas);
  area_stack_->addWidget(artwork_);
  area_stack_->addWidget(live_);
  column->addWidget(area_stack_);

  // Footer: the device's symbol, the full path, the sheet's name.
  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  symbol_ = new QLabel(this);
  footer->addWidget(symbol_);
  auto* path = new MiddleElided(this);
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  path->setStyleSheet(muted);
  path_ = path;
  footer->addWidget(path_, 1);
  auto* label = new QLabel(QStringLiteral("快速查看"), this);
  label->setStyleSheet(muted);
  footer->addWidget(label);
  column->addLayout(footer);
}

QuickLook::~QuickLook() {
  // The coroutine holds the sheet through a QPointer, so one that resumes after this finds it null
  // and stops.
  if (fetch_task_) fetch_task_.cancel();
}

void QuickLook::setRow(const browser::BrowserFile& file, bool offline, int index, int count) {
  // Has to be worked out before offline_ is overwritten below, or a row that went offline or came
  // back would look unchanged.
  const bool sameNasRow = nas_row_ == file.id && offline_ == offline;
  file_ = file;
  offline_ = offline;
  index_ = index;
  count_ = count;

  icon_->setFile(file, offline, 36);
  // The cast holds because the constructor makes name_ and path_ as MiddleElided and keeps them as
  // plain labels.
  static_cast<MiddleElided*>(name_)->setFullText(QString::fromStdString(file.name));
  facts_->setText(
      QString::fromStdString(file.device.rawValue + " · " + file.size() + " · " + file.date()));
  offline_label_->setVisible(offline);
  // The index counts from 0: in a list of 5, index 0 disables the first button and index 4 the
  // second, since 4 + 1 is not below 5.
  previous_->setEnabled(index > 0);
  next_->setEnabled(index + 1 < count);
  position_->setText(position());
  symbol_->setPixmap(themeIcon(QLatin1String(file.device.symbol())).pixmap(16, 16));
  static_cast<MiddleElided*>(path_)->setFullText(QString::fromStdString(file.path()));

  if (file.device.nas) {
    area_ = Area::nas;
    area_stack_->setCurrentIndex(0);
    notice_text_->setText(QString::fromStdString(file.excerpt ? *file.excerpt : file.path()));
    // Setting the same row again keeps its picture or running request. A change between offline
    // and online starts over.
    if (!sameNasRow) startNasTask();
  } else {
    // Forgetting the row makes a later return to it fetch again, and the cancel keeps a late
    // thumbnail from being applied to the NAS page.
    nas_row_.reset();
    if (fetch_task_) fetch_task_.cancel();
    if (offline) {
      area_ = Area::saved;
      area_stack_->setCurrentIndex(1);
      artwork_->setFile(file, true, true);
    } else {
      area_ = Area::live;
      // The live preview keeps its view while the file's modification date
      // stays; a file changed on disk gets a fresh one.
      if (live_modified_ && *live_modified_ != file.modified) {
        auto* fresh = new preview::PreviewWidget(this, thumbnails_);
        fresh->setFixedHeight(kPreviewHeight);
        // Inserting at 2 pushes the old view to 3 before it is removed, so the live page keeps its
        // number.
        area_stack_->insertWidget(2, fresh);
        area_stack_->removeWidget(live_);
        live_->deleteLater();
        live_ = fresh;
      }
      live_modified_ = file.modified;
      area_stack_->setCurrentIndex(2);
      live_->setFile(file);
    }
  }
}

QString QuickLook::position() const {
  // The first of 12 rows, with index 0, reads "1 / 12".
  return QStringLiteral("%1 / %2").arg(index_ + 1).arg(count_);
}

QString QuickLook::facts() const {
  return offline_ ? facts_->text() + QStringLiteral(" 离线缓存") : facts_->text();
}

QString QuickLook::notice() const { return notice_text_->text(); }

void QuickLook::setMessage(const QString& message) {
  message_ = message;
  notice_title_->setText(message);
}

// A null image brings back the notice with its current message; a valid one replaces the notice.
void QuickLook::setThumbnail(QImage image) {
  thumbnail_ = std::move(image);
  auto* nas = static_cast<QStackedWidget*>(area_stack_->widget(0));
  if (thumbnail_.isNull()) {
    nas->setCurrentWidget(nas_notice_);
    return;
  }
  nas_image_->setImage(thumbnail_);
  nas->setCurrentWidget(nas_image_);
}

platform::Task<void> fetchThumbnail(QPointer<QuickLook> sheet, QuickLook::NasThumbnail fetch,
                                    sources::NASLocation nas, std::string relative) {
  // The closure owns the function, the location and the path, so the background work does not
  // reach into the sheet, which may be closed meanwhile.
  auto work = [fetch = std::move(fetch), nas = std::move(nas), relative = std::move(relative)](
                  const platform::Cancellation&) { return fetch(nas, relative); };
  auto bytes = co_await platform::runInBackground(work);
  // A cancelled run (another row, a closed sheet) changes nothing.
  if (!sheet || (!bytes && platform::isCancellation(bytes.error()))) co_return;
  if (!bytes) {
    sheet->setMessage(kFailed);
    co_return;
  }
  QImage image = QImage::fromData(bytes->data(), static_cast<int>(bytes->size()));
  // Bytes that cannot be decoded give a null image, and setThumbnail then leaves the notice up
  // with this message. With a valid image the message is set too but stays hidden behind the
  // picture.
  sheet->setMessage(kNoThumbnail);
  sheet->setThumbnail(std::move(image));
}

void QuickLook::startNasTask() {
  if (fetch_task_) fetch_task_.cancel();
  // Recorded even if no request follows, so that setting the same row again does not run this a
  // second time.
  nas_row_ = file_.id;
  // Clears the previous row's picture before anything can be fetched for this one.
  setThumbnail({});
  setMessage(offline_ ? kOffline : kMountFirst);
  // No request for a source that is offline, a row that is no picture or
  // one without its path on the share.
  if (offline_ || file_.kind != browser::FileKind::Image || !file_.relative) return;
  setMessage(kRequesting);
  // The test above guarantees a relative path, and setRow calls this only for a device with a NAS
  // location, so both can be dereferenced.
  fetch_task_ = platform::spawn(fetchThumbnail(this, fetch_, *file_.device.nas, *file_.relative));
}

}  // namespace pw::inspector
