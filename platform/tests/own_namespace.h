// Runs one test of this test program again in a user namespace of its own
// whose inotify watch limit is low, for the roads taken when the kernel
// refuses more watches (ENOSPC). The limit of a user namespace binds the
// processes inside it only, so nothing else on the machine notices.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pw::platform::testing {

inline constexpr const char* kWatchLimitVariable = "PW_WATCH_LIMIT";

// Whether this process is the child that runs under the limit.
inline bool underWatchLimit() { return std::getenv(kWatchLimitVariable) != nullptr; }

struct LimitedRun {
  int exitCode = -1;
  std::string output;
  // The test's own line of success in the child's report.
  bool passed() const {
    return exitCode == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
  }
};

// Runs the test named `test` ("Suite.Name") of this program with at most
// `limit` inotify watches. None when this system gives the test process no
// user namespace (ThreadSanitizer builds cannot follow the child either).
inline std::optional<LimitedRun> runUnderWatchLimit(const std::string& test, int limit) {
#ifdef PW_TSAN_BUILD
  (void)test;
  (void)limit;
  return std::nullopt;
#else
  QProcess probe;
  probe.start("unshare", {"-U", "-r", "true"});
  if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit ||
      probe.exitCode() != 0) {
    return std::nullopt;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kWatchLimitVariable, QString::number(limit));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start("unshare", {"-U", "-r", "sh", "-c",
                          "echo \"$1\" > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$2\"",
                          QString::fromStdString(self), QString::number(limit),
                          QString::fromStdString("--gtest_filter=" + test)});
  LimitedRun run;
  if (child.waitForFinished(300000) && child.exitStatus() == QProcess::NormalExit) {
    run.exitCode = child.exitCode();
  }
  run.output = child.readAll().toStdString();
  return run;
#endif
}

}  // namespace pw::platform::testing
