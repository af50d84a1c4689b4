/*
 * Builds a fixed-width column about one file: a header, a picture or a line, the name, a scrolling
 * list of facts and two action buttons. Construction goes through buildStep, either in one go or
 * one step per event-loop turn, and its last step starts the inspection. The inspection, the usage
 * count and the saving of a preview are coroutines that write their results into the panel's
 * fields and then call rebuild, which makes the rows anew from those fields. They hold the panel
 * through a QPointer and test it again after waiting, because the panel may be destroyed
 * meanwhile. fitArea then gives the rows their height inside the scroll area.
 */
#include "inspector/inspector_panel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "browser/file_details.h"
#include "inspector/archive_contents.h"
#include "inspector/inspection.h"
#include "inspector/pdf_facts.h"
#include "preview/file_artwork.h"
#include "preview/offline_artwork.h"
#include "preview/palette.h"
#include "preview/preview_keys.h"
#include "preview/thumbnails.h"
#include "sources/device.h"

namespace pw::inspector {
namespace {

const QColor kOrange(0xff, 0x95, 0x00);
const QColor kGreen(0x34, 0xc7, 0x59);
const QColor kGrey(0x8e, 0x8e, 0x93);
const QString kPinFailed = QStringLiteral("无法更新预览。单图上限 2 MiB，每个来源上限 64 MiB。");

QString css(const QColor& c) { return QStringLiteral("color: %1;").arg(c.name(QColor::HexArgb)); }

// The label is capped in height rather than shortened: with a line spacing of 17 and 6 lines it
// grows to at most 104 pixels, and text beyond that is clipped.
QLabel* selectable(const QString& text, int maxLines, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setMaximumHeight(label->fontMetrics().lineSpacing() * maxLines + 2);
  return label;
}

// A row of a caption in `muted` and a value that takes the rest of the
// width, right-aligned (a value label wraps rather than widening the row).
QWidget* factRow(const QString& caption, QWidget* value, const QColor& muted, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(caption, row);
  label->setStyleSheet(css(muted));
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  layout->addWidget(label, 0, Qt::AlignTop);
  // The row takes ownership here, so callers may pass a value made without a parent, as rebuild
  // does for the date.
  value->setParent(row);
  // Only a label can be aligned from here. A composite value, such as the device with its dot, has
  // to push itself to the right with a stretch of its own.
  if (auto* text = qobject_cast<QLabel*>(value)) {
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignRight | Qt::AlignTop);
  }
  layout->addWidget(value, 1);
  return row;
}

// Selectable plain text that breaks inside a word when the word is longer
// than the line (paths, long names), as tall as its lines up to `maxLines`.
// Text that needs more lines ends its last shown line in "…" and shows
// whole in the tooltip. Its width never widens the panel.
class WrappingText final : public QTextEdit {
 public:
  WrappingText(const QString& text, int maxLines, QWidget* parent)
      : QTextEdit(parent), full_(text), maxLines_(maxLines) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // With the width ignored, a long path cannot ask the layout for more room. The height is fixed
    // because fit() computes it from the wrapped text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    document()->setDocumentMargin(0);
    fit();
  }
  // Both hints repeat the height that fit() last set and ask for no width, so the layout follows
  // the text and not QTextEdit's default size.
  QSize minimumSizeHint() const override { return {0, height()}; }
  QSize sizeHint() const override { return {0, height()}; }
  // The whole text, also when the shown one is cut.
  const QString& fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTextEdit::resizeEvent(event);
    // fit() sets a fixed height, which can cause another resize. That second pass has the same
    // width and so finds the same height, which ends the cycle.
    fit();
  }
  void changeEvent(QEvent* event) override {
    QTextEdit::changeEvent(event);
    // The constructor fits with the font it starts with. buildTop gives the name a larger font
    // afterwards, and this refits the text to it.
    if (event->type() == QEvent::FontChange) fit();
  }

 private:
  // The lines the document's text takes at its width.
  int lineCount() const {
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      lines += block.layout() ? block.layout()->lineCount() : 1;
    }
    return lines;
  }
  // Where the text of line `index` (from 0) starts in the document.
  int lineStart(int index) const {
    // Walks the blocks and takes their lines off `index` until it falls inside one. With blocks of
    // 1 and 3 lines, index 2 becomes 1 in the second block and gives the start of that block's
    // second line. textStart() counts from the block, hence the added block position.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      const int lines = block.layout() ? block.layout()->lineCount() : 1;
      if (index < lines) return block.position() + block.layout()->lineAt(index).textStart();
      index -= lines;
    }
    // An index past the last line gives the end of the document, so the caller's left() would take
    // the whole text.
    return document()->characterCount();
  }
  void display(const QString& text) {
    // Setting the text again would reset the cursor and drop the reader's selection, so equal text
    // is left alone and just the width is applied.
    if (toPlainText() != text) setPlainText(text);
    document()->setTextWidth(viewport()->width());
  }
  void fit() {
    const int width = viewport()->width();
    // Measuring starts from the whole text, since an earlier fit at a smaller width may have left
    // a cut version in the document.
    display(full_);
    if (lineCount() > maxLines_ && width > 0) {
      // The lines before the last shown one stay as they break; the last
      // takes the rest of the text on one line, cut at the end. A cut the
      // layout still wraps is made a little shorter.
      const QString head = full_.left(lineStart(maxLines_ - 1));
      QString rest = full_.mid(head.size());
      // The rest has to fit on one line, and a line break kept from the text would start another.
      rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
      // The first pass runs whatever the line count is, because the document still holds the full
      // text then. At a width of 200 the cut is tried at 200, 198, 196 and so on until the text
      // takes no more than maxLines_ lines.
      for (int room = width; room > 0 && (room == width || lineCount() > maxLines_); room -= 2) {
        display(head + fontMetrics().elidedText(rest, Qt::ElideRight, room));
      }
      setToolTip(full_);
    } else {
      setToolTip(QString());
    }
    // At most `maxLines` lines now: all of them show, however tall the
    // fallback font for Chinese makes them.
    const int height = static_cast<int>(std::ceil(document()->size().height()));
    // Empty text still takes the height of one line.
    setFixedHeight(std::max(fontMetrics().lineSpacing(), height));
  }
  QString full_;
  int maxLines_;
};

// A 7 × 7 dot of one colour.
class Dot : public QWidget {
 public:
  Dot(QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedSize(7, 7); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(rect());
  }

 private:
  QColor colour_;
};

}  // namespace

// ---------------------------------------------------------------- waveform

Waveform::Waveform(std::vector<float> peaks, QWidget* parent)
    : QWidget(parent), peaks_(std::move(peaks)) {
  setFixedHeight(52);
  setAccessibleName(QStringLiteral("音频采样波形"));
}

// Scales a peak of 1.0 to 50 pixels, which leaves one pixel above and below in the widget's 52.
// Silence still shows as a 2 pixel mark: a peak of 0.02 would give 1 and is raised to 2.
std::vector<double> Waveform::barHeights() const {
  std::vector<double> heights;
  for (float peak : peaks_) heights.push_back(std::max(2.0, 50.0 * peak));
  return heights;
}

void Waveform::paintEvent(QPaintEvent*) {
  // Besides having nothing to draw, an empty list would make the bar width below a division by
  // zero.
  if (peaks_.empty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(preview::teal(palette()));
  const std::vector<double> heights = barHeights();
  const double spacing = 1;
  const double n = static_cast<double>(heights.size());
  // The bars share what the gaps leave: 40 bars in 239 pixels have 39 gaps of 1, so each is (239 -
  // 39) / 40 = 5 wide and they start at 0, 6, 12 and so on. A bar does not get thinner than one
  // pixel.
  const double bar = std::max(1.0, (width() - spacing * (n - 1)) / n);
  for (size_t i = 0; i < heights.size(); ++i) {
    QRectF r(i * (bar + spacing), (height() - heights[i]) / 2, bar, heights[i]);
    const double radius = std::min(r.width(), r.height()) / 2;
    p.drawRoundedRect(r, radius, radius);
  }
}

// ---------------------------------------------------------------- panel

InspectorPanel::InspectorPanel(Inputs inputs, QWidget* parent, platform::Clock& clock,
                               Inspect inspect, preview::Thumbnails* thumbnails)
    : QWidget(parent),
      in_(std::move(inputs)),
      clock_(clock),
      inspect_(std::move(inspect)),
      thumbnails_(thumbnails ? *thumbnails : preview::Thumbnails::shared()) {
  // An empty `inspect` selects the background inspection, so runInspection can call inspect_
  // without testing it.
  if (!inspect_) inspect_ = inspectInBackground;
  setFixedWidth(kWidth);
  column_ = new QVBoxLayout(this);
  column_->setSpacing(0);
  column_->setContentsMargins(20, 0, 20, 18);
  // Here all the steps run before the constructor returns. built() is not emitted on this path, as
  // no receiver could be connected yet.
  if (!in_.inTurns) {
    while (!buildStep()) {
    }
    return;
  }
  // The top is made at once and the remaining steps wait for later turns, so the event loop can
  // handle input in between. With `this` as the timer's context, a pending step is dropped if the
  // panel is destroyed first.
  buildStep();
  QTimer::singleShot(0, this, [this] { buildTurn(); });
}

void InspectorPanel::buildTurn() {
  if (buildStep()) {
    emit built();
    return;
  }
  QTimer::singleShot(0, this, [this] { buildTurn(); });
}

// Runs the next step and returns true once the last one has run. The order matters:
// startInspection calls rebuild, which needs the area_ and rows_ that the second step makes.
bool InspectorPanel::buildStep() {
  switch (step_++) {
    case 0:
      buildTop();
      return false;
    case 1:
      buildFactsAndActions();
      return false;
    default:
      // Set before the inspection starts. Until then setKeyword just stores the new words, and
      // this step picks them up.
      built_ = true;
      startInspection();
      return true;
  }
}

void InspectorPanel::buildTop() {
  QVBoxLayout* column = column_;
  const QPalette& pal = palette();
  const QColor muted = preview::muted(pal);

  // Header: the title and the star.
  auto* header = new QWidget(this);
  header->setFixedHeight(54);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  title_ =
      new QLabel(in_.showArtwork ? QStringLiteral("文件预览") : QStringLiteral("文件信息"), header);
  QFont titleFont = title_->font();
  titleFont.setPixelSize(14);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  headerRow->addWidget(title_);
  headerRow->addStretch();
  // The star exists only when there is a callback for it, which is why its click handler calls
  // toggleStar untested.
  if (in_.toggleStar) {
    star_ = new QToolButton(header);
    star_->setAutoRaise(true);
    star_->setText(in_.starred ? QStringLiteral("★") : QStringLiteral("☆"));
    star_->setStyleSheet(css(in_.starred ? kOrange : muted));
    star_->setToolTip(in_.starred ? QStringLiteral("取消收藏") : QStringLiteral("添加收藏"));
    star_->setAccessibleName(star_->toolTip());
    connect(star_, &QToolButton::clicked, this, [this] { in_.toggleStar(); });
    headerRow->addWidget(star_);
  }
  column->addWidget(header);

  if (in_.showArtwork) {
    showArtwork();
    column->addWidget(artwork_);
  } else {
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
  }

  column->addSpacing(17);
  auto* name = new WrappingText(QString::fromStdString(in_.file.name), 2, this);
  QFont nameFont = name->font();
  nameFont.setPixelSize(16);
  nameFont.setWeight(QFont::DemiBold);
  name->setFont(nameFont);
  column->addWidget(name);
  column->addSpacing(5);
  const auto& f = in_.file;
  // Folders, packages and links show their type name alone. Other files put the extension in
  // capitals before it and the size after it, so "pdf" leads the line as "PDF".
  const std::string kind = f.isDirectory || f.isPackage || f.isLink
                               ? f.typeName()
                               : QString::fromStdString(f.ext).toUpper().toStdString() + " " +
                                     f.typeName() + "  ·  " + f.size();
  kind_ = new QLabel(QString::fromStdString(kind), this);
  kind_->setStyleSheet(css(muted));
  column->addWidget(kind_);
  column->addSpacing(17);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);
  column->addSpacing(17);
}

void InspectorPanel::buildFactsAndActions() {
  QVBoxLayout* column = column_;
  const QPalette& pal = palette();
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The facts lay out within the viewport's width, clear of the scroll
  // bar while it shows; nothing scrolls sideways.
  // The area is sized here rather than by the scroll area, which sizes it
  // to its minimum and so crushes wrapped lines instead of scrolling.
  scroll->setWidgetResizable(false);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Three objects report to eventFilter: the scroll bar when it shows or hides, the viewport when
  // it is resized, and the area when its layout asks for a new size. With automatic resizing off,
  // these are what keep the area's size right.
  scroll->verticalScrollBar()->installEventFilter(this);
  scroll->viewport()->installEventFilter(this);
  scroll_ = scroll;
  area_ = new QWidget(scroll);
  area_->installEventFilter(this);
  rows_ = new QVBoxLayout(area_);
  rows_->setSpacing(13);
  rows_->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(area_);
  column->addWidget(scroll, 1);
  column->addSpacing(12);

  // The actions: Quick Look and copy path.
  auto* actions = new QHBoxLayout;
  actions->setSpacing(9);
  preview_button_ = new QPushButton(QIcon::fromTheme(QStringLiteral("view-preview")),
                                    QStringLiteral("快速查看"), this);
  preview_button_->setMinimumHeight(36);
  preview_button_->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: %1; border-radius: 9px; }")
          .arg(preview::teal(pal).name()));
  connect(preview_button_, &QPushButton::clicked, this, [this] {
    if (in_.preview) in_.preview();
  });
  actions->addWidget(preview_button_, 1);
  auto* copy = new QToolButton(this);
  copy->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy")));
  copy->setFixedSize(38, 36);
  copy->setToolTip(QStringLiteral("复制文件路径"));
  copy->setAccessibleName(copy->toolTip());
  copy->setStyleSheet(QStringLiteral("QToolButton { background: %1; border-radius: 9px; }")
                          .arg(preview::canvas(pal).name()));
  connect(copy, &QToolButton::clicked, this, [this] {
    if (in_.copy) in_.copy();
  });
  actions->addWidget(copy);
  column->addLayout(actions);
}

// Cancels the two tasks whose handles the panel keeps. Their QPointer becomes null along with the
// panel, so a task that still resumes returns without touching it.
InspectorPanel::~InspectorPanel() {
  if (inspection_) inspection_.cancel();
  if (usage_task_) usage_task_.cancel();
}

// Serves both the first build, where buildTop adds the picture to the column, and later changes,
// where the new picture takes the old one's place.
void InspectorPanel::showArtwork() {
  // A new picture whenever the stored preview comes or goes, so that it is
  // read again.
  auto* artwork = new preview::FileArtwork(this, &thumbnails_);
  artwork->setFile(in_.file, false, in_.offline);
  // Two thirds of the column's inner width, which is kWidth less the 20 pixel margins on both
  // sides.
  artwork->setFixedHeight((kWidth - 40) * 2 / 3);
  artwork->installEventFilter(this);
  if (artwork_) {
    // replaceWidget hands back the layout item of the old picture, which then belongs to the
    // caller and is deleted here. The old widget itself goes later, from the event loop.
    delete layout()->replaceWidget(artwork_, artwork);
    artwork_->deleteLater();
  }
  artwork_ = artwork;
}

// Watches without consuming: every event goes on to the base class, so the scroll bar, the
// viewport and the picture still handle their own.
bool InspectorPanel::eventFilter(QObject* watched, QEvent* event) {
  if (scroll_ && watched == scroll_->verticalScrollBar() &&
      (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    // The gap beside the facts exists just while the scroll bar shows. It changes the width left
    // for the text, so the height has to be worked out again.
    rows_->setContentsMargins(0, 0, event->type() == QEvent::Show ? kScrollGap : 0, 0);
    fitArea();
  }
  if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize) fitArea();
  // A wrapped text took another height at its new width.
  if (watched == area_ && event->type() == QEvent::LayoutRequest) fitArea();
  // A click released on the picture does the same as the Quick Look button. Comparing with
  // artwork_ means that a replaced picture waiting for deletion no longer reacts.
  if (watched == artwork_ && event->type() == QEvent::MouseButtonRelease && in_.preview)
    in_.preview();
  return QWidget::eventFilter(watched, event);
}

void InspectorPanel::setKeyword(std::string keyword, std::string contentTerm) {
  // Setting the same pair again must not cancel and restart an inspection that is under way or
  // done.
  if (keyword == in_.keyword && contentTerm == in_.contentTerm) return;
  in_.keyword = std::move(keyword);
  in_.contentTerm = std::move(contentTerm);
  // A panel still being made starts its inspection, with this keyword, when
  // it is done.
  if (built_) startInspection();
}

// Waits, inspects, then stores the result and rebuilds the rows. The panel is passed as a QPointer
// because it can be deleted at either wait.
platform::Task<void> runInspection(QPointer<InspectorPanel> panel) {
  if (!panel) co_return;
  // Quick changes of the selection or the query start no file-system work.
  if (auto slept = co_await platform::sleep(panel->clock_, InspectorPanel::kInspectDelay);
      !slept || !panel)
    co_return;
  FileDetails details = co_await panel->inspect_(panel->in_.file, panel->in_.keyword);
  // An inspection may hand back a result although it was cancelled: pdfDetails, for one, breaks
  // out of its page loop and returns what it has. Without this test, facts found for an earlier
  // keyword could replace those of the current one.
  auto cancel = co_await platform::currentCancellation();
  if (!panel || cancel.isCancelled()) co_return;
  panel->details_ = std::move(details);
  panel->rebuild();
}

// Drops the running inspection and its old facts, shows the rows that need no inspection at once,
// and then starts a new one. Called when the build ends and again when the keyword or content term
// changes.
void InspectorPanel::startInspection() {
  if (inspection_) inspection_.cancel();
  details_ = {};
  // A location just says where a preview of this file would be stored. Whether one is there is
  // decided by stat succeeding, and pinned_ carries that to the button's caption.
  if (auto location = preview::savedPreview(in_.file)) {
    struct stat st {};
    pinned_ = ::stat(location->c_str(), &st) == 0;
  }
  rebuild();
  // An offline row's file is not reachable: nothing is inspected.
  if (in_.offline) return;
  inspection_ = platform::spawn(runInspection(this));
}

platform::Task<void> runUsage(QPointer<InspectorPanel> panel) {
  if (!panel) co_return;
  // The path and the flag are copied into the closure while still on the panel's side, so the
  // background work does not read the panel.
  auto work = [path = panel->in_.file.path(), local = panel->in_.file.device.isLocal()](
                  const platform::Cancellation& cancel) -> platform::Result<std::string> {
    return FileDetails::usage(path, local, cancel);
  };
  auto text = co_await platform::runInBackground(work);
  if (!panel || !text) co_return;
  panel->usage_ = std::move(*text);
  panel->calculating_ = false;
  panel->rebuild();
}

// One button both starts and stops the count. The flag is flipped first, since it decides here
// whether a task is spawned and in rebuild which caption the button gets.
void InspectorPanel::toggleUsage() {
  calculating_ = !calculating_;
  if (usage_task_) usage_task_.cancel();
  if (calculating_) usage_task_ = platform::spawn(runUsage(this));
  rebuild();
}

// Saves the row's large thumbnail as its offline preview, or removes the
// stored one. Not tied to the panel: a save under way completes even when
// the panel is replaced meanwhile.
platform::Task<void> changePin(QPointer<InspectorPanel> panel, std::string location) {
  if (!panel) co_return;
  // The rebuild below disables the button while this flag is set, so a second click cannot start
  // another save or removal in the meantime.
  panel->pinning_ = true;
  panel->preview_error_.clear();
  panel->rebuild();
  bool done = false;
  if (panel->pinned_) {
    done = ::unlink(location.c_str()) == 0;
  } else if (auto key = preview::thumbnailKey(panel->in_.file, false, true);
             key && !panel->in_.offline) {
    // Copied before the first wait: the panel may be gone when the thumbnail arrives, and the
    // write still needs the file.
    const BrowserFile file = panel->in_.file;
    std::optional<QImage> image = co_await panel->thumbnails_.load(file.path(), *key, true);
    QByteArray png;
    if (image && !image->isNull()) {
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      image->save(&buffer, "PNG");
    }
    // The buffer stays empty when no image came or when encoding wrote nothing, and nothing is
    // stored in that case.
    if (!png.isEmpty()) {
      auto written = co_await preview::OfflineArtwork::shared().write(std::move(png), file);
      done = written.has_value();
    }
  }
  // By now the preview is stored or removed, and what follows just updates the display.
  if (!panel) co_return;
  if (done) {
    // The state flips only after success, so a failed removal still offers removal. The picture is
    // made anew so that it reflects the change.
    panel->pinned_ = !panel->pinned_;
    if (panel->artwork_) panel->showArtwork();
  } else {
    panel->preview_error_ = kPinFailed;
  }
  panel->pinning_ = false;
  panel->rebuild();
}

// Both the archive button and the page button come here. A found page decides for the PDF sheet;
// without one the archive's members are shown.
void InspectorPanel::openDocument() {
  if (!details_.page) {
    // The archive sheet is a window-modal dialog of its own.
    auto* members =
        new ArchiveContents(in_.file, details_.members, FileDetails::corePreview(), this);
    members->setAttribute(Qt::WA_DeleteOnClose);
    connect(members, &QDialog::finished, members, &QWidget::close);
    members->open();
    return;
  }
  // The PDF at the keyword's page, with "完成" (Return) above it.
  auto* sheet = new QDialog(this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setFixedSize(720, 580);
  auto* layout = new QVBoxLayout(sheet);
  auto* done = new QPushButton(QStringLiteral("完成"), sheet);
  done->setDefault(true);
  connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
  layout->addWidget(done, 0, Qt::AlignHCenter);
  // The page counts from 0 here, as DocumentLocation expects. Only the caption of the page button
  // adds 1.
  layout->addWidget(new DocumentLocation(QString::fromStdString(in_.file.path()),
                                         static_cast<int>(*details_.page),
                                         QString::fromStdString(in_.keyword), sheet),
                    1);
  sheet->open();
}

void InspectorPanel::rebuild() {
  // The area is rebuilt from the state: it holds only a few rows.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    // rebuild can run from a click on one of these very buttons, through toggleUsage. Deleting the
    // widget directly would destroy it while its signal is still being handled. The layout item
    // does not own the widget and is deleted separately.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The old rows are on their way out, so these pointers are cleared first. Those whose row is not
  // made again stay null, and excerptHtml relies on that.
  excerpt_ = nullptr;
  waveform_ = nullptr;
  usage_button_ = page_button_ = archive_button_ = pin_button_ = nullptr;
  const QColor muted = preview::muted(palette());
  const auto& f = in_.file;

  if (auto location = preview::savedPreview(f)) {
    // An offline row without a stored preview gets no button, because changePin has no reachable
    // file to make one from.
    if (pinned_ || !in_.offline) {
      pin_button_ = new QPushButton(
          pinned_ ? QStringLiteral("移除离线预览") : QStringLiteral("保存离线预览"), area_);
      pin_button_->setEnabled(!pinning_);
      pin_button_->setToolTip(QStringLiteral("只把此版本的缩略图保存在本机，未加密"));
      connect(pin_button_, &QPushButton::clicked, this,
              [this, path = *location] { platform::spawn(changePin(this, path)); });
      rows_->addWidget(pin_button_);
    }
    if (!preview_error_.isEmpty()) {
      auto* error = new QLabel(preview_error_, area_);
      error->setWordWrap(true);
      error->setStyleSheet(css(kOrange));
      rows_->addWidget(error);
    }
  }

  if (f.excerpt && !f.excerpt->empty()) {
    auto* caption = new QLabel(QStringLiteral("正文摘要"), area_);
    caption->setStyleSheet(css(muted));
    rows_->addWidget(caption);
    excerpt_ = selectable({}, 6, area_);
    // The label is created empty and switched to rich text first, since the highlighted excerpt
    // arrives as HTML.
    excerpt_->setTextFormat(Qt::RichText);
    // A content hit's excerpt highlights the query's content term.
    const std::string& term = in_.contentTerm.empty() ? in_.keyword : in_.contentTerm;
    excerpt_->setText(
        excerpt(QString::fromStdString(*f.excerpt), QString::fromStdString(term)).html());
    rows_->addWidget(excerpt_);
  }
  for (const auto& line : details_.lines)
    rows_->addWidget(selectable(QString::fromStdString(line), 10, area_));
  if (!details_.peaks.empty()) {
    waveform_ = new Waveform(details_.peaks, area_);
    rows_->addWidget(waveform_);
  }
  // Inspected lines are required as well, so the button for a local folder appears once its
  // inspection has returned something. startInspection clears the lines, which hides the button
  // until then.
  if (f.isDirectory && !in_.offline && f.device.isLocal() && !details_.lines.empty()) {
    if (!usage_.empty()) rows_->addWidget(new QLabel(QString::fromStdString(usage_), area_));
    usage_button_ = new QPushButton(
        calculating_ ? QStringLiteral("取消统计") : QStringLiteral("统计所有子目录占用空间"),
        area_);
    connect(usage_button_, &QPushButton::clicked, this, [this] { toggleUsage(); });
    rows_->addWidget(usage_button_);
  }
  if (!details_.members.empty()) {
    archive_button_ = new QPushButton(QStringLiteral("浏览压缩包内容"), area_);
    connect(archive_button_, &QPushButton::clicked, this, [this] { openDocument(); });
    rows_->addWidget(archive_button_);
  }
  if (details_.page) {
    // Pages count from 0 in details_, so page 0 reads as page 1 on the button.
    page_button_ = new QPushButton(QStringLiteral("定位到第 %1 页").arg(*details_.page + 1), area_);
    connect(page_button_, &QPushButton::clicked, this, [this] { openDocument(); });
    rows_->addWidget(page_button_);
  }
  if (!f.tags.empty()) {
    QStringList tags;
    for (const auto& t : f.tags) tags << QString::fromStdString(t);
    auto* tagRow = new QWidget(area_);
    auto* tagLayout = new QHBoxLayout(tagRow);
    tagLayout->setContentsMargins(0, 0, 0, 0);
    tagLayout->setSpacing(6);
    auto* symbol = new QLabel(tagRow);
    symbol->setPixmap(QIcon::fromTheme(QStringLiteral("tag")).pixmap(14, 14));
    tagLayout->addWidget(symbol);
    tagLayout->addWidget(new QLabel(tags.join(QStringLiteral(" · ")), tagRow), 1);
    rows_->addWidget(tagRow);
  }
  dot_ = in_.offline ? kGrey : kGreen;
  auto* device = new QWidget(area_);
  auto* deviceRow = new QHBoxLayout(device);
  deviceRow->setContentsMargins(0, 0, 0, 0);
  // factRow aligns plain labels only, so this stretch pushes the dot and the device name to the
  // right.
  deviceRow->addStretch();
  deviceRow->addWidget(new Dot(dot_, device));
  auto* deviceName = new QLabel(QString::fromStdString(f.device.rawValue), device);
  deviceName->setWordWrap(true);
  deviceRow->addWidget(deviceName);
  rows_->addWidget(factRow(QStringLiteral("设备"), device, muted, area_));
  rows_->addWidget(factRow(QStringLiteral("修改日期"), new QLabel(QString::fromStdString(f.date())),
                           muted, area_));
  auto* folderCaption = new QLabel(QStringLiteral("所在目录"), area_);
  folderCaption->setStyleSheet(css(muted));
  rows_->addWidget(folderCaption);
  rows_->addWidget(new WrappingText(QString::fromStdString(f.directory()), 2, area_));
  if (in_.offline) {
    auto* notice = new QLabel(QStringLiteral("设备离线，显示缓存记录"), area_);
    notice->setStyleSheet(css(kOrange));
    rows_->addWidget(notice);
  }
  // The area is at least as tall as the viewport. The stretch takes the spare height, which keeps
  // the rows together at the top.
  rows_->addStretch();
  fitArea();
  // The new rows show on the next turn; only then do they count in the
  // layout's height.
  QTimer::singleShot(0, this, [this] { fitArea(); });
}

// Does nothing until the scroll area exists. After that it sets the area to the viewport's width
// and to the height the rows need at that width.
void InspectorPanel::fitArea() {
  if (!scroll_) return;
  const QSize viewport = scroll_->viewport()->size();
  // Brings the layout up to date before it is asked for its size.
  rows_->activate();
  const int height = rows_->hasHeightForWidth() ? rows_->totalHeightForWidth(viewport.width())
                                                : rows_->totalSizeHint().height();
  // Rows needing 300 pixels in a viewport of 400 give an area of 400 and nothing to scroll; rows
  // needing 520 give 520, and the scroll bar appears.
  area_->resize(viewport.width(), std::max(height, viewport.height()));
}

QString InspectorPanel::title() const { return title_->text(); }
QString InspectorPanel::kindLine() const { return kind_->text(); }
QString InspectorPanel::excerptHtml() const { return excerpt_ ? excerpt_->text() : QString(); }

// Lists the visible texts row by row, looking at the row's widget and then at its descendants.
// Empty labels, such as the tag symbol, and the final stretch are left out, and the excerpt is
// replaced by a fixed marker. WrappingText has no Q_OBJECT macro, so it is found by dynamic_cast
// and reports its uncut text.
QStringList InspectorPanel::texts() const {
  QStringList out;
  for (int i = 0; i < rows_->count(); ++i) {
    QWidget* w = rows_->itemAt(i)->widget();
    if (!w) continue;
    QList<QWidget*> parts = {w};
    parts += w->findChildren<QWidget*>();
    for (QWidget* part : parts) {
      if (auto* label = qobject_cast<QLabel*>(part); label && !label->text().isEmpty())
        out << (label == excerpt_ ? QStringLiteral("<excerpt>") : label->text());
      else if (auto* text = dynamic_cast<WrappingText*>(part))
        out << text->fullText();
      else if (auto* button = qobject_cast<QPushButton*>(part))
        out << button->text();
    }
  }
  return out;
}

}  // namespace pw::inspector
