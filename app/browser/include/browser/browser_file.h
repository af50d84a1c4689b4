// One row of a window: an entry of a folder listing or a hit of a search,
// with the device it lives on, and the texts every view shows for it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bindings.h"
#include "core/text/file_kind.h"
#include "sources/device.h"

namespace pw::browser {

using core::FileKind;
using sources::Device;

// A point in time: seconds and nanoseconds since 1970-01-01 UTC.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  // 0001-01-01 00:00 UTC: stands for a missing date.
  static constexpr Timestamp distantPast() { return {-62135596800, 0}; }
  bool isDistantPast() const { return *this == distantPast(); }
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// "文件夹", "文档", "图片", "视频", "音频", "压缩包".
const char* displayName(FileKind kind);
// "folder.fill", "doc.text.fill", "photo.fill", "film.fill", "waveform",
// "archivebox.fill".
const char* symbol(FileKind kind);
// The six kinds in display order.
inline constexpr FileKind kAllKinds[] = {FileKind::Folder, FileKind::Document, FileKind::Image,
                                         FileKind::Video,  FileKind::Audio,    FileKind::Archive};
// The kind of a file with lower-case extension `ext` (no dot).
FileKind kindOfExtension(const std::string& ext);

// What the file system says of one item; every field may be unknown.
struct FileFacts {
  std::optional<uint64_t> fileID;
  std::optional<bool> isSymbolicLink;
  std::optional<bool> isPackage;
  std::optional<bool> isDirectory;
  std::optional<int64_t> fileSize;
  std::optional<Timestamp> modified;
  std::optional<Timestamp> created;
  std::optional<Timestamp> added;
  std::optional<Timestamp> accessed;
  std::optional<std::vector<std::string>> tags;
  std::optional<int64_t> labelNumber;

  // The facts of the item at `path`, a final link not followed: statx for
  // type, inode, size and times (birth time when the file system reports
  // it), tags from the "user.xdg.tags" attribute (comma-separated) and the
  // label from "user.parrowind.label". None when the item cannot be read.
  static std::optional<FileFacts> read(const std::string& path);
  // The same for the entry `name` of the open folder `folder` whose path is
  // `path` (statx relative to the folder, no path walk for it).
  static std::optional<FileFacts> readAt(int folder, const std::string& name,
                                         const std::string& path);
};

struct BrowserFile {
  Device device;
  std::string folder;  // listing: the listed folder; hit: parent relative to the root, "."
  std::string name;    // last path component (bytes)
  uint64_t bytes = 0;
  Timestamp modified;
  Timestamp created = Timestamp::distantPast();
  Timestamp added = Timestamp::distantPast();
  Timestamp lastOpened = Timestamp::distantPast();
  std::vector<std::string> tags;
  int64_t labelNumber = 0;
  std::optional<std::string> excerpt;
  std::optional<std::string> relative;  // hits: path relative to the source's root
  std::string url;                      // the item's path; a folder's ends in "/"
  FileKind kind = FileKind::Document;
  std::string ext;  // lower-case extension, "" for folders
  std::optional<uint64_t> fileID;
  bool isDirectory = false;
  bool isPackage = false;
  bool isLink = false;
  std::string id;  // listing: the path; hit: source id + "/" + relative

  friend bool operator==(const BrowserFile&, const BrowserFile&) = default;

  // A listing row for the item at `url` (a trailing "/" marks a folder when
  // the facts do not say) in `folder` on `device`.
  static BrowserFile listing(const std::string& url, const std::optional<FileFacts>& facts,
                             const Device& device, const std::string& folder);
  // A search row for `hit`, answered by the source that `device` stands for.
  static BrowserFile hit(const bindings::SearchHit& hit, const Device& device);

  // The item's path, without a folder's trailing "/".
  std::string path() const;
  // The path without its last component.
  std::string directory() const;
  // The name for display: invalid UTF-8 replaced by U+FFFD.
  std::string displayName() const;

  // "符号链接", "文件夹", "应用程序"/"文件包", else the kind's name.
  std::string typeName() const;
  // "—" for folders, packages and rows without a modification date, else
  // formatSize(bytes).
  std::string size() const;
  // display(modified).
  std::string date() const;

  // "—" for the distant past, "今天" and "昨天" by the local calendar of
  // `now`, else year, two-digit month and day in the zh_CN pattern
  // ("2024/03/05").
  static std::string display(Timestamp date, std::optional<Timestamp> now = std::nullopt);
};

// A byte count as users read it: "N 字节" below 1,000, then KB (whole), MB
// (one decimal), GB and above (up to two), in units of 1,000, trailing zeros
// dropped: 999 -> "999 字节", 1,234,567 -> "1.2 MB".
std::string formatSize(uint64_t bytes);

}  // namespace pw::browser
