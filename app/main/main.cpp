// The program: parses its options, starts the application and opens the
// first browser window.
//   --offscreen     runs on Qt's offscreen platform (no display needed)
//   --grab FILE     saves a PNG of the first window once it has settled, then quits
//   --search QUERY  types QUERY into the search field, key by key, as soon as
//                   the first window has been painted
// For the start-up benchmark, PARROWIND_PROBE=FILE writes to FILE when the
// first window was painted and, frame by frame, what its results showed
// ("frame TIME COUNT ROWS WORKING FIELD<tab>QUERY", times in nanoseconds of
// the monotonic clock),
// and PARROWIND_PROBE_SECONDS=N quits after N seconds, writing how late the
// event loop served a 5 ms timer meanwhile ("latency TICKS MAX P99", then
// "late TIME MS" for every tick more than 20 ms late).
#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/first_frame.h"
#include "app/frame_probe.h"
#include "app/look.h"
#include "app/qt_texts.h"
#include "app/search_input.h"
#include "app/window_manager.h"
#include "base/private_folder.h"
#include "platform/paths.h"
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
  std::fprintf(stderr, "usage: parrowind [--offscreen] [--grab FILE] [--search QUERY]\n");
  return 2;
}

// Types `text` into the window's search field as key presses and releases.
void type(pw::app::BrowserWindow& window, const QString& text) {
  QWidget* field = window.searchField();
  field->setFocus(Qt::OtherFocusReason);
  for (const QChar c : text) {
    const int key =
        c.isLetterOrNumber() && c.unicode() < 0x80 ? c.toUpper().unicode() : int(Qt::Key_unknown);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(field, &press);
    QCoreApplication::sendEvent(field, &release);
  }
}

// The benchmarks' probe of the first window (see the top of this file).
class Probe {
 public:
  Probe(pw::app::BrowserWindow& window, const std::string& path) : window_(window), out_(path) {}

  void painted() {
    if (!windowSeen_) {
      windowSeen_ = true;
      out_ << "window " << pw::app::monotonicNanos() << std::endl;
    }
    pw::app::ShownResults shown = pw::app::shownResults(window_);
    if (shown == last_) return;
    last_ = shown;
    out_ << "frame " << pw::app::monotonicNanos() << ' ' << shown.count << ' ' << shown.rows << ' '
         << shown.working << ' ' << shown.field << '\t' << shown.query << std::endl;
  }
  void finish() {
    auto summary = latency_.summary();
    out_ << "latency " << summary.ticks << ' ' << summary.maxMs << ' ' << summary.p99Ms
         << std::endl;
    for (const auto& [at, ms] : latency_.lateTicks(std::chrono::milliseconds(20))) {
      out_ << "late " << at << ' ' << ms << std::endl;
    }
  }

 private:
  pw::app::BrowserWindow& window_;
  std::ofstream out_;
  bool windowSeen_ = false;
  pw::app::ShownResults last_;
  pw::app::LoopLatency latency_;
};

}  // namespace

int main(int argc, char** argv) {
  // A dropped folder listing leaves no merging work for the next read.
  pw::platform::mergeFreedBlocksAtOnce();
  bool offscreen = false;
  std::string grab;
  std::optional<std::string> search;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offscreen") == 0) {
      offscreen = true;
    } else if (std::strcmp(argv[i], "--grab") == 0 && i + 1 < argc) {
      grab = argv[++i];
    } else if (std::strcmp(argv[i], "--search") == 0 && i + 1 < argc) {
      search = argv[++i];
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

  // Folders made before by other means (an earlier version, a restored
  // backup) may be open to others; the catalogues, the text of documents and
  // the settings are the user's alone.
  for (const std::string& folder :
       {pw::platform::dataDirectory(), pw::platform::configDirectory()}) {
    if (auto made = pw::make_folders_private(folder); !made)
      std::fprintf(stderr, "parrowind: cannot make %s private: %s\n", folder.c_str(),
                   std::strerror(made.error()));
  }

  pw::platform::SystemVolumes volumes;
  pw::app::Application app(pw::platform::SettingsStore::standard(), pw::platform::systemClock(),
                           &volumes);
  pw::app::BrowserWindow* first = app.windows().open();
  // The locations' catalogues are opened once the window's first frame is
  // on the screen: their reading keeps every core busy, while the display
  // server and the window manager need their share to show the window.
  pw::app::afterFirstFrame(*first->window(), [&app] { app.startSources(); });

  std::unique_ptr<Probe> probe;
  if (hasEnv("PARROWIND_PROBE")) {
    probe = std::make_unique<Probe>(*first, std::getenv("PARROWIND_PROBE"));
    if (hasEnv("PARROWIND_PROBE_SECONDS")) {
      const auto after = std::chrono::milliseconds(
          static_cast<int64_t>(std::atof(std::getenv("PARROWIND_PROBE_SECONDS")) * 1000));
      QTimer::singleShot(after, &qt, [&probe] {
        probe->finish();
        QApplication::exit(0);
      });
    }
  }
  if (probe || search) {
    bool typed = false;
    new pw::app::FrameWatch(*first->window(), [&, typed]() mutable {
      if (search && !typed) {
        typed = true;
        // The keys come at the next turn, after this frame has been reported.
        QTimer::singleShot(0, first,
                           [first, text = QString::fromStdString(*search)] { type(*first, text); });
      }
      if (probe) probe->painted();
    });
  }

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
