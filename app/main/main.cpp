// The program: parses its two options, starts the application and opens the
// first browser window.
//   --offscreen     runs on Qt's offscreen platform (no display needed)
//   --grab FILE     saves a PNG of the first window once it has settled, then quits
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/look.h"
#include "app/qt_texts.h"
#include "app/window_manager.h"
#include "platform/runtime/allocator.h"
#include "platform/runtime/clock.h"
#include "platform/settings_store.h"
#include "platform/volumes.h"

namespace {

bool hasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

int usage() {
  std::fprintf(stderr, "usage: parrowind [--offscreen] [--grab FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A dropped folder listing leaves no merging work for the next read.
  pw::platform::mergeFreedBlocksAtOnce();
  bool offscreen = false;
  std::string grab;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offscreen") == 0) {
      offscreen = true;
    } else if (std::strcmp(argv[i], "--grab") == 0 && i + 1 < argc) {
      grab = argv[++i];
    } else {
      return usage();
    }
  }
  if (offscreen) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else if (!hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "parrowind: no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Run it with --offscreen to use the offscreen platform.\n");
    return 2;
  }

  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  QApplication::setApplicationName("Parrowind");
  QApplication::setApplicationDisplayName("帕翎");
  pw::app::installQtTexts();
  pw::app::setUpLook();

  pw::platform::SystemVolumes volumes;
  pw::app::Application app(pw::platform::SettingsStore::standard(), pw::platform::systemClock(),
                           &volumes);
  app.startSources();
  pw::app::BrowserWindow* first = app.windows().open();

  if (!grab.empty()) {
    // Waits for the first listing (at most a few seconds), then saves.
    auto* poll = new QTimer(&qt);
    QObject::connect(poll, &QTimer::timeout, &qt, [first, grab, poll, ticks = 0]() mutable {
      ++ticks;
      const auto& state = first->controller().state();
      bool settled = !state.reading && ticks >= 3;
      if (!settled && ticks < 100) return;
      poll->stop();
      QWidget* top = first->window();
      bool saved = top->grab().save(QString::fromStdString(grab), "PNG");
      if (!saved) std::fprintf(stderr, "parrowind: could not write %s\n", grab.c_str());
      QApplication::exit(saved ? 0 : 1);
    });
    poll->start(50);
  }
  return QApplication::exec();
}
