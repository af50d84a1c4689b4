// How a window presents a read folder: the narrowing query, the order, the
// grouping under headers and the folders expanded in place, and the display
// rows built from them.
#pragma once

#include <QDate>
#include <QTimeZone>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/folder_listing.h"

namespace pw::browser {

// Grouping modes; the title is shown in the grouping menu and stored in the
// per-folder layout memory.
enum class FileGrouping { none, date, kind, size, device, tag };

inline constexpr FileGrouping kAllGroupings[] = {FileGrouping::none,   FileGrouping::date,
                                                 FileGrouping::kind,   FileGrouping::size,
                                                 FileGrouping::device, FileGrouping::tag};

// "不分组", "修改日期", "类型", "大小", "设备", "标签".
const char* title(FileGrouping grouping);
// The mode whose title is exactly `title`.
std::optional<FileGrouping> groupingNamed(const std::string& title);

// The group key of `file`. Date and size keys start with a digit that puts
// the groups in display order ("1今天" … "6未知日期", "0文件夹" …
// "41 GB 及以上"); the digit is not part of the header. Dates count calendar
// days in `zone` from the modification day to `today`.
std::string groupKey(FileGrouping grouping, const BrowserFile& file, QDate today,
                     const QTimeZone& zone);

struct DirectoryFilter {
  std::string query;                  // narrows the top-level rows
  std::vector<SortDescriptor> order;  // also the order inside expanded folders
  FileGrouping grouping = FileGrouping::none;
  std::set<std::string> expanded;  // ids of folders shown open

  friend bool operator==(const DirectoryFilter&, const DirectoryFilter&) = default;
};

// The rows a view draws.
struct DirectoryRows {
  std::vector<BrowserFile> files;          // display order, expanded contents included
  std::map<int64_t, std::string> headers;  // a header before the row at this index
  std::map<std::string, int64_t> depths;   // id → depth of rows inside expanded folders

  friend bool operator==(const DirectoryRows&, const DirectoryRows&) = default;

  // Groups `files` (the folder's rows, sorted and filtered) by the filter's
  // grouping, groups in key order, and puts the sorted contents of every
  // expanded folder right after it, read afresh, nested as deep as the
  // expansion goes. Fails with the error of an expanded folder that cannot
  // be read, or the cancellation error. Blocks on disk when anything is
  // expanded; today is the local calendar's.
  static Result<DirectoryRows> build(const std::vector<BrowserFile>& files,
                                     const DirectoryRequest& request, const DirectoryFilter& filter,
                                     const Cancellation& cancellation);
};

}  // namespace pw::browser
