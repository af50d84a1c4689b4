// Helpers of the preview tests: the one GUI application of the process
// (offscreen), and rows on a local disk.
#pragma once

#include <QGuiApplication>
#include <QTest>
#include <cstdlib>

#include "browser/browser_file.h"

namespace pw::preview::testing {

// The one application of the test process, offscreen; a widget test asks
// for a QApplication before anything else makes one.
template <typename App = QGuiApplication>
App& application() {
  static int argc = 1;
  static char name[] = "pw_app_preview_tests";
  static char* argv[] = {name, nullptr};
  static App* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new App(argc, argv);
  }();
  return *app;
}

inline void guiApplication() {
  if (!QCoreApplication::instance()) application();
}

// Runs the event loop until `done` holds; false after a generous timeout.
template <typename F>
bool runUntil(F done) {
  guiApplication();
  return QTest::qWaitFor(done, 60000);
}

// A row of `kind` at `path` on a local disk.
inline browser::BrowserFile row(const std::string& path, core::FileKind kind) {
  browser::BrowserFile file;
  file.device = sources::Device{
      "Disk", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};
  file.url = path;
  file.name = path.substr(path.rfind('/') + 1);
  file.kind = kind;
  auto dot = file.name.rfind('.');
  file.ext = dot == std::string::npos ? "" : file.name.substr(dot + 1);
  return file;
}

}  // namespace pw::preview::testing
