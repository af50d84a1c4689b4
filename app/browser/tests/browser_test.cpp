/*
 * Tests Browser, the state behind one window: scope, history, sort order, rows, search sources and
 * stars. Each test drives it through navigate, travel and the setters, or sets public fields
 * directly, then checks what it derives from them. A FakeRegistry supplies folders, shares,
 * exclusions and stored favourites, so the expected answers follow from what a test put in there.
 * A temporary folder provides real paths where links must be resolved.
 */
#include "browser/browser.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_registry.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using sources::idText;
using sources::StorageKind;
using testing::FakeRegistry;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so history, folders and stars do not carry over.
class BrowserTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Member order matters: tmp must exist before its path is used here, the variable is set before
  // the registry and browser are built, and browser holds on to registry, so it comes last.
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  FakeRegistry registry;
  Browser browser{registry};

  // Pass std::nullopt for a folder without a storage kind. The folder is only registered; it has
  // no catalogue until open is called.
  SavedFolder folder(const std::string& name, std::optional<StorageKind> kind = StorageKind::mac) {
    return registry.addFolder(tmp / name, kind);
  }
  void open(const SavedFolder& saved, bool online) { registry.openCatalog(saved, online); }
  // A random id keeps shares apart. mapping is the path of a local folder that shows the same
  // share, if there is one.
  NASLocation share(const std::string& name, std::optional<std::string> mapping = std::nullopt) {
    NASLocation nas{QUuid::createUuid(), name, "https://nas.local", name, mapping, false,
                    std::nullopt};
    registry.shareList.push_back(nas);
    return nas;
  }
};

TEST_F(BrowserTest, StartsAtHomeWithItsDefaults) {
  EXPECT_EQ(browser.directory(), Browser::home());
  // Directories and searches have their own defaults: names ascending in a folder, latest modified
  // first in a search scope.
  EXPECT_EQ(browser.sortOrder(), (std::vector<SortDescriptor>{{RowField::name, true}}));
  browser.navigate(Scope::all(), std::nullopt);
  EXPECT_EQ(browser.sortOrder(), (std::vector<SortDescriptor>{{RowField::modified, false}}));
  EXPECT_EQ(browser.searchMode, SearchMode::name);
  EXPECT_EQ(browser.page, 0);
  // Navigation alone does not count as a new set of rows.
  EXPECT_EQ(browser.rowRevision(), 0);
}

TEST_F(BrowserTest, HomeIsTheResolvedHomeVariable) {
  fs::create_directories(tmp / "real/u");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  const std::string real = fs::canonical(tmp / "real/u").string();
  EXPECT_EQ(Browser::resolveHome(tmp / "link/u"), real);
  EXPECT_EQ(Browser::resolveHome(tmp / "link/u/"), real);
  // Even a path that cannot be resolved loses its trailing slash.
  EXPECT_EQ(Browser::resolveHome("/no/such/home/"), "/no/such/home") << "unresolvable: unchanged";
}

TEST_F(BrowserTest, ScopeTitlesAndFilters) {
  Device disk{"Disk",       StorageKind::external, "/media/u/Disk",
              std::nullopt, std::nullopt,          std::nullopt};
  NASLocation nas{QUuid::createUuid(), "Box", "https://b", "s", std::nullopt, false, std::nullopt};
  Device box = shareDevice(nas);
  struct Case {
    Scope scope;
    std::string title;
    std::optional<std::string> within, nasDirectory;
  };
  // Only withinFolder scopes have a within path. nasDirectory is set for shares alone, where ""
  // means the top of the share, so the local disk gives none. "/" keeps its slash, since stripping
  // it would leave an empty title.
  const Case cases[] = {
      {Scope::mac(), "这台电脑", std::nullopt, std::nullopt},
      {Scope::withinFolder("/home/u/Docs/"), "Docs", "/home/u/Docs", std::nullopt},
      {Scope::withinFolder("/"), "/", "/", std::nullopt},
      {Scope::all(), "所有设备", std::nullopt, std::nullopt},
      {Scope::recent(), "最近 7 天", std::nullopt, std::nullopt},
      {Scope::starred(), "我的收藏", std::nullopt, std::nullopt},
      {Scope::device(disk), "Disk", std::nullopt, std::nullopt},
      {Scope::device(box), "Box", std::nullopt, ""},
      {Scope::kind(FileKind::Image), "图片", std::nullopt, std::nullopt},
      {Scope::directory("/home/u//"), "u", std::nullopt, std::nullopt},
      {Scope::remote(box, "a/b"), "Box / a/b", std::nullopt, "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.scope.title(), c.title);
    EXPECT_EQ(c.scope.within(), c.within) << c.title;
    EXPECT_EQ(c.scope.nasDirectory(), c.nasDirectory) << c.title;
  }
  EXPECT_EQ(Scope::directory("/home/u/"), Scope::directory("/home/u"));
  // Equal scopes must hash alike, or a hashed container would treat the two spellings as different
  // keys.
  EXPECT_EQ(ScopeHash{}(Scope::directory("/home/u/")), ScopeHash{}(Scope::directory("/home/u")));
  // The same path in another sort of scope is a different scope.
  EXPECT_NE(Scope::directory("/home/u"), Scope::withinFolder("/home/u"));
}

TEST_F(BrowserTest, HistoryRecordsVisitsOnlyOnChange) {
  browser.navigate(Scope::directory("/a"), std::nullopt);
  browser.page = 3;
  // The same scope and query: nothing recorded, the page reset.
  auto past = browser.past;
  browser.navigate(Scope::directory("/a"), "sel");
  EXPECT_EQ(browser.past, past);
  EXPECT_EQ(browser.page, 0);

  browser.page = 2;
  browser.navigate(Scope::all(), "row-a", "abc");
  // The entry describes the view being left: its scope, its empty query, page 2 as set above, and
  // the selection passed to navigate.
  EXPECT_EQ(browser.past.back(), (Visit{Scope::directory("/a"), "", 2, "row-a"}));
  // Set after navigating, so that the later forward step must bring back 5 and not the reset 0.
  browser.page = 5;

  // Back then forward returns to what was shown, and the forward step hands
  // back the selection given to the back step.
  auto back = browser.travel(true, "row-b");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scope, Scope::directory("/a"));
  EXPECT_EQ(back->selection, "row-a");
  EXPECT_EQ(browser.scope, Scope::directory("/a"));
  // Travelling restores the stored page, whereas navigate resets it to 0.
  EXPECT_EQ(browser.page, 2);
  auto forward = browser.travel(false, std::nullopt);
  ASSERT_TRUE(forward);
  EXPECT_EQ(*forward, (Visit{Scope::all(), "abc", 5, "row-b"}));
  EXPECT_EQ(browser.scope, Scope::all());
  EXPECT_EQ(browser.query, "abc");
  EXPECT_EQ(browser.page, 5);

  // A new scope after going back drops the forward history.
  browser.travel(true, std::nullopt);
  // Guards the next check: without a forward entry here, an empty future would prove nothing.
  ASSERT_FALSE(browser.future.empty());
  browser.navigate(Scope::starred(), std::nullopt);
  EXPECT_TRUE(browser.future.empty());

  // Nothing to go back to: none, nothing changes.
  Browser fresh{registry};
  // A value other than the default, so that a failed travel which reset the page would be noticed.
  fresh.page = 4;
  EXPECT_FALSE(fresh.travel(true, "x"));
  EXPECT_FALSE(fresh.travel(false, "x"));
  EXPECT_TRUE(fresh.past.empty());
  EXPECT_TRUE(fresh.future.empty());
  EXPECT_EQ(fresh.page, 4);
  EXPECT_EQ(fresh.scope, Scope::directory(Browser::home()));
}

TEST_F(BrowserTest, AncestorsPermitsAndOrigin) {
  using Chain = std::vector<std::string>;
  browser.navigate(Scope::directory("/home/u"), std::nullopt);
  EXPECT_EQ(browser.ancestors(), (Chain{"/", "/home", "/home/u"}));
  // The chain starts at the navigation root, so "/" above it is cut off.
  browser.navigationRoots = {"/home"};
  EXPECT_EQ(browser.ancestors(), (Chain{"/home", "/home/u"}));
  browser.navigationRoots.clear();
  browser.navigate(Scope::directory("/"), std::nullopt);
  EXPECT_EQ(browser.ancestors(), (Chain{"/"}));
  browser.navigate(Scope::all(), std::nullopt);
  // Only a directory scope has a chain of parents.
  EXPECT_TRUE(browser.ancestors().empty());

  EXPECT_TRUE(browser.permits("/no/such/folder")) << "not confined";
  fs::create_directories(tmp / "root/in");
  fs::create_directories(tmp / "rootless");
  fs::create_directory_symlink(tmp / "root/in", tmp / "link");
  // Roots are given in resolved form, because permits compares them with the resolved path of its
  // argument.
  const std::string root = fs::canonical(tmp / "root").string();
  browser.navigationRoots = {root};
  EXPECT_TRUE(browser.permits(root));
  EXPECT_TRUE(browser.permits(tmp / "root/in"));
  EXPECT_TRUE(browser.permits(tmp / "link")) << "judged by the resolved path";
  EXPECT_FALSE(browser.permits(tmp / "rootless")) << "a sibling sharing the prefix";
  EXPECT_FALSE(browser.permits(tmp / "root/none")) << "cannot be resolved";

  // Search origin: the newest folder visited, else home.
  Browser b{registry};
  // A new browser starts at home, so home is the only folder visited so far.
  b.navigate(Scope::all(), std::nullopt);
  EXPECT_EQ(b.searchOrigin(), Browser::home());
  b.navigate(Scope::directory("/srv/one"), std::nullopt);
  b.navigate(Scope::directory("/srv/two"), std::nullopt);
  EXPECT_EQ(b.searchOrigin(), "/srv/two");
  // Neither of these scopes is a folder, so the origin stays at the last folder visited.
  b.navigate(Scope::starred(), std::nullopt);
  b.navigate(Scope::kind(FileKind::Audio), std::nullopt);
  EXPECT_EQ(b.searchOrigin(), "/srv/two");
}

TEST_F(BrowserTest, RowsCountEveryAssignmentAndResultsFollowTheScope) {
  BrowserFile row;
  row.id = "r";
  browser.setRows({row});
  // The same rows again still raise the revision: assignments are counted, not differences.
  browser.setRows({row});
  EXPECT_EQ(browser.rowRevision(), 2);
  BrowserFile listed;
  listed.id = "l";
  browser.setDirectoryRows({listed});
  browser.setColumnRows(std::vector<BrowserFile>{});
  // Two setRows calls, one setDirectoryRows and one setColumnRows make 4.
  EXPECT_EQ(browser.rowRevision(), 4);
  EXPECT_EQ(browser.results(), std::vector<BrowserFile>{listed}) << "a listing beats column rows";
  browser.navigate(Scope::all(), std::nullopt);
  // An empty list of column rows still replaces the search rows; only std::nullopt, set next, lets
  // them show again.
  EXPECT_TRUE(browser.results().empty()) << "column rows replace the rows";
  browser.setColumnRows(std::nullopt);
  EXPECT_EQ(browser.results(), std::vector<BrowserFile>{row});

  browser.setSortOrder({{RowField::bytes, false}});
  EXPECT_EQ(browser.sortOrder(), (std::vector<SortDescriptor>{{RowField::bytes, false}}));
  // The order chosen for searches does not carry over: the directory scope still sorts by name.
  browser.navigate(Scope::directory("/"), std::nullopt);
  EXPECT_EQ(browser.sortOrder(), (std::vector<SortDescriptor>{{RowField::name, true}}));
}

TEST_F(BrowserTest, WhatEachScopeSearches) {
  SavedFolder docs = folder("docs");
  SavedFolder disk = folder("disk", StorageKind::external);
  SavedFolder none = folder("nokind", std::nullopt);
  SavedFolder mapped = folder("mapped", StorageKind::network);
  SavedFolder skipped = folder("skipped");
  // This folder stays registered but is excluded, so it appears in none of the expected lists.
  registry.exclusionList = {skipped.path};
  NASLocation a = share("A", mapped.path), b = share("B");
  // skipped is left out here and never gets a catalogue.
  for (const auto& f : {docs, disk, none, mapped}) open(f, true);

  using Paths = std::vector<std::string>;
  auto paths = [](const auto& folders) {
    Paths p;
    for (const auto& f : folders) p.push_back(f.path);
    return p;
  };
  auto names = [](const std::vector<NASLocation>& shares) {
    Paths p;
    for (const auto& s : shares) p.push_back(s.name);
    return p;
  };
  struct Case {
    Scope scope;
    Paths folders;
    Paths shares;
  };
  // Scope::mac() and withinFolder("/") take only folders of kind mac, so the one without a kind is
  // missing there. A path inside docs selects docs, and a path above several folders selects them
  // all. Starred searches folders but no shares, and a share's own scope searches no folder.
  const Case cases[] = {
      {Scope::mac(), {docs.path}, {}},
      {Scope::withinFolder("/"), {docs.path}, {}},
      {Scope::withinFolder(docs.path + "/sub"), {docs.path}, {}},
      {Scope::withinFolder(tmp.path()), {docs.path, disk.path, none.path, mapped.path}, {}},
      {Scope::all(), {docs.path, disk.path, none.path, mapped.path}, {"A", "B"}},
      {Scope::kind(FileKind::Video), {docs.path, disk.path, none.path, mapped.path}, {"A", "B"}},
      {Scope::starred(), {docs.path, disk.path, none.path, mapped.path}, {}},
      {Scope::device(disk.device()), {disk.path}, {}},
      {Scope::device(shareDevice(b)), {}, {"B"}},
      {Scope::remote(shareDevice(a), "x"), {}, {"A"}},
  };
  for (const auto& c : cases) {
    // Assigned directly rather than through navigate, since only the scope matters here and no
    // history is needed.
    browser.scope = c.scope;
    EXPECT_EQ(paths(browser.searchFolders()), c.folders) << c.scope.title();
    EXPECT_EQ(names(browser.selectedNAS()), c.shares) << c.scope.title();
  }

  // A folder at a selected share's mapping is searched through the share.
  browser.scope = Scope::all();
  Paths sources;
  for (const auto& s : browser.selectedSources()) sources.push_back(s->saved().path);
  // mapped is missing because share A, also selected, has its path as mapping; searching both
  // would cover the same files twice.
  EXPECT_EQ(sources, (Paths{docs.path, disk.path, none.path}));
  auto devices = browser.searchDevices();
  // Three folders and two shares, keyed by the text of their ids. The mapped folder adds no sixth
  // entry.
  EXPECT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices.at(idText(docs.id)), docs.device());
  EXPECT_EQ(devices.at(idText(a.id)), shareDevice(a));

  // Confined windows search no share.
  browser.navigationRoots = {"/"};
  EXPECT_TRUE(browser.selectedNAS().empty());
}

TEST_F(BrowserTest, OnlineOnlyAndOffline) {
  SavedFolder up = folder("up"), down = folder("down"), closed = folder("closed");
  open(up, true);
  open(down, false);
  NASLocation a = share("A"), b = share("B");
  browser.scope = Scope::all();
  // closed never got a catalogue, so only up and down can be searched.
  EXPECT_EQ(browser.selectedSources().size(), 2u);
  browser.onlineOnly = true;
  ASSERT_EQ(browser.selectedSources().size(), 1u);
  EXPECT_EQ(browser.selectedSources()[0]->saved().id, up.id);

  browser.cachedShares = {idText(b.id)};
  auto offline = browser.offline();
  // down and closed lack a connection, and share B is known only from its cache. Share A has no
  // cached entry and is not counted, nor is up, which is online.
  EXPECT_EQ(offline.size(), 3u);
  EXPECT_TRUE(offline.contains(down.device()));
  EXPECT_TRUE(offline.contains(closed.device()));
  EXPECT_TRUE(offline.contains(shareDevice(b)));
  EXPECT_FALSE(offline.contains(shareDevice(a)));
  EXPECT_FALSE(offline.contains(up.device()));
}

TEST_F(BrowserTest, StarringWritesTheLocationsFavourites) {
  SavedFolder docs = folder("docs");
  open(docs, true);
  // A star that belongs to none of the registered folders. It must survive each toggle and never
  // end up under the key of docs.
  registry.starredSet = {"OTHER/x"};
  BrowserFile hit;
  hit.device = docs.device();
  // A star is matched to its folder by this id: the folder's id, a slash and the relative path.
  hit.id = idText(docs.id) + "/a.txt";
  BrowserFile second = hit;
  second.id = idText(docs.id) + "/b.txt";
  ASSERT_TRUE(browser.toggleStar(hit));
  ASSERT_TRUE(browser.toggleStar(second));
  EXPECT_EQ(browser.starred(), (std::set<std::string>{"OTHER/x", hit.id, second.id}));
  auto stored = registry.store.stringList(docs.favoritesKey());
  ASSERT_TRUE(stored);
  // Compared as sets, so the test does not depend on the order in which favourites are stored.
  EXPECT_EQ(std::set<std::string>(stored->begin(), stored->end()),
            (std::set<std::string>{hit.id, second.id}));
  // The result tells whether the change succeeded, not whether the row is now starred: removing a
  // star returns true as well.
  ASSERT_TRUE(browser.toggleStar(second));
  EXPECT_EQ(registry.store.stringList(docs.favoritesKey()), std::vector<std::string>{hit.id});
  EXPECT_EQ(browser.starred(), (std::set<std::string>{"OTHER/x", hit.id}));

  // A listing row: its device stands for no location, nothing is stored.
  BrowserFile listed;
  listed.device = Device::startup();
  listed.id = "/etc/hosts";
  ASSERT_TRUE(browser.toggleStar(listed));
  EXPECT_TRUE(browser.starred().contains("/etc/hosts"));
  ASSERT_TRUE(browser.toggleStar(listed));
  EXPECT_EQ(browser.starred(), (std::set<std::string>{"OTHER/x", hit.id}));
  // Starring and unstarring the listing row left the stored favourites of docs as they were.
  EXPECT_EQ(registry.store.stringList(docs.favoritesKey()), std::vector<std::string>{hit.id});
}

}  // namespace
}  // namespace pw::browser
