// The storage sheet offscreen: its states, the server form and connecting,
// pinning, the location rows, the rename alert and the mount prompts.
#include "storage_ui/storage_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "storage_test_support.h"
#include "ui_test_support.h"

namespace pw::storage::ui {
namespace {

using fileops::ui::testing::saveScreen;
using fileops::ui::testing::settle;
using storage::testing::address;
using storage::testing::networkDevice;
using storage::testing::Rig;
using storage::testing::ScriptedPrompts;

// A test prepares `devices`, the registry and `nextPick` first and calls open() last, because
// open() takes the first list of locations from them. Mounts run against the rig's fake mount
// service, so a connection stays in flight until the test answers it.
class StorageDialogTest : public ::testing::Test {
 protected:
  // Qt needs an application object before the first QWidget. The member initializers below run
  // before this body, so none of them may create a widget.
  StorageDialogTest() { fileops::ui::testing::widgetApplication(); }

  // The registry is made here rather than in open() so that a test can save servers or pin folders
  // before the sheet exists.
  void SetUp() override {
    rig = std::make_unique<Rig>();
    registry = rig->make();
  }

  // Opens the sheet the way a window does: its locations follow the
  // registry and the given devices.
  void open(bool paused = false) {
    // The actions only record what the sheet asked for: a count for refresh, and the URLs in call
    // order for open and authorize. They capture the fixture, which outlives the model.
    StorageDialogActions actions;
    actions.refresh = [this] { ++refreshes; };
    actions.open = [this](const QUrl& url) { opened.push_back(url); };
    actions.authorize = [this](const QUrl& url) { authorized.push_back(url); };
    actions.prompts = [this] { return prompts; };
    model = std::make_unique<StorageDialogModel>(*registry, nullptr, registry->locations(devices),
                                                 paused, actions);
    // Reads `devices` at the moment a signal arrives. Changing `devices` after open() therefore
    // shows nothing until the registry signals a change or the test calls setLocations() itself.
    auto update = [this] { model->setLocations(registry->locations(devices)); };
    // The model is the context object of both connections, so they end with it and the lambda
    // cannot run on a destroyed model.
    QObject::connect(registry.get(), &StorageConnections::foldersChanged, model.get(), update);
    QObject::connect(registry.get(), &StorageConnections::aliasesChanged, model.get(), update);
    // Stands in for the folder picker: it answers with `nextPick` inside the click itself, so no
    // file dialog opens and no waiting is needed for the choice.
    dialog = std::make_unique<StorageDialog>(
        *model,
        [this](QWidget*, std::function<void(platform::Result<QUrl>)> picked) { picked(nextPick); });
    dialog->show();
    settle();
  }

  // Finds by object name and widget type, in the whole sheet or below `in`. A miss fails the test
  // but does not stop it, and the null result still reaches the caller. Where a widget is expected
  // to be absent, the tests call findChild() directly, since this would report a failure.
  template <typename W = QWidget>
  W* find(const QString& name, QWidget* in = nullptr) {
    W* w = (in ? in : dialog.get())->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  QWidget* row(const std::string& name) { return find(QString::fromStdString(name)); }
  std::string statusText() { return find<QLabel>("statusText")->text().toStdString(); }
  bool statusShown() { return find("status")->isVisible(); }
  // Relies on the symbol being the first QLabel below the status widget. A label placed ahead of
  // it would make the symbol checks read the wrong one.
  std::string statusSymbol() {
    return find<QWidget>("status")
        ->findChildren<QLabel*>()[0]
        ->property("symbol")
        .toString()
        .toStdString();
  }
  // Empties both the field and the model before typing, so text from an earlier case cannot join
  // the new one. QLineEdit::clear() emits textChanged but not textEdited, whereas the key clicks
  // emit both.
  void type(const QString& text) {
    auto* field = find<QLineEdit>("address");
    field->clear();
    model->setInput("");
    QTest::keyClicks(field, text);
    settle();
  }
  // The index follows the order of the buttons: 0 is SMB, 1 WebDAV, 2 the cloud drive folder and 3
  // the NAS form.
  void chooseMethod(int index) {
    find<QToolButton>("method" + QString::number(index))->click();
    settle();
  }

  // The order of these members matters: they are destroyed from the bottom up, so the sheet goes
  // before the model it refers to, the model before the registry, and the registry before its rig.
  std::unique_ptr<Rig> rig;
  std::unique_ptr<StorageConnections> registry;
  std::vector<sources::Device> devices;
  std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
  std::unique_ptr<StorageDialogModel> model;
  std::unique_ptr<StorageDialog> dialog;
  // What the next folder choice yields, either a URL or an error. Set it before clicking
  // "chooseFolder".
  platform::Result<QUrl> nextPick = QUrl();
  int refreshes = 0;
  std::vector<QUrl> opened, authorized;
};

TEST_F(StorageDialogTest, OpensOnTheServerForm) {
  open();
  EXPECT_EQ(dialog->windowTitle(), "存储管理");
  EXPECT_TRUE(find<QToolButton>("method0")->isChecked());
  EXPECT_EQ(find<QToolButton>("method0")->text(), "SMB / NAS");
  EXPECT_EQ(find<QToolButton>("method3")->text(), "Parrowind NAS");
  EXPECT_TRUE(find<QCheckBox>("remember")->isChecked());
  EXPECT_FALSE(statusShown());
  EXPECT_EQ(dialog->height(), 420);
  EXPECT_EQ(find<QStackedWidget>("")->height(), 84);
  EXPECT_EQ(find<QLabel>("footnote")->text(),
            "网络共享连接后即可浏览。点「允许搜索」选择要索引的目录，正文默认关闭。");
  EXPECT_EQ(find<QPushButton>("header")->text(), "完成");
  EXPECT_TRUE(find<QLineEdit>("address")->hasFocus());
  EXPECT_TRUE(find("emptyLocations")->isVisible());
  EXPECT_EQ(dialog->findChildren<QLabel*>("heading").size(), 1);  // "网络与网盘" only
  saveScreen(dialog.get(), "storage-dialog-open");
}

// Switching the method must leave nothing behind from the previous one: the status line, the typed
// address and the token all go, and the sheet takes the height of the new form.
TEST_F(StorageDialogTest, MethodsChangeTheSheet) {
  open();
  type("smb://nas/x");
  // Hands a failed result straight to the model with no mount running, just to have a status line
  // that the switch must clear.
  model->connected(13, {});
  ASSERT_TRUE(statusShown());
  chooseMethod(3);
  // The NAS form makes the sheet 100 taller (420 to 520) but its stack only 64 taller (84 to 148),
  // so the two heights are checked separately.
  EXPECT_EQ(dialog->height(), 520);
  EXPECT_EQ(find<QStackedWidget>("")->height(), 148);
  EXPECT_EQ(find<QLabel>("footnote")->text(),
            "搜索在 NAS 上执行。仅在获准后保存离线文件名和属性，撤销授权在下次联网校验时生效。");
  EXPECT_FALSE(statusShown());
  EXPECT_TRUE(model->state().input.empty());
  saveScreen(dialog.get(), "storage-dialog-nas");
  // The token is a secret, so it must not survive in the model once its form is left.
  model->setToken("secret");
  chooseMethod(2);
  EXPECT_EQ(dialog->height(), 420);
  EXPECT_TRUE(model->state().token.empty());
  EXPECT_FALSE(model->state().editing);
  saveScreen(dialog.get(), "storage-dialog-folder");
}

TEST_F(StorageDialogTest, TheServerFormTurnsTextIntoAnAddress) {
  open();
  struct Case {
    int method;
    QString text;
    bool enabled;
    std::string hint;
    bool warning;
    std::string server;
  };
  const std::string smbHint = "可只填主机名，由系统提示登录并选择共享。";
  const std::string davHint = "填写 WebDAV 目录地址，由系统提示登录。";
  const std::string bad = StorageDialogModel::kAddressWarning;
  const Case cases[] = {
      {0, "nas.local", true, smbHint, false, "smb://nas.local"},
      {0, "NAS.local/Media/", true, smbHint, false, "smb://nas.local/Media"},
      {0, "", false, smbHint, false, ""},
      {0, "https://h/dav/", false, bad, true, ""},
      {0, "smb://u@h/s", false, bad, true, ""},
      {1, "files.example.org", true, davHint, false, "https://files.example.org"},
      {1, "smb://h/s", false, bad, true, ""},
      {1, "http://h/dav/", true, StorageDialogModel::kHttpWarning, true, "http://h/dav/"},
      {1, "  ", false, bad, true, ""},
  };
  for (const auto& c : cases) {
    // The method comes before the text, because switching methods empties the input.
    chooseMethod(c.method);
    type(c.text);
    std::string label = c.text.toStdString();
    EXPECT_EQ(find<QPushButton>("connect")->isEnabled(), c.enabled) << label;
    EXPECT_EQ(find<QLabel>("hint")->text().toStdString(), c.hint) << label;
    EXPECT_EQ(model->server() ? model->server()->key() : "", c.server) << label;
  }
}

// Three rules run through the table: only status 0 empties the address field, only 0 and 17
// refresh the locations, and only 13 and 110 count as problems. A cancelled connection is a plain
// notice and keeps the text for another try.
TEST_F(StorageDialogTest, ConnectingReportsEveryStatus) {
  struct Case {
    int32_t status;
    std::vector<std::string> mountPoints;
    std::string message;
    bool problem;
    bool refreshed;
    bool inputKept;
  };
  // The message names shares, not mount folders. "/run/user/0/gvfs/Media" gives its last part.
  // "smb-share:server=nas,share=Media" gives the share value, and "prefix=%2Fteam%2FDocs" is
  // decoded to /team/Docs and gives Docs. With no mount points there is nothing to name, so the
  // user is sent to the list below.
  const Case cases[] = {
      {0,
       {"/run/user/0/gvfs/Media", "/run/user/0/gvfs/Docs"},
       "已连接 Media、Docs",
       false,
       true,
       false},
      {0,
       {"/run/user/0/gvfs/smb-share:server=nas,share=Media",
        "/run/user/0/gvfs/dav:host=h,ssl=true,prefix=%2Fteam%2FDocs"},
       "已连接 Media、Docs",
       false,
       true,
       false},
      {0, {}, "已连接，请在下方选择共享。", false, true, false},
      {17, {}, "该共享已挂载，请在下方打开。", false, true, true},
      {89, {}, "已取消连接", false, false, true},
      {-128, {}, "已取消连接", false, false, true},
      {13, {}, "服务器拒绝了用户名或密码。", true, false, true},
      {110, {}, "连接失败（110）。请核对服务器地址、共享名称和访问权限。", true, false, true},
  };
  open();
  for (const auto& c : cases) {
    // The counter adds up over the whole test, so each round starts it at zero for the check of
    // `refreshed`.
    refreshes = 0;
    // The escaped space shows that the status line prints the address decoded, as "My Files".
    type("nas/My%20Files");
    find<QPushButton>("connect")->click();
    settle();
    EXPECT_EQ(statusText(), "正在连接 smb://nas/My Files…");
    EXPECT_EQ(find<QPushButton>("header")->text(), "取消连接");
    EXPECT_FALSE(find<QLineEdit>("address")->isEnabled());  // busy
    // Stops the test on failure: with the mount unanswered the address field would stay disabled
    // and the next round could not type.
    ASSERT_TRUE(rig->mounts.answer({c.status, c.mountPoints}));
    settle();
    EXPECT_EQ(statusText(), c.message) << c.status;
    EXPECT_EQ(model->state().problem, c.problem) << c.status;
    EXPECT_EQ(statusSymbol(), c.problem ? "exclamationmark.triangle" : "info.circle");
    EXPECT_EQ(refreshes > 0, c.refreshed) << c.status;
    EXPECT_EQ(find<QLineEdit>("address")->text().isEmpty(), !c.inputKept) << c.status;
    EXPECT_EQ(find<QPushButton>("header")->text(), "完成");
    if (c.status == 13) saveScreen(dialog.get(), "storage-dialog-refused-password");
    if (c.status == 110) saveScreen(dialog.get(), "storage-dialog-failed");
  }
}

TEST_F(StorageDialogTest, TheHeaderCancelsAMountInFlight) {
  open();
  type("nas/Media");
  QTest::keyClick(find<QLineEdit>("address"), Qt::Key_Return);  // Return connects
  settle();
  ASSERT_EQ(rig->mounts.started, std::vector<std::string>{"smb://nas/Media"});
  // Copied before the cancel, so that a report for this mount can still be sent after it.
  auto pending = rig->mounts.pending.begin()->second;
  QTest::keyClick(dialog.get(), Qt::Key_Escape);  // Escape is the header button
  settle();
  // Escape closes a QDialog by default; while a mount is in flight it must only cancel that mount.
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(statusText(), "已取消连接");
  EXPECT_FALSE(model->state().problem);
  EXPECT_EQ(rig->mounts.cancelled.size(), 1u);
  // The late report claims success. Were it heeded, the status would change to a connected message
  // for a mount the user has given up.
  storage::testing::FakeMountService::lateReport(pending, {0, {"/m/Media"}});
  settle();
  EXPECT_EQ(statusText(), "已取消连接");  // the late report changes nothing
  find<QPushButton>("header")->click();   // now "完成" closes
  settle();
  EXPECT_FALSE(dialog->isVisible());
}

TEST_F(StorageDialogTest, SavedServerRows) {
  auto smb = address("smb://nas/Media");
  auto http = address("http://h/dav/");
  // Saved before open(), so both rows come from the registry's stored servers and not from a
  // connection made in the sheet.
  registry->save(http, true);
  registry->save(smb, true);
  open();
  QWidget* smbRow = row("server:smb://nas/Media");
  QWidget* httpRow = row("server:http://h/dav/");
  ASSERT_TRUE(smbRow && httpRow);
  auto* httpAutomatic = find<QCheckBox>("automatic", httpRow);
  EXPECT_FALSE(httpAutomatic->isEnabled());
  EXPECT_EQ(httpAutomatic->toolTip(), "HTTP 不加密，建议改用 HTTPS。");
  // The tick is written to the registry within the click, which is why it is checked before
  // settle().
  find<QCheckBox>("automatic", smbRow)->click();
  EXPECT_TRUE(registry->automaticConnection(smb));
  settle();
  saveScreen(dialog.get(), "storage-dialog-servers");
  // The loop's silent mount of the marked server; its power check runs on the
  // background runner first, so it may start a while after the click.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !rig->mounts.pending.empty(); }, 10000));
  // Ends the silent mount before the next click starts another, so that two are not in flight
  // together.
  ASSERT_TRUE(rig->mounts.answer({0, {}}));
  settle();
  // "连接" remembers whatever the form's checkbox says.
  find<QCheckBox>("remember")->click();
  EXPECT_FALSE(model->state().remember);
  find<QPushButton>("connectServer", row("server:http://h/dav/"))->click();
  ASSERT_EQ(rig->mounts.started.back(), "http://h/dav/");
  ASSERT_TRUE(rig->mounts.answer({0, {"/g/dav"}}));
  settle();
  // The server connected last is expected at the front of the list.
  EXPECT_EQ(registry->servers().front(), http);
  // Removing a server must also drop its automatic connection; otherwise the mark would outlive
  // the row that can switch it off.
  find<QPushButton>("remove", row("server:smb://nas/Media"))->click();
  settle();
  EXPECT_EQ(registry->servers(), std::vector<ServerAddress>{http});
  EXPECT_FALSE(registry->automaticConnection(smb));
  EXPECT_EQ(dialog->findChild<QWidget*>("server:smb://nas/Media"), nullptr);
}

TEST_F(StorageDialogTest, PinningAFolder) {
  platform::testing::TempDir dir;
  std::filesystem::create_directory(dir / "Photos");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before it is picked.
  std::ofstream(dir / "file.txt") << "x";
  open();
  chooseMethod(2);
  struct Case {
    std::string picked;
    std::string message;
    bool problem;
  };
  const Case cases[] = {
      {dir / "file.txt",
       "未能添加文件夹。" + std::string(platform::foundationDescription(
                                platform::FileError::fileReadUnsupportedScheme)),
       true},
      {dir / "Photos", "已将「Photos」固定到侧栏。", false},
  };
  for (const auto& c : cases) {
    nextPick = QUrl::fromLocalFile(QString::fromStdString(c.picked));
    // The picker answers inside click(), so `working` is already set when click() returns. The
    // checks up to runUntil() look at this busy state, and the header button and Escape must both
    // be inert during it.
    find<QPushButton>("chooseFolder")->click();
    EXPECT_TRUE(model->state().working);
    EXPECT_FALSE(find<QPushButton>("header")->isEnabled());
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());  // no dismissal while pinning
    // The pin finishes in its own time, so the test waits for the flag and then lets the sheet
    // catch up.
    ASSERT_TRUE(platform::testing::runUntil([&] { return !model->state().working; }));
    settle();
    EXPECT_EQ(statusText(), c.message);
    EXPECT_EQ(model->state().problem, c.problem);
  }
  // Here the picker itself fails and no folder reaches the registry. The error is shown with the
  // same opening words as a failed pin.
  nextPick = std::unexpected(platform::foundationError(platform::FileError::fileReadNoPermission));
  find<QPushButton>("chooseFolder")->click();
  settle();
  EXPECT_EQ(statusText(), "未能添加文件夹。" + std::string(platform::foundationDescription(
                                                   platform::FileError::fileReadNoPermission)));
  // The row arrives through foldersChanged and the update set up in open(). The / binds tighter
  // than the +, so the prefix is joined to the finished path.
  EXPECT_NE(dialog->findChild<QWidget*>(QString::fromStdString("location:" + dir / "Photos")),
            nullptr);
  saveScreen(dialog.get(), "storage-dialog-pinned");
}

TEST_F(StorageDialogTest, LocationRowsOpenAuthorizeAndRename) {
  platform::testing::TempDir dir;
  std::filesystem::create_directory(dir / "Cloud");
  std::string cloud = dir / "Cloud";
  devices = {sources::Device::startup(),
             networkDevice("Media", "/run/user/0/gvfs/smb-share:server=nas,share=Media")};
  bool pinned = false;
  // The coroutine reads its captures through this lambda object, so `pin` has to stay a named
  // local that outlives the task; a temporary would leave it with dangling captures. `pinned`
  // turns true only if the pin succeeded, so a failure ends at the ASSERT below.
  auto pin = [&]() -> platform::Task<void> {
    pinned = bool(co_await registry->pin(QUrl::fromLocalFile(QString::fromStdString(cloud))));
  };
  platform::spawn(pin());
  ASSERT_TRUE(platform::testing::runUntil([&] { return pinned; }));
  // Opened after the pin, so the first list already holds both rows. The paused state disables
  // only "authorize" here; "open" stays usable, and the tooltip says where to resume.
  open(/*paused=*/true);
  QWidget* volume = row("location:/run/user/0/gvfs/smb-share:server=nas,share=Media");
  QWidget* folder = row("location:" + cloud);
  ASSERT_TRUE(volume && folder);
  EXPECT_EQ(volume->findChild<QLabel*>("symbol")->property("symbol").toString(), "server.rack");
  EXPECT_EQ(folder->findChild<QLabel*>("symbol")->property("symbol").toString(), "icloud");
  // A pinned folder can be unpinned, but a mounted volume is not the user's entry to remove, so
  // its row has no such button.
  EXPECT_EQ(volume->findChild<QPushButton*>("remove"), nullptr);
  EXPECT_NE(folder->findChild<QPushButton*>("remove"), nullptr);
  auto* authorize = find<QPushButton>("authorize", volume);
  EXPECT_FALSE(authorize->isEnabled());
  EXPECT_EQ(authorize->toolTip(), "请先在「搜索与索引」中继续更新");
  EXPECT_TRUE(find<QPushButton>("open", volume)->isEnabled());
  EXPECT_EQ(find<QLabel>("path", volume)->toolTip().toStdString(),
            "/run/user/0/gvfs/smb-share:server=nas,share=Media");
  saveScreen(dialog.get(), "storage-dialog-locations");

  // Opening a volume hands its root over without touching the disk.
  find<QPushButton>("open", volume)->click();
  ASSERT_TRUE(platform::testing::runUntil([&] { return !opened.empty(); }));
  // The URL ends in a slash although the device path does not: the volume is handed over as a
  // directory.
  EXPECT_EQ(opened[0].toLocalFile(), "/run/user/0/gvfs/smb-share:server=nas,share=Media/");
  settle();

  // Renaming: the alert starts with the shown name; blank restores it.
  find<QPushButton>("rename", row("location:" + cloud))->click();
  settle();
  // The alert is dereferenced right below, so a missing one has to end the test here.
  ASSERT_NE(dialog->renameAlert(), nullptr);
  auto* field = dialog->renameAlert()->findChild<QLineEdit*>("newName");
  EXPECT_EQ(field->text(), "Cloud");
  EXPECT_EQ(field->placeholderText(), "留空恢复原名");
  saveScreen(dialog->renameAlert(), "storage-rename-alert");
  field->clear();
  QInputMethodEvent typed;  // Chinese text arrives through the input method
  typed.setCommitString(QStringLiteral("我的网盘"));
  QCoreApplication::sendEvent(field, &typed);
  dialog->renameAlert()->findChild<QPushButton*>("save")->click();
  settle();
  // An alias changes only the shown name; the tooltip still gives the real path. back() is the
  // pinned folder, which is listed after the volume.
  EXPECT_EQ(find<QLabel>("name", row("location:" + cloud))->toolTip().toStdString(), cloud);
  EXPECT_EQ(model->locations().back().name, "我的网盘");
  // The row is looked up again by name, because the new alias has set the locations anew and
  // `folder` may no longer be a live widget.
  find<QPushButton>("rename", row("location:" + cloud))->click();
  settle();
  // This is a second alert, so its field is fetched again instead of using the pointer from the
  // first.
  field = dialog->renameAlert()->findChild<QLineEdit*>("newName");
  field->clear();
  // Spaces alone count as blank, so the alias is dropped and the folder's own name returns.
  QTest::keyClicks(field, "  ");
  dialog->renameAlert()->findChild<QPushButton*>("save")->click();
  settle();
  EXPECT_EQ(model->locations().back().name, "Cloud");

  // A pinned folder that cannot be reached keeps the sheet open with a warning.
  std::filesystem::rename(cloud, dir / "Moved");
  find<QPushButton>("open", row("location:" + cloud))->click();
  ASSERT_TRUE(platform::testing::runUntil([&] { return !model->state().working; }));
  settle();
  EXPECT_EQ(statusText(), StorageDialogModel::kUnreachable);
  EXPECT_TRUE(model->state().problem);
  // The one entry is the volume opened earlier: a folder that cannot be reached must not get as
  // far as the open action.
  EXPECT_EQ(opened.size(), 1u);
  // Removing the pin takes its row away at once.
  find<QPushButton>("remove", row("location:" + cloud))->click();
  settle();
  EXPECT_EQ(dialog->findChild<QWidget*>(QString::fromStdString("location:" + cloud)), nullptr);
}

TEST_F(StorageDialogTest, TheNasFormButton) {
  open();
  chooseMethod(3);
  struct Case {
    std::string endpoint, share, token, alias;
    bool enabled;
  };
  // Endpoint, share and token are all required and the alias is optional, but an alias holding a
  // slash, such as "a/b", blocks the button even with the rest filled in.
  const Case cases[] = {
      {"https://nas:5443", "home", "t", "", true},
      {"https://nas:5443", "home", "t", "Team", true},
      {"https://nas:5443", "home", "t", "a/b", false},
      {"https://nas:5443", "home", "", "Team", false},
      {"https://nas:5443", "", "t", "", false},
      {"", "home", "t", "", false},
      {" ", " ", " ", "", true},  // spaces count as text
  };
  for (const auto& c : cases) {
    // The values go into the model and the result is read from the button, so the loop also shows
    // that the sheet follows the model.
    model->setInput(c.endpoint);
    model->setShare(c.share);
    model->setToken(c.token);
    model->setAlias(c.alias);
    settle();
    EXPECT_EQ(find<QPushButton>("connectNAS")->isEnabled(), c.enabled) << c.alias << "|" << c.token;
    EXPECT_EQ(find<QPushButton>("connectNAS")->text(), "连接并保存");
  }
  // The mapping offers "仅搜索" and mounted network locations only.
  devices = {networkDevice("Media", "/g/Media")};
  // No registry signal follows the change of `devices`, so the list is passed in by hand. Cloud,
  // flagged true, is left out of the mapping, which makes two entries: search only and /g/Media.
  model->setLocations({{"Media", "/g/Media", false}, {"Cloud", "/home/u/Cloud", true}});
  settle();
  auto* mapping = find<QComboBox>("mapping");
  ASSERT_EQ(mapping->count(), 2);
  EXPECT_EQ(mapping->itemText(0), "仅搜索");
  EXPECT_EQ(mapping->itemText(1), "/g/Media");
}

// Uses a parent widget of its own and no sheet: the prompts work without the model. Each request
// is answered through a callback, and current() gives the prompt on screen.
TEST_F(StorageDialogTest, LoginPromptRepliesWhatTheUserTyped) {
  QWidget parent;
  parent.show();
  DialogPrompts dialogs(&parent);
  platform::PasswordRequest request;
  request.message = "需要密码才能访问 priv";
  request.user = "guest";
  request.needUser = request.needPassword = request.needDomain = true;
  request.anonymousSupported = request.savingSupported = true;
  struct Case {
    bool accept;
    bool anonymous;
    bool remember;
  };
  // Accepted with the password remembered, accepted as anonymous, and cancelled. The anonymous
  // reply has no user or password even though both were typed. A cancelled reply still carries the
  // typed text, so a receiver must look at `cancelled` first.
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    // Stays empty until the callback runs, so a prompt that closes without replying fails the
    // ASSERT below.
    std::optional<platform::PasswordReply> reply;
    dialogs.askPassword(request, [&](platform::PasswordReply r) { reply = r; });
    settle();
    QDialog* prompt = dialogs.current();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->findChild<QLineEdit*>("user")->text(), "guest");
    auto* user = prompt->findChild<QLineEdit*>("user");
    user->clear();
    QTest::keyClicks(user, "pw");
    QTest::keyClicks(prompt->findChild<QLineEdit*>("password"), "s3cret");
    if (c.remember) prompt->findChild<QCheckBox*>("rememberPassword")->click();
    // Ticked after the typing on purpose, so that there is text for the anonymous reply to leave
    // out.
    if (c.anonymous) prompt->findChild<QCheckBox*>("anonymous")->click();
    if (c.accept && !c.anonymous && c.remember) saveScreen(prompt, "storage-login-prompt");
    prompt->findChild<QPushButton*>(c.accept ? "accept" : "cancel")->click();
    settle();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cancelled, !c.accept);
    EXPECT_EQ(reply->anonymous, c.anonymous);
    EXPECT_EQ(reply->remember, c.remember);
    EXPECT_EQ(reply->user, c.anonymous ? "" : "pw");
    EXPECT_EQ(reply->password, c.anonymous ? "" : "s3cret");
  }
  // The sheet's title and lead line are ours, the server and share kept.
  struct Texts {
    const char* address;
    const char* message;
    const char* lead;
  };
  const Texts texts[] = {
      {"smb://nas.local/Docs",
       "Authentication Required\nEnter user and password for share “Docs” on “nas.local”:",
       "请输入服务器“nas.local”上共享“Docs”的用户名和密码。"},
      {"", "Authentication Required\nEnter user and password for share “Media” on “nas”:",
       "请输入服务器“nas”上共享“Media”的用户名和密码。"},
      {"smb://guest@nas:445/", "Password required for “nas”", "请输入服务器“nas”的用户名和密码。"},
      {"", "Authentication Required", "请输入用户名和密码。"},
  };
  for (const Texts& t : texts) {
    SCOPED_TRACE(t.lead);
    platform::PasswordRequest asked = request;
    asked.address = t.address;
    asked.message = t.message;
    dialogs.askPassword(asked, [](platform::PasswordReply) {});
    settle();
    QDialog* prompt = dialogs.current();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->findChild<QLabel*>("loginTitle")->text(), "需要登录");
    EXPECT_EQ(prompt->findChild<QLabel*>("loginMessage")->text(), t.lead);
    // Looks at every label, so the English wording cannot slip through in some other part of the
    // prompt.
    for (QLabel* label : prompt->findChildren<QLabel*>()) {
      EXPECT_FALSE(label->text().contains("Authentication")) << label->text().toStdString();
      EXPECT_FALSE(label->text().contains("Enter user")) << label->text().toStdString();
    }
    // Wrapped in std::string because comparing two const char* values would compare pointers, not
    // text.
    if (std::string(t.address) == "smb://nas.local/Docs") saveScreen(prompt, "storage-login-texts");
    // Closes this prompt so that current() in the next round is the new one.
    prompt->reject();
    settle();
  }
  // A question's 取消 or its "No" answers "No".
  int choice = 9;
  dialogs.askQuestion({"证书不受信任", {"_Yes", "_No"}}, [&](int c) { choice = c; });
  settle();
  auto* box = dialogs.current();
  ASSERT_NE(box, nullptr);
  box->reject();
  settle();
  EXPECT_EQ(choice, 1);
  // The share chooser answers the ticked shares, or none for 取消.
  std::optional<std::optional<std::vector<std::string>>> picked;
  dialogs.chooseShares("nas", {"Media", "Docs"}, [&](auto r) { picked = r; });
  settle();
  auto* list = dialogs.current()->findChild<QListWidget*>("shares");
  // Item 1 is the second share offered, Docs; Media stays unticked and must be missing from the
  // answer.
  list->item(1)->setCheckState(Qt::Checked);
  dialogs.current()->findChild<QPushButton*>("accept")->click();
  settle();
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ(**picked, std::vector<std::string>{"Docs"});
}

// Read as assistive technology reads the sheet: somewhere in its tree of
// accessible objects, the method picker titled "连接方式" holding the four
// methods.
TEST_F(StorageDialogTest, TheMethodPickerIsTitledForAssistiveTechnology) {
  open();
  // A std::function, so that the lambda can call itself through the captured reference. It
  // searches depth first and returns the first node with the title.
  std::function<QAccessibleInterface*(QAccessibleInterface*)> titled =
      [&](QAccessibleInterface* node) -> QAccessibleInterface* {
    if (!node) return nullptr;
    if (node->text(QAccessible::Name) == QStringLiteral("连接方式")) return node;
    for (int i = 0; i < node->childCount(); ++i)
      if (QAccessibleInterface* found = titled(node->child(i))) return found;
    return nullptr;
  };
  // Qt keeps ownership of accessible interfaces, so none of them is deleted here.
  QAccessibleInterface* picker = titled(QAccessible::queryAccessibleInterface(dialog.get()));
  ASSERT_NE(picker, nullptr);
  std::vector<std::string> methods;
  // Only direct children are read, and the comparison below is ordered, so a method nested deeper
  // or out of sequence fails.
  for (int i = 0; i < picker->childCount(); ++i) {
    QAccessibleInterface* method = picker->child(i);
    EXPECT_NE(method->actionInterface(), nullptr);  // a control one can press
    methods.push_back(method->text(QAccessible::Name).toStdString());
  }
  EXPECT_EQ(methods,
            (std::vector<std::string>{"SMB / NAS", "WebDAV", "网盘文件夹", "Parrowind NAS"}));
}

}  // namespace
}  // namespace pw::storage::ui
