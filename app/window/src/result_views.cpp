#include "window/result_views.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "browser/sort_order.h"
#include "window/services.h"
#include "window/window_state.h"

namespace pw::window {

std::optional<ResultColumn> resultColumnFrom(int raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<ResultColumn>(raw);
}

const char* title(ResultColumn column) {
  switch (column) {
    case ResultColumn::devices:
      return "设备";
    case ResultColumn::folders:
      return "所在目录";
    case ResultColumn::files:
      return "文件";
  }
  return "";
}

std::optional<int> maximumWidth(ResultColumn column) {
  switch (column) {
    case ResultColumn::devices:
      return 175;
    case ResultColumn::folders:
      return 220;
    case ResultColumn::files:
      break;
  }
  return std::nullopt;
}

namespace {

// Devices compare field by field, the name first: another device differs
// at its first bytes.
bool sameDevice(const sources::Device& a, const sources::Device& b) { return a == b; }

// The three columns in one pass over the rows: each row's device is looked
// up once (the row before's first, then the devices seen so far), and the
// folder and file columns compare device numbers.
std::array<ColumnContents, 3> allContents(const std::vector<BrowserFile>& rows,
                                          const BrowserFile& selected) {
  std::vector<const BrowserFile*> firstOfDevice;  // by device number
  std::vector<int> deviceOf(rows.size());
  int last = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    const sources::Device& device = rows[i].device;
    if (last < 0 || !sameDevice(firstOfDevice[static_cast<size_t>(last)]->device, device)) {
      auto known =
          std::find_if(firstOfDevice.begin(), firstOfDevice.end(),
                       [&](const BrowserFile* r) { return sameDevice(r->device, device); });
      last = static_cast<int>(known - firstOfDevice.begin());
      if (known == firstOfDevice.end()) firstOfDevice.push_back(&rows[i]);
    }
    deviceOf[i] = last;
  }
  int chosen = -1;
  for (size_t k = 0; k < firstOfDevice.size(); ++k) {
    if (sameDevice(firstOfDevice[k]->device, selected.device)) chosen = static_cast<int>(k);
  }

  std::array<ColumnContents, 3> out;
  ColumnContents& devices = out[rawValue(ResultColumn::devices)];
  for (const BrowserFile* row : firstOfDevice) devices.rows.push_back(*row);
  devices.current = chosen >= 0 ? firstOfDevice[static_cast<size_t>(chosen)]->id : selected.id;

  // The first row of each folder of the selected device, then the folders
  // by the code points of their NFC form (UTF-8 byte order is code point
  // order); two texts with one normal form stay apart by their raw bytes.
  std::unordered_map<std::string_view, const BrowserFile*> first;
  ColumnContents& files = out[rawValue(ResultColumn::files)];
  for (size_t i = 0; i < rows.size(); ++i) {
    if (deviceOf[i] != chosen) continue;
    first.try_emplace(rows[i].folder, &rows[i]);
    if (rows[i].folder == selected.folder) files.rows.push_back(rows[i]);
  }
  files.current = selected.id;
  std::vector<std::pair<std::string, const BrowserFile*>> order;
  order.reserve(first.size());
  for (const auto& [folder, row] : first) {
    std::string key = browser::normalizedText(row->folder);
    key.push_back('\0');
    key += row->folder;
    order.emplace_back(std::move(key), row);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ColumnContents& folders = out[rawValue(ResultColumn::folders)];
  folders.rows.reserve(order.size());
  for (const auto& [key, row] : order) {
    folders.rows.push_back(*row);
    if (row->folder == selected.folder) folders.current = row->id;
  }
  if (folders.current.empty()) folders.current = selected.id;
  return out;
}

}  // namespace

ColumnContents contents(ResultColumn column, const std::vector<BrowserFile>& rows,
                        const BrowserFile& selected) {
  return std::move(allContents(rows, selected)[rawValue(column)]);
}

const std::array<ColumnContents, 3>& ColumnContentsCache::get(int64_t revision,
                                                              const std::vector<BrowserFile>& rows,
                                                              const BrowserFile& selected) {
  if (revision_ == revision && selected_ == selected) return columns_;
  columns_ = allContents(rows, selected);
  ++derivations_;
  revision_ = revision;
  selected_ = selected;
  return columns_;
}

std::string lastComponent(const std::string& folder) {
  std::string text = folder;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  if (slash == std::string::npos || text.size() == 1) return text;
  return text.substr(slash + 1);
}

std::string parentPath(const std::string& folder) {
  std::string text = folder;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

int gridColumnCount(double width, double iconSize) {
  double q = (width - 24) / (iconSize + 70);
  if (!(q >= 1)) return 1;  // below 1, negative or not a number
  return static_cast<int>(std::trunc(q));
}

double gridColumnWidth(double width, int columns) {
  columns = std::max(columns, 1);
  return std::max(10.0, (width - 24 - 6.0 * (columns - 1)) / columns);
}

double snapRowHeight(double height) {
  double even = std::round(height / 2) * 2;  // std::round takes halves away from 0
  return std::clamp(even, 18.0, 48.0);
}

double stepRowHeight(double height, int delta) { return snapRowHeight(height + delta); }

double pinchRowHeight(double start, double magnification) {
  return snapRowHeight(start * magnification);
}

std::string rowHeightText(double height) {
  return std::to_string(static_cast<long long>(std::trunc(height))) + " pt";
}

std::vector<ColumnToggle> columnToggles(const browser::ColumnChoices& choices, bool folderShown) {
  std::vector<ColumnToggle> toggles;
  for (browser::FileColumn column : browser::kAllColumns) {
    if (column == browser::FileColumn::name) continue;
    if (!folderShown && browser::localOnly(column)) continue;
    toggles.push_back({column, browser::title(column), browser::isVisible(column, choices)});
  }
  return toggles;
}

browser::ColumnChoices toggledColumns(browser::ColumnChoices choices, browser::FileColumn column,
                                      bool on) {
  if (column == browser::FileColumn::name) return choices;
  choices[browser::rawValue(column)] =
      on ? browser::ColumnVisibility::visible : browser::ColumnVisibility::hidden;
  return choices;
}

ModeView modeView(ResultMode mode, bool folderShown, bool rowSelected) {
  switch (mode) {
    case ResultMode::icons:
      return ModeView::icons;
    case ResultMode::list:
      return ModeView::list;
    case ResultMode::columns:
      if (folderShown) return ModeView::directoryColumns;
      return rowSelected ? ModeView::columnView : ModeView::nothing;
    case ResultMode::gallery:
      return rowSelected ? ModeView::gallery : ModeView::nothing;
  }
  return ModeView::nothing;
}

EmptyMessage emptyMessage(const WindowState& state, const EmptyFacts& facts) {
  const auto& browser = state.browser;
  if (!browser.results().empty()) return EmptyMessage::none;
  if (browser.directory()) {
    if (state.mode == ResultMode::columns && !state.directoryError) return EmptyMessage::none;
    return EmptyMessage::folderPlaceholder;
  }
  if (state.searching) return EmptyMessage::searching;
  if (facts.refreshing) return EmptyMessage::organising;
  if (browser.searchFolders().empty() && browser.selectedNAS().empty()) {
    return EmptyMessage::unavailableScope;
  }
  if (browser.scope.within() && facts.withinExcluded) return EmptyMessage::unavailableScope;
  return EmptyMessage::emptyResults;
}

EmptyFacts emptyFacts(const WindowState& state, const SourceRegistry& registry) {
  EmptyFacts facts;
  const auto searched = state.browser.searchFolders();
  facts.refreshing = std::any_of(searched.begin(), searched.end(),
                                 [&](const auto& folder) { return registry.isRunning(folder.id); });
  if (auto within = state.browser.scope.within()) facts.withinExcluded = registry.excludes(*within);
  return facts;
}

FolderPlaceholder folderPlaceholder(const WindowState& state) {
  if (state.reading) {
    return state.showProgress ? FolderPlaceholder::reading : FolderPlaceholder::readingQuiet;
  }
  if (state.directoryError) return FolderPlaceholder::error;
  if (!state.browser.query.empty()) return FolderPlaceholder::filtered;
  return FolderPlaceholder::empty;
}

EmptyResultsText emptyResultsText(const WindowState& state, bool unreadable) {
  EmptyResultsText text;
  text.title = state.searchError ? *state.searchError : "没有符合条件的文件";
  if (state.searchError) {
    text.subtitle = "请检查「搜索与索引」和搜索条件";
  } else if (state.browser.onlineOnly) {
    text.subtitle = "关闭「仅在线」可查看离线缓存";
  } else {
    text.subtitle = "试试其他关键词或存储位置";
  }
  text.checkAccess = unreadable;
  return text;
}

bool unreadableLocations(const WindowState& state, const SourceRegistry& registry) {
  if (!registry.errors().empty() || !registry.unavailable().empty()) return true;
  const auto sources = state.browser.selectedSources();
  return std::any_of(sources.begin(), sources.end(),
                     [](const auto& source) { return source && source->stats().skipped > 0; });
}

const char* hiddenItemsSymbol(bool showHidden) { return showHidden ? "eye" : "eye.slash"; }

std::vector<FolderColumnSpec> folderChain(const std::vector<std::string>& ancestors) {
  std::vector<FolderColumnSpec> chain;
  for (size_t i = 0; i + 1 < ancestors.size(); ++i)
    chain.push_back({ancestors[i], ancestors[i + 1]});
  return chain;
}

std::string folderColumnTitle(const std::string& path) {
  if (path == "/") return "计算机";
  return lastComponent(path);
}

std::string galleryLocation(const BrowserFile& row, bool folderShown) {
  if (folderShown) return row.folder;
  return row.device.rawValue + " / " + row.folder;
}

}  // namespace pw::window
