// The one QApplication of these tests (offscreen, unless the test runs under
// an X server for the clipboard), and where screenshots go.
#pragma once

#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QWidget>

namespace pw::fileops::ui::testing {

// Made on first use; deleted after the last test (ui_environment.cpp), so
// that font and window-system caches are gone before the leak check.
inline QApplication*& applicationSlot() {
  static QApplication* app = nullptr;
  return app;
}

inline QApplication& widgetApplication() {
  QApplication*& app = applicationSlot();
  if (!app)
    app = [] {
      if (!std::getenv("PW_X11_TESTS")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
      static int argc = 1;
      static char name[] = "pw_app_fileops_ui_tests";
      static char* argv[] = {name, nullptr};
      auto* a = new QApplication(argc, argv);
      QApplication::setStyle(QStringLiteral("Fusion"));
      QIcon::setThemeName(QStringLiteral("Adwaita"));
      return a;
    }();
  return *app;
}

inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Saves a picture of `widget` as build/screens/<name>.png, for review by eye.
inline void saveScreen(QWidget* widget, const QString& name) {
  QString dir = QStringLiteral(PW_SCREENS_DIR);
  QDir().mkpath(dir);
  settle();
  widget->grab().save(dir + "/" + name + ".png", "PNG");
}

}  // namespace pw::fileops::ui::testing
