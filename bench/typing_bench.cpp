// Typing into the real window: the application's front end (its source
// registry, one browser window with every widget, on the offscreen
// platform) over one kept location, the seeded 1M-entry tree of bench_scan,
// once the start-up work has settled. Each round types every query of a set
// into the search field by key presses, 80 ms apart, from an empty field:
// one letter, two letters, a common syllable, a Chinese word, pinyin
// initials, an extension and a two-word AND, with hits from a handful to
// most of the catalogue. Per keystroke it measures the time from the key
// press to the end of the first painted frame that shows that keystroke's
// page: its first rows in the list and its total in the header's count.
// In the same rounds, interleaved, the core call alone: a new search
// session's first page of the same request, fresh, and narrowed from the
// query one key shorter (as the window asks after that keystroke). Prints
// p50 and p99 per query (its last keystroke, and every keystroke of it),
// the core's, the pages painted after a newer keystroke (never wanted), the
// longest main-thread stall while typing (a 5 ms timer's lateness) and over
// the whole run (with --during-reconcile its restarts too), and the load
// average.
//
// --during-reconcile adds the rows "during the reconcile after start": each
// round restarts the front end (a new source registry and window over the
// same kept catalogue folder, as a restart of the application makes them),
// so that the start runs its full reconcile of the kept catalogue with the
// disk; once that reconcile is running (the registry says a catalogue step
// of the location runs), it types queries of the set, going on round the set
// from where the last round stopped, for as long as the reconcile runs (at
// 1M entries it lasts a few queries, so each round types only those), and
// then, once it has ended and the start has settled, the same queries again
// for the rows after it. A keystroke whose page was painted after the
// reconcile had ended is dropped from the rows during it (the table says how
// many were during it and how many dropped), as is a core call that ended
// after it. Rounds go on until every query was typed R times with at least
// one keystroke painted during a reconcile (at most 8 R restarts per query
// of the set); the table gives the ratio during / after per query.
//
// Usage: bench_typing [--entries N] [--rounds R] [--dir PATH] [--query Q]...
//                     [--during-reconcile]
//   --dir is bench_scan's work folder (default /tmp/pw-scan-bench-N), whose
//   tree is reused or made; the application's folders go to PATH/typing.
//   --query replaces the set (as often as given).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/frame_probe.h"
#include "app/look.h"
#include "app/search_input.h"
#include "app/window_manager.h"
#include "app_setup.h"
#include "load_average.h"
#include "platform/runtime/clock.h"
#include "scan_tree.h"
#include "sources/source_manager.h"

namespace {

using namespace pw;

constexpr auto kKeystrokeGap = std::chrono::milliseconds(80);

struct Typed {
  const char* label;
  std::string text;
};

std::vector<Typed> typingSet() {
  return {{"one letter", "a"},       {"two letters", "ka"},     {"common syllable", "sun"},
          {"Chinese word", "报告"},  {"pinyin initials", "xm"}, {"extension", "ext:pdf"},
          {"two-word AND", "ro sun"}};
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// percentile(values, p) in ms, `width` wide; "-" where there is no sample.
std::string msCell(const std::vector<double>& values, double p, int width) {
  char cell[32];
  if (values.empty()) {
    std::snprintf(cell, sizeof cell, "%*s", width, "-");
  } else {
    std::snprintf(cell, sizeof cell, "%*.2f", width, percentile(values, p));
  }
  return cell;
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

void runFor(std::chrono::milliseconds d) {
  QEventLoop loop;
  QTimer::singleShot(d, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done`, at most `limit`; whether it came. One
// loop, `done` asked every 2 ms: the loop stays as quiet as the window's.
template <typename F>
bool runUntil(F done, std::chrono::milliseconds limit) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check;
  bool came = false;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) {
      came = true;
      loop.quit();
    }
  });
  check.start(2);
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  loop.exec();
  return came;
}

void sendKey(QWidget* field, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(field, &press);
  QCoreApplication::sendEvent(field, &release);
}

int keyOf(QChar c) {
  return c.isLetterOrNumber() && c.unicode() < 0x80 ? c.toUpper().unicode() : int(Qt::Key_unknown);
}

// The request of `text` typed into the field.
std::string requested(const std::string& text) {
  return browser::expression(browser::SearchMode::name, text);
}

// Per query: what was measured over the rounds.
struct Measured {
  uint64_t hits = 0;
  std::vector<double> last;       // last keystroke -> its painted page
  std::vector<double> every;      // every keystroke -> its painted page
  std::vector<double> fresh;      // the core call of the query, fresh
  std::vector<double> narrowed;   // the same after the query one key shorter
  std::vector<double> keyWork;    // the key press itself (its handling on the main thread)
  std::vector<double> published;  // key press -> the page in the window's state
  std::vector<double> painting;   // the page in the window's state -> painted
  int missed = 0;                 // keystrokes whose page never showed
  int duringKeys = 0;             // during the reconcile: keystrokes painted while it ran
  int lateKeys = 0;               // during the reconcile: painted after it had ended (dropped)
};

// Per keystroke (the text typed so far): where its time went.
struct KeyParts {
  std::vector<double> keyWork;    // the key press itself
  std::vector<double> published;  // key press -> the page in the window's state
  std::vector<double> painting;   // the page in the window's state -> painted
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  size_t entries = 1'000'000;
  int rounds = 11;
  std::string dir;
  std::vector<Typed> set;
  bool duringReconcile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
      entries = std::stoul(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--query" && i + 1 < argc) {
      set.push_back({"given", argv[++i]});
    } else if (arg == "--during-reconcile") {
      duringReconcile = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--entries N] [--rounds R] [--dir PATH] [--query Q]... "
                   "[--during-reconcile]\n",
                   argv[0]);
      return 2;
    }
  }
  if (set.empty()) set = typingSet();
  if (dir.empty()) dir = "/tmp/pw-scan-bench-" + std::to_string(entries);
  if (!bench::claim_work_folder(dir)) return 1;
  const std::string top = dir + "/tree";
  bench::ensure_tree(top, entries, bench::kTreeSeed);

  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  app::setUpLook();
  bench::AppSetup setup;
  setup.name = "typing";
  setup.base = dir + "/typing";
  setup.location = top;
  auto catalog = bench::prepareApp(setup);
  if (!catalog) return 1;
  bench::resetSettings(setup);
  std::printf("location %s: %llu entries\n", top.c_str(),
              static_cast<unsigned long long>(catalog->stats().items));
  catalog.reset();  // the application opens it (one handle per database)

  // The application as main() makes it, its settings in the setup; made
  // again for each restart, over the same kept catalogue folder.
  platform::SettingsStore settings(setup.settingsFile());
  platform::SystemVolumes volumes;
  const QUuid id = setup.saved.id;

  // Frames: each painted frame, with what it showed and whether the
  // location's reconcile (a catalogue step) was running when it was painted.
  struct Frame {
    int64_t at;
    app::ShownResults shown;
    bool reconciling;
  };
  std::vector<Frame> frames;
  // When each search's page reached the window's state (a new session).
  std::vector<std::pair<std::string, int64_t>> pages;
  std::shared_ptr<bindings::SearchSessionProtocol> lastSession;
  std::unique_ptr<app::Application> application;
  app::BrowserWindow* window = nullptr;
  QWidget* field = nullptr;
  auto startFront = [&] {
    application = std::make_unique<app::Application>(settings, platform::systemClock(), &volumes);
    application->startSources();
    window = application->windows().open();
    window->window()->resize(1190, 755);
    window->window()->show();
    auto& sources = application->sources();
    new app::FrameWatch(*window->window(), [&frames, &window, &sources, id] {
      frames.push_back({app::monotonicNanos(), app::shownResults(*window), sources.stepping(id)});
    });
    lastSession.reset();
    QObject::connect(&window->controller(), &window::BrowserController::changed, [&] {
      const auto& s = window->controller().state();
      if (s.session && s.session != lastSession && s.activeRequest) {
        lastSession = s.session;
        pages.emplace_back(s.activeRequest->options.query, app::monotonicNanos());
      }
    });
    field = window->searchField();
    field->setFocus(Qt::OtherFocusReason);
  };
  auto stopFront = [&] {
    window = nullptr;
    field = nullptr;
    application.reset();
    frames.clear();
    pages.clear();
    lastSession.reset();
  };
  // Start-up settles: the catalogue open, its watches set up, the reconcile
  // done.
  auto settle = [&] {
    auto& manager = application->sources();
    const bool settled = runUntil(
        [&] {
          return manager.sources().contains(id) && manager.runningCount() == 0 &&
                 manager.watcher(id) != nullptr;
        },
        std::chrono::minutes(5));
    if (!settled) {
      std::fprintf(stderr, "the location never settled: open %d, running %zu, watched %d, %s\n",
                   int(manager.sources().contains(id)), manager.runningCount(),
                   int(manager.watcher(id) != nullptr),
                   manager.errors().contains(id) ? manager.errors().at(id).c_str() : "no error");
      return false;
    }
    runFor(std::chrono::milliseconds(500));
    return true;
  };
  startFront();
  if (!settle()) return 1;
  std::shared_ptr<bindings::Catalog> shown = application->sources().sources().at(id)->catalog();

  // The totals of every prefix, from the core.
  // A prefix that is no valid query ("ext:") has none: the window shows
  // the query's error, and its keystroke is not timed.
  std::map<std::string, std::optional<uint64_t>> totals;
  for (const Typed& t : set) {
    const QString text = QString::fromStdString(t.text);
    for (qsizetype n = 1; n <= text.size(); ++n) {
      const std::string prefix = text.left(n).toStdString();
      if (totals.contains(prefix)) continue;
      try {
        totals[prefix] = bench::expectedTotal(shown, prefix);
      } catch (const bindings::IndexError&) {
        totals[prefix] = std::nullopt;
      }
    }
  }

  const int idleThreads = threadCount();
  int peakThreads = idleThreads;
  int supersededPainted = 0;
  std::optional<double> firstKey;                  // the run's first keystroke -> its painted page
  std::map<std::string, Measured> measured;        // after start-up work settled
  std::map<std::string, Measured> duringMeasured;  // during the reconcile after start
  std::vector<std::pair<std::string, KeyParts>> perKey;  // in the order first typed
  auto partsOf = [&](const std::string& prefix) -> KeyParts& {
    for (auto& [text, parts] : perKey) {
      if (text == prefix) return parts;
    }
    return perKey.emplace_back(prefix, KeyParts{}).second;
  };

  // Types `typed` into the field from an empty one and records it in `m`.
  // `during`: only keystrokes whose page was painted while the reconcile
  // ran count (the others go to m.lateKeys), and the core call counts when
  // the reconcile still ran at its end.
  // When each query was typed (monotonicNanos), for the main thread's
  // stalls while typing: a restart's own work is none.
  std::vector<std::pair<int64_t, int64_t>> typingSpans;
  auto typeQuery = [&](const Typed& typed, Measured& m, bool during, bool first) -> bool {
    typingSpans.emplace_back(app::monotonicNanos(), INT64_MAX);
    // An empty field first, its empty result painted.
    sendKey(field, Qt::Key_A, Qt::ControlModifier, QString());
    sendKey(field, Qt::Key_Backspace, Qt::NoModifier, QString());
    runUntil([&] { return !frames.empty() && frames.back().shown.rows == 0; },
             std::chrono::seconds(5));
    runFor(std::chrono::milliseconds(150));

    const QString text = QString::fromStdString(typed.text);
    std::vector<std::pair<std::string, int64_t>> keys;  // request, key time
    for (qsizetype n = 1; n <= text.size(); ++n) {
      const size_t before = frames.size();
      keys.emplace_back(requested(text.left(n).toStdString()), app::monotonicNanos());
      sendKey(field, keyOf(text[n - 1]), Qt::NoModifier, QString(text[n - 1]));
      const double keyWork = double(app::monotonicNanos() - keys.back().second) / 1e6;
      m.keyWork.push_back(keyWork);
      if (!during) partsOf(text.left(n).toStdString()).keyWork.push_back(keyWork);
      if (n < text.size()) {
        runFor(kKeystrokeGap);
      } else {
        const std::string want = keys.back().first;
        const uint64_t total = totals[text.toStdString()].value_or(0);
        runUntil(
            [&] {
              for (size_t f = before; f < frames.size(); ++f) {
                if (frames[f].shown.query == want && frames[f].shown.count == int64_t(total) &&
                    (frames[f].shown.rows > 0 || total == 0)) {
                  return true;
                }
              }
              return false;
            },
            std::chrono::seconds(10));
        runFor(std::chrono::milliseconds(20));
      }
      peakThreads = std::max(peakThreads, threadCount());
    }
    // Each keystroke's page: the first frame after its key that shows it.
    // When that frame comes after the next key, the page was painted in
    // vain (the newer key had superseded it); it counts as never shown.
    for (size_t k = 0; k < keys.size(); ++k) {
      const int64_t from = keys[k].second;
      const int64_t until = k + 1 < keys.size() ? keys[k + 1].second : INT64_MAX;
      const std::string prefix = text.left(qsizetype(k) + 1).toStdString();
      // A key that leaves the request as it was ("ro" + " ") asks nothing.
      if (!totals[prefix] || (k > 0 && keys[k - 1].first == keys[k].first)) continue;
      const uint64_t total = *totals[prefix];
      const Frame* painted = nullptr;
      for (const Frame& f : frames) {
        if (f.at >= from && f.shown.query == keys[k].first && f.shown.count == int64_t(total) &&
            (f.shown.rows > 0 || total == 0)) {
          painted = &f;
          break;
        }
      }
      if (!painted || painted->at >= until) {
        if (painted) ++supersededPainted;
        ++m.missed;
        continue;
      }
      // The reconcile runs once, from before the first key: a page painted
      // while it ran had its whole keystroke in it.
      if (during && !painted->reconciling) {
        ++m.lateKeys;
        continue;
      }
      if (during) ++m.duringKeys;
      const double took = double(painted->at - from) / 1e6;
      m.every.push_back(took);
      if (first && k == 0) firstKey = took;
      for (const auto& [query, at] : pages) {
        if (at >= from && query == keys[k].first && at <= painted->at) {
          m.published.push_back(double(at - from) / 1e6);
          m.painting.push_back(double(painted->at - at) / 1e6);
          if (!during) {
            partsOf(prefix).published.push_back(m.published.back());
            partsOf(prefix).painting.push_back(m.painting.back());
          }
          break;
        }
      }
      if (k + 1 == keys.size()) m.last.push_back(took);
    }
    m.hits = totals[typed.text].value_or(0);
    frames.clear();
    pages.clear();

    // The core alone, as the window asked it, on a thread of its own:
    // the main thread's stalls above are the window's alone.
    const auto& request = window->controller().state().activeRequest;
    if (!request) {
      std::fprintf(stderr, "no search was left for \"%s\"\n", typed.text.c_str());
      return false;
    }
    const bindings::SearchOptions options = request->options;
    const uint64_t hits = m.hits;
    auto core = std::async(std::launch::async, [&shown, options, hits, text] {
      std::pair<double, std::optional<double>> took;
      bindings::Cancellation cancel;
      auto start = app::monotonicNanos();
      {
        bindings::SearchSession session({shown}, options);
        auto page = session.page(std::nullopt, std::nullopt, cancel);
        if (page.total != hits) std::abort();
      }
      took.first = double(app::monotonicNanos() - start) / 1e6;
      if (text.size() > 1) {
        // The query one key shorter first, then this one after it.
        bindings::SearchOptions shorter = options;
        shorter.query = requested(text.left(text.size() - 1).toStdString());
        bindings::SearchSession before({shown}, shorter);
        (void)before.page(std::nullopt, std::nullopt, cancel);
        start = app::monotonicNanos();
        bindings::SearchSession session({shown}, options, before);
        auto page = session.page(std::nullopt, std::nullopt, cancel);
        if (page.total != hits) std::abort();
        took.second = double(app::monotonicNanos() - start) / 1e6;
      }
      return took;
    });
    runUntil([&] { return core.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::minutes(1));
    const auto [fresh, narrowed] = core.get();
    if (!during || application->sources().stepping(id)) {
      m.fresh.push_back(fresh);
      if (narrowed) m.narrowed.push_back(*narrowed);
    }
    runFor(std::chrono::milliseconds(100));
    typingSpans.back().second = app::monotonicNanos();
    return true;
  };

  app::LoopLatency latency;
  const std::string loadBefore = bench::load_average();
  const int64_t typingFrom = app::monotonicNanos();
  int restarts = 0;
  size_t duringTyped = 0;  // queries begun while the reconcile ran
  if (!duringReconcile) {
    for (int r = 0; r < rounds; ++r) {
      for (size_t q = 0; q < set.size(); ++q) {
        const Typed& typed = set[(q + size_t(r)) % set.size()];
        if (!typeQuery(typed, measured[typed.text], false, r == 0 && q == 0)) return 1;
      }
    }
  } else {
    // Each round restarts the front end, types queries of the set (going
    // on round the set from where the last round stopped) while the
    // reconcile after start runs, then, once it has ended and the start has
    // settled, the same queries again. Until every query was begun `rounds`
    // times during a reconcile.
    std::map<std::string, int> typedDuring;  // typings with a keystroke painted during it
    size_t next = 0;
    auto enough = [&] {
      for (const Typed& t : set) {
        if (typedDuring[t.text] < rounds) return false;
      }
      return true;
    };
    // A query that never fits into a reconcile must not keep the run going.
    const int maxRestarts = 8 * rounds * int(set.size());
    while (!enough() && restarts < maxRestarts) {
      shown.reset();  // one handle per database: the restart opens it again
      stopFront();
      startFront();
      ++restarts;
      auto& manager = application->sources();
      if (!runUntil([&] { return manager.sources().contains(id) && manager.stepping(id); },
                    std::chrono::minutes(5))) {
        std::fprintf(stderr, "the reconcile after start never began\n");
        return 1;
      }
      shown = manager.sources().at(id)->catalog();
      std::vector<size_t> typedNow;
      while (manager.stepping(id)) {
        const size_t q = next++ % set.size();
        const Typed& typed = set[q];
        ++duringTyped;
        typedNow.push_back(q);
        Measured& m = duringMeasured[typed.text];
        const int before = m.duringKeys;
        if (!typeQuery(typed, m, true, false)) return 1;
        if (m.duringKeys > before) ++typedDuring[typed.text];
      }
      if (!settle()) return 1;
      shown = manager.sources().at(id)->catalog();
      for (size_t q : typedNow) {
        if (!typeQuery(set[q], measured[set[q].text], false, false)) return 1;
      }
    }
  }
  latency.stop();
  const auto stalls = latency.summary();

  if (duringReconcile) {
    std::printf(
        "%d restarts, %zu queries begun during the reconcile after start, each typed "
        "again after it ended, keys %lld ms apart, over %zu entries\n",
        restarts, duringTyped, static_cast<long long>(kKeystrokeGap.count()), entries);
  } else {
    std::printf("%d rounds of the set typed %lld ms apart over %zu entries\n", rounds,
                static_cast<long long>(kKeystrokeGap.count()), entries);
  }
  std::printf("load average before %s, after %s\n", loadBefore.c_str(),
              bench::load_average().c_str());
  auto printTable = [&](const char* title, const std::map<std::string, Measured>& rows) {
    std::printf("%s\n", title);
    std::printf("%-16s %-9s %8s | %-21s | %-21s | %-21s | %-21s\n", "query", "", "hits",
                "last key->painted", "every key->painted", "core alone, fresh", "core, narrowed");
    std::printf("%-16s %-9s %8s | %10s %10s | %10s %10s | %10s %10s | %10s %10s\n", "", "", "",
                "p50 ms", "p99 ms", "p50 ms", "p99 ms", "p50 ms", "p99 ms", "p50 ms", "p99 ms");
    for (const Typed& t : set) {
      const Measured& m = rows.contains(t.text) ? rows.at(t.text) : Measured{};
      std::string notes;
      if (m.missed) notes += " (" + std::to_string(m.missed) + " keys never painted)";
      if (m.duringKeys || m.lateKeys) {
        notes += " (" + std::to_string(m.duringKeys) + " keys during, " +
                 std::to_string(m.lateKeys) + " after its end dropped)";
      }
      std::printf("%-16s %-9s %8llu | %s %s | %s %s | %s %s | %s %s%s\n", t.label, t.text.c_str(),
                  static_cast<unsigned long long>(m.hits), msCell(m.last, 0.5, 10).c_str(),
                  msCell(m.last, 0.99, 10).c_str(), msCell(m.every, 0.5, 10).c_str(),
                  msCell(m.every, 0.99, 10).c_str(), msCell(m.fresh, 0.5, 10).c_str(),
                  msCell(m.fresh, 0.99, 10).c_str(), msCell(m.narrowed, 0.5, 10).c_str(),
                  msCell(m.narrowed, 0.99, 10).c_str(), notes.c_str());
    }
  };
  printTable(duringReconcile ? "after the reconcile after start ended (same restarts):"
                             : "once start-up work has settled:",
             measured);
  if (duringReconcile) {
    printTable("during the reconcile after start:", duringMeasured);
    auto ratio = [](const std::vector<double>& during, const std::vector<double>& after,
                    double p) -> std::string {
      char cell[32];
      if (during.empty() || after.empty() || percentile(after, p) <= 0) return "     -";
      std::snprintf(cell, sizeof cell, "%6.2f", percentile(during, p) / percentile(after, p));
      return cell;
    };
    std::printf(
        "during / after      last key p50  p99 | every key p50  p99 | core fresh p50  p99\n");
    std::vector<double> allDuring, allAfter;
    for (const Typed& t : set) {
      const Measured& d = duringMeasured[t.text];
      const Measured& a = measured[t.text];
      allDuring.insert(allDuring.end(), d.every.begin(), d.every.end());
      allAfter.insert(allAfter.end(), a.every.begin(), a.every.end());
      std::printf("%-16s %-9s %s %s |     %s %s |     %s %s\n", t.label, t.text.c_str(),
                  ratio(d.last, a.last, 0.5).c_str(), ratio(d.last, a.last, 0.99).c_str(),
                  ratio(d.every, a.every, 0.5).c_str(), ratio(d.every, a.every, 0.99).c_str(),
                  ratio(d.fresh, a.fresh, 0.5).c_str(), ratio(d.fresh, a.fresh, 0.99).c_str());
    }
    std::printf("every keystroke during the reconcile   p50 %s ms  p99 %s ms (ratio %s, %s)\n",
                msCell(allDuring, 0.5, 7).c_str(), msCell(allDuring, 0.99, 7).c_str(),
                ratio(allDuring, allAfter, 0.5).c_str(), ratio(allDuring, allAfter, 0.99).c_str());
  }
  std::vector<double> all;
  for (const Typed& t : set) {
    const Measured& m = measured[t.text];
    all.insert(all.end(), m.every.begin(), m.every.end());
  }
  std::printf("every keystroke of the set            p50 %s ms  p99 %s ms\n",
              msCell(all, 0.5, 7).c_str(), msCell(all, 0.99, 7).c_str());
  auto printParts = [&](const std::map<std::string, Measured>& rows) {
    std::vector<double> keyWork, published, painting;
    for (const auto& [text, m] : rows) {
      keyWork.insert(keyWork.end(), m.keyWork.begin(), m.keyWork.end());
      published.insert(published.end(), m.published.begin(), m.published.end());
      painting.insert(painting.end(), m.painting.begin(), m.painting.end());
    }
    std::printf("  of which the key press itself        p50 %s ms  p99 %s ms\n",
                msCell(keyWork, 0.5, 7).c_str(), msCell(keyWork, 0.99, 7).c_str());
    std::printf("  key press -> page in the window      p50 %s ms  p99 %s ms\n",
                msCell(published, 0.5, 7).c_str(), msCell(published, 0.99, 7).c_str());
    std::printf("  page in the window -> painted        p50 %s ms  p99 %s ms\n",
                msCell(painting, 0.5, 7).c_str(), msCell(painting, 0.99, 7).c_str());
  };
  printParts(measured);
  if (duringReconcile) {
    std::printf("during the reconcile after start:\n");
    printParts(duringMeasured);
  }
  std::printf(
      "per keystroke, p50 ms:   key press itself | key press -> page in the window | "
      "page -> painted\n");
  for (const auto& [text, parts] : perKey) {
    std::printf("  %-22s %s %s %s\n", text.c_str(), msCell(parts.keyWork, 0.5, 10).c_str(),
                msCell(parts.published, 0.5, 10).c_str(), msCell(parts.painting, 0.5, 10).c_str());
  }
  if (firstKey) {
    std::printf("the run's first keystroke (\"%s\")       %7.2f ms\n",
                QString::fromStdString(set.front().text).left(1).toStdString().c_str(), *firstKey);
  }
  std::printf("pages painted after a newer keystroke  %d\n", supersededPainted);
  double typingStall = 0;
  for (const auto& [at, ms] : latency.lateTicks(std::chrono::milliseconds(0))) {
    const bool typing = std::ranges::any_of(
        typingSpans, [&](const auto& span) { return at >= span.first && at <= span.second; });
    if (typing) typingStall = std::max(typingStall, ms);
  }
  std::printf("main-thread stall while typing       max %7.2f ms\n", typingStall);
  std::printf("main-thread stall over the run%s max %7.2f ms  p99 %7.2f ms (%zu ticks)\n",
              duringReconcile ? " (restarts too)" : "       ", stalls.maxMs, stalls.p99Ms,
              stalls.ticks);
  std::printf("threads: %d idle, peak %d while typing\n", idleThreads, peakThreads);
  std::printf("typed from %.6f to %.6f s of the monotonic clock\n", double(typingFrom) / 1e9,
              double(app::monotonicNanos()) / 1e9);
  shown.reset();
  stopFront();
  return 0;
}
