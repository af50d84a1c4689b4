// Painting the result views while paging through 100,000 search hits,
// offscreen at the window's default size (1190 × 755): the icon grid and the
// list of the result area beside a plain QListView in icon mode and a plain
// QTableView with Qt's default delegates over the same rows, in interleaved
// rounds. A frame is one page step of the scroll bar and the synchronous
// repaint of the viewport. Also the three columns of the column browser over
// 20,000 rows.
//
//   bench_views [rows (100000)] [rounds (5)] [pages per round (40)]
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

#include "preview/thumbnails.h"
#include "results_ui/list_views.h"
#include "results_ui/mode_views.h"
#include "results_ui/result_area.h"
#include "window/browser_controller.h"
#include "window/result_views.h"

namespace {

using Clock = std::chrono::steady_clock;
using pw::browser::BrowserFile;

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

// The same rows for the plain views: the name (and for the table the other
// four default columns) as text, the type icon as decoration.
class PlainModel final : public QAbstractTableModel {
 public:
  PlainModel(const std::vector<BrowserFile>& rows, pw::preview::Thumbnails& thumbnails, int columns)
      : rows_(rows), thumbnails_(thumbnails), columns_(columns) {}
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : columns_;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const BrowserFile& row = rows_[static_cast<size_t>(index.row())];
    if (role == Qt::DecorationRole && index.column() == 0) return thumbnails_.icon(row);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
      case 0:
        return QString::fromStdString(row.name);
      case 1:
        return QString::fromStdString(row.device.rawValue);
      case 2:
        return QString::fromStdString(row.typeName());
      case 3:
        return QString::fromStdString(row.size());
      default:
        return QString::fromStdString(row.date());
    }
  }

 private:
  const std::vector<BrowserFile>& rows_;
  pw::preview::Thumbnails& thumbnails_;
  int columns_;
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
  QApplication::setStyle("Fusion");
  QIcon::setThemeName("Adwaita");
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int pages = argc > 3 ? std::atoi(argv[3]) : 40;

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

  QListView plainGrid;
  PlainModel gridModel(rows, thumbnails, 1);
  plainGrid.setModel(&gridModel);
  plainGrid.setViewMode(QListView::IconMode);
  plainGrid.setUniformItemSizes(true);
  plainGrid.setResizeMode(QListView::Adjust);
  plainGrid.setIconSize(QSize(62, 62));
  plainGrid.setGridSize(area.grid().gridSize());
  plainGrid.resize(kWindow);
  plainGrid.show();

  QTableView plainTable;
  PlainModel tableModel(rows, thumbnails, 5);
  plainTable.setModel(&tableModel);
  plainTable.verticalHeader()->setDefaultSectionSize(20);
  plainTable.verticalHeader()->hide();
  plainTable.resize(kWindow);
  plainTable.show();
  QApplication::processEvents();

  Series ourGrid{"icon grid (ours)", {}}, peerGrid{"QListView icon mode", {}};
  Series ourList{"list (ours)", {}}, peerList{"QTableView", {}};
  for (int round = 0; round < rounds; ++round) {
    controller.setMode(pw::window::ResultMode::icons);
    QApplication::processEvents();
    auto a = page(area.grid(), pages);
    ourGrid.frames.insert(ourGrid.frames.end(), a.begin(), a.end());
    auto b = page(plainGrid, pages);
    peerGrid.frames.insert(peerGrid.frames.end(), b.begin(), b.end());
    controller.setMode(pw::window::ResultMode::list);
    QApplication::processEvents();
    auto c = page(area.list().table(), pages);
    ourList.frames.insert(ourList.frames.end(), c.begin(), c.end());
    auto d = page(plainTable, pages);
    peerList.frames.insert(peerList.frames.end(), d.begin(), d.end());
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
