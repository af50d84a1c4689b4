// The QApplication of the result-view tests (offscreen, Fusion, the Adwaita
// icons and the CJK fallback font), a window over fakes or over real
// folders, and screenshots under build/screens/ for review by eye.
#pragma once

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/runtime/worker_queue.h"
#include "preview/thumbnails.h"
#include "test_support.h"
#include "window/browser_controller.h"

namespace pw::results_ui::testing {

inline QApplication*& applicationSlot() {
  static QApplication* app = nullptr;
  return app;
}

inline QApplication& widgetApplication() {
  QApplication*& app = applicationSlot();
  if (!app) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "pw_app_results_ui_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    QFont font(QStringLiteral("Noto Sans"));
    font.setFamilies({"Noto Sans", "Noto Sans CJK SC", "DejaVu Sans"});
    font.setPointSizeF(10);
    QApplication::setFont(font);
  }
  return *app;
}

inline void settle(int turns = 8) {
  for (int i = 0; i < turns; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

inline void saveScreen(QWidget* widget, const QString& name) {
  QString dir = QStringLiteral(PW_SCREENS_DIR);
  QDir().mkpath(dir);
  settle();
  widget->grab().save(dir + "/" + name + ".png", "PNG");
}

// Thumbnails of a fixed wide picture, made on a later turn.
class WidePictures final : public preview::ThumbnailGenerator {
 public:
  uint64_t generate(const std::string& path, QSize box, std::function<void(QImage)> done) override {
    paths.push_back(path);
    QImage image(box.width(), box.width() * 9 / 20, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QTimer::singleShot(0, [done, image] { done(image); });
    return ++next;
  }
  void cancel(uint64_t) override {}
  std::vector<std::string> paths;
  uint64_t next = 0;
};

// The services of one window: an empty registry, no search, the disk.
struct WindowFixture {
  WindowFixture() { widgetApplication(); }
  ~WindowFixture() {
    window.reset();
    queue.reset();
    settle();
    // Tiles' thumbnail loads still waiting on background work end on a later
    // turn; a process ending before that leaves their frames behind.
    QTest::qWaitFor([this] { return thumbnails.inFlight() == 0; }, 10000);
  }
  // A window showing `rows` as search results.
  window::BrowserController& search(std::vector<browser::BrowserFile> rows) {
    browser::Browser model(registry);
    model.scope = browser::Scope::all();
    model.query = "照片";
    model.total = static_cast<int64_t>(rows.size());
    make(std::move(model));
    auto& s = window->stateForTests();
    s.browser.setRows(std::move(rows));
    if (!s.browser.results().empty()) {
      s.selected = browser::FileSelection(s.browser.results().front().id);
    }
    return *window;
  }
  // A shown window listing `folder` from the disk, confined to `root`.
  window::BrowserController& folder(const std::string& folder, const std::string& root) {
    browser::Browser model(registry);
    model.scope = browser::Scope::directory(folder);
    model.navigationRoots = {root};
    make(std::move(model));
    window->windowShown();
    return *window;
  }
  void make(browser::Browser model) {
    window::WindowServices services{registry, search_, commands, connections, disk,
                                    settings, clock,   *queue,   nullptr,     &workspace};
    window = std::make_unique<window::BrowserController>(
        services, std::move(model), std::nullopt,
        std::vector<sources::Device>{sources::Device::startup()});
  }
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  window::RecordingSourceRegistry registry{settings};
  window::CoreSearchBackend search_;
  window::RecordingFileCommands commands;
  window::RecordingStorageConnections connections;
  window::DiskFolderReader disk;
  window::RecordingWorkspace workspace;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
  WidePictures pictures;
  preview::Thumbnails thumbnails{pictures, [](const std::string&) { return true; }};
  std::unique_ptr<window::BrowserController> window;
};

}  // namespace pw::results_ui::testing
