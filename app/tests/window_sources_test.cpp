// The application's source registry in its windows, offscreen: the
// 「搜索与索引」 pane over the real SourceManager, searching a location
// added through the index control, removing it, the sidebar's network and
// cloud entries from the storage service, and the storage sheet's
// "允许搜索…", NAS form and pause hint. Temporary data and settings
// folders; mounts through a fake service, NAS checks answered in-process.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include "app/application.h"
#include "app/browser_window.h"
#include "app/search_input.h"
#include "app/window_manager.h"
#include "app_test_support.h"
#include "doubles/fake_volumes.h"
#include "fake_mount_service.h"
#include "frame_ui/index_popover.h"
#include "frame_ui/result_header_view.h"
#include "frame_ui/scope_bar_view.h"
#include "frame_ui/sidebar_view.h"
#include "frame_ui/status_bar_view.h"
#include "inspector/inspector_panel.h"
#include "loopback_ports.h"
#include "platform/runtime/task.h"
#include "results_ui/empty_states.h"
#include "results_ui/list_views.h"
#include "results_ui/result_area.h"
#include "sources/folder_access.h"
#include "storage_ui/storage_dialog.h"
#include "table/file_table_view.h"
#include "test_support.h"
#include "token_secrets.h"

namespace pw::app {
namespace {

using platform::testing::runUntil;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using Sheet = window::BrowserController::Sheet;

// The application over temporary folders: the computer's own disk and a
// mounted network share "Media" holding one song, no automatic locations.
struct SourcesApp {
  // With `coreChecksShares`, NAS shares are checked by the core's own client.
  explicit SourcesApp(bool coreChecksShares = false) {
    testing::widgetApplication();
    std::filesystem::create_directories(tmp / "root");
    std::filesystem::create_directories(tmp / "Media/Music");
    std::ofstream(tmp / "Media/Music/needle-tune.mp3") << "mp3";
    share = std::filesystem::canonical(tmp / "Media").string();
    // Temporary folders lie where the default exclusions would hide them.
    EXPECT_TRUE(settings.set("searchExclusions", std::vector<std::string>{}));
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false},
                 platform::Volume{share, "Media", platform::VolumeKind::network, {}, 2, false}});
    SourceSeams seams{&secrets,
                      [this](const bindings::NasAccount& account, bool, bindings::Cancellation&) {
                        std::lock_guard lock(secrets.mutex);
                        checked.push_back(account.share);
                        return uint64_t{42};
                      }};
    if (coreChecksShares) seams.checkNas = nullptr;
    app = std::make_unique<Application>(settings, clock, &volumes, nullptr, &mounts, seams);
    app->startSources({tmp / "root", tmp / "no-home"});
  }
  ~SourcesApp() {
    app.reset();
    testing::settle();
  }

  // A folder of the test holding `file`; its real path.
  std::string folderWith(const std::string& name, const std::string& file) {
    std::filesystem::create_directories(tmp / name);
    std::ofstream(tmp / name + "/" + file) << "text";
    return std::filesystem::canonical(tmp / name).string();
  }
  const sources::SavedFolder* location(const std::string& path) const {
    for (const auto& f : app->sources().folders()) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
  // The location at `path` is saved, its catalogue open and idle.
  bool indexed(const std::string& path) {
    return runUntil([&] {
      const auto* f = location(path);
      return f && app->sources().sources().contains(f->id) && !app->sources().isRunning(f->id);
    });
  }
  bool add(const std::string& path) {
    std::optional<bool> added;
    auto body = [&]() -> platform::Task<void> {
      added = co_await app->indexControl().add(path, false);
    };
    platform::spawn(body());
    return runUntil([&] { return added.has_value(); }) && *added;
  }

  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
  std::string share;
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  storage::testing::FakeMountService mounts;
  window::testing::TokenSecrets secrets;
  std::vector<std::string> checked;  // shares the NAS check was asked for; guarded by secrets.mutex
  std::unique_ptr<Application> app;
};

frame_ui::SidebarView* sidebarOf(BrowserWindow* w) {
  return w->findChild<frame_ui::SidebarView*>();
}

// Opens the window's 「搜索与索引」 popover and waits until it shows.
frame_ui::IndexPopover* openPane(BrowserWindow* w) {
  w->frame().setSettingsShown(true);
  frame_ui::SidebarView* sidebar = sidebarOf(w);
  EXPECT_TRUE(runUntil([&] { return sidebar->popover() && sidebar->popover()->isVisible(); }));
  return sidebar->popover();
}

bool searched(window::BrowserController& c) {
  const auto& s = c.state();
  return s.session && !s.searching && s.activeRequest == s.browser.request();
}

storage::ui::StorageDialog* openStorage(BrowserWindow* w) {
  w->controller().showSheet(Sheet::storage);
  EXPECT_TRUE(runUntil([&] { return w->sheet(Sheet::storage) != nullptr; }));
  auto* dialog = qobject_cast<storage::ui::StorageDialog*>(w->sheet(Sheet::storage));
  EXPECT_TRUE(dialog && runUntil([&] { return dialog->isVisible(); }));
  return dialog;
}

TEST(WindowSourcesTest, ThePaneListsALocationAddedThroughTheIndexControlAndTheWindowSearchesIt) {
  SourcesApp f;
  BrowserWindow* w = f.app->windows().open();
  auto* pane = openPane(w);
  EXPECT_EQ(pane->button("移除位置，保留原文件"), nullptr) << "no location yet";

  const std::string docs = f.folderWith("Docs", "needle-notes.txt");
  ASSERT_TRUE(f.add(docs));
  ASSERT_TRUE(f.indexed(docs));
  ASSERT_TRUE(runUntil([&] { return pane->texts().contains(QString::fromStdString(docs)); }));
  ASSERT_TRUE(runUntil([&] { return pane->texts().contains("在线 · 1 项"); }))
      << pane->texts().join(" | ").toStdString();
  EXPECT_TRUE(pane->button("移除位置，保留原文件"));
  EXPECT_TRUE(pane->button("重建"));
  testing::saveScreen(pane, "sources-index-pane");
  pane->close();

  // Typed into the window's search field: the new catalogue answers.
  auto* input = w->findChild<SearchInput*>();
  ASSERT_TRUE(input);
  input->setFocus();
  QTest::keyClicks(input, "needle");
  window::BrowserController& c = w->controller();
  ASSERT_TRUE(runUntil([&] { return searched(c) && c.state().browser.query == "needle"; }));
  // The song on the share is no location: only the note is found.
  ASSERT_EQ(c.state().browser.rows().size(), 1u);
  EXPECT_EQ(c.state().browser.rows()[0].name, "needle-notes.txt");
  EXPECT_EQ(c.state().browser.rows()[0].device.root, docs);
  testing::saveScreen(w->window(), "sources-search-found");

  // A regular expression that does not compile: a title of ours, the
  // library's own description under it.
  input->clear();
  QTest::keyClicks(input, "regex:([a-z");
  ASSERT_TRUE(runUntil([&] {
    const auto& s = c.state();
    return !s.searching && s.browser.query == "regex:([a-z" && s.searchError.has_value();
  })) << c.state().browser.query;
  testing::settle();
  auto* empty = &w->results()->emptyState();
  ASSERT_TRUE(runUntil([&] { return empty->texts().contains("正则表达式无效"); }))
      << empty->texts().join(" | ").toStdString();
  EXPECT_TRUE(empty->texts().contains(QString::fromStdString(*c.state().searchError)));
  EXPECT_NE(*c.state().searchError, "搜索条件无效，请检查引号、单位、日期和运算符");
  testing::saveScreen(w->window(), "search-regex-invalid");
}

// Typing in the search field leaves the inspector's panel as it is, even
// its keyword (a new one gathers the facts again), until the typing pauses.
TEST(WindowSourcesTest, TheInspectorKeepsItsKeywordWhileTheQueryIsTyped) {
  SourcesApp f;
  BrowserWindow* w = f.app->windows().open();
  const std::string docs = f.folderWith("Docs", "needle-notes.txt");
  ASSERT_TRUE(f.add(docs));
  ASSERT_TRUE(f.indexed(docs));
  window::BrowserController& c = w->controller();
  c.setShowInspector(true);
  auto* input = w->findChild<SearchInput*>();
  ASSERT_TRUE(input);
  input->setFocus();
  QTest::keyClicks(input, "needl");
  ASSERT_TRUE(runUntil([&] { return searched(c) && c.state().browser.query == "needl"; }));
  ASSERT_TRUE(runUntil([&] { return w->inspectorPanel() != nullptr; }));
  inspector::InspectorPanel* panel = w->inspectorPanel();
  ASSERT_TRUE(runUntil([&] { return panel->keyword() == "needl"; }));
  ASSERT_EQ(c.state().focus, window::Focus::search);

  QTest::keyClicks(input, "e");
  EXPECT_EQ(c.state().browser.query, "needle");
  EXPECT_EQ(panel->keyword(), "needl") << "kept while the user types";
  ASSERT_TRUE(runUntil([&] { return searched(c) && panel->keyword() == "needle"; }))
      << "taken once the typing pauses";
  EXPECT_EQ(w->inspectorPanel(), panel) << "the same row's panel";
}

// Whether `panel` shows a text holding `name` (the row's name).
bool panelNames(const inspector::InspectorPanel* panel, const QString& name) {
  for (const auto* text : panel->findChildren<QTextEdit*>()) {
    if (text->toPlainText().contains(name)) return true;
  }
  return false;
}

// Once the typing pauses, the new first row's panel is made in turns: a key
// pressed while it is made is served first, and the panel of the row that
// key no longer shows is dropped, never shown; the next pause shows the new
// row's panel.
TEST(WindowSourcesTest, AKeyWhileThePanelIsMadeDropsItUnshown) {
  SourcesApp f;
  BrowserWindow* w = f.app->windows().open();
  const std::string docs = f.folderWith("Docs", "needle-a.txt");
  std::ofstream(docs + "/needle-b.txt") << "text";
  ASSERT_TRUE(f.add(docs));
  ASSERT_TRUE(f.indexed(docs));
  w->window()->show();
  window::BrowserController& c = w->controller();
  c.setShowInspector(true);
  auto* input = w->findChild<SearchInput*>();
  ASSERT_TRUE(input);
  input->setFocus();
  // The inspector's part: the one widget of the panel's width that is no
  // panel.
  QWidget* part = nullptr;
  for (QWidget* widget : w->findChildren<QWidget*>()) {
    if (widget->minimumWidth() == inspector::InspectorPanel::kWidth &&
        widget->maximumWidth() == inspector::InspectorPanel::kWidth &&
        !qobject_cast<inspector::InspectorPanel*>(widget)) {
      ASSERT_EQ(part, nullptr) << "one inspector part";
      part = widget;
    }
  }
  ASSERT_TRUE(part);

  // When a panel begins to be made, a key is pressed.
  QPointer<QObject> first;
  bool pressed = false;
  bool firstShown = false;
  QString other;
  struct Watch : QObject {
    std::function<bool(QObject*, QEvent*)> on;
    bool eventFilter(QObject* watched, QEvent* event) override { return on(watched, event); }
  } watch;
  watch.on = [&](QObject* watched, QEvent* event) {
    if (watched == part && event->type() == QEvent::ChildAdded && !pressed) {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (!child->isWidgetType()) return false;
      pressed = true;
      first = child;
      child->installEventFilter(&watch);
      QCoreApplication::postEvent(
          input, new QKeyEvent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, other));
      QCoreApplication::postEvent(
          input, new QKeyEvent(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, other));
    } else if (first && watched == first && event->type() == QEvent::Show) {
      firstShown = true;
    }
    return false;
  };
  QTest::keyClicks(input, "needle-");
  ASSERT_TRUE(runUntil([&] { return searched(c) && c.state().browser.query == "needle-"; }));
  ASSERT_EQ(c.state().browser.rows().size(), 2u);
  // The key names the row that is not first.
  other = c.state().browser.rows()[0].name == "needle-a.txt" ? "b" : "a";
  part->installEventFilter(&watch);

  const QString wanted = "needle-" + other + ".txt";
  ASSERT_TRUE(runUntil([&] {
    return searched(c) && c.state().browser.query == "needle-" + other.toStdString() &&
           w->inspectorPanel() && panelNames(w->inspectorPanel(), wanted);
  }));
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(first.isNull()) << "the first row's panel was dropped";
  EXPECT_FALSE(firstShown) << "and never shown";
  EXPECT_TRUE(w->inspectorPanel()->isBuilt());
  EXPECT_TRUE(w->inspectorPanel()->isVisible());
  EXPECT_EQ(part->findChildren<inspector::InspectorPanel*>().size(), 1u);
}

// A content hit of the real content index, in the inspector: its excerpt
// highlights the query's content term where it first occurs, whatever its
// letter case, and only there.
TEST(WindowSourcesTest, TheInspectorHighlightsTheContentTermInAContentHitsExcerpt) {
  SourcesApp f;
  std::filesystem::create_directories(f.tmp / "Notes");
  std::ofstream(f.tmp / "Notes/field-notes.txt")
      << "Seen at dawn: an OchreFalcon over the ridge.\nThe ochrefalcon came back at noon.\n";
  const std::string notes = std::filesystem::canonical(f.tmp / "Notes").string();
  std::optional<bool> added;
  auto body = [&]() -> platform::Task<void> {
    added = co_await f.app->indexControl().add(notes, true);
  };
  platform::spawn(body());
  ASSERT_TRUE(runUntil([&] { return added.has_value(); }) && *added);
  ASSERT_TRUE(runUntil([&] {
    const auto* location = f.location(notes);
    if (!location || f.app->sources().isRunning(location->id)) return false;
    auto it = f.app->sources().sources().find(location->id);
    return it != f.app->sources().sources().end() && it->second->stats().textFiles == 1 &&
           it->second->stats().queued == 0;
  }));

  BrowserWindow* w = f.app->windows().open();
  window::BrowserController& c = w->controller();
  c.setShowInspector(true);
  c.updateSearch("content:ochrefalcon");
  ASSERT_TRUE(runUntil([&] { return searched(c) && c.state().browser.rows().size() == 1; }));
  const browser::BrowserFile hit = c.state().browser.rows()[0];
  ASSERT_TRUE(hit.excerpt.has_value());
  c.select(hit.id);
  ASSERT_TRUE(runUntil([&] { return w->inspectorPanel() != nullptr; }));
  const QString html = w->inspectorPanel()->excerptHtml();
  const QString mark = QStringLiteral("<span style=\"background-color: rgba(255, 255, 0, 0.4)\">");
  ASSERT_EQ(html.count(mark), 1) << html.toStdString();
  const qsizetype at = html.indexOf(mark);
  const QString marked = html.mid(at + mark.size(), QStringLiteral("ochrefalcon").size());
  EXPECT_EQ(marked.toLower(), "ochrefalcon") << html.toStdString();
  // The first occurrence in the excerpt: none before the mark.
  EXPECT_EQ(html.left(at).indexOf("ochrefalcon", 0, Qt::CaseInsensitive), -1);
  testing::saveScreen(w->window(), "window-inspector-content-excerpt");
}

TEST(WindowSourcesTest, RemovingTheShownDevicesLocationFromThePaneMovesToAllDevices) {
  SourcesApp f;
  BrowserWindow* w = f.app->windows().open();
  const std::string docs = f.folderWith("Docs", "a.txt");
  ASSERT_TRUE(f.add(docs));
  ASSERT_TRUE(f.indexed(docs));
  const sources::SavedFolder folder = *f.location(docs);
  const browser::Scope device = browser::Scope::device(folder.device());
  w->frame().chooseScope({"", "", device, false, false});
  ASSERT_TRUE(runUntil([&] { return w->controller().state().browser.scope == device; }));
  const auto exclusions = f.app->sources().exclusions();

  auto* pane = openPane(w);
  QPushButton* remove = nullptr;
  ASSERT_TRUE(runUntil([&] { return (remove = pane->button("移除位置，保留原文件")) != nullptr; }));
  remove->click();
  EXPECT_EQ(f.location(docs), nullptr);
  EXPECT_EQ(w->controller().state().browser.scope, browser::Scope::all());
  EXPECT_EQ(f.app->sources().exclusions(), exclusions) << "a user's location leaves no exclusion";
  ASSERT_TRUE(runUntil([&] { return pane->button("移除位置，保留原文件") == nullptr; }));
}

bool pin(storage::StorageConnections& registry, const std::string& path) {
  std::optional<bool> done;
  auto task = [&]() -> platform::Task<void> {
    auto pinned = co_await registry.pin(QUrl::fromLocalFile(QString::fromStdString(path)));
    done = pinned.has_value();
  };
  platform::spawn(task());
  return runUntil([&] { return done.has_value(); }) && *done;
}

TEST(WindowSourcesTest, TheSidebarShowsTheSharesAndPinnedFoldersOfTheStorageService) {
  SourcesApp f;
  BrowserWindow* w = f.app->windows().open();
  frame_ui::SidebarView* sidebar = sidebarOf(w);
  // The mounted share is listed as soon as the window has read the volumes.
  ASSERT_TRUE(runUntil([&] { return sidebar->row("Media") != nullptr; }));
  EXPECT_FALSE(sidebar->row("Media")->model().place->pinned);
  const auto headings = sidebar->headings();
  EXPECT_NE(std::find(headings.begin(), headings.end(), "网络与网盘"), headings.end());
  EXPECT_EQ(sidebar->row("Cloud"), nullptr);

  // A folder pinned in the storage registry appears without any other
  // change, with the cloud symbol, and opens when clicked.
  const std::string cloud = f.folderWith("Cloud", "synced.txt");
  ASSERT_TRUE(pin(f.app->connections().registry(), cloud));
  ASSERT_TRUE(runUntil([&] { return sidebar->row("Cloud") != nullptr; }));
  frame_ui::NavRow* row = sidebar->row("Cloud");
  ASSERT_TRUE(row->model().place);
  EXPECT_TRUE(row->model().place->pinned);
  EXPECT_EQ(row->model().symbol, "icloud");
  EXPECT_EQ(row->model().place->path, cloud);
  testing::saveScreen(sidebar, "sources-sidebar-pinned");
  row->click();
  ASSERT_TRUE(runUntil([&] {
    auto shown = w->controller().state().browser.directory();
    std::error_code ec;
    return shown && std::filesystem::equivalent(*shown, cloud, ec);
  })) << w->controller().state().browser.directory().value_or("none");
}

TEST(WindowSourcesTest, AllowingSearchOfAShareAddsItThroughTheChooser) {
  SourcesApp f;
  BrowserWindow* w = f.app->windows().open();
  window::BrowserController& c = w->controller();
  ASSERT_TRUE(runUntil([&] { return c.state().volumes.size() == 2; }));
  auto* dialog = openStorage(w);
  ASSERT_TRUE(dialog);
  QWidget* row = nullptr;
  ASSERT_TRUE(runUntil([&] {
    return (row = dialog->findChild<QWidget*>(QString::fromStdString("location:" + f.share)));
  }));
  auto* authorize = row->findChild<QPushButton*>("authorize");
  ASSERT_TRUE(authorize);
  EXPECT_TRUE(authorize->isEnabled());
  EXPECT_EQ(authorize->toolTip(), "选择要加入搜索的目录");
  authorize->click();

  // The sheet closes and the window's folder chooser opens at the share.
  frame_ui::SidebarView* sidebar = sidebarOf(w);
  ASSERT_TRUE(runUntil([&] { return w->sheet(Sheet::storage) == nullptr && sidebar->chooser(); }));
  EXPECT_FALSE(c.state().managingStorage);
  EXPECT_FALSE(c.state().searchLocation);
  QFileDialog* chooser = sidebar->chooser();
  // Modal to its window: it keeps the keyboard until answered.
  EXPECT_EQ(chooser->windowModality(), Qt::WindowModal);
  EXPECT_EQ(chooser->parentWidget(), w->window());
  EXPECT_EQ(std::filesystem::canonical(chooser->directory().absolutePath().toStdString()).string(),
            f.share);
  testing::saveScreen(chooser, "sources-chooser-for-share");
  // The chooser's answer, as its accept hands it to the frame; then it goes.
  w->frame().folderChosen(f.share, false);
  chooser->reject();

  // The registry adds it; the window moves to every device and finds the song.
  ASSERT_TRUE(f.indexed(f.share)) << f.app->sources().alert().value_or("no alert");
  ASSERT_TRUE(runUntil([&] { return c.state().browser.scope == browser::Scope::all(); }));
  c.updateSearch("needle");
  ASSERT_TRUE(runUntil([&] { return searched(c) && c.state().browser.rows().size() == 1; }));
  EXPECT_EQ(c.state().browser.rows()[0].name, "needle-tune.mp3");
}

TEST(WindowSourcesTest, TheStorageSheetsNasFormAddsAShareToTheRegistrysList) {
  SourcesApp f;
  BrowserWindow* w = f.app->windows().open();
  auto* dialog = openStorage(w);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->model().nas(), &f.app->sources().nas());
  dialog->findChild<QAbstractButton*>("method3")->click();
  QTest::keyClicks(dialog->findChild<QLineEdit*>("endpoint"), "https://nas.example.org");
  QTest::keyClicks(dialog->findChild<QLineEdit*>("share"), "photos");
  QTest::keyClicks(dialog->findChild<QLineEdit*>("alias"), "Photos");
  QTest::keyClicks(dialog->findChild<QLineEdit*>("token"), "secret-token");
  auto* connect = dialog->findChild<QPushButton*>("connectNAS");
  ASSERT_TRUE(connect);
  ASSERT_TRUE(connect->isEnabled());
  connect->click();

  ASSERT_TRUE(runUntil([&] { return f.app->sources().nas().locations().size() == 1; }));
  const sources::NASLocation nas = f.app->sources().nas().locations().front();
  EXPECT_EQ(nas.name, "Photos");
  EXPECT_EQ(nas.share, "photos");
  {
    std::lock_guard lock(f.secrets.mutex);
    EXPECT_EQ(f.checked, std::vector<std::string>{"photos"});
    ASSERT_EQ(f.secrets.tokens.size(), 1u);
    EXPECT_EQ(f.secrets.tokens.begin()->second, "secret-token");
  }
  // The dialog lists it under 远程索引, and the window's sidebar too.
  ASSERT_TRUE(runUntil([&] { return dialog->findChild<QWidget*>("nas:Photos") != nullptr; }));
  testing::saveScreen(dialog, "sources-storage-nas");
  EXPECT_EQ(w->controller().state().browser.storage().shares().size(), 1u);
  ASSERT_TRUE(runUntil([&] { return sidebarOf(w)->row("Photos") != nullptr; }));
}

// The NAS form against a real TLS server whose certificate nobody vouches
// for: the core's client refuses the certificate, the sheet says so, and no
// location is added.
TEST(WindowSourcesTest, TheNasFormSaysWhenTheNasCertificateIsRefused) {
  SourcesApp f(true);
  const std::string cert = f.tmp / "nas.crt", key = f.tmp / "nas.key";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                         "-keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  const int port = platform::testing::freeLoopbackPort();
  QProcess server;
  server.setProcessChannelMode(QProcess::MergedChannels);
  server.start("openssl",
               {"s_server", "-quiet", "-www", "-accept", QString("127.0.0.1:%1").arg(port), "-cert",
                QString::fromStdString(cert), "-key", QString::fromStdString(key)});
  ASSERT_TRUE(server.waitForStarted(10000));
  ASSERT_TRUE(runUntil([&] { return platform::testing::loopbackListening(port); }));

  BrowserWindow* w = f.app->windows().open();
  auto* dialog = openStorage(w);
  ASSERT_TRUE(dialog);
  dialog->findChild<QAbstractButton*>("method3")->click();
  QTest::keyClicks(dialog->findChild<QLineEdit*>("endpoint"),
                   QString("https://127.0.0.1:%1").arg(port));
  QTest::keyClicks(dialog->findChild<QLineEdit*>("share"), "photos");
  QTest::keyClicks(dialog->findChild<QLineEdit*>("token"), "secret-token");
  dialog->findChild<QPushButton*>("connectNAS")->click();
  auto* status = dialog->findChild<QLabel*>("statusText");
  ASSERT_TRUE(status);
  ASSERT_TRUE(runUntil([&] { return status->text() == "NAS 证书无效或与地址不符。"; }))
      << status->text().toStdString();
  EXPECT_TRUE(dialog->model().state().problem);
  EXPECT_TRUE(f.app->sources().nas().locations().empty());
  testing::saveScreen(dialog, "sources-storage-nas-certificate");
  server.kill();
  server.waitForFinished(5000);
}

TEST(WindowSourcesTest, WhileIndexingIsPausedTheStorageSheetSaysSo) {
  SourcesApp f;
  f.app->sources().setPaused(true);
  BrowserWindow* w = f.app->windows().open();
  window::BrowserController& c = w->controller();
  ASSERT_TRUE(runUntil([&] { return c.state().volumes.size() == 2; }));
  EXPECT_TRUE(sidebarOf(w)->pausedLabel()->isVisibleTo(sidebarOf(w)));
  auto* dialog = openStorage(w);
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->model().paused());
  QWidget* row = nullptr;
  ASSERT_TRUE(runUntil([&] {
    return (row = dialog->findChild<QWidget*>(QString::fromStdString("location:" + f.share)));
  }));
  auto* authorize = row->findChild<QPushButton*>("authorize");
  ASSERT_TRUE(authorize);
  EXPECT_FALSE(authorize->isEnabled());
  EXPECT_EQ(authorize->toolTip(), "请先在「搜索与索引」中继续更新");
  EXPECT_TRUE(row->findChild<QPushButton*>("open")->isEnabled());
  testing::saveScreen(dialog, "sources-storage-paused");
  dialog->reject();

  // Continued: a sheet opened now offers it again.
  f.app->sources().setPaused(false);
  dialog = openStorage(w);
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(runUntil([&] {
    return (row = dialog->findChild<QWidget*>(QString::fromStdString("location:" + f.share)));
  }));
  EXPECT_TRUE(row->findChild<QPushButton*>("authorize")->isEnabled());
}

// A kept location whose catalogue opens only when the test lets it (with
// "conserveIndexing" every indexing step waits 0.18 s of the test's clock
// first): until it is open, the window's count, result area and status bar
// show the working state with its moving bar, never 0; then the page with
// the right total, and the status bar's count of locations.
// Saves the folder `place` as the only location, with its complete
// catalogue, as an earlier run left them; `withText`: text indexing is on
// and every file's text still queued.
sources::SavedFolder keptLocation(const std::string& place, bool withText = false) {
  auto access = sources::FolderAccess::open(place, nullptr, sources::StorageKind::mac, false);
  EXPECT_TRUE(access.has_value());
  if (!access) return {};
  const sources::SavedFolder saved = (*access)->saved();
  EXPECT_TRUE(sources::SavedFolder::save({saved}));
  bindings::Cancellation cancel;
  auto catalog = bindings::Catalog::open(sources::idText(saved.id), place, saved.store(),
                                         std::nullopt, cancel);
  struct stat st {};
  EXPECT_EQ(::stat(place.c_str(), &st), 0);
  const bindings::ScanRoot root{{}, {}, uint64_t(st.st_dev), uint64_t(st.st_ino)};
  catalog->rebuild(root, cancel);
  if (withText) catalog->refresh(true, {}, root, cancel);
  return saved;
}

// The application over temporary folders, every indexing step held until
// the test's clock has passed 0.18 s ("conserveIndexing"), with one window
// open once started.
struct GatedApp {
  GatedApp() {
    testing::widgetApplication();
    std::filesystem::create_directories(tmp / "root");
    EXPECT_TRUE(settings.set("searchExclusions", std::vector<std::string>{}));
    EXPECT_TRUE(settings.set("conserveIndexing", true));
    volumes.set({platform::Volume{"/", "计算机", platform::VolumeKind::internal, {}, 1, false}});
  }
  ~GatedApp() {
    app.reset();
    testing::settle();
  }
  // Starts the application with the locations saved so far; false when the
  // window lacks a part the tests read.
  bool start() {
    app = std::make_unique<Application>(settings, clock, &volumes, nullptr, &mounts,
                                        SourceSeams{&secrets, nullptr});
    app->startSources({tmp / "root", tmp / "no-home"});
    w = app->windows().open();
    area = w->findChild<results_ui::ResultArea*>();
    header = w->findChild<frame_ui::ResultHeaderView*>();
    status = w->findChild<frame_ui::StatusBarView*>();
    return area && header && status;
  }
  // A folder of the test holding the empty files `files`; its real path.
  std::string folderWith(const std::string& name, const std::vector<std::string>& files) {
    const std::filesystem::path folder = tmp / name;
    std::filesystem::create_directories(folder);
    for (const auto& file : files) {
      std::filesystem::create_directories((folder / file).parent_path());
      std::ofstream(folder / file) << "x";
    }
    return std::filesystem::canonical(folder).string();
  }

  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  platform::FakeVolumes volumes;
  storage::testing::FakeMountService mounts;
  window::testing::TokenSecrets secrets;
  std::unique_ptr<Application> app;
  BrowserWindow* w = nullptr;
  results_ui::ResultArea* area = nullptr;
  frame_ui::ResultHeaderView* header = nullptr;
  frame_ui::StatusBarView* status = nullptr;
};

TEST(WindowSourcesTest, UntilTheCatalogueIsOpenTheCountAndResultsShowTheWorkingState) {
  GatedApp g;
  const sources::SavedFolder saved =
      keptLocation(g.folderWith("place", {"sub/needle-one.txt", "needle-two.txt"}));
  ASSERT_FALSE(saved.id.isNull());
  ASSERT_TRUE(g.start());
  QTest::keyClicks(g.w->searchField(), "needle");

  const auto working = [&] {
    const auto& empty = g.area->emptyState();
    return empty.message() == window::EmptyMessage::organising &&
           empty.texts() == QStringList{"正在整理文件，结果会陆续显示…"} &&
           !empty.findChildren<QProgressBar*>().isEmpty() && g.header->badge()->isHidden() &&
           !g.header->counting()->isHidden() && g.status->texts().value(0) == "正在整理文件…" &&
           g.status->countingBar() != nullptr &&
           g.area->list().table().fileModel().value().files.empty();
  };
  // The saved locations not even read yet, then the catalogue being opened.
  EXPECT_TRUE(working()) << g.area->emptyState().texts().join("|").toStdString() << " badge "
                         << g.header->badge()->text().toStdString() << " status "
                         << g.status->texts().join("|").toStdString();
  ASSERT_TRUE(runUntil([&] { return g.app->sources().isRunning(saved.id); }));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(g.app->sources().sources().contains(saved.id));
  EXPECT_TRUE(g.w->controller().state().activeRequest.has_value()) << "the query was searched";
  EXPECT_TRUE(working()) << g.area->emptyState().texts().join("|").toStdString() << " badge "
                         << g.header->badge()->text().toStdString() << " status "
                         << g.status->texts().join("|").toStdString();
  testing::saveScreen(g.w->window(), "search-while-the-catalogue-opens");

  // The catalogue opens: its page, with the right count.
  ASSERT_TRUE(runUntil([&] {
    g.clock.advance(std::chrono::milliseconds(180));
    return g.app->sources().sources().contains(saved.id);
  }));
  ASSERT_TRUE(
      runUntil([&] { return g.area->list().table().fileModel().value().files.size() == 2; }));
  EXPECT_FALSE(g.header->badge()->isHidden());
  EXPECT_TRUE(g.header->counting()->isHidden());
  EXPECT_EQ(g.header->badge()->text(), "2");
  EXPECT_EQ(g.status->texts().value(0), "1 个位置");
  EXPECT_EQ(g.status->countingBar(), nullptr);
  testing::saveScreen(g.w->window(), "search-once-the-catalogue-is-open");
}

// The working state stands only for an answer not known yet. A kept
// location is open and its update held (every indexing step waits for the
// test's clock), and a second location is being opened, held the same way:
// a query that cannot parse shows its error at once; the hits of the open
// location are shown with the moving bar, never with their count as if it
// were the total, until the second one is open and the real total comes.
// Then, while an update of an open location runs, a name that matches
// nothing shows "没有符合条件的文件" with its count and the update's progress.
TEST(WindowSourcesTest, AnAnswerKnownIsShownAtOnceWhileLocationsUpdate) {
  GatedApp g;
  const sources::SavedFolder kept = keptLocation(g.folderWith("small", {"needle-one.txt"}));
  ASSERT_FALSE(kept.id.isNull());
  const std::string large =
      g.folderWith("large", {"deep/needle-0", "deep/needle-1", "deep/needle-2"});
  ASSERT_TRUE(g.start());
  auto& registry = g.app->sources();
  // The kept catalogue opens; its update then waits at its first step.
  ASSERT_TRUE(runUntil([&] {
    if (!registry.sources().contains(kept.id)) g.clock.advance(std::chrono::milliseconds(180));
    return registry.sources().contains(kept.id) && registry.isRunning(kept.id);
  }));
  // The second location: its catalogue is being opened.
  std::optional<bool> added;
  auto addLarge = [&]() -> platform::Task<void> {
    added = co_await g.app->indexControl().add(large, false);
  };
  platform::spawn(addLarge());
  ASSERT_TRUE(runUntil([&] { return added.has_value(); }));
  ASSERT_TRUE(*added);
  const sources::SavedFolder* second = nullptr;
  for (const auto& f : registry.folders()) {
    if (f.path == large) second = &f;
  }
  ASSERT_NE(second, nullptr);
  const QUuid largeID = second->id;
  ASSERT_TRUE(registry.isRunning(largeID));
  ASSERT_FALSE(registry.sources().contains(largeID));

  const auto texts = [&] { return g.area->emptyState().texts().join("|").toStdString(); };
  // Replaces the field's text as a user does: what the keys have is typed,
  // Chinese comes committed by the input method.
  auto typed = [&](const QString& text) {
    QLineEdit* field = g.w->searchField();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    for (const QChar c : text) {
      if (c.unicode() < 0x80) {
        QTest::keyClicks(field, QString(c));
        continue;
      }
      QInputMethodEvent commit;
      commit.setCommitString(QString(c));
      QApplication::sendEvent(field, &commit);
    }
  };
  // Types `query` and waits for the empty answer titled `title`.
  const QString invalid = "搜索条件无效，请检查引号、单位、日期和运算符";
  auto answered = [&](const QString& query, const QString& title) {
    typed(query);
    return runUntil([&] {
      const auto& empty = g.area->emptyState();
      return empty.message() == window::EmptyMessage::emptyResults &&
             empty.texts().value(0) == title;
    });
  };
  // A query that cannot parse: its error, and its count, at once.
  ASSERT_TRUE(answered("\"报告", invalid)) << texts();
  EXPECT_TRUE(g.header->counting()->isHidden());
  EXPECT_EQ(g.header->badge()->text(), "0");
  EXPECT_FALSE(registry.sources().contains(largeID));
  testing::saveScreen(g.w->window(), "query-error-while-a-catalogue-opens");

  // The open location's hit, shown as what is there so far.
  typed("needle");
  ASSERT_TRUE(
      runUntil([&] { return g.area->list().table().fileModel().value().files.size() == 1; }));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(g.w->controller().state().partialResults);
  EXPECT_FALSE(g.header->counting()->isHidden());
  EXPECT_TRUE(g.header->badge()->isHidden()) << g.header->badge()->text().toStdString();
  EXPECT_NE(g.status->countingBar(), nullptr);
  EXPECT_FALSE(registry.sources().contains(largeID));
  testing::saveScreen(g.w->window(), "partial-hits-while-a-catalogue-opens");

  // The second catalogue opens: no count is painted until the real total.
  std::set<std::string> painted;
  ASSERT_TRUE(runUntil([&] {
    g.clock.advance(std::chrono::milliseconds(180));
    if (!g.header->badge()->isHidden()) painted.insert(g.header->badge()->text().toStdString());
    return g.area->list().table().fileModel().value().files.size() == 4 &&
           !g.header->badge()->isHidden();
  }));
  EXPECT_EQ(painted, std::set<std::string>{"4"});
  EXPECT_TRUE(g.header->counting()->isHidden());
  EXPECT_FALSE(g.w->controller().state().partialResults);
  ASSERT_TRUE(runUntil([&] {
    g.clock.advance(std::chrono::milliseconds(180));
    return !registry.isRunning(kept.id) && !registry.isRunning(largeID);
  }));

  // An update of an open location, held at its first step: nothing found is
  // an answer all the same, and so is a query's error.
  registry.refresh(kept);
  ASSERT_TRUE(runUntil([&] { return registry.isRunning(kept.id); }));
  ASSERT_TRUE(answered("zzqqxxnotexist", "没有符合条件的文件")) << texts();
  EXPECT_TRUE(g.header->counting()->isHidden());
  EXPECT_EQ(g.header->badge()->text(), "0");
  EXPECT_EQ(g.status->countingBar(), nullptr);
  const QStringList line = g.status->texts();
  EXPECT_TRUE(std::any_of(line.begin(), line.end(), [](const QString& t) {
    return t.startsWith("正在整理 · 已发现 ");
  })) << line.join("|").toStdString();
  EXPECT_TRUE(registry.isRunning(kept.id));
  testing::saveScreen(g.w->window(), "nothing-found-while-a-location-updates");
  ASSERT_TRUE(answered("\"报告", invalid)) << texts();
  EXPECT_TRUE(registry.isRunning(kept.id));
}

// A content search while the location's text is still being indexed (its
// text batches held like every indexing step): what is indexed so far, with
// the note that indexing runs, then the hits as the batches commit.
TEST(WindowSourcesTest, AContentSearchWhileTextIsIndexedSaysSoBesideWhatIsIndexed) {
  GatedApp g;
  const std::string place = g.folderWith("notes", {});
  std::ofstream(place + "/memo.txt") << "quarterly figures";
  std::ofstream(place + "/plan.md") << "quarterly plans";
  const sources::SavedFolder kept = keptLocation(place, true);
  ASSERT_FALSE(kept.id.isNull());
  ASSERT_TRUE(g.start());
  auto& registry = g.app->sources();
  ASSERT_TRUE(runUntil([&] {
    if (!registry.sources().contains(kept.id)) g.clock.advance(std::chrono::milliseconds(180));
    return registry.sources().contains(kept.id) && registry.isRunning(kept.id);
  }));
  ASSERT_EQ(registry.sources().at(kept.id)->stats().queued, 2u);
  QTest::keyClicks(g.w->searchField(), "content:quarterly");
  const QString note = window::kIndexingTextNote;
  const auto& empty = g.area->emptyState();
  ASSERT_TRUE(runUntil([&] {
    return empty.message() == window::EmptyMessage::emptyResults &&
           empty.texts().contains("没有符合条件的文件") && empty.texts().contains(note);
  })) << empty.texts().join("|").toStdString();
  EXPECT_TRUE(g.status->texts().contains(note)) << g.status->texts().join("|").toStdString();
  EXPECT_TRUE(g.header->counting()->isHidden());
  EXPECT_EQ(g.header->badge()->text(), "0");
  testing::saveScreen(g.w->window(), "content-search-while-text-is-indexed");

  ASSERT_TRUE(runUntil([&] {
    g.clock.advance(std::chrono::milliseconds(180));
    return g.area->list().table().fileModel().value().files.size() == 2 &&
           !registry.isRunning(kept.id);
  }));
  ASSERT_TRUE(runUntil([&] { return !g.status->texts().contains(note); }))
      << g.status->texts().join("|").toStdString();
  EXPECT_EQ(g.header->badge()->text(), "2");
}

// Under an X server with a window manager (label x11): a folder whose name is
// not UTF-8 ("资料" in GBK, as unpacking an archive made on a Chinese Windows
// machine leaves it) is opened in a window and searched with the 当前文件夹
// scope, the query typed as a user types it. The search answers, the window
// says that the folder cannot be searched, and the program goes on: the
// same query over the whole computer finds what the location holds.
TEST(WindowSourcesX11Test, ASearchWithinAFolderWhoseNameIsNotUtf8AnswersAndSaysItCannotSearchIt) {
  testing::widgetApplication();
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (x11 label)";
  SourcesApp f;
  const std::string docs = f.folderWith("Docs", "needle-outside.txt");
  const std::string odd = docs + "/\xd7\xca\xc1\xcf";
  std::filesystem::create_directories(odd);
  std::ofstream(odd + "/needle-inside.txt") << "text";
  ASSERT_TRUE(f.add(docs));
  ASSERT_TRUE(f.indexed(docs));

  BrowserWindow* w = f.app->windows().open(window::WindowRequest{QUuid::createUuid(), -1, odd});
  window::BrowserController& c = w->controller();
  ASSERT_TRUE(runUntil([&] {
    const auto& s = c.state();
    return s.browser.directory() == odd && !s.reading && s.browser.results().size() == 1;
  }));
  w->window()->raise();
  w->window()->activateWindow();
  ASSERT_TRUE(runUntil([&] { return w->window()->isActiveWindow(); }));
  w->searchField()->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(runUntil([&] { return w->searchField()->hasFocus(); }));
  QProcess::execute("xdotool", {"type", "--delay", "40", "needle"});
  ASSERT_TRUE(runUntil([&] { return c.state().browser.query == "needle" && searched(c); }));

  auto* bar = w->findChild<frame_ui::ScopeBarView*>();
  ASSERT_NE(bar, nullptr);
  QToolButton* here = bar->scopeButtons().at(1);
  ASSERT_EQ(here->text(), "当前文件夹");
  QTest::mouseClick(here, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] {
    return c.state().browser.scope.within() == std::optional<std::string>(odd) && searched(c);
  }));
  EXPECT_TRUE(c.state().browser.rows().empty());
  EXPECT_FALSE(c.state().searchError.has_value()) << *c.state().searchError;
  auto* area = w->findChild<results_ui::ResultArea*>();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(runUntil(
      [&] { return area->emptyState().message() == window::EmptyMessage::undecodableFolder; }));
  EXPECT_TRUE(area->emptyState().texts().contains("此文件夹无法搜索"))
      << area->emptyState().texts().join("|").toStdString();
  testing::saveScreen(w->window(), "search-within-a-folder-not-utf8");

  QTest::mouseClick(bar->scopeButtons().at(0), Qt::LeftButton);
  ASSERT_TRUE(
      runUntil([&] { return c.state().browser.scope == browser::Scope::mac() && searched(c); }));
  ASSERT_EQ(c.state().browser.rows().size(), 1u);
  EXPECT_EQ(c.state().browser.rows()[0].name, "needle-outside.txt");
}

}  // namespace
}  // namespace pw::app
