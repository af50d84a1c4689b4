// The one application object of the table tests, offscreen.
#pragma once

#include <QApplication>

namespace pw::table::testing {

inline QApplication& application() {
  static int argc = 1;
  static char name[] = "pw_app_table_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace pw::table::testing
