/*
 * Turns a folder's files into display rows, either as they come or split into titled groups with
 * expanded folders opened in place. groupKey gives a file its key, and build walks the groups in
 * key order, so the key decides both a file's group and where that group stands. Date and size
 * keys start with a digit that fixes their order and is stripped before the key becomes a header.
 * Expanded folders are read while the rows are laid out, so building can fail or be cancelled.
 */
#include "browser/folder_grouping.h"

#include <QDateTime>
#include <algorithm>
#include <utility>

namespace pw::browser {
namespace {

struct Titled {
  FileGrouping grouping;
  const char* title;
};
constexpr Titled kTitles[] = {
    {FileGrouping::none, "不分组"}, {FileGrouping::date, "修改日期"}, {FileGrouping::kind, "类型"},
    {FileGrouping::size, "大小"},   {FileGrouping::device, "设备"},   {FileGrouping::tag, "标签"},
};

// Days count back from today in the given zone: a file from yesterday has d == 1, one 7 days old
// still gets digit 3, one 8 days old gets 4 and one 31 days old gets 5.
std::string dateKey(Timestamp modified, QDate today, const QTimeZone& zone) {
  if (modified.isDistantPast()) return "6未知日期";
  const QDate day = QDateTime::fromSecsSinceEpoch(modified.seconds, zone).date();
  if (!day.isValid() || !today.isValid()) return "1今天";
  const int64_t d = day.daysTo(today);
  if (d < 0) return "0未来";
  if (d == 0) return "1今天";
  if (d == 1) return "2昨天";
  if (d <= 7) return "3过去 7 天";
  if (d <= 30) return "4过去 30 天";
  return "5更早";
}

// The limits are decimal and exclusive, so 1,000,000 bytes falls in the second range. The text
// behind the order digit may start with a digit too: "21 – 100 MB" is order 2 with the header "1 –
// 100 MB".
std::string sizeKey(const BrowserFile& file) {
  if (file.isDirectory) return "0文件夹";
  if (file.bytes < 1'000'000) return "1小于 1 MB";
  if (file.bytes < 100'000'000) return "21 – 100 MB";
  if (file.bytes < 1'000'000'000) return "3100 MB – 1 GB";
  return "41 GB 及以上";
}

// Drops the first character (a UTF-8 sequence) of `key`.
std::string withoutFirst(const std::string& key) {
  size_t n = 1;
  while (n < key.size() && (uint8_t(key[n]) & 0xC0) == 0x80) ++n;
  return key.substr(std::min(n, key.size()));
}

}  // namespace

const char* title(FileGrouping grouping) {
  for (const auto& t : kTitles) {
    if (t.grouping == grouping) return t.title;
  }
  return "";
}

std::optional<FileGrouping> groupingNamed(const std::string& name) {
  for (const auto& t : kTitles) {
    if (name == t.title) return t.grouping;
  }
  return std::nullopt;
}

std::string groupKey(FileGrouping grouping, const BrowserFile& file, QDate today,
                     const QTimeZone& zone) {
  switch (grouping) {
    case FileGrouping::none:
      return "";
    case FileGrouping::date:
      return dateKey(file.modified, today, zone);
    case FileGrouping::kind:
      return file.typeName();
    case FileGrouping::size:
      return sizeKey(file);
    case FileGrouping::device:
      return file.device.rawValue;
    case FileGrouping::tag:
      // The first tag alone counts, so a file with several tags appears in one group.
      return file.tags.empty() ? std::string("无标签") : file.tags.front();
  }
  return "";
}

Result<DirectoryRows> DirectoryRows::build(const std::vector<BrowserFile>& files,
                                           const DirectoryRequest& request,
                                           const DirectoryFilter& filter,
                                           const Cancellation& cancellation) {
  DirectoryRows rows;
  if (filter.grouping == FileGrouping::none && filter.expanded.empty()) {
    rows.files = files;
    return rows;
  }
  const QTimeZone zone = QTimeZone::systemTimeZone();
  // Taken once, so that a build running over midnight judges all files by the same day.
  const QDate today = QDateTime::currentDateTime().toTimeZone(zone).date();
  // Keys in code-point order of their NFC form; rows keep their order.
  std::map<std::string, std::vector<const BrowserFile*>> groups;
  for (const auto& file : files) {
    groups[normalizedText(groupKey(filter.grouping, file, today, zone))].push_back(&file);
  }
  const bool digitKeys =
      filter.grouping == FileGrouping::date || filter.grouping == FileGrouping::size;
  for (const auto& [key, members] : groups) {
    // An empty key, as from FileGrouping::none, gives rows without a header. Otherwise the header
    // is stored under the index of the group's first row.
    if (!key.empty()) {
      rows.headers[int64_t(rows.files.size())] = digitKeys ? withoutFirst(key) : key;
    }
    std::vector<std::pair<BrowserFile, int64_t>> stack;
    // Pushed in reverse, so that the stack gives the files back in order. With A expanded to x and
    // y and followed by B, the rows come out as A, x, y, B, with depth 1 for x and y.
    for (auto it = members.rbegin(); it != members.rend(); ++it) stack.emplace_back(**it, 0);
    while (!stack.empty()) {
      auto [row, depth] = std::move(stack.back());
      stack.pop_back();
      if (cancellation.isCancelled()) return std::unexpected(platform::cancelledError());
      if (depth > 0) rows.depths[row.id] = depth;
      // This and the child request must be worked out before row is moved into the result.
      const bool open = row.isDirectory && filter.expanded.contains(row.id);
      DirectoryRequest child{row.url, request.volume, request.showHidden, request.refresh};
      rows.files.push_back(std::move(row));
      if (!open) continue;
      auto read = readDirectory(child, nullptr, {}, nullptr, cancellation);
      if (!read) return std::unexpected(read.error());
      auto sorted = read->sorted(filter.order, cancellation);
      if (!sorted) return std::unexpected(sorted.error());
      for (auto it = sorted->entries.rbegin(); it != sorted->entries.rend(); ++it) {
        stack.emplace_back(std::move(*it), depth + 1);
      }
    }
  }
  return rows;
}

}  // namespace pw::browser
