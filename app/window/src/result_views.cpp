#include "window/result_views.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/utf8.h"
#include "window/frame_views.h"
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

// The core's text for a query that does not parse, whatever the fault, but
// for a regular expression that does not compile.
constexpr std::string_view kQueryInvalid = "搜索条件无效，请检查引号、单位、日期和运算符";

// Whether `a` and `b` are one device. Devices of different names, the usual
// case, part at the name, which sits inside the row; only devices of one
// name go on to compare their other fields.
bool sameDevice(const sources::Device& a, const sources::Device& b) {
  return a.rawValue == b.rawValue && a == b;
}

// The devices of the rows in order of first appearance, each by the first
// row it appears on. A row's device is tried against the previous row's
// first: rows of one device tend to come together.
class DeviceNumbers {
 public:
  explicit DeviceNumbers(const sources::Device& selected) : selected_(selected) {}
  int number(const BrowserFile& row) {
    if (last_ >= 0 && sameDevice(firsts_[size_t(last_)]->device, row.device)) return last_;
    for (size_t k = 0; k < firsts_.size(); ++k) {
      if (int(k) != last_ && sameDevice(firsts_[k]->device, row.device)) return last_ = int(k);
    }
    last_ = int(firsts_.size());
    firsts_.push_back(&row);
    if (chosen_ < 0 && sameDevice(row.device, selected_)) chosen_ = last_;
    return last_;
  }
  // The number of the selected row's device, -1 while no row was on it.
  int chosen() const { return chosen_; }
  const std::vector<const BrowserFile*>& firsts() const { return firsts_; }

 private:
  const sources::Device& selected_;
  std::vector<const BrowserFile*> firsts_;
  int last_ = -1;
  int chosen_ = -1;
};

// Asks for the parts of `row` that numbering its device and grouping it by
// folder read, ahead of the loop: the rows are large and their texts lie
// elsewhere on the heap, so without it each row waits for memory.
void prefetchRow(const BrowserFile& row) {
  const char* at = reinterpret_cast<const char*>(&row);
  __builtin_prefetch(at);
  __builtin_prefetch(&row.device.root);
  __builtin_prefetch(&row.device.volumeID);
  __builtin_prefetch(&row.device.nas);
  __builtin_prefetch(reinterpret_cast<const char*>(&row.device.nas) + sizeof(row.device.nas) - 1);
  __builtin_prefetch(&row.folder);
}
void prefetchTexts(const BrowserFile& row) {
  __builtin_prefetch(row.device.root.data());
  __builtin_prefetch(row.folder.data());
}

// A view of the NFC form of `text`: the text itself when it is already in
// that form (ASCII at once, other UTF-8 by ICU's check over its bytes) or
// is not UTF-8 at all, else the normalised copy, kept in `store`.
std::string_view nfcForm(const std::string& text,
                         std::vector<std::unique_ptr<std::string>>& store) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) return text;
  if (!is_utf8(text)) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::StringPiece bytes(text.data(), int32_t(text.size()));
  if (nfc->isNormalizedUTF8(bytes, status) || U_FAILURE(status)) return text;
  auto normal = std::make_unique<std::string>();
  icu::StringByteSink<std::string> sink(normal.get(), int32_t(text.size()));
  status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, bytes, sink, nullptr, status);
  if (U_FAILURE(status)) return text;
  store.push_back(std::move(normal));
  return *store.back();
}

// One folder of the selected device: its first row and its NFC form.
struct FolderEntry {
  const BrowserFile* first;
  std::string_view nfc;
};

// The rows the three columns show, as pointers into the given rows, and
// the id each column marks.
struct ColumnPicks {
  std::array<std::vector<const BrowserFile*>, 3> rows;
  std::array<std::string, 3> current;
};

// The three columns in one pass over the rows: each row's device numbered
// once; the rows of the selected device grouped by folder in one hash
// lookup each, which also tells the selected folder's files.
ColumnPicks pickColumns(const std::vector<BrowserFile>& rows, const BrowserFile& selected) {
  ColumnPicks out;
  DeviceNumbers numbers(selected.device);
  // The first row of each folder of the selected device, in order of
  // appearance; `selectedFolder` is the entry of the selected row's folder.
  std::vector<FolderEntry> folders;
  std::unordered_map<std::string_view, size_t> folderOf;
  std::optional<size_t> selectedFolder;
  auto& files = out.rows[rawValue(ResultColumn::files)];
  const BrowserFile* previous = nullptr;
  size_t previousFolder = 0;
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + kAhead < rows.size()) prefetchRow(rows[i + kAhead]);
    if (i + kAhead / 2 < rows.size()) prefetchTexts(rows[i + kAhead / 2]);
    const BrowserFile& row = rows[i];
    const int device = numbers.number(row);  // may choose the selected row's device
    if (device != numbers.chosen()) continue;
    size_t folder = previousFolder;
    if (!previous || previous->folder != row.folder) {
      auto [it, added] = folderOf.try_emplace(row.folder, folders.size());
      if (added) {
        folders.push_back({&row, {}});
        if (row.folder == selected.folder) selectedFolder = it->second;
      }
      folder = it->second;
    }
    previous = &row;
    previousFolder = folder;
    if (folder == selectedFolder) files.push_back(&row);
  }
  const int chosen = numbers.chosen();
  out.rows[rawValue(ResultColumn::devices)] = numbers.firsts();
  out.current[rawValue(ResultColumn::devices)] =
      chosen >= 0 ? numbers.firsts()[size_t(chosen)]->id : selected.id;
  out.current[rawValue(ResultColumn::files)] = selected.id;

  // The folders by the code points of their NFC form (UTF-8 byte order is
  // code point order); two texts of one normal form stay apart by their
  // raw bytes.
  const BrowserFile* selectedFirst = selectedFolder ? folders[*selectedFolder].first : nullptr;
  std::vector<std::unique_ptr<std::string>> normalised;
  for (FolderEntry& entry : folders) entry.nfc = nfcForm(entry.first->folder, normalised);
  std::sort(folders.begin(), folders.end(), [](const FolderEntry& a, const FolderEntry& b) {
    if (int c = a.nfc.compare(b.nfc); c != 0) return c < 0;
    return a.first->folder < b.first->folder;
  });
  auto& folderRows = out.rows[rawValue(ResultColumn::folders)];
  folderRows.reserve(folders.size());
  for (const FolderEntry& entry : folders) folderRows.push_back(entry.first);
  out.current[rawValue(ResultColumn::folders)] = selectedFirst ? selectedFirst->id : selected.id;
  return out;
}

// `column` showing `rows` and marking `current`. The rows are assigned over
// the ones it held, so their texts reuse the memory they already have.
void fill(ColumnContents& column, const std::vector<const BrowserFile*>& rows,
          std::string current) {
  column.rows.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) column.rows[i] = *rows[i];
  column.current = std::move(current);
}

}  // namespace

ColumnContents contents(ResultColumn column, const std::vector<BrowserFile>& rows,
                        const BrowserFile& selected) {
  ColumnPicks picks = pickColumns(rows, selected);
  ColumnContents out;
  fill(out, picks.rows[rawValue(column)], std::move(picks.current[rawValue(column)]));
  return out;
}

const std::array<ColumnContents, 3>& ColumnContentsCache::get(int64_t revision,
                                                              const std::vector<BrowserFile>& rows,
                                                              const BrowserFile& selected) {
  if (revision_ == revision && selected_ == selected) return columns_;
  ColumnPicks picks = pickColumns(rows, selected);
  for (ResultColumn column : kAllResultColumns) {
    const int k = rawValue(column);
    fill(columns_[k], picks.rows[k], std::move(picks.current[k]));
  }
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
  if (state.searchError) return EmptyMessage::emptyResults;
  if (auto within = browser.scope.within(); within && !is_utf8(*within)) {
    return EmptyMessage::undecodableFolder;
  }
  if (facts.opening) return EmptyMessage::organising;
  if (browser.searchFolders().empty() && browser.selectedNAS().empty()) {
    return EmptyMessage::unavailableScope;
  }
  if (browser.scope.within() && facts.withinExcluded) return EmptyMessage::unavailableScope;
  return EmptyMessage::emptyResults;
}

namespace {

// Whether a catalogue of `searched` is still being opened, or built for the
// first time: what it holds is not all there yet.
bool openingAmong(const std::vector<sources::SavedFolder>& searched,
                  const SourceRegistry& registry) {
  if (registry.restoring()) return true;
  return std::any_of(searched.begin(), searched.end(), [&](const auto& folder) {
    if (!registry.isRunning(folder.id)) return false;
    auto source = registry.source(folder.id);
    return !source || source->stats().building;
  });
}

}  // namespace

EmptyFacts emptyFacts(const WindowState& state, const SourceRegistry& registry) {
  EmptyFacts facts;
  facts.opening = openingAmong(state.browser.searchFolders(), registry);
  facts.indexingText = indexingText(state, [&](const QUuid& id) { return registry.isRunning(id); });
  if (auto within = state.browser.scope.within()) facts.withinExcluded = registry.excludes(*within);
  return facts;
}

bool openingLocations(const WindowState& state, const SourceRegistry& registry) {
  return openingAmong(state.browser.searchFolders(), registry);
}

FolderPlaceholder folderPlaceholder(const WindowState& state) {
  if (state.reading) {
    return state.showProgress ? FolderPlaceholder::reading : FolderPlaceholder::readingQuiet;
  }
  if (state.directoryError) return FolderPlaceholder::error;
  if (!state.browser.query.empty()) return FolderPlaceholder::filtered;
  return FolderPlaceholder::empty;
}

EmptyResultsText emptyResultsText(const WindowState& state, bool unreadable, bool indexingText) {
  EmptyResultsText text;
  text.title = state.searchError ? *state.searchError : "没有符合条件的文件";
  if (state.searchError && state.queryError && *state.searchError != kQueryInvalid) {
    // Only a regular expression that does not compile fails a query with a
    // text of its own: the library's description of the fault.
    text.title = "正则表达式无效";
    text.subtitle = *state.searchError;
  } else if (state.searchError) {
    text.subtitle = state.queryError ? "请检查搜索条件" : "请检查「搜索与索引」和搜索条件";
  } else if (indexingText) {
    text.subtitle = kIndexingTextNote;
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
