/*
 * Turns the window's state into plain values for its status line, search bar, headers, sidebar and
 * index pane. The functions read WindowState, the registry behind its browser and the IndexControl
 * without changing them, so the values are snapshots to be built again after a change. Most of the
 * branching rests on whether the browser has a directory open or is showing a search. The pinned
 * folder functions in the middle convert between stored bytes and paths, and the sidebar reads its
 * pinned rows through them.
 */
#include "window/frame_views.h"

#include <QStandardPaths>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "browser/browser_file.h"
#include "platform/paths.h"

namespace pw::window {

using browser::Scope;

namespace {

std::string number(uint64_t n) { return std::to_string(n); }

const char* const kFolderHint = "Alt+↑ 上一级     Ctrl+↓ 打开     空格 预览     Ctrl+F 搜索";
const char* const kFieldHint = "↑ ↓ 选择     回车 预览     Esc 返回";
const char* const kResultsHint = " 选择     空格 预览     Ctrl+F 搜索";
const char* const kOpeningLocations = "正在整理文件…";

// A selected NAS counts as a location too, so the answer can be true with no saved folder at all.
bool hasLocations(const browser::Browser& b) {
  return !b.storage().folders().empty() || !b.selectedNAS().empty();
}

std::string lastComponent(const std::string& path) { return Scope::directory(path).title(); }

}  // namespace

// True when one selected source meets three conditions together: it indexes text, has files
// queued, and its update is running. A queue that is merely waiting does not count. The caller
// supplies the running test, which keeps this function independent of IndexControl.
bool indexingText(const WindowState& state, const std::function<bool(const QUuid&)>& running) {
  const auto& b = state.browser;
  if (b.directory() || !b.searchesContent()) return false;
  const auto sources = b.selectedSources();
  return std::any_of(sources.begin(), sources.end(), [&](const auto& source) {
    return source->withText() && source->stats().queued > 0 && running(source->saved().id);
  });
}

// Counts the loaded rows, not the total number of hits, so the figure can grow as more rows are
// loaded. While a directory is open it is 0.
int64_t offlineRowCount(const WindowState& state) {
  const auto& b = state.browser;
  if (b.directory()) return 0;
  auto offline = b.offline();
  if (offline.empty()) return 0;
  return std::count_if(b.results().begin(), b.results().end(),
                       [&](const BrowserFile& row) { return offline.contains(row.device); });
}

// Fills the line in layers: update progress first, then one of three counts (directory, search
// over locations, plain files), then the parts that apply to them all. Fields a branch does not
// touch keep their defaults.
StatusLine statusLine(const WindowState& state, const IndexControl& index,
                      const std::optional<TransferFacts>& transfer, bool opening) {
  const auto& b = state.browser;
  const auto& registry = b.storage();
  const auto rows = static_cast<int64_t>(b.results().size());
  StatusLine line;
  // The progress of the running updates, over every open catalogue; beside
  // a search's answer too, which an update of an open catalogue does not
  // hold back.
  if (index.runningCount() > 0 && (b.directory() || opening || hasLocations(b))) {
    uint64_t found = 0;
    for (const auto& folder : registry.folders()) {
      // A folder whose catalogue is not open has no source and adds nothing to the sum.
      if (auto source = registry.source(folder.id)) found += source->stats().items;
    }
    line.indexing = "正在整理 · 已发现 " + number(found) + " 项";
  }
  if (b.directory()) {
    line.count = number(rows) + " 个项目";
  } else if (opening || hasLocations(b)) {
    // The locations a search covers are those whose catalogue is open: until
    // they all are (the saved ones may not even be read yet), their count is
    // not known.
    line.counting = opening;
    line.count =
        opening ? std::string(kOpeningLocations) : number(b.searchDevices().size()) + " 个位置";
    line.warnings = !state.searchWarnings.empty();
    if (!index.errors().empty()) line.paused = number(index.errors().size()) + " 个更新暂停";
    auto sources = b.selectedSources();
    uint64_t textFiles = 0;
    bool withText = false;
    for (const auto& source : sources) {
      textFiles += source->stats().textFiles;
      withText = withText || source->withText();
      // Once one source has skipped something the flag stays set for the rest of the loop.
      line.skipped = line.skipped || source->stats().skipped + source->stats().skippedText > 0;
    }
    if (withText) line.fullText = "· 正文 " + number(textFiles);
    if (indexingText(state, [&](const QUuid& id) { return index.isRunning(id); })) {
      line.textNote = kIndexingTextNote;
    }
    // Columns mode replaces the paging fields with a note on the current column. With neither a
    // collection under way nor column rows, it falls through to ordinary paging.
    if (state.mode == ResultMode::columns && state.collectingFolders) {
      line.columnNote = "正在整理匹配目录…";
    } else if (state.mode == ResultMode::columns && b.columnRows()) {
      line.columnNote = "当前目录 " + number(state.folderTotal) + " 项";
      line.loadMoreColumn = state.columnLimit < state.folderTotal;
    } else {
      line.previous = state.rowOffset >= 1;
      // The index just past the loaded rows. With an offset of 200, 100 rows and a total of 450,
      // end is 300 and the text reads "继续加载 300 / 450"; once end reaches the total, next stays
      // unset.
      const int64_t end = state.rowOffset + rows;
      if (end < b.total) {
        line.next = state.loadingMore ? std::string("加载中…")
                                      : "继续加载 " + number(end) + " / " + number(b.total);
      }
      // Paging is held back while a search or another page is under way, although the texts for it
      // may already be set.
      line.pagingEnabled = !state.searching && !state.loadingMore;
    }
  } else {
    line.count = number(rows) + " 个文件";
  }

  line.unsaved = state.settingsUnsaved;
  if (int64_t offline = offlineRowCount(state); offline != 0) {
    line.offline = "·  " + number(offline) + " 个离线缓存";
  }
  // A single selected row is not reported. With selectAllHits the number is the search's total,
  // which includes hits that are not loaded and so have no id in the selection.
  if (state.selected.ids.size() >= 2) {
    const uint64_t chosen = state.selectAllHits ? b.total : state.selected.ids.size();
    line.selection = "已选 " + number(chosen) + " 项";
  }
  line.transfer = transfer;
  // A transfer takes precedence: the copied note is filled in only when there is none.
  if (!transfer) line.copied = state.copied;
  if (b.directory()) {
    line.hint = kFolderHint;
  } else if (state.focus == Focus::search) {
    line.hint = kFieldHint;
  } else {
    // kResultsHint begins with a space because the arrow keys are put in front of it here: two for
    // the list, four for the other modes.
    line.hint = std::string(state.mode == ResultMode::list ? "↑ ↓" : "← ↑ ↓ →") + kResultsHint;
  }
  return line;
}

// False during a search, at "/", and at a navigation root, so going up cannot leave the roots from
// one of them. The comparison is on the exact path text, so a root must be spelled as the
// directory is.
bool canGoUp(const browser::Browser& browser) {
  auto folder = browser.directory();
  if (!folder || *folder == "/") return false;
  const auto& roots = browser.navigationRoots;
  return std::find(roots.begin(), roots.end(), *folder) == roots.end();
}

SearchBarState searchBar(const WindowState& state) {
  const auto& b = state.browser;
  SearchBarState bar;
  bar.back = !b.past.empty();
  bar.forward = !b.future.empty();
  bar.up = canGoUp(b);
  // Typing a folder to go to is offered only when no navigation roots confine the window.
  bar.goToFolder = b.navigationRoots.empty();
  bar.clear = !b.query.empty();
  auto sources = b.selectedSources();
  // The prompt mentions content: as soon as one selected source indexes text, even if the others
  // do not.
  if (b.directory()) {
    bar.prompt = "搜索这台电脑上的文件和文件夹";
  } else if (std::any_of(sources.begin(), sources.end(),
                         [](const auto& source) { return source->withText(); })) {
    bar.prompt = "文件名、拼音或 content:正文";
  } else {
    bar.prompt = "搜索文件名、路径或拼音";
  }
  return bar;
}

// The mode's raw value doubles as the digit of its shortcut, so changing the raw values changes
// the help text as well.
std::string modeHelp(ResultMode mode) {
  return std::string(title(mode)) + "（Ctrl+" + std::to_string(rawValue(mode)) + "）";
}

// Tells whether the number of hits is still unsettled. The order of the tests matters: a running
// search is judged by its rows even if an error is set, and an error outside a search settles the
// count even while catalogues are opening.
bool countPending(const WindowState& state, bool opening) {
  const auto& b = state.browser;
  if (b.directory()) return false;
  // A running search that already has rows, not marked partial, keeps showing its count instead of
  // blinking back to pending.
  if (state.searching) return b.results().empty() || state.partialResults;
  if (state.searchError) return false;
  if (opening) return true;
  // Hits found while a catalogue was being opened, asked again now that it
  // is open: the new search is about to start.
  return state.partialResults && b.request() != state.activeRequest;
}

// The badge stays empty while the count is pending. For a directory the function returns early,
// leaving the title, online switch and refresh fields at their defaults.
ResultHeader resultHeader(const WindowState& state, uint64_t count, const IndexControl& index,
                          bool opening) {
  const auto& b = state.browser;
  ResultHeader header;
  header.folder = b.directory().has_value();
  header.counting = countPending(state, opening);
  if (!header.counting) header.badge = number(count);
  header.slider = state.mode == ResultMode::icons;
  header.listOptions = state.mode == ResultMode::list;
  if (header.folder) {
    header.fileMenuEnabled = !state.directoryError;
    return header;
  }
  header.remoteUp = b.scope.is<Scope::Remote>();
  header.title = b.scope.title();
  const bool locations = hasLocations(b);
  header.onlineSwitch = locations;
  // The running text and the refresh button exclude each other: while an update runs, refresh is
  // not set. When nothing runs, refresh needs a location and is disabled while updates are paused.
  if (index.runningCount() > 0) {
    header.running = "更新中 " + number(index.runningCount());
  } else if (locations) {
    header.refresh = true;
    header.refreshEnabled = !index.paused();
  }
  return header;
}

// Offers three scopes in a fixed order. The folder button is marked as selected for any folder
// scope, since it is tested by type, whereas the other two are compared by value.
ScopeBar scopeBar(const browser::Browser& browser) {
  const std::string origin = browser.searchOrigin();
  const auto& scope = browser.scope;
  ScopeBar bar;
  const std::string mac = Scope::mac().title();
  const std::string all = Scope::all().title();
  bar.buttons.push_back({mac, mac, Scope::mac(), scope == Scope::mac(), false});
  bar.buttons.push_back(
      {"当前文件夹", origin, Scope::withinFolder(origin), scope.is<Scope::WithinFolder>(), true});
  bar.buttons.push_back({all, all, Scope::all(), scope == Scope::all(), false});
  if (scope.is<Scope::WithinFolder>()) bar.path = origin;
  // Looks for the literal text "content:" anywhere in the query, so it holds even when the search
  // mode is by name.
  bar.relevance = browser.searchMode != browser::SearchMode::name ||
                  browser.query.find("content:") != std::string::npos;
  return bar;
}

// Built on the first call and shared afterwards, so the returned reference stays valid for callers
// to keep.
const std::vector<SearchTip>& searchTips() {
  static const std::vector<SearchTip> tips = {
      {"湖畔", "跨设备查找"},       {"ywxj", "拼音首字母"},
      {"运维 ext:pdf", "组合条件"}, {"path:设计素材", "按路径查找"},
      {"size:>1GB", "大文件"},      {"*.md OR *.txt", "任一条件"},
      {"!ext:zip", "排除"},         {"is:folder", "仅文件夹"},
  };
  return tips;
}

std::optional<std::string> tipsNote(const browser::Browser& browser) {
  if (!browser.directory()) return std::nullopt;
  return "直接输入关键词搜索这台电脑。可切换到当前文件夹及子目录，或搜索所有设备。以下示例跨设备搜"
         "索。";
}

// The values are given by position and must follow the order of the fields in UserFolders;
// inserting a field means inserting a value at the same place here.
UserFolders UserFolders::standard() {
  auto at = [](QStandardPaths::StandardLocation location) {
    return QStandardPaths::writableLocation(location).toStdString();
  };
  return {browser::Browser::home(),
          at(QStandardPaths::DesktopLocation),
          at(QStandardPaths::DocumentsLocation),
          at(QStandardPaths::DownloadLocation),
          at(QStandardPaths::PicturesLocation),
          at(QStandardPaths::MusicLocation),
          at(QStandardPaths::MoviesLocation),
          "/usr/share/applications"};
}

namespace {

// Marks a path stored as base64 because its bytes are not valid UTF-8. The reader and the writer
// below both use it, so changing it makes paths already stored that way unreadable.
constexpr const char* kBytesKey = "s";

// Accepts a plain string, or an object whose single member is the base64 form. Anything else, an
// object with an extra member included, gives no path.
std::optional<std::string> pinnedFolder(const nlohmann::json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (!item.is_object() || item.size() != 1 || !item.contains(kBytesKey) ||
      !item[kBytesKey].is_string()) {
    return std::nullopt;
  }
  const auto& text = item[kBytesKey].get_ref<const std::string&>();
  // Decoding aborts on a bad character instead of skipping it, which would yield a different path
  // without notice.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded.toStdString();
}

}  // namespace

// Parsing is told not to throw: malformed input gives a discarded value, which is not an array,
// and so an empty list. A bad item inside an array depends on lenient. For ["/a", 5], the lenient
// reading returns "/a" and the strict one returns nothing.
std::vector<std::string> pinnedFolders(const platform::Bytes& places, bool lenient) {
  auto parsed = nlohmann::json::parse(places.begin(), places.end(), nullptr, false);
  std::vector<std::string> paths;
  if (!parsed.is_array()) return paths;
  for (const auto& item : parsed) {
    auto path = pinnedFolder(item);
    if (!path && !lenient) return {};
    if (path) paths.push_back(std::move(*path));
  }
  return paths;
}

// The inverse of pinnedFolders, keeping the order of the paths. JSON text has to be UTF-8 and
// dump() throws on other bytes, so such paths are wrapped. "/a" is stored as the string "/a",
// while the two bytes 2F FF become {"s":"L/8="}.
platform::Bytes pinnedFoldersValue(const std::vector<std::string>& paths) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& path : paths) {
    if (is_utf8(path)) {
      list.push_back(path);
    } else {
      QByteArray raw(path.data(), qsizetype(path.size()));
      list.push_back({{kBytesKey, raw.toBase64().toStdString()}});
    }
  }
  const std::string text = list.dump();
  return platform::Bytes(text.begin(), text.end());
}

// Paused wins over running, so an update still finishing after a pause does not show as running.
SettingsBadge settingsBadge(const IndexControl& index) {
  if (index.paused()) return SettingsBadge::paused;
  return index.runningCount() > 0 ? SettingsBadge::running : SettingsBadge::none;
}

// Builds the rows from top to bottom in display order: favourites, locations, network places if
// there are some, search scopes and file kinds. The order of the calls is the order on screen.
std::vector<SidebarRow> sidebarRows(const WindowState& state, const UserFolders& folders,
                                    const std::vector<NetworkPlace>& places) {
  const auto& b = state.browser;
  const auto& registry = b.storage();
  const auto offline = b.offline();
  std::vector<SidebarRow> rows;
  auto heading = [&](const char* title) {
    SidebarRow row;
    row.kind = SidebarRow::Kind::heading;
    row.title = title;
    rows.push_back(std::move(row));
  };
  // Returns a reference to the row just added. The next push_back may move the rows, so a caller
  // has to finish with the reference before adding another.
  auto nav = [&](Scope scope, std::string symbol, std::string title) -> SidebarRow& {
    SidebarRow row;
    row.title = title.empty() ? scope.title() : std::move(title);
    row.symbol = std::move(symbol);
    // The title and this comparison both read scope, so they come before it is moved into the row.
    row.selected = scope == b.scope;
    if (const auto* on = scope.as<Scope::OnDevice>()) row.online = !offline.contains(on->device);
    row.scope = std::move(scope);
    rows.push_back(std::move(row));
    return rows.back();
  };
  auto place = [&](const std::string& path, const std::string& title,
                   const char* symbol) -> SidebarRow& {
    std::string folder = path;
    // In a confined window the path is resolved, so that links do not hide where it leads; if that
    // fails, the path is used as written. The scope and tooltip carry the resolved form.
    if (!b.navigationRoots.empty()) folder = platform::canonicalPath(path).value_or(path);
    SidebarRow& row = nav(Scope::directory(folder), symbol, title);
    row.tooltip = folder;
    return row;
  };

  heading("个人收藏");
  nav(Scope::recent(), "clock", "");
  nav(Scope::starred(), "star", "");
  if (!state.saved.empty()) {
    for (auto& search : SavedSearch::read(state.saved)) {
      SidebarRow row;
      row.kind = SidebarRow::Kind::smartFolder;
      row.title = search.query;
      row.symbol = "folder.badge.gearshape";
      row.search = std::move(search);
      rows.push_back(std::move(row));
    }
  }
  for (const auto& path : pinnedFolders(state.places)) {
    SidebarRow& row = place(path, lastComponent(path), "folder");
    row.pinned = true;
    // Keeps the path as it was pinned, which may differ from the resolved path in the row's scope.
    row.path = path;
  }
  place(folders.home, "个人主目录", "house");
  place(folders.desktop, "桌面", "menubar.dock.rectangle");
  place(folders.documents, "文稿", "doc");
  place(folders.downloads, "下载", "arrow.down.circle");
  place(folders.pictures, "图片", "photo");
  place(folders.music, "音乐", "music.note");
  place(folders.movies, "影片", "film");
  SidebarRow trash;
  trash.kind = SidebarRow::Kind::trash;
  trash.title = "废纸篓";
  trash.symbol = "trash";
  trash.tint = SidebarRow::Tint::standard;
  rows.push_back(std::move(trash));
  // A window confined to navigation roots gets no applications row.
  if (b.navigationRoots.empty()) place(folders.applications, "应用程序", "square.grid.2x2");

  heading("位置");
  nav(Scope::mac(), "laptopcomputer", "");
  for (const auto& device : state.volumes) {
    // Volumes that are not local are passed over here; network places arrive through their own
    // list below, and their heading appears only if that list has entries.
    if (device.isLocal()) place(device.root, device.rawValue, device.symbol());
  }
  if (!places.empty()) {
    heading("网络与网盘");
    for (const auto& entry : places) {
      // Calls nav directly rather than place, so the path is used as given and not resolved.
      SidebarRow& row = nav(Scope::directory(entry.path), entry.symbol(), entry.name);
      row.tooltip = entry.path;
      row.place = entry;
    }
  }

  heading("搜索");
  nav(Scope::all(), "magnifyingglass", "");
  for (const auto& share : registry.shares()) {
    // The tooltip joins endpoint and share: "host" and "media" give "host/media".
    nav(Scope::device(browser::shareDevice(share)), "server.rack", share.name).tooltip =
        share.endpoint + "/" + share.share;
  }
  for (const auto& folder : registry.folders()) {
    // Folders of the mac kind and excluded folders get no row of their own.
    if (folder.location == sources::StorageKind::mac || registry.excludes(folder.path)) continue;
    sources::Device device = folder.device();
    // Read before the device is moved into the scope on the next line.
    const std::string symbol = device.symbol();
    nav(Scope::device(std::move(device)), symbol, "").tooltip = folder.path;
  }

  heading("类型");
  for (core::FileKind kind : core::kAllFileKinds) {
    SidebarRow& row = nav(Scope::kind(kind), browser::symbol(kind), "");
    row.tint = SidebarRow::Tint::kind;
    row.fileKind = kind;
  }
  return rows;
}

// Describes one saved folder for the index pane. A folder without an open catalogue still gets its
// title, error and buttons, but no status, counters or text switch.
LocationSection locationSection(const WindowState& state, const sources::SavedFolder& folder,
                                const IndexControl& index) {
  const auto& registry = state.browser.storage();
  LocationSection section;
  section.folder = folder;
  section.title = folder.path;
  section.symbol = folder.device().symbol();
  section.running = index.isRunning(folder.id);
  const bool paused = index.paused();
  auto source = registry.source(folder.id);
  // False as well when the catalogue is not open, which in turn disables rebuilding.
  const bool access = source && source->access();
  if (source) {
    const auto& stats = source->stats();
    section.catalogue = true;
    // The first match wins: offline, paused, scanning, online. A reachable location paused in the
    // middle of a scan with 1200 items therefore reads "已暂停 · 1200 项".
    const char* word = !access ? "离线" : paused ? "已暂停" : stats.building ? "正在扫描" : "在线";
    section.status = std::string(word) + " · " + number(stats.items) + " 项";
    // The cache text appears only once a size has been recorded for this folder. A negative size
    // is raised to 0 first, because the cast to unsigned would turn it into a huge number.
    if (auto size = state.cacheSizes.find(folder.id); size != state.cacheSizes.end()) {
      section.cache =
          "缓存 " + browser::formatSize(static_cast<uint64_t>(std::max<int64_t>(0, size->second)));
    }
    if (stats.skipped > 0)
      section.unreadable = number(stats.skipped) + " 项未能读取，请检查访问权限。";
    if (source->withText()) {
      section.counters = "正文 " + number(stats.textFiles) + " 份 · 待处理 " +
                         number(stats.queued) + " · 跳过 " + number(stats.skippedText);
      section.oldLayout = !stats.extendedText;
      section.issues = stats.skippedText > 0;
      section.revision = stats.revision;
    } else {
      section.noTextNote = true;
    }
    // No text switch is offered during an update or a pause. Switching text off works for an
    // unreachable location too, since it clears the index; switching it on needs access to the
    // files.
    if (!section.running && !paused) {
      section.textSwitch = source->withText() ? "关闭并清除正文索引" : "开启本机正文索引";
      section.textSwitchEnabled = source->withText() || access;
    }
  }
  // Outside the block above on purpose of order: an error is shown even when the folder has no
  // open catalogue.
  if (auto error = index.errors().find(folder.id); error != index.errors().end()) {
    section.error = error->second;
  }
  // Rechecking asks whether the index lists the folder as disconnected and does not need an open
  // catalogue; rebuilding needs one that has access.
  section.recheckEnabled = !paused && !index.disconnected().contains(folder.id);
  section.rebuildEnabled = !paused && access;
  // An unset automatic flag counts as false and gives the wording for a folder that is removed.
  section.removeTitle =
      folder.automatic.value_or(false) ? "停止搜索并清除缓存" : "移除位置，保留原文件";
  return section;
}

// Gathers the pane's buttons, warnings and one section for each folder that is not excluded.
// Excluded folders are left out of the sections; the exclusions themselves are listed separately.
IndexPane indexPane(const WindowState& state, const IndexControl& index) {
  const auto& b = state.browser;
  const auto& registry = b.storage();
  IndexPane pane;
  pane.pauseTitle = index.paused() ? "继续更新" : "暂停更新";
  pane.confined = !b.navigationRoots.empty();
  // Disabled when the search origin is already covered by an exclusion.
  pane.excludeCurrentEnabled = !registry.excludes(b.searchOrigin());
  pane.authoriseEnabled = !index.paused();
  for (const auto& path : index.unavailable()) {
    pane.warnings.push_back("无法读取 " + path + "，请检查系统隐私权限");
  }
  for (const auto& folder : registry.folders()) {
    if (!registry.excludes(folder.path))
      pane.sections.push_back(locationSection(state, folder, index));
  }
  pane.exclusions = registry.exclusions();
  return pane;
}

}  // namespace pw::window
