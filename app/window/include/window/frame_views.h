// What the window's frame shows, derived from its state: the status line,
// the search bar's enabled states and placeholder, the result header, the
// search scope bar, the search tips, the sidebar's rows and the
// search-and-index pane with one section per location. Plain values and
// pure functions, so that every text and state is tested without widgets;
// the views in app/frame_ui only draw them.
#pragma once

#include <QUuid>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "core/text/file_kind.h"
#include "window/frame_services.h"
#include "window/saved_search.h"
#include "window/services.h"
#include "window/window_state.h"

namespace pw::window {

// --- status bar -------------------------------------------------------------

// Beside the answer of a content search whose text is still being indexed.
inline constexpr const char* kIndexingTextNote = "正文索引进行中，结果会陆续增加";
// Whether the window's search asks for text of a searched location whose
// text is still being indexed (`running` tells whose update runs): it
// answers from what is indexed so far.
bool indexingText(const WindowState& state, const std::function<bool(const QUuid&)>& running);

// Rows answered from offline copies: while searching, the rows whose device
// is offline; 0 while a folder is browsed.
int64_t offlineRowCount(const WindowState& state);

struct StatusLine {
  // Slot 2, the count block.
  // "N 个项目", "N 个位置" or "N 个文件"; "正在整理文件…" while `counting`.
  std::string count;
  bool counting = false;  // the search's locations are not all known yet: a moving bar
  std::optional<std::string> indexing;  // "正在整理 · 已发现 N 项" (link) while updates run
  bool warnings = false;                // "部分来源不可用" (link)
  std::optional<std::string> paused;    // "N 个更新暂停" (link, orange)
  // "设置无法保存" (link, orange): the settings cannot be stored; this text,
  // why not, is the alert a click raises.
  std::optional<std::string> unsaved;
  std::optional<std::string> fullText;    // "· 正文 N" (teal)
  std::optional<std::string> textNote;    // a content search while its text is indexed
  bool skipped = false;                   // "部分跳过" (link)
  std::optional<std::string> columnNote;  // "正在整理匹配目录…" or "当前目录 N 项"
  bool loadMoreColumn = false;            // "加载更多" (link)
  bool previous = false;                  // "载入前面的结果" (link)
  std::optional<std::string> next;        // "继续加载 a / b" or "加载中…" (link)
  bool pagingEnabled = true;
  // Slot 3 and 5.
  std::optional<std::string> offline;    // "·  N 个离线缓存"
  std::optional<std::string> selection;  // "已选 N 项" (teal)
  // Slot 6: the transfer block when a batch runs, else the notice, else the
  // keyboard hint.
  std::optional<TransferFacts> transfer;
  std::optional<std::string> copied;
  std::string hint;

  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

// `transfer` is the running batch, none while no batch runs. `opening`: the
// catalogues of the search's locations are not all open yet (the saved
// locations are being restored, or one searched is being opened).
StatusLine statusLine(const WindowState& state, const IndexControl& index,
                      const std::optional<TransferFacts>& transfer, bool opening = false);

// --- search bar ------------------------------------------------------------

struct SearchBarState {
  bool back = false;
  bool forward = false;
  bool up = false;
  bool goToFolder = false;  // the go-to-folder button exists
  bool clear = false;       // the clear button, else the "Ctrl+F" badge
  std::string prompt;

  friend bool operator==(const SearchBarState&, const SearchBarState&) = default;
};
SearchBarState searchBar(const WindowState& state);
// The up button (and the list title's): a folder is shown, it is not "/"
// and not one of the navigation roots.
bool canGoUp(const browser::Browser& browser);
// The mode picker's help: "列表（Ctrl+2）".
std::string modeHelp(ResultMode mode);

// --- result header ---------------------------------------------------------

struct ResultHeader {
  bool folder = false;                 // breadcrumbs, else the scope title
  bool remoteUp = false;               // "上层共享目录" before the title
  std::string title;                   // the scope's title (search view)
  std::string badge;                   // the count in plain digits
  bool counting = false;               // no count yet: a moving bar instead of the badge
  bool slider = false;                 // icons mode
  bool listOptions = false;            // list mode
  bool fileMenuEnabled = false;        // folder view
  bool onlineSwitch = false;           // search view with locations
  std::optional<std::string> running;  // "更新中 N"
  bool refresh = false;                // "刷新" shown
  bool refreshEnabled = false;
};
// Whether the search's total is not known yet, `opening` telling that a
// searched catalogue is still being opened or built: a first page on its way
// for an empty result or for hits found while a catalogue was being opened,
// or such a catalogue opening now under an answer that did not fail.
bool countPending(const WindowState& state, bool opening);
// The header; its count is the moving bar while `countPending` holds.
ResultHeader resultHeader(const WindowState& state, uint64_t count, const IndexControl& index,
                          bool opening = false);

// --- search scope bar ------------------------------------------------------

struct ScopeButton {
  std::string title;
  std::string tooltip;
  browser::Scope scope;  // for the folder button: within the origin folder
  bool selected = false;
  bool folder = false;
};
struct ScopeBar {
  std::vector<ScopeButton> buttons;
  std::optional<std::string> path;  // the origin folder, while within a folder
  bool relevance = false;           // the "相关性" checkbox is shown
};
ScopeBar scopeBar(const browser::Browser& browser);

// --- search tips -----------------------------------------------------------

struct SearchTip {
  const char* query;
  const char* caption;
};
const std::vector<SearchTip>& searchTips();
// The note above the examples, only while a folder is shown.
std::optional<std::string> tipsNote(const browser::Browser& browser);

// --- sidebar ---------------------------------------------------------------

// The user's standard folders (XDG user directories) and the applications
// folder.
struct UserFolders {
  std::string home, desktop, documents, downloads, pictures, music, movies, applications;
  static UserFolders standard();
};

struct SidebarRow {
  enum class Kind { heading, navigation, trash, smartFolder };
  enum class Tint { muted, standard, kind };
  Kind kind = Kind::navigation;
  std::string title;
  std::string symbol;
  Tint tint = Tint::muted;
  core::FileKind fileKind = core::FileKind::Folder;  // for Tint::kind
  std::optional<browser::Scope> scope;               // navigation rows
  bool selected = false;
  std::string tooltip;
  std::optional<bool> online;         // device rows: the status dot
  bool pinned = false;                // a pinned folder: its context menu
  std::string path;                   // pinned folder path
  std::optional<NetworkPlace> place;  // network and cloud-drive entries
  std::optional<SavedSearch> search;  // smart folders
  friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};
std::vector<SidebarRow> sidebarRows(const WindowState& state, const UserFolders& folders,
                                    const std::vector<NetworkPlace>& places);
// The pinned folder paths of "sidebarPlaces", a JSON array of paths in which
// a path that is not UTF-8 is the object {"s": its bytes in base64}. With
// `lenient` an item of another form is passed over; otherwise any decoding
// error gives no paths.
std::vector<std::string> pinnedFolders(const platform::Bytes& places, bool lenient = false);
// The "sidebarPlaces" value that holds `paths`.
platform::Bytes pinnedFoldersValue(const std::vector<std::string>& paths);
// The "搜索与索引" foot button's end: "已暂停", a spinner, or nothing.
enum class SettingsBadge { none, paused, running };
SettingsBadge settingsBadge(const IndexControl& index);

// --- search-and-index pane -------------------------------------------------

struct LocationSection {
  sources::SavedFolder folder;
  std::string title;
  std::string symbol;
  bool catalogue = false;                 // an open catalogue: the block below
  std::string status;                     // "在线 · N 项"
  std::optional<std::string> cache;       // "缓存 1.2 MB"
  std::optional<std::string> unreadable;  // "N 项未能读取，请检查访问权限。"
  std::optional<std::string> counters;    // "正文 a 份 · 待处理 b · 跳过 c"
  bool oldLayout = false;                 // the TXT and Markdown note
  bool noTextNote = false;                // the note on what a content index keeps
  bool issues = false;                    // the text issue list
  uint64_t revision = 0;
  std::optional<std::string> textSwitch;  // shown while idle and not paused
  bool textSwitchEnabled = false;
  std::optional<std::string> error;
  bool running = false;  // only "取消更新"
  bool recheckEnabled = false;
  bool rebuildEnabled = false;
  std::string removeTitle;
  friend bool operator==(const LocationSection&, const LocationSection&) = default;
};
LocationSection locationSection(const WindowState& state, const sources::SavedFolder& folder,
                                const IndexControl& index);

struct IndexPane {
  std::string pauseTitle;  // "暂停更新" or "继续更新"
  bool confined = false;   // only "排除当前文件夹"
  bool excludeCurrentEnabled = false;
  bool authoriseEnabled = false;
  std::vector<std::string> warnings;  // "无法读取 … ，请检查系统隐私权限"
  std::vector<LocationSection> sections;
  std::vector<std::string> exclusions;
  friend bool operator==(const IndexPane&, const IndexPane&) = default;
};
IndexPane indexPane(const WindowState& state, const IndexControl& index);

}  // namespace pw::window
