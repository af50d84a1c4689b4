// Runs one test of this test program again in a user namespace of its own,
// for roads the test process could not take otherwise: a low inotify watch
// limit (the kernel refusing more watches, ENOSPC) or mounts of its own. The
// limit and the mounts of such a namespace bind the processes inside it only,
// so nothing else on the machine notices.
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

inline constexpr const char* kOwnNamespaceVariable = "PW_OWN_NAMESPACE";

// Whether this process is the child that runs in the namespace.
inline bool inOwnNamespace() { return std::getenv(kOwnNamespaceVariable) != nullptr; }

struct NamespaceOptions {
  std::optional<int> watchLimit;  // inotify watches allowed
  bool mounts = false;            // a mount namespace too, where the test may mount
};

struct NamespaceRun {
  int exitCode = -1;
  std::string output;
  // The test's own line of success in the child's report.
  bool passed() const {
    return exitCode == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
  }
};

// Runs the test named `test` ("Suite.Name") of this program in the namespace
// `options` describe. None when this system gives the test process no user
// namespace (ThreadSanitizer builds cannot follow the child either).
inline std::optional<NamespaceRun> runInOwnNamespace(const std::string& test,
                                                     NamespaceOptions options) {
#ifdef PW_TSAN_BUILD
  (void)test;
  (void)options;
  return std::nullopt;
#else
  QStringList unshare{"-U", "-r"};
  if (options.mounts) unshare << "-m";
  // What the namespace must allow, tried first: some systems give no user
  // namespaces, keep /proc/sys read-only or refuse mounts inside.
  QString setup;
  if (options.watchLimit) {
    setup += "echo " + QString::number(*options.watchLimit) +
             " > /proc/sys/user/max_inotify_watches && ";
  }
  QString probeScript = setup;
  if (options.mounts) {
    probeScript +=
        "d=$(mktemp -d) && { mount -t tmpfs tmpfs \"$d\" && umount \"$d\"; r=$?; rmdir \"$d\"; "
        "[ $r = 0 ]; } && ";
  }
  QProcess probe;
  probe.start("unshare", unshare + QStringList{"sh", "-c", probeScript + "true"});
  if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit ||
      probe.exitCode() != 0) {
    return std::nullopt;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kOwnNamespaceVariable, "1");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start("unshare", unshare + QStringList{"sh", "-c", setup + "exec \"$0\" \"$1\"",
                                               QString::fromStdString(self),
                                               QString::fromStdString("--gtest_filter=" + test)});
  NamespaceRun run;
  if (child.waitForFinished(300000) && child.exitStatus() == QProcess::NormalExit) {
    run.exitCode = child.exitCode();
  }
  run.output = child.readAll().toStdString();
  return run;
#endif
}

}  // namespace pw::platform::testing
