// Painting the result views while paging through 100,000 search hits,
// offscreen at the window's default size (1190 × 755): the icon grid and the
// list of the result area beside a plain QListView in icon mode and a plain
// QTableView with Qt's default delegates over the same rows, in interleaved
// rounds. A frame is one page step of the scroll bar and the synchronous
// repaint of the viewport. The application's look (style, icon theme, UI
// font with its Chinese fallback) is set as at start-up; the plain views get
// our views' viewport sizes, and the plain table our list's visible columns
// in their order and widths and its row height, so both paint the same
// area with the same cells. Also the three columns of the column browser
// over 20,000 rows.
//
//   bench_views [rows (100000)] [rounds (5)] [pages per round (40)] [views]
//
// `views` ("all") may be "grid", "list", "plain-grid" or "plain-list" to
// page through one view only, for a profiler.
#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QListView>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/look.h"
#include "preview/thumbnails.h"
#include "results_ui/list_views.h"
#include "results_ui/mode_views.h"
#include "results_ui/result_area.h"
#include "window/browser_controller.h"
#include "window/result_views.h"

namespace {

using Clock = std::chrono::steady_clock;
using pw::browser::BrowserFile;
using pw::browser::FileColumn;

constexpr QSize kWindow(1190, 755);

double ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

class NoThumbnails final : public pw::preview::ThumbnailGenerator {
 public:
  uint64_t generate(const std::string&, QSize, std::function<void(QImage)> done) override {
    done(QImage());
    return 1;
  }
  void cancel(uint64_t) override {}
};

std::vector<BrowserFile> hits(size_t count) {
  static const char* kExt[] = {"pdf", "txt", "docx", "xlsx", "zip", "md", "csv", "pptx"};
  std::vector<pw::sources::Device> devices(3);
  const char* names[] = {"数据盘", "备份盘", "移动硬盘"};
  for (int d = 0; d < 3; ++d) {
    devices[d].rawValue = names[d];
    devices[d].kind = pw::sources::StorageKind::external;
    devices[d].root = std::string("/media/") + names[d];
  }
  std::vector<BrowserFile> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    BrowserFile row;
    row.device = devices[i % 3];
    row.folder = "项目/" + std::to_string(i % 400) + "/资料";
    row.ext = kExt[i % 8];
    row.name = "季度报告第" + std::to_string(i) + "版." + row.ext;
    row.relative = row.folder + "/" + row.name;
    row.url = row.device.root + "/" + *row.relative;
    row.kind = pw::core::FileKind::Document;
    row.bytes = 1000 + i * 37;
    row.modified = {1700000000 + static_cast<int64_t>(i), 0};
    row.id = row.device.rawValue + "/" + *row.relative;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The same rows for the plain views: the text of each shown column, the type
// icon as the name's decoration.
class PlainModel final : public QAbstractTableModel {
 public:
  PlainModel(const std::vector<BrowserFile>& rows, pw::preview::Thumbnails& thumbnails,
             std::vector<FileColumn> columns)
      : rows_(rows), thumbnails_(thumbnails), columns_(std::move(columns)) {}
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const BrowserFile& row = rows_[static_cast<size_t>(index.row())];
    const FileColumn column = columns_[static_cast<size_t>(index.column())];
    if (role == Qt::DecorationRole && column == FileColumn::name) return thumbnails_.icon(row);
    if (role != Qt::DisplayRole) return {};
    switch (column) {
      case FileColumn::name:
        return QString::fromStdString(row.name);
      case FileColumn::device:
        return QString::fromStdString(row.device.rawValue);
      case FileColumn::kind:
        return QString::fromStdString(row.typeName());
      case FileColumn::size:
        return QString::fromStdString(row.size());
      case FileColumn::date:
        return QString::fromStdString(row.date());
      case FileColumn::ext:
        return QString::fromStdString(row.ext);
      case FileColumn::folder:
        return QString::fromStdString(row.folder);
      case FileColumn::created:
        return QString::fromStdString(BrowserFile::display(row.created));
      case FileColumn::added:
        return QString::fromStdString(BrowserFile::display(row.added));
      case FileColumn::opened:
        return QString::fromStdString(BrowserFile::display(row.lastOpened));
    }
    return {};
  }

 private:
  const std::vector<BrowserFile>& rows_;
  pw::preview::Thumbnails& thumbnails_;
  std::vector<FileColumn> columns_;
};

// Frame times of paging `view` down by `pages` page steps.
std::vector<double> page(QAbstractScrollArea& view, int pages) {
  QScrollBar* bar = view.verticalScrollBar();
  bar->setValue(0);
  QApplication::processEvents();
  std::vector<double> frames;
  for (int i = 0; i < pages; ++i) {
    auto start = Clock::now();
    bar->setValue(bar->value() + std::max(1, bar->pageStep()));
    view.viewport()->repaint();
    frames.push_back(ms(start));
    QApplication::processEvents();  // paging requests and posted work, not timed
  }
  return frames;
}

struct Series {
  const char* name;
  std::vector<double> frames;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  pw::app::setUpLook();
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int pages = argc > 3 ? std::atoi(argv[3]) : 40;
  const std::string only = argc > 4 ? argv[4] : "all";
  auto runs = [&](const char* views) { return only == "all" || only == views; };

  std::vector<BrowserFile> rows = hits(count);
  NoThumbnails none;
  pw::preview::Thumbnails thumbnails(none, [](const std::string&) { return false; });

  pw::platform::SettingsStore settings{""};
  pw::platform::ManualClock clock;
  pw::window::RecordingSourceRegistry registry{settings};
  pw::window::CoreSearchBackend search;
  pw::window::RecordingFileCommands commands;
  pw::window::RecordingStorageConnections connections;
  pw::window::DiskFolderReader folders;
  struct Inline final : pw::platform::JobQueue {
    void submit(std::function<void()> job) override { job(); }
  } queue;
  pw::browser::Browser model(registry);
  model.scope = pw::browser::Scope::all();
  model.query = "报告";
  model.total = static_cast<int64_t>(count);
  pw::window::WindowServices services{registry, search, commands, connections, folders,
                                      settings, clock,  queue,    nullptr,     nullptr};
  pw::window::BrowserController controller(services, model, std::nullopt,
                                           std::vector<pw::sources::Device>{});
  controller.stateForTests().browser.setRows(rows);
  controller.stateForTests().selected = pw::browser::FileSelection(rows.front().id);

  pw::results_ui::ResultArea area(controller, nullptr, &thumbnails);
  area.resize(kWindow);
  area.show();
  controller.setMode(pw::window::ResultMode::icons);
  QApplication::processEvents();

  // The plain views cover the same viewports as ours.
  QListView plainGrid;
  PlainModel gridModel(rows, thumbnails, {FileColumn::name});
  plainGrid.setModel(&gridModel);
  plainGrid.setFrameShape(area.grid().frameShape());
  plainGrid.setViewMode(QListView::IconMode);
  plainGrid.setUniformItemSizes(true);
  plainGrid.setResizeMode(QListView::Adjust);
  plainGrid.setIconSize(QSize(62, 62));
  plainGrid.setGridSize(area.grid().gridSize());
  plainGrid.show();

  controller.setMode(pw::window::ResultMode::list);
  QApplication::processEvents();
  pw::table::FileTableView& list = area.list().table();
  QHeaderView* header = list.horizontalHeader();
  std::vector<FileColumn> shown;
  for (int visual = 0; visual < header->count(); ++visual) {
    const int logical = header->logicalIndex(visual);
    if (!header->isSectionHidden(logical)) shown.push_back(pw::browser::kAllColumns[logical]);
  }
  QTableView plainTable;
  PlainModel tableModel(rows, thumbnails, shown);
  plainTable.setModel(&tableModel);
  plainTable.setFrameShape(list.frameShape());
  plainTable.verticalHeader()->setDefaultSectionSize(list.verticalHeader()->defaultSectionSize());
  plainTable.verticalHeader()->hide();
  for (size_t i = 0; i < shown.size(); ++i) {
    plainTable.horizontalHeader()->resizeSection(int(i), header->sectionSize(int(shown[i])));
  }
  plainTable.resize(list.size());
  plainTable.show();
  controller.setMode(pw::window::ResultMode::icons);
  QApplication::processEvents();
  // Our grid keeps margins around its viewport: the plain one is sized to
  // the same viewport.
  plainGrid.resize(area.grid().size());
  QApplication::processEvents();
  plainGrid.resize(plainGrid.size() + area.grid().viewport()->size() -
                   plainGrid.viewport()->size());
  QApplication::processEvents();
  std::printf("list: %zu columns, rows %d high, viewport %dx%d; plain table %dx%d\n", shown.size(),
              list.verticalHeader()->defaultSectionSize(), list.viewport()->width(),
              list.viewport()->height(), plainTable.viewport()->width(),
              plainTable.viewport()->height());
  std::printf("grid: cells %dx%d, viewport %dx%d; plain grid %dx%d\n",
              area.grid().gridSize().width(), area.grid().gridSize().height(),
              area.grid().viewport()->width(), area.grid().viewport()->height(),
              plainGrid.viewport()->width(), plainGrid.viewport()->height());

  Series ourGrid{"icon grid (ours)", {}}, peerGrid{"QListView icon mode", {}};
  Series ourList{"list (ours)", {}}, peerList{"QTableView", {}};
  auto add = [](Series& series, const std::vector<double>& frames) {
    series.frames.insert(series.frames.end(), frames.begin(), frames.end());
  };
  for (int round = 0; round < rounds; ++round) {
    controller.setMode(pw::window::ResultMode::icons);
    QApplication::processEvents();
    if (runs("grid")) add(ourGrid, page(area.grid(), pages));
    if (runs("plain-grid")) add(peerGrid, page(plainGrid, pages));
    controller.setMode(pw::window::ResultMode::list);
    QApplication::processEvents();
    if (runs("list")) add(ourList, page(area.list().table(), pages));
    if (runs("plain-list")) add(peerList, page(plainTable, pages));
  }
  std::printf("%zu rows, %dx%d, %d rounds x %d pages (frame = page step + repaint)\n", count,
              kWindow.width(), kWindow.height(), rounds, pages);
  std::printf("%-24s %10s %10s %10s\n", "view", "p50 ms", "p95 ms", "max ms");
  for (const Series* s : {&ourGrid, &peerGrid, &ourList, &peerList}) {
    std::printf("%-24s %10.3f %10.3f %10.3f\n", s->name, quantile(s->frames, 0.5),
                quantile(s->frames, 0.95), quantile(s->frames, 1.0));
  }
  std::printf("ratio grid p50 %.2f, list p50 %.2f (bar: <= 16 ms a frame, <= 1.5x)\n",
              quantile(ourGrid.frames, 0.5) / quantile(peerGrid.frames, 0.5),
              quantile(ourList.frames, 0.5) / quantile(peerList.frames, 0.5));

  // The column browser's three columns over 20,000 rows.
  std::vector<BrowserFile> some(rows.begin(), rows.begin() + std::min<size_t>(20000, rows.size()));
  // As the column view derives them: all three at once, for each new row
  // revision or selected row.
  std::vector<double> derive;
  pw::window::ColumnContentsCache cache;
  for (int i = 0; i < 21; ++i) {
    const BrowserFile& selected = some[static_cast<size_t>(i) * 997 % some.size()];
    auto start = Clock::now();
    const auto& columns = cache.get(i, some, selected);
    derive.push_back(ms(start));
    if (columns[2].rows.empty()) std::printf("no rows\n");
  }
  std::printf("contents, 3 columns over %zu rows: p50 %.3f ms, max %.3f ms (bar: 5 ms)\n",
              some.size(), quantile(derive, 0.5), quantile(derive, 1.0));
  return 0;
}
