#include "fileops/trash_entry.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <set>

#include <QFile>

#include "platform/collation.h"

namespace pw::fileops {
namespace {

QString last_name(const QUrl& url) {
  QString p = url.toLocalFile();
  while (p.size() > 1 && p.endsWith('/')) p.chop(1);
  return p.mid(p.lastIndexOf('/') + 1);
}

}  // namespace

QString TrashEntry::id() const { return item.url.toLocalFile(); }

QString TrashEntry::name() const { return last_name(original ? *original : item.url); }

TrashEntry::Listing TrashEntry::read(const std::vector<QUrl>& roots,
                                     const std::map<QString, TrashEntry>& known,
                                     platform::SystemCalls& sys) {
  Listing listing;
  std::map<QString, TrashEntry> found;
  auto add = [&](const QUrl& url) {
    QString path = url.toLocalFile();
    struct stat st;
    if (sys.fstatat(AT_FDCWD, QFile::encodeName(path).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return;
    auto k = known.find(path);
    if (k != known.end() && k->second.item.fileID == static_cast<uint64_t>(st.st_ino) &&
        k->second.item.trashDevice == static_cast<uint64_t>(st.st_dev)) {
      found.insert_or_assign(path, k->second);
      return;
    }
    TrashEntry entry;
    entry.item = FileItem(url, static_cast<uint64_t>(st.st_ino));
    entry.item.fromTrash = true;
    entry.item.trashDevice = static_cast<uint64_t>(st.st_dev);
    found.insert_or_assign(path, std::move(entry));
  };

  std::set<QString> folders;
  for (const auto& root : roots) folders.insert(root.toLocalFile());
  for (const auto& folder : folders) {
    QByteArray bytes = QFile::encodeName(folder);
    int fd = sys.openat(AT_FDCWD, bytes.constData(), O_RDONLY | O_DIRECTORY);
    std::vector<std::string> names;
    bool listed = fd >= 0 && sys.read_dir(fd, names);
    if (fd >= 0) sys.close(fd);
    if (!listed) {
      ++listing.unavailable;
      continue;
    }
    QString base = folder.endsWith('/') ? folder : folder + '/';
    for (const auto& n : names) {
      if (n == ".DS_Store" || n == ".localized") continue;
      add(QUrl::fromLocalFile(base + QFile::decodeName(QByteArray::fromStdString(n))));
    }
  }
  for (const auto& [path, entry] : known)
    if (!found.contains(entry.item.url.toLocalFile())) add(entry.item.url);

  for (auto& [path, entry] : found) listing.entries.push_back(std::move(entry));
  std::stable_sort(listing.entries.begin(), listing.entries.end(),
                   [](const TrashEntry& a, const TrashEntry& b) {
                     return platform::localizedStandardLess(a.name(), b.name());
                   });
  return listing;
}

std::optional<FileEdit> TrashEntry::restore(const std::optional<QUrl>& folder) const {
  QUrl to;
  if (folder) {
    QString f = folder->toLocalFile();
    while (f.size() > 1 && f.endsWith('/')) f.chop(1);
    to = QUrl::fromLocalFile(f == QStringLiteral("/") ? f + name() : f + '/' + name());
  } else if (original) {
    to = *original;
  } else {
    return std::nullopt;
  }
  return FileEdit(FileEdit::Move{item, to});
}

}  // namespace pw::fileops
