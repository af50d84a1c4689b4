// The application of the desktop tests, with a window on a folder of its
// own: the offscreen tests and those under an X server share it.
#pragma once

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <memory>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/window_manager.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "test_support.h"

namespace pw::app::testing {

struct Desktop {
  Desktop() {
    widgetApplication();
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
    app = std::make_unique<Application>(settings, clock, &volumes);
  }
  ~Desktop() {
    app.reset();
    settle();
  }
  // A window on `folder` holding files named `names`, listed, its first row
  // selected.
  BrowserWindow* folderWindow(const QStringList& names) {
    for (const QString& name : names) {
      QFile file(folder.filePath(name));
      EXPECT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("帕翎\n");
    }
    BrowserWindow* w = app->windows().open(window::WindowRequest{
        QUuid::createUuid(), -1, QDir(folder.path()).canonicalPath().toStdString()});
    EXPECT_TRUE(platform::testing::runUntil([&] {
      const auto& s = w->controller().state();
      return !s.reading && s.browser.results().size() == size_t(names.size()) &&
             s.selectedIndex().has_value();
    }));
    settle();
    return w;
  }
  QTemporaryDir folder;
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  std::unique_ptr<Application> app;
};

}  // namespace pw::app::testing
