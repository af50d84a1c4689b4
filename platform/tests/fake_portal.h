// The desktop portal's global shortcuts faked by the helper pw_fake_portal
// (its path in PW_FAKE_PORTAL), run under dbus-run-session so that it has a
// session bus of its own; the test talks to it over its standard streams.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace pw::platform::testing {

inline bool canRunFakePortal() {
  return !QStandardPaths::findExecutable("dbus-run-session").isEmpty();
}

// The fake portal under dbus-run-session; it and its bus end with the object.
class FakePortal {
 public:
  explicit FakePortal(const QStringList& options) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The helper leaves its bus objects to the end of the process.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "detect_leaks=0");
    process_.setProcessEnvironment(env);
    process_.start("dbus-run-session", QStringList{"--", PW_FAKE_PORTAL} + options);
    if (!process_.waitForStarted(10000)) return;
    auto ready = next("ready");
    if (ready && ready->size() > 1) address_ = ready->at(1).toStdString();
  }
  ~FakePortal() {
    process_.closeWriteChannel();  // the portal quits at the end of its input
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(5000);
  }

  const std::string& address() const { return address_; }

  void send(const QString& command) {
    process_.write((command + "\n").toUtf8());
    process_.waitForBytesWritten(5000);
  }

  // The next line the portal writes that starts with `kind`, split at tabs,
  // skipping others; none when none comes.
  std::optional<QStringList> next(const QString& kind) {
    bool found = runUntil([&] {
      while (process_.canReadLine()) {
        QStringList fields = QString::fromUtf8(process_.readLine()).trimmed().split('\t');
        seen_.push_back(fields);
        if (fields.value(0) == kind) return true;
      }
      return process_.state() == QProcess::NotRunning;
    });
    if (!found || seen_.empty() || seen_.back().value(0) != kind) return std::nullopt;
    return seen_.back();
  }

  // Every line read so far of `kind`.
  std::vector<QStringList> seen(const QString& kind) {
    while (process_.canReadLine()) {
      seen_.push_back(QString::fromUtf8(process_.readLine()).trimmed().split('\t'));
    }
    std::vector<QStringList> lines;
    for (const auto& l : seen_) {
      if (l.value(0) == kind) lines.push_back(l);
    }
    return lines;
  }

 private:
  QProcess process_;
  std::string address_;
  std::vector<QStringList> seen_;
};

bool canRun() { return !QStandardPaths::findExecutable("dbus-run-session").isEmpty(); }

}  // namespace pw::platform::testing
