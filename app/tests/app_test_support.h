// The one QApplication of the front-end tests, on the offscreen platform,
// and where their screenshots go.
#pragma once

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdlib>

#include "app/look.h"

namespace pw::app::testing {

// Made on first use; deleted after the last test (app_environment.cpp), so
// that the font and window-system caches are released before the leak check.
inline QApplication*& applicationSlot() {
  static QApplication* app = nullptr;
  return app;
}

inline QApplication& widgetApplication() {
  QApplication*& app = applicationSlot();
  if (!app)
    app = [] {
      if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
      static int argc = 1;
      static char name[] = "pw_app_tests";
      static char* argv[] = {name, nullptr};
      auto* a = new QApplication(argc, argv);
      setUpLook();
      return a;
    }();
  return *app;
}

// Runs the turns in which cancelled tasks end and deleted widgets go.
inline void settle() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Saves a picture of `widget` as build/screens/<name>.png, for review by eye.
inline void saveScreen(QWidget* widget, const QString& name) {
  QString dir = QStringLiteral(PW_SCREENS_DIR);
  QDir().mkpath(dir);
  settle();  // pending layout and palette changes first
  widget->grab().save(dir + "/" + name + ".png", "PNG");
}

}  // namespace pw::app::testing
