// CPU use of a location's first build through the source registry, with the
// "indexCPUPercent" target unset and at 25: process CPU seconds over wall
// seconds from adding the folder until its task has ended (the catalogue
// built, published and checkpointed).
//
//   bench_index_budget [files]   (default 200000; 1,000 per folder)
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTest>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "sources/source_manager.h"

namespace {

// RUSAGE_SELF adds up the threads of this process, finished ones included, so work on the queues
// counts too. The total runs from process start, so a span is the difference of two calls.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Only the first character is tested: "5000" gives 5000, while "-x" leaves the default.
  const int files = argc > 1 && std::isdigit(argv[1][0]) ? std::atoi(argv[1]) : 200000;
  char pattern[] = "/tmp/pw_bench_budget_XXXXXX";
  const std::string top = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (top + "/data").c_str(), 1);
  const std::string tree = top + "/tree";
  for (int i = 0; i < files; ++i) {
    std::string dir = tree + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) std::filesystem::create_directories(dir);
    std::ofstream(dir + "/file" + std::to_string(i) + ".txt");
  }
  std::printf("first build of %d files (%d folders)\n", files, files / 1000 + 1);
  for (int percent : {0, 25}) {
    // Whatever the previous pass left under XDG_DATA_HOME goes, so that the second pass also makes
    // a first build. The tree lies beside this folder and stays.
    std::filesystem::remove_all(top + "/data");
    pw::platform::SettingsStore settings(top + "/defaults" + std::to_string(percent) + ".json");
    (void)settings.set("searchExclusions", std::vector<std::string>{});
    // Zero stands for "unset": the key is not written at all, and the file name carries the
    // percentage so that the passes share no settings.
    if (percent) (void)settings.set("indexCPUPercent", int64_t{percent});
    pw::platform::PowerState power{QDBusConnection(QStringLiteral("no bus"))};
    pw::platform::WorkerQueue indexQueue(2, pw::platform::lowerThreadPriority);
    pw::platform::WorkerQueue plainQueue(2);
    pw::sources::BackgroundRunner runner(settings, power, pw::platform::systemClock(), indexQueue,
                                         plainQueue);
    pw::sources::SourceEnvironment env = pw::sources::SourceEnvironment::standard();
    pw::sources::SourceEnvironment mine{settings,    runner,      env.clock,
                                        env.journal, {},          [] { return false; },
                                        env.secrets, env.checkNas};
    pw::sources::SourceManager manager(mine);
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    bool added = false;
    // The coroutine reaches its captures through this closure, so it is a named object that
    // outlives the task rather than a temporary.
    auto body = [&]() -> pw::platform::Task<void> { added = co_await manager.add(tree, false); };
    auto handle = pw::platform::spawn(body());
    QTest::qWaitFor([&] { return handle.isDone(); }, 600000);
    // The end of add() is not taken as the end of the build: the clock runs on until the manager
    // counts nothing running.
    QTest::qWaitFor([&] { return manager.runningCount() == 0; }, 600000);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read after the wall time, as `cpu` was read before `start`, so the processor span encloses
    // the wall span. 3 s used in 12 s of wall time prints 25 %; several busy threads can exceed
    // 100.
    const double used = cpuSeconds() - cpu;
    std::printf("  indexCPUPercent %-3d  %s  wall %.2f s  cpu %.2f s  = %.1f %% of a core\n",
                percent, added ? "built" : "FAILED", wall, used, 100 * used / wall);
  }
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
  return 0;
}
