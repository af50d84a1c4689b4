// The frame's widgets offscreen: clicks with QTest on the search bar, tips,
// scope bar, result header, status bar, sidebar rows, the search-and-index
// popover and its folder chooser, and screenshots of each for review.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "frame_fakes.h"
#include "frame_ui/index_popover.h"
#include "frame_ui/result_header_view.h"
#include "frame_ui/scope_bar_view.h"
#include "frame_ui/search_bar_view.h"
#include "frame_ui/sidebar_view.h"
#include "frame_ui/status_bar_view.h"

namespace pw::frame_ui {
namespace {

using browser::Scope;
using window::Focus;
using window::FrameActions;
using window::testing::stats;

// Hands out the pointer itself by reference, so that widgetApplication can fill it and the
// environment's TearDown can delete and clear the same one. It stays null until the first fixture
// is built.
QApplication*& applicationSlot() {
  static QApplication* app = nullptr;
  return app;
}

// Builds the application on the first call and returns the same one afterwards. Style, font
// families and point size are fixed here so that the pixel sizes the tests compare do not follow
// the desktop's own theme.
QApplication& widgetApplication() {
  QApplication*& app = applicationSlot();
  if (!app) {
    // QApplication picks its platform plugin while it is constructed, so the variable has to be
    // set before that. A platform named by the caller's environment is kept, which lets the tests
    // run on a real display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static and not locals that end with this call.
    static int argc = 1;
    static char name[] = "pw_app_frame_ui_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    QApplication::setStyle("Fusion");
    QFont font("Noto Sans");
    font.setFamilies({"Noto Sans", "Noto Sans CJK SC", "DejaVu Sans"});
    font.setPointSizeF(10);
    QApplication::setFont(font);
  }
  return *app;
}

// Runs what is already queued; it does not wait for work still under way, for which the tests use
// f.until. Deferred deletions are sent by name because processEvents outside a running event loop
// may leave them queued. The rounds repeat because one handler can post further events, and their
// number is bounded so that widgets which keep posting cannot hang a test.
void settle() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Settles first so that pending layout and deletions are in the picture. The result of the save is
// not checked, so a picture that cannot be written does not fail a test.
void saveScreen(QWidget* widget, const QString& name) {
  const QString dir = QStringLiteral(PW_SCREENS_DIR);
  QDir().mkpath(dir);
  settle();
  widget->grab().save(dir + "/" + name + ".png", "PNG");
}

// The application goes after the last test, with its font caches, before
// the leak check.
class ApplicationEnvironment : public ::testing::Environment {
 public:
  // Widgets waiting for deletion have to go while the application still exists, hence settle
  // before delete. If no test built an application the slot is null and the delete does nothing.
  void TearDown() override {
    settle();
    delete applicationSlot();
    applicationSlot() = nullptr;
  }
};

// Defined only for its initializer, which registers the environment before main runs. GoogleTest
// takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// Holds one window with its actions over a set of fakes. A test calls make, directly or through
// searchShowing, and then builds its views on the stack, so the views go before the destructor
// settles and before the members below are destroyed.
class FrameUiTest : public ::testing::Test {
 protected:
  FrameUiTest() { widgetApplication(); }
  ~FrameUiTest() override { settle(); }

  // A window showing `scope` with its frame actions over the fixture.
  void make(Scope scope = Scope::mac(), const std::string& query = "") {
    // The window comes first because the actions are built on a reference to it. Tests that need
    // locations register them before they call make.
    window = f.window(std::move(scope), query);
    actions = std::make_unique<FrameActions>(*window, &f.index);
    // The first search and listing settle before a test sets its state.
    settle();
    ASSERT_TRUE(f.until([&] { return !window->state().searching; }));
    settle();
  }
  // Returns the window's own state, not a copy: what a test writes through the reference is what
  // the views read at their next render. It is valid as long as `window` lives.
  window::WindowState& searchShowing(size_t rows, int64_t total);

  // Members are destroyed in reverse order, so the actions go first, then the window they refer
  // to, and last the fixture whose index the actions were given. Keep this order when adding
  // members.
  window::testing::FrameFixture f;
  std::unique_ptr<window::BrowserController> window;
  std::unique_ptr<FrameActions> actions;
};

// --- search bar and tips ---------------------------------------------------------

TEST_F(FrameUiTest, SearchBarButtonsFollowThePlace) {
  make(Scope::directory("/"));
  auto* field = new QLineEdit();
  SearchBarView bar(*actions, field, nullptr, nullptr);
  bar.resize(900, 90);
  bar.show();
  EXPECT_FALSE(bar.upButton()->isEnabled());  // at "/"
  EXPECT_TRUE(bar.goToButton()->isVisible());
  EXPECT_FALSE(bar.backButton()->isEnabled());
  // The shortcut badge and the clear button take turns: the badge shows while the query is empty,
  // the clear button once there is text.
  EXPECT_TRUE(bar.badge()->isVisible());
  EXPECT_EQ(bar.badge()->text(), "Ctrl+F");
  EXPECT_FALSE(bar.clearButton()->isVisible());
  EXPECT_EQ(field->placeholderText(), "搜索这台电脑上的文件和文件夹");
  EXPECT_EQ(bar.upButton()->toolTip(), "上一级（Alt+↑ 或 Ctrl+↑）");
  EXPECT_EQ(bar.upButton()->property("symbol").toString(), "arrow.up");
  // Every symbol button shows an icon: the theme's, or one of our own where
  // the theme has none (the filters' funnel).
  int symbols = 0;
  for (QAbstractButton* button : bar.findChildren<QAbstractButton*>()) {
    const QString symbol = button->property("symbol").toString();
    if (symbol.isEmpty()) continue;
    ++symbols;
    EXPECT_FALSE(button->icon().isNull()) << symbol.toStdString();
  }
  // A lower bound, so that a new button does not break the test, yet high enough that the loop
  // cannot pass by finding no button with a symbol.
  EXPECT_GE(symbols, 8);

  // Going to a folder leaves "/" behind in the history, which is what enables the back button and
  // what the click on it returns to.
  window->go(f.temp.path());
  settle();
  EXPECT_TRUE(bar.upButton()->isEnabled());
  EXPECT_TRUE(bar.backButton()->isEnabled());
  QTest::mouseClick(bar.backButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(window->state().browser.directory(), "/");

  // The state is written directly, which tells the view nothing, so a change through the window
  // has to follow. The place is "/" again after the step back, so the up button is off as at the
  // start; what differs is that the go-to button disappears.
  window->stateForTests().browser.navigationRoots = {"/"};
  window->updateSearch("");  // any change re-renders
  settle();
  EXPECT_FALSE(bar.goToButton()->isVisible());
  EXPECT_FALSE(bar.upButton()->isEnabled());
  saveScreen(&bar, "frame-search-bar-folder");
}

// Starts with a query over all devices, the opposite of the test above: the clear button is there
// at once, the badge is not, and the placeholder is the one for a search.
TEST_F(FrameUiTest, SearchBoxOutlineClearModesAndInspector) {
  make(Scope::all(), "湖畔");
  auto* field = new QLineEdit();
  SearchBarView bar(*actions, field, nullptr, nullptr);
  bar.resize(900, 90);
  bar.show();
  EXPECT_TRUE(bar.clearButton()->isVisible());
  EXPECT_FALSE(bar.badge()->isVisible());
  EXPECT_EQ(field->placeholderText(), "搜索文件名、路径或拼音");
  EXPECT_FALSE(bar.box()->focused());
  // The click is sent to the box around the field, near its left edge, and not to the field. It
  // still has to put the focus on the search, and the outline then follows the state.
  QTest::mouseClick(bar.box(), Qt::LeftButton, {}, QPoint(4, 20));
  settle();
  EXPECT_EQ(window->state().focus, Focus::search);
  EXPECT_TRUE(bar.box()->focused());
  saveScreen(&bar, "frame-search-bar-focused");

  // The buttons' ids in the group are the raw values of the result modes, so a mode finds its
  // button without a table. The gallery's is 4, the same digit as in its shortcut.
  QTest::mouseClick(bar.modes()->button(window::rawValue(window::ResultMode::gallery)),
                    Qt::LeftButton);
  EXPECT_EQ(window->state().mode, window::ResultMode::gallery);
  EXPECT_EQ(bar.modes()->button(4)->toolTip(), "画廊（Ctrl+4）");
  // Compared with the value before the click, so the test does not depend on whether the inspector
  // is shown by default.
  const bool inspector = window->state().showInspector;
  QTest::mouseClick(bar.inspectorButton(), Qt::LeftButton);
  EXPECT_EQ(window->state().showInspector, !inspector);

  QTest::mouseClick(bar.clearButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(window->state().browser.query, "");
  EXPECT_TRUE(bar.badge()->isVisible());
}

TEST_F(FrameUiTest, TipsPopoverRunsAnExampleAndCloses) {
  make(Scope::directory(f.temp.path()));
  SearchBarView bar(*actions, new QLineEdit(), nullptr, nullptr);
  bar.resize(900, 90);
  bar.show();
  QTest::mouseClick(bar.tipsButton(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(window->state().tips);
  ASSERT_NE(bar.tips(), nullptr);
  EXPECT_TRUE(bar.tips()->isVisible());
  EXPECT_EQ(bar.tips()->width(), 254);
  QStringList texts;
  for (auto* label : bar.tips()->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("搜索技巧"));
  EXPECT_TRUE(
      texts.contains("直接输入关键词搜索这台电脑。可切换到当前文件夹及子目录，或搜索所有设备。以下"
                     "示例跨设备搜索。"));
  EXPECT_TRUE(texts.contains("拼音首字母"));
  saveScreen(bar.tips(), "frame-search-tips");
  // Running an example does three things at once: it closes the popover, widens the scope from the
  // folder to all devices, and puts the example into the query. tips() gives null again once the
  // popover is closed.
  QTest::mouseClick(bar.tips()->example("ywxj"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(window->state().tips);
  EXPECT_EQ(bar.tips(), nullptr);
  EXPECT_EQ(window->state().browser.scope, Scope::all());
  EXPECT_EQ(window->state().browser.query, "ywxj");
  // The example counts as a step in the history, so travelling back returns to the folder the tips
  // were opened in.
  window->travel(true);
  EXPECT_EQ(window->state().browser.directory(), f.temp.path());
}

// --- scope bar and header ----------------------------------------------------------

TEST_F(FrameUiTest, ScopeBarButtonsModesAndRelevance) {
  // The lower-case "content:" prefix alone is enough to bring up the relevance switch, although no
  // content mode has been chosen yet.
  make(Scope::mac(), "content:x");
  ScopeBarView bar(*actions);
  bar.resize(900, 40);
  bar.show();
  // The order matters to the lines below: index 0 is this computer and index 2 is all devices.
  // Changing the scope must leave the query as it was.
  ASSERT_EQ(bar.scopeButtons().size(), 3u);
  EXPECT_EQ(bar.scopeButtons()[0]->text(), "这台电脑");
  EXPECT_TRUE(bar.scopeButtons()[0]->property("selected").toBool());
  EXPECT_TRUE(bar.relevance()->isVisible());
  EXPECT_FALSE(bar.path()->isVisible());
  saveScreen(&bar, "frame-scope-bar");
  QTest::mouseClick(bar.scopeButtons()[2], Qt::LeftButton);
  settle();
  EXPECT_EQ(window->state().browser.scope, Scope::all());
  EXPECT_EQ(window->state().browser.query, "content:x");
  EXPECT_TRUE(bar.scopeButtons()[2]->property("selected").toBool());
  // QTest clicks the centre of a widget unless told otherwise. In a stretched row the centre may
  // lie past the part that takes clicks, so the point is given near the left end at half the
  // height.
  QTest::mouseClick(bar.relevance(), Qt::LeftButton, {}, QPoint(6, bar.relevance()->height() / 2));
  EXPECT_TRUE(window->state().browser.relevance);

  // With a capital C the prefix no longer counts, so the switch goes. Choosing the content mode
  // brings it back for the same text, which shows that the prefix and the mode each suffice.
  window->updateSearch("Content:x");
  settle();
  EXPECT_FALSE(bar.relevance()->isVisible());
  QTest::mouseClick(bar.modes()->button(static_cast<int>(browser::SearchMode::content)),
                    Qt::LeftButton);
  settle();
  EXPECT_EQ(window->state().browser.searchMode, browser::SearchMode::content);
  EXPECT_TRUE(bar.relevance()->isVisible());
}

TEST_F(FrameUiTest, ResultHeaderInBothViews) {
  auto folder = f.location("/data", sources::StorageKind::external);
  make(Scope::all(), "x");
  // Written past the window's own updates, after make has let the first search finish. The header
  // hears nothing of it, hence the explicit render below.
  window->stateForTests().browser.total = 12345;
  auto* crumbs = new QLabel("crumbs");
  ResultHeaderView header(*actions, crumbs);
  header.resize(900, 54);
  header.show();
  header.render();
  EXPECT_EQ(header.height(), 54);
  EXPECT_EQ(header.badge()->text(), "12345");
  EXPECT_EQ(header.title()->text(), "所有设备");
  EXPECT_FALSE(crumbs->isVisible());
  EXPECT_TRUE(header.onlineSwitch()->isVisible());
  EXPECT_TRUE(header.refreshButton()->isVisible());
  EXPECT_TRUE(header.listOptionsButton()->isVisible());
  EXPECT_FALSE(header.slider()->isVisible());
  EXPECT_FALSE(header.fileMenuButton()->isVisible());
  saveScreen(&header, "frame-result-header-search");

  QTest::mouseClick(header.onlineSwitch(), Qt::LeftButton, {},
                    QPoint(6, header.onlineSwitch()->height() / 2));
  EXPECT_TRUE(window->state().browser.onlineOnly);
  QTest::mouseClick(header.refreshButton(), Qt::LeftButton);
  // The refresh in a search goes to the one registered external location, and one click makes one
  // request.
  ASSERT_EQ(f.index.refreshes.size(), 1u);
  EXPECT_EQ(f.index.refreshes[0].id, folder.id);

  // The fake's set of running ids is what the header counts: one id gives "更新中 1". The signal has
  // to follow the insert, since the header reads the set when it is told of a change. The running
  // button then stands in place of the refresh button.
  f.index.running.insert(folder.id);
  emit f.index.changed();
  settle();
  EXPECT_TRUE(header.runningButton()->isVisible());
  EXPECT_EQ(header.runningButton()->text(), "更新中 1");
  EXPECT_FALSE(header.refreshButton()->isVisible());
  QTest::mouseClick(header.runningButton(), Qt::LeftButton);
  EXPECT_TRUE(window->state().settings);

  window->setMode(window::ResultMode::icons);
  settle();
  EXPECT_TRUE(header.slider()->isVisible());
  // The slider's value is not the icon size itself: 40 on the slider gives icons of 80.
  header.slider()->setValue(40);
  EXPECT_EQ(window->state().iconSize, 80);

  // The same header now shows a folder: the crumbs replace the title, the file menu and the
  // hidden-files button appear, and the switch for online locations goes.
  window->go(f.temp.path());
  settle();
  EXPECT_TRUE(crumbs->isVisible());
  EXPECT_FALSE(header.title()->isVisible());
  EXPECT_TRUE(header.fileMenuButton()->isVisible());
  EXPECT_TRUE(header.hiddenButton()->isVisible());
  EXPECT_FALSE(header.onlineSwitch()->isVisible());
  QTest::mouseClick(header.hiddenButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(window->state().showHidden);
  EXPECT_EQ(header.hiddenButton()->property("symbol").toString(), "eye");
  saveScreen(&header, "frame-result-header-folder");
}

// --- status bar -------------------------------------------------------------------

// A search of one external location showing `rows` rows (ids "r0", "r1", …)
// of `total` hits.
window::WindowState& FrameUiTest::searchShowing(size_t rows, int64_t total) {
  // The location is registered before the window is made. The rows and the total are written after
  // make has settled, because the results of the window's first search would otherwise replace
  // them.
  f.location("/data", sources::StorageKind::external);
  make(Scope::all(), "x");
  auto& s = window->stateForTests();
  std::vector<browser::BrowserFile> shown(rows);
  for (size_t i = 0; i < shown.size(); ++i) shown[i].id = "r" + std::to_string(i);
  s.browser.setRows(shown);
  s.browser.total = total;
  return s;
}

TEST_F(FrameUiTest, StatusBarTextsAndWarningsLink) {
  auto& s = searchShowing(200, 1000);
  // Two rows are selected by id, but with all hits selected the line counts the total, so it must
  // read 1000 and not 2.
  s.selected.ids = {"r1", "r2"};
  s.selectAllHits = true;
  s.searchWarnings = {"甲 · 无法连接"};
  StatusBarView bar(*actions);
  bar.resize(900, 37);
  bar.show();
  bar.render();
  EXPECT_EQ(bar.height(), 37);
  const QStringList texts = bar.texts();
  // The number of places is matched as a pattern, so the test does not depend on how many the
  // fixture counts.
  EXPECT_FALSE(texts.filter(QRegularExpression("^\\d+ 个位置$")).isEmpty())
      << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("继续加载 200 / 1000"));
  // The shown rows start at the first hit, so there is nothing earlier to load and no link for it.
  EXPECT_FALSE(texts.contains("载入前面的结果"));
  EXPECT_TRUE(texts.contains("已选 1000 项"));
  EXPECT_TRUE(texts.contains("↑ ↓ 选择     空格 预览     Ctrl+F 搜索"));
  saveScreen(&bar, "frame-status-bar-search");
  // The same line again builds nothing; a new one builds it anew.
  QToolButton* warnings = bar.button("部分来源不可用");
  bar.render();
  EXPECT_EQ(bar.button("部分来源不可用"), warnings) << "nothing rebuilt for the same line";
  s.browser.total = 2000;
  bar.render();
  EXPECT_TRUE(bar.texts().contains("继续加载 200 / 2000"));
  QTest::mouseClick(bar.button("部分来源不可用"), Qt::LeftButton);
  EXPECT_EQ(f.registry.alert(), "甲 · 无法连接");
  f.registry.setAlert(std::nullopt);

  window->go(f.temp.path());
  settle();
  EXPECT_TRUE(bar.texts().contains("Alt+↑ 上一级     Ctrl+↓ 打开     空格 预览     Ctrl+F 搜索"));
}

// Settings that cannot be stored: an orange link whose click raises the
// window's alert with the reason, in a folder and in a search alike.
TEST_F(FrameUiTest, StatusBarSaysWhenTheSettingsCannotBeStored) {
  auto& s = searchShowing(3, 3);
  const std::string why =
      "设置无法保存到“/home/u/.config/defaults.json”：这是一个文件夹，不能当作文件使用。";
  // The whole reason goes into the state. The bar shows a short text for it, with the full reason
  // in the tooltip and in the alert raised by the click.
  s.settingsUnsaved = why;
  StatusBarView bar(*actions);
  bar.resize(900, 37);
  bar.show();
  bar.render();
  QToolButton* unsaved = bar.button("设置无法保存");
  ASSERT_TRUE(unsaved) << bar.texts().join("|").toStdString();
  EXPECT_EQ(unsaved->toolTip().toStdString(), why);
  EXPECT_EQ(unsaved->palette().color(QPalette::ButtonText), QColor(0xff, 0x95, 0x00));
  saveScreen(&bar, "frame-status-bar-settings-unsaved");
  QTest::mouseClick(unsaved, Qt::LeftButton);
  EXPECT_EQ(f.registry.alert(), why);
  f.registry.setAlert(std::nullopt);

  window->go(f.temp.path());
  settle();
  // Set again after the move, so that the folder case does not rest on whether navigation keeps
  // the value.
  window->stateForTests().settingsUnsaved = why;
  bar.render();
  EXPECT_TRUE(bar.button("设置无法保存"));
  window->stateForTests().settingsUnsaved.reset();
  bar.render();
  EXPECT_FALSE(bar.button("设置无法保存"));
}

// Each page of a typed query brings a new total and a search that runs and
// ends: the shown items take the new texts and enabled states; other
// changes build the line anew.
TEST_F(FrameUiTest, StatusBarItemsTakeANewTotalAndPagingState) {
  auto& s = searchShowing(200, 1000);
  // The paging text counts up to the last loaded hit, not just the rows held: offset 500 plus 200
  // rows gives 700 of 1000. An offset above zero is also what brings up the link to the earlier
  // results.
  s.rowOffset = 500;
  s.searchWarnings = {"甲 · 无法连接"};
  StatusBarView bar(*actions);
  bar.resize(900, 37);
  bar.show();
  bar.render();
  ASSERT_TRUE(bar.button("载入前面的结果"));
  ASSERT_TRUE(bar.button("继续加载 700 / 1000"));

  // The cases run in order on the same state and the same bar, and each builds on the one before:
  // the total of 3000 is still there while the search runs. Reordering them changes the expected
  // texts.
  struct Case {
    const char* change;
    std::function<void()> apply;
    QString next;    // the paging link's text after it
    bool enabled;    // the paging links' state after it
    bool sameItems;  // the items shown before stay
    bool warnings;   // the warnings link shows
  };
  const Case cases[] = {
      {"a new total", [&] { s.browser.total = 3000; }, "继续加载 700 / 3000", true, true, true},
      {"a search runs", [&] { s.searching = true; }, "继续加载 700 / 3000", false, true, true},
      {"its page comes",
       [&] {
         s.searching = false;
         s.browser.total = 900;
       },
       "继续加载 700 / 900", true, true, true},
      {"the warnings end", [&] { s.searchWarnings.clear(); }, "继续加载 700 / 900", true, false,
       false},
  };
  // The item pointers are taken before the change and afterwards compared but not followed,
  // because a rebuild may have deleted what they point to. Equal pointers mean that the item was
  // updated in place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    QToolButton* previous = bar.button("载入前面的结果");
    QToolButton* warnings = bar.button("部分来源不可用");
    c.apply();
    bar.render();
    settle();
    QToolButton* next = bar.button(c.next);
    ASSERT_TRUE(next) << bar.texts().join("|").toStdString();
    EXPECT_EQ(next->isEnabled(), c.enabled);
    ASSERT_TRUE(bar.button("载入前面的结果"));
    EXPECT_EQ(bar.button("载入前面的结果")->isEnabled(), c.enabled);
    EXPECT_EQ(bar.button("载入前面的结果") == previous, c.sameItems);
    EXPECT_EQ(bar.button("部分来源不可用") != nullptr, c.warnings);
    // Checked only where the items stay. In the last case the warnings link itself is gone, which
    // the line above covers.
    if (c.sameItems) EXPECT_EQ(bar.button("部分来源不可用"), warnings);
    EXPECT_FALSE(bar.texts().filter(QRegularExpression("^\\d+ 个位置$")).isEmpty());
  }
  saveScreen(&bar, "frame-status-bar-paging");
}

// --- sidebar and the search-and-index popover ---------------------------------------------

TEST_F(FrameUiTest, SidebarRowsSelectAndNavigate) {
  make(Scope::all(), "报告");
  SidebarView side(*actions);
  side.resize(198, 900);
  side.show();
  EXPECT_EQ(side.width(), 198);
  auto headings = side.headings();
  // No location is registered in this test, and the heading for network and cloud storage does not
  // appear, whereas the search heading appears exactly once.
  EXPECT_EQ(std::count(headings.begin(), headings.end(), "网络与网盘"), 0);
  EXPECT_EQ(std::count(headings.begin(), headings.end(), "搜索"), 1);
  ASSERT_NE(side.row("所有设备"), nullptr);
  EXPECT_TRUE(side.row("所有设备")->model().selected);
  EXPECT_EQ(side.row("最近 7 天")->height(), 33);
  EXPECT_EQ(side.row("废纸篓")->height(), 30);
  saveScreen(&side, "frame-sidebar");

  QTest::mouseClick(side.row("最近 7 天"), Qt::LeftButton);
  settle();
  EXPECT_EQ(window->state().browser.scope, Scope::recent());
  EXPECT_EQ(window->state().browser.query, "报告");
  // Counts over all rows, because checking the new row alone would miss an old one that stayed
  // selected.
  int selected = 0;
  for (NavRow* row : side.rows()) selected += row->model().selected ? 1 : 0;
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(side.row("最近 7 天")->model().selected);

  QTest::mouseClick(side.row("废纸篓"), Qt::LeftButton);
  EXPECT_TRUE(window->state().browsingTrash);
  QTest::mouseClick(side.storageButton(), Qt::LeftButton);
  EXPECT_TRUE(window->state().managingStorage);
  EXPECT_EQ(side.storageButton()->toolTip(), "连接 SMB、WebDAV 或添加网盘文件夹（Ctrl+K）");
}

TEST_F(FrameUiTest, PinnedRowsContextMenu) {
  make(Scope::all());
  // Position 0 puts a folder in front of those already pinned: first the temporary folder, then
  // "/usr" before it, so the order is "/usr", temporary folder.
  actions->moveShortcut(f.temp.path(), 0);
  actions->moveShortcut("/usr", 0);
  SidebarView side(*actions);
  side.resize(198, 900);
  side.show();
  // The row carries the last part of the path as its title, and the full path is in the tooltip.
  NavRow* usr = side.row("usr");
  ASSERT_NE(usr, nullptr);
  EXPECT_EQ(usr->toolTip(), "/usr");
  QMenu* menu = side.contextMenu(usr);
  ASSERT_NE(menu, nullptr);
  QStringList titles;
  for (QAction* a : menu->actions()) titles << a->text();
  EXPECT_EQ(titles, (QStringList{"上移", "下移", "从侧栏移除"}));
  // Moves up the row that is already first. The order must stay as it is, without wrapping round
  // or losing the entry. Rows that are not pinned have no menu at all, as the last check shows.
  menu->actions()[0]->trigger();
  settle();
  EXPECT_EQ(window::pinnedFolders(window->state().places),
            (std::vector<std::string>{"/usr", f.temp.path()}));
  EXPECT_EQ(side.contextMenu(side.row("所有设备")), nullptr);
}

TEST_F(FrameUiTest, SettingsPopoverSectionsAndChooser) {
  auto offline = f.location("/Volumes/Disk", sources::StorageKind::external);
  f.open(offline, stats(12), false);
  f.registry.exclusionList = {"/Volumes/Old"};
  make(Scope::mac(), "季度");
  SidebarView side(*actions);
  side.resize(198, 700);
  side.show();
  QTest::mouseClick(side.settingsButton(), Qt::LeftButton);
  settle();
  ASSERT_NE(side.popover(), nullptr);
  IndexPopover* pane = side.popover();
  EXPECT_TRUE(pane->isVisible());
  EXPECT_EQ(pane->width(), 398);
  const QStringList texts = pane->texts();
  EXPECT_TRUE(texts.contains("离线 · 12 项")) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("排除的文件夹"));
  ASSERT_NE(pane->button("重建"), nullptr);
  EXPECT_FALSE(pane->button("重建")->isEnabled());
  ASSERT_NE(pane->button("开启本机正文索引"), nullptr);
  EXPECT_FALSE(pane->button("开启本机正文索引")->isEnabled());
  // The cache size comes in after the popover is open, so the test waits for it in the state and
  // then lets the popover take it up before reading the text.
  ASSERT_TRUE(f.until([&] { return window->state().cacheSizes.contains(offline.id); }));
  settle();
  EXPECT_TRUE(pane->texts().contains("缓存 0 字节"));
  saveScreen(pane, "frame-index-settings");

  QTest::mouseClick(pane->button("暂停更新"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(f.index.paused());
  EXPECT_TRUE(side.pausedLabel()->isVisible());
  // The popover is asked for again after each step and not reached through `pane`, so the test
  // does not rely on the same object living on through the changes.
  ASSERT_NE(side.popover(), nullptr);
  EXPECT_FALSE(side.popover()->button("授权文件夹或网络共享…")->isEnabled());
  QTest::mouseClick(side.popover()->button("继续更新"), Qt::LeftButton);
  settle();
  QTest::mouseClick(side.popover()->button("恢复"), Qt::LeftButton);
  settle();
  // The pair is the path and whether it is to be excluded; false means that restoring took the
  // folder off the exclusions.
  EXPECT_EQ(f.index.exclusionCalls.back(), std::make_pair(std::string("/Volumes/Old"), false));

  // The chooser closes the popover and answers through the window.
  QTest::mouseClick(side.popover()->button("授权文件夹或网络共享…"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(window->state().settings);
  EXPECT_EQ(side.popover(), nullptr);
  ASSERT_NE(side.chooser(), nullptr);
  QFileDialog* chooser = side.chooser();
  EXPECT_EQ(chooser->labelText(QFileDialog::Accept), "允许搜索");
  auto* text = chooser->findChild<QCheckBox*>("textIndex");
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->isChecked());
  EXPECT_EQ(text->text(), "保存文本、代码、Office、ZIP 目录、PDF 和图片 OCR 索引（≤ 16 MiB）");
  auto* message = chooser->findChild<QLabel*>("chooserMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "为需要授权的文件夹或已挂载的网络共享开启搜索。");
  // Opened without a start folder: at home, dates in the Chinese form, in a
  // column wide enough for them.
  EXPECT_EQ(chooser->directory().absolutePath(), QDir::homePath());
  // The seconds are dropped and not rounded: 10:43:33 becomes 10:43.
  EXPECT_EQ(folderChooserDate(QDateTime(QDate(2026, 12, 29), QTime(10, 43, 33))),
            "2026/12/29 10:43");
  auto* tree = chooser->findChild<QTreeView*>("treeView");
  ASSERT_NE(tree, nullptr);
  EXPECT_NE(qobject_cast<QStyledItemDelegate*>(tree->itemDelegate()), nullptr);
  // Column 3 of Qt's file system model is the modification date. It has to be wider than the
  // longest form of the date, or the view would cut it.
  EXPECT_GT(tree->header()->sectionSize(3),
            tree->fontMetrics().horizontalAdvance("2026/12/29 10:43"));
  saveScreen(chooser, "frame-folder-chooser");
  text->setChecked(true);  // read when the panel is answered
  chooser->setDirectory(QString::fromStdString(f.temp.path()));
  chooser->selectFile(QString::fromStdString(f.temp.path()));
  // accept is protected in QFileDialog, so it is called by name through the meta-object, just as
  // the dialog's own button would end it. The folder and the check box have to be set before this.
  QMetaObject::invokeMethod(chooser, "accept");
  // The answer is carried out later, so the test waits for the added folder and then for the
  // change of scope. The query typed before the chooser opened must survive both.
  ASSERT_TRUE(f.until([&] { return !f.index.added.empty(); }));
  EXPECT_TRUE(f.index.added[0].withText);
  ASSERT_TRUE(f.until([&] { return window->state().browser.scope == Scope::all(); }));
  EXPECT_EQ(window->state().browser.query, "季度");
  EXPECT_FALSE(window->state().choosing);
}

// While locations index, the popover's counters change many times a second:
// its widgets stay, the list keeps its scroll position, the row under the
// pointer stays put when a section above it grows, and a button keeps its
// place between the press and the release of a click.
TEST_F(FrameUiTest, TheSettingsPopoverStaysPutWhileItsCountersChange) {
  // Eight locations with 100 to 107 items, each with its own section, make the list taller than
  // the popover. The scrolling checks below mean nothing without that, which is why the range of
  // the scroll bar is asserted.
  std::vector<sources::SavedFolder> folders;
  for (int i = 0; i < 8; ++i) {
    folders.push_back(f.location("/data/位置" + std::to_string(i), sources::StorageKind::external));
    f.open(folders.back(), stats(100 + i, true), false);
  }
  f.registry.exclusionList = {"/data/旧照片", "/data/下载", "/data/缓存"};
  make(Scope::mac());
  SidebarView side(*actions);
  side.resize(198, 700);
  side.show();
  actions->setSettingsShown(true);
  settle();
  IndexPopover* pane = side.popover();
  ASSERT_NE(pane, nullptr);
  QScrollBar* bar = pane->list()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the list scrolls";
  bar->setValue(bar->maximum());
  settle();
  // The second restore button belongs to "/data/下载", the second exclusion. QPointer turns null
  // when the button is deleted, so a rebuilt row shows up as a failed assertion and not as a
  // dangling pointer.
  QPointer<QPushButton> restore = pane->button("恢复", 1);
  ASSERT_NE(restore, nullptr);
  // Taken on the screen, so it catches a row that moved through layout as well as one that moved
  // through scrolling.
  const QPoint where = restore->mapToGlobal(QPoint(0, 0));
  const int scrolled = bar->value();

  // Counters move and cache sizes come in: nothing is rebuilt or scrolled.
  for (int round = 1; round <= 5; ++round) {
    // The last round leaves 40 - 5 = 35 queued and 5 text files, the numbers in the text checked
    // after the loop. This proves that the counters did change while the widgets stayed.
    auto facts = stats(100 + round, true);
    facts.queued = 40 - round;
    facts.textFiles = round;
    f.open(folders[0], facts, false);
    emit f.index.changed();
    settle();
    ASSERT_TRUE(restore) << "the row was rebuilt in round " << round;
    EXPECT_EQ(bar->value(), scrolled) << round;
    EXPECT_EQ(restore->mapToGlobal(QPoint(0, 0)), where) << round;
  }
  EXPECT_TRUE(pane->texts().contains("正文 5 份 · 待处理 35 · 跳过 0"));

  // A press, a counter change, the release: the click lands.
  QTest::mousePress(restore, Qt::LeftButton);
  f.open(folders[0], stats(999, true), false);
  emit f.index.changed();
  settle();
  ASSERT_TRUE(restore);
  QTest::mouseRelease(restore, Qt::LeftButton);
  settle();
  ASSERT_FALSE(f.index.exclusionCalls.empty());
  EXPECT_EQ(f.index.exclusionCalls.back(), std::make_pair(std::string("/data/下载"), false));

  // The pointer over an exclusion; a section above it grows by a status
  // line: the row stays where the pointer is.
  QPointer<QPushButton> last = pane->button("恢复", 1);
  ASSERT_NE(last, nullptr);
  QWidget* row = last->parentWidget();
  QWidget* viewport = pane->list()->viewport();
  QCursor::setPos(row->mapToGlobal(row->rect().center()));
  // Confirms that the platform really moved the pointer. If it had not, the check on the row's
  // position would not test the case of a pointer over the row.
  ASSERT_EQ(QCursor::pos(), row->mapToGlobal(row->rect().center()));
  // Measured against the viewport and not the list's contents: the row moves down within the
  // contents when a section above it grows, so the scroll position has to move by the same amount
  // for this value to hold.
  const int top = row->mapTo(viewport, QPoint(0, 0)).y();
  // Folder 6 stands above the exclusions in the list, so its new status line pushes them down. It
  // is also the one location with an error, which is the 1 in the status bar's text below.
  f.index.errorMap[folders[6].id] = "目录更新暂停。没有访问此项目的权限。";
  emit f.index.changed();
  settle();
  ASSERT_TRUE(last);
  EXPECT_EQ(row->mapTo(viewport, QPoint(0, 0)).y(), top);
  EXPECT_TRUE(pane->texts().contains("目录更新暂停。没有访问此项目的权限。"));
  saveScreen(pane, "frame-index-settings-indexing");

  // The status line counts the paused location.
  StatusBarView status(*actions);
  status.resize(900, 37);
  status.show();
  status.render();
  EXPECT_TRUE(status.texts().contains("1 个更新暂停")) << status.texts().join("|").toStdString();
  saveScreen(&status, "frame-status-bar-paused");
}

// The popover lies inside the screen of its window, and its note stands
// below the list at the height of its wrapped lines.
TEST_F(FrameUiTest, TheSettingsPopoverFitsItsScreenWithItsNoteBelowTheList) {
  for (int i = 0; i < 4; ++i) {
    auto folder = f.location("/data/盘" + std::to_string(i), sources::StorageKind::external);
    f.open(folder, stats(10 + i, true), false);
  }
  make(Scope::mac());
  SidebarView side(*actions);
  side.resize(198, 700);
  // The window low on its screen: the popover would hang below its edge.
  const QRect room = side.screen()->availableGeometry();
  // Leaves about 300 pixels of screen under the top of a sidebar that is 700 high, so a popover
  // placed beside its button without correction would reach past the lower edge.
  side.move(room.left() + 40, room.bottom() - 300);
  side.show();
  actions->setSettingsShown(true);
  settle();
  IndexPopover* pane = side.popover();
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(room.contains(pane->frameGeometry())) << "inside the screen";
  EXPECT_EQ(pane->width(), IndexPopover::kWidth);
  QLabel* note = pane->footnote();
  ASSERT_TRUE(note->isVisible());
  const QRect list = pane->list()->geometry();
  EXPECT_GE(note->geometry().top(), list.bottom()) << "below the list";
  // heightForWidth gives the height that the wrapped text needs at the label's present width; a
  // smaller label would cut off its last lines.
  EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "its lines whole";
  EXPECT_LE(note->geometry().bottom(), pane->contentsRect().bottom());
  saveScreen(pane, "frame-index-settings-fitted");
}

TEST_F(FrameUiTest, TextIssueViewLoadsWhenOpened) {
  auto folder = f.location("/data", sources::StorageKind::external);
  auto facts = stats(3, true);
  // The one skipped text is the "跳过 1" in the section's counter line. The reason for it comes
  // separately, from the catalog's issues.
  facts.skippedText = 1;
  auto catalog = f.open(folder, facts, true);
  catalog->issues = {"docs/a.pdf · 提取超时"};
  make(Scope::mac());
  SidebarView side(*actions);
  side.resize(198, 700);
  side.show();
  settle();
  actions->setSettingsShown(true);
  settle();
  ASSERT_NE(side.popover(), nullptr);
  // The section is drawn again once its cache size is in.
  ASSERT_TRUE(f.until([&] { return window->state().cacheSizes.contains(folder.id); }));
  settle();
  TextIssueView* issues = side.popover()->issues(folder.id);
  ASSERT_NE(issues, nullptr);
  EXPECT_EQ(issues->toggle()->text(), "查看未收录原因（最多 100 项）");
  // Nothing is listed before the click, since the reasons are fetched only when the view is
  // opened.
  EXPECT_TRUE(issues->lines().isEmpty());
  QTest::mouseClick(issues->toggle(), Qt::LeftButton);
  // Looks up the popover and the view afresh on every call, as either may be replaced while the
  // reasons load. If one is missing the list is empty, so the wait below simply goes on.
  auto shown = [&] {
    TextIssueView* view = side.popover() ? side.popover()->issues(folder.id) : nullptr;
    return view ? view->lines() : QStringList();
  };
  ASSERT_TRUE(f.until([&] { return !shown().isEmpty(); }));
  EXPECT_EQ(shown(), QStringList{"docs/a.pdf · 提取超时"});
  EXPECT_TRUE(side.popover()->texts().contains("正文 0 份 · 待处理 0 · 跳过 1"));
  saveScreen(side.popover(), "frame-index-settings-text-issues");
}

}  // namespace
}  // namespace pw::frame_ui
