/*
 * Builds items that carry the marks telling one file from another, and compares those marks with
 * what the disk holds later. An item made from a file status has inode, device, stamp and traits;
 * one made from a listing row without an inode has an expected date, size and kind instead.
 * checkIdentity tests just the marks an item has, so the more its maker filled in, the stricter
 * the check becomes.
 */
#include "fileops/file_item.h"

#include <errno.h>

#include "platform/paths.h"

namespace pw::fileops {

// A double near today's epoch seconds steps by about 0.24 microseconds, so the nanoseconds are
// rounded. The exact comparisons below still work as long as both sides are computed with this
// same sum.
double modificationDate(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// "/a/b/" becomes "/a/b", while "/" stays as it is because the loop stops at one character.
std::string plainPath(const QUrl& url) {
  std::string path = localPath(url);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string lastName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  // "/a/b/" gives "b" and a name without a slash comes back whole. The root "/" gives an empty
  // string.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

FileItem FileItem::identified(QUrl url, const platform::FileStatus& status) {
  FileItem item(std::move(url), status.identity.inode);
  item.device = status.identity.device;
  item.stamp = status.identity.stamp;
  item.traits = status.identity.traits;
  return item;
}

FileItem FileItem::fromRow(QUrl url, std::optional<uint64_t> fileID, double modified,
                           uint64_t bytes, bool isDirectory) {
  FileItem item(std::move(url), fileID);
  // With an inode at hand, the date, size and kind passed in are dropped.
  if (!fileID) item.expected = ExpectedState{modified, bytes, isDirectory};
  return item;
}

FileItem FileItem::fromRow(const browser::BrowserFile& row) {
  // Must stay the same arithmetic as modificationDate, or checkIdentity would call unchanged files
  // stale.
  double modified =
      static_cast<double>(row.modified.seconds) + static_cast<double>(row.modified.nanos) / 1e9;
  FileItem item = fromRow(fileUrl(row.url), row.fileID, modified, row.bytes, row.isDirectory);
  // A listing reads the birth time with the inode; a file born again under
  // the same number (ext4 reuses them at once) is then told apart.
  if (row.fileID && !row.created.isDistantPast())
    item.stamp = platform::FileStamp{platform::FileStamp::Kind::birth, row.created.seconds,
                                     row.created.nanos};
  return item;
}

std::optional<FileItem> FileItem::regular(const QUrl& url, platform::SystemCalls& sys) {
  std::string path = localPath(url);
  if (path.empty()) return std::nullopt;
  auto status = platform::fileStatus(path, sys);
  if (!status || !S_ISREG(status->st.st_mode)) return std::nullopt;
  FileItem item = identified(url, *status);
  // Here the expected state is set beside the inode; matchesRegular needs it for its date and size
  // comparison.
  item.expected =
      ExpectedState{modificationDate(status->st), static_cast<uint64_t>(status->st.st_size), false};
  return item;
}

// Reads the file afresh, at the given place or at the item's own URL. Birth stamps and generation
// numbers count only when both sides have them, so a missing mark is no mismatch. An item without
// an expected state doesn't match.
bool FileItem::matchesRegular(const std::optional<QUrl>& at, platform::SystemCalls& sys) const {
  auto found = regular(at ? *at : url, sys);
  if (!found || !expected || fileID != found->fileID) return false;
  if (stamp && stamp->kind == platform::FileStamp::Kind::birth && found->stamp &&
      found->stamp->kind == platform::FileStamp::Kind::birth && *stamp != *found->stamp)
    return false;
  if (traits && traits->generation && found->traits && found->traits->generation &&
      *traits->generation != *found->traits->generation)
    return false;
  return found->expected->modified == expected->modified &&
         found->expected->bytes == expected->bytes;
}

std::optional<std::string> canonicalPath(const QUrl& url) {
  if (!url.isLocalFile()) return std::nullopt;
  return platform::canonicalPath(localPath(url));
}

// Two kinds of refusal: the identity marks point to another file, or the expected state from a
// listing no longer fits. On success the status just read is returned, so the caller can go on
// with the reading that was checked.
EditResult<platform::FileStatus> checkIdentity(const FileItem& item, const std::string& location,
                                               platform::SystemCalls& sys) {
  static const QString kReplaced = QStringLiteral("原项目已被替换，请刷新后重新选择。");
  static const QString kStale = QStringLiteral("索引记录与磁盘不一致，请刷新后再试。");
  auto status = platform::fileStatus(location, sys);
  if (!status) return fail(systemError(static_cast<int>(status.error().code)));
  const struct stat& st = status->st;
  // Trailing slashes are stripped from the item's path but not from location, and the two are
  // compared as text below.
  std::string own = plainPath(item.url);
  if (item.fileID && *item.fileID != static_cast<uint64_t>(st.st_ino))
    return fail(editError(kReplaced));
  // The same number on the same disk is not yet the same file.
  if (item.device && *item.device != static_cast<uint64_t>(st.st_dev))
    return fail(editError(kReplaced));
  if (item.stamp && !status->carries(*item.stamp)) return fail(editError(kReplaced));
  // Without a birth time: the same size, date to the nanosecond and
  // generation number, and enough of them to tell files apart at all.
  if (item.traits && (status->identity.traits != item.traits ||
                      (item.stamp && item.traits->indistinct(*item.stamp))))
    return fail(editError(kReplaced));
  if (item.trashDevice &&
      (*item.trashDevice != static_cast<uint64_t>(st.st_dev) || location != own))
    return fail(editError(kReplaced));
  if (item.expected) {
    const ExpectedState& e = *item.expected;
    bool folder = S_ISDIR(st.st_mode);
    if (folder != e.directory) return fail(editError(kStale));
    // The sign is tested before the cast, since a negative size would wrap to a huge unsigned
    // number. For folders the size is not compared.
    if (!folder &&
        (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != e.bytes))
      return fail(editError(kStale));
    if (modificationDate(st) != e.modified) return fail(editError(kStale));
    if (location != own) return fail(editError(kStale));
  }
  return *status;
}

}  // namespace pw::fileops
