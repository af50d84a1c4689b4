#include "fileops/file_item.h"

#include <errno.h>

#include <QFile>

#include "base/utf8.h"
#include "platform/paths.h"

namespace pw::fileops {

double modificationDate(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string localPath(const QUrl& url) {
  if (!url.isLocalFile()) return {};
  return QFile::encodeName(url.toLocalFile()).toStdString();
}

QUrl fileUrl(const std::string& path) {
  return QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path)));
}

QUrl fileUrl(const QString& path) { return QUrl::fromLocalFile(path); }

FileItem FileItem::fromRow(QUrl url, std::optional<uint64_t> fileID, double modified,
                           uint64_t bytes, bool isDirectory) {
  FileItem item(std::move(url), fileID);
  if (!fileID) item.expected = ExpectedState{modified, bytes, isDirectory};
  return item;
}

FileItem FileItem::fromRow(const browser::BrowserFile& row) {
  double modified =
      static_cast<double>(row.modified.seconds) + static_cast<double>(row.modified.nanos) / 1e9;
  return fromRow(fileUrl(row.url), row.fileID, modified, row.bytes, row.isDirectory);
}

std::optional<FileItem> FileItem::regular(const QUrl& url) {
  std::string path = localPath(url);
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileItem item(url, static_cast<uint64_t>(st.st_ino));
  item.expected = ExpectedState{modificationDate(st), static_cast<uint64_t>(st.st_size), false};
  return item;
}

bool FileItem::matchesRegular(const std::optional<QUrl>& at) const {
  auto found = regular(at ? *at : url);
  if (!found || !expected || fileID != found->fileID) return false;
  return found->expected->modified == expected->modified &&
         found->expected->bytes == expected->bytes;
}

std::optional<QString> canonicalPath(const QUrl& url) {
  if (!url.isLocalFile()) return std::nullopt;
  auto resolved = platform::canonicalPath(localPath(url));
  if (!resolved) return std::nullopt;
  return QString::fromStdString(utf8_lossy(*resolved));
}

EditResult<struct stat> checkIdentity(const FileItem& item, const QString& location) {
  static const QString kReplaced = QStringLiteral("原项目已被替换，请刷新后重新选择。");
  static const QString kStale = QStringLiteral("索引记录与磁盘不一致，请刷新后再试。");
  struct stat st;
  QByteArray bytes = QFile::encodeName(location);
  if (::lstat(bytes.constData(), &st) != 0) return fail(systemError(errno));
  QString own = item.url.toLocalFile();
  while (own.size() > 1 && own.endsWith('/')) own.chop(1);
  if (item.fileID && *item.fileID != static_cast<uint64_t>(st.st_ino))
    return fail(editError(kReplaced));
  if (item.trashDevice &&
      (*item.trashDevice != static_cast<uint64_t>(st.st_dev) || location != own))
    return fail(editError(kReplaced));
  if (item.expected) {
    const ExpectedState& e = *item.expected;
    bool folder = S_ISDIR(st.st_mode);
    if (folder != e.directory) return fail(editError(kStale));
    if (!folder &&
        (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != e.bytes))
      return fail(editError(kStale));
    if (modificationDate(st) != e.modified) return fail(editError(kStale));
    if (location != own) return fail(editError(kStale));
  }
  return st;
}

}  // namespace pw::fileops
