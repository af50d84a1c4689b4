#include "results_ui/list_warm_up.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <ctime>
#include <string>
#include <vector>

#include "browser/browser_file.h"
#include "table/file_table_view.h"

namespace pw::results_ui {

namespace {

// The characters the sample rows are made of: printable ASCII, then the
// Chinese characters of file and folder names met most (documents, pictures,
// work and school, dates and numbers), in simplified and a few traditional
// forms.
const char kCommon[] =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子"
    "说"
    "产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当"
    "使点"
    "从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明"
    "看原"
    "又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象"
    "员革"
    "位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九"
    "区强"
    "放决西被干做必战先回则任取据处府研质信报告项目照片视频音乐下载桌面记录会议合同发票周备份截屏幕"
    "草稿"
    "终版档案简历课件作业论笔资料清单说明册表格计划方案设计总结工作学习旅游家庭孩子生日婚礼相册歌曲"
    "电影"
    "週報發票錄會議資料專案圖片檔案";

// One sample row of `kind`, named from `text` at `at`.
browser::BrowserFile sampleRow(const QString& text, qsizetype at, int n, core::FileKind kind) {
  static const char* const kExtensions[] = {"", "pdf", "jpg", "mp4", "mp3", "zip"};
  auto piece = [&](qsizetype from, qsizetype length) {
    QString out;
    for (qsizetype i = 0; i < length; ++i) out += text[(from + i) % text.size()];
    return out;
  };
  browser::BrowserFile row;
  row.device.rawValue = "这台电脑";
  row.device.root = "/";
  row.kind = kind;
  row.isDirectory = kind == core::FileKind::Folder;
  row.ext = kExtensions[size_t(kind) % std::size(kExtensions)];
  row.name = piece(at, 12).toStdString() + "_" + std::to_string(n * 7919);
  if (!row.ext.empty()) row.name += "." + row.ext;
  row.folder = (piece(at + 12, 8) + "/" + piece(at + 20, 8)).toStdString();
  row.relative = row.folder + "/" + row.name;
  row.url = "/" + *row.relative + (row.isDirectory ? "/" : "");
  row.id = "sample/" + *row.relative;
  row.bytes = uint64_t(n) * 104729 % 5'000'000'000;
  // Today, this year and years before: each way a date is written.
  row.modified.seconds = int64_t(std::time(nullptr)) - int64_t(n % 4) * 120 * 86400 - n * 3600;
  return row;
}

// The sample's characters.
const QString& sampleText() {
  static const QString text = [] {
    QString out;
    for (char16_t c = 0x21; c < 0x7f; ++c) out += QChar(c);
    out += QString::fromUtf8(kCommon);
    return out;
  }();
  return text;
}

constexpr int kRowsPerTurn = 8;

// Turns: the table made, then each pass over the sample, a few rows a turn,
// then the table gone. Glyphs land at fractions of a pixel, which the cache
// keeps apart: the second pass draws every character at other places.
constexpr int kPasses = 2;
int drawingTurns() {
  const int perPass = int((sampleText().size() + 19) / 20 + kRowsPerTurn - 1) / kRowsPerTurn;
  return perPass * kPasses;
}

}  // namespace

ListWarmUp::ListWarmUp(QWidget& list, double rowHeight) : list_(list), rowHeight_(rowHeight) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &ListWarmUp::turn);
}

ListWarmUp::~ListWarmUp() {
  if (scheduled_ && !done_ && !stopped_) QCoreApplication::instance()->removeEventFilter(this);
}

int ListWarmUp::turns() { return 1 + drawingTurns() + 1; }

void ListWarmUp::schedule(std::chrono::milliseconds pause) {
  if (scheduled_ || stopped_) return;
  scheduled_ = true;
  QCoreApplication::instance()->installEventFilter(this);
  timer_.start(pause);
}

void ListWarmUp::stop() {
  if (stopped_ || done_) return;
  stopped_ = true;
  timer_.stop();
  table_.reset();
  if (scheduled_) QCoreApplication::instance()->removeEventFilter(this);
}

bool ListWarmUp::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::InputMethod:
      stop();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void ListWarmUp::turn() {
  if (stopped_ || done_) return;
  const int drawing = drawingTurns();
  if (taken_ == 0) {
    // The sample table takes the list's look: palette, fonts, style.
    table_ = std::make_unique<table::FileTableView>();
    table_->setAttribute(Qt::WA_DontShowOnScreen);
    table_->setPalette(list_.palette());
    table_->setFont(list_.font());
    table_->setFrameShape(QFrame::NoFrame);
    table_->resize(std::max(list_.width(), 600), int(rowHeight_) * (kRowsPerTurn + 2));
  } else if (taken_ <= drawing) {
    const QString& text = sampleText();
    const int step = taken_ - 1;
    const int pass = step * kPasses / drawing;
    table::FileTableValue value;
    value.revision = taken_;
    value.rowHeight = rowHeight_;
    value.searching = true;
    value.keyword = "a";
    for (int r = 0; r < kRowsPerTurn; ++r) {
      const int n = step * kRowsPerTurn + r;
      const qsizetype at = qsizetype(n) * 20 + pass * 7;
      value.files.push_back(sampleRow(text, at, n, browser::kAllKinds[size_t(n) % 6]));
    }
    value.selectedIndex = 0;
    value.selectedIDs = {value.files.front().id};
    table_->update(std::move(value));
    const qreal ratio = list_.devicePixelRatioF();
    QImage image(table_->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    table_->render(&image);
  } else {
    table_.reset();
    done_ = true;
    QCoreApplication::instance()->removeEventFilter(this);
    if (then_) then_();
  }
  ++taken_;
  // Each turn is its own event: a key that comes meanwhile is served first,
  // and stops what is left.
  if (!done_) timer_.start(0);
}

}  // namespace pw::results_ui
