/*
 * Lists what lies in the given trash folders and turns an entry into the move that brings it back.
 * read reuses a known record if the file on disk still bears its marks; otherwise it builds an
 * entry from the file's status and the origin the platform trash reports. restore passes the
 * entry's item on unchanged, so the marks taken at listing travel with the move.
 */
#include "fileops/trash_entry.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <set>

#include "platform/collation.h"
#include "platform/fileops/trash.h"

namespace pw::fileops {

// The path in the trash; read keys its results by it, so ids don't repeat within a listing.
std::string TrashEntry::id() const { return localPath(item.url); }

// Prefers the name from before trashing, which may differ in the trash: "a 2.txt" there with the
// original "/home/a.txt" gives "a.txt".
std::string TrashEntry::fileName() const {
  return lastName(plainPath(original ? *original : item.url));
}

QString TrashEntry::name() const { return platform::displayPath(fileName()); }

TrashEntry::Listing TrashEntry::read(const std::vector<QUrl>& roots,
                                     const std::map<std::string, TrashEntry>& known,
                                     platform::SystemCalls& sys) {
  Listing listing;
  std::map<std::string, TrashEntry> found;
  // A path with nothing readable behind it adds no entry, which also weeds out known records whose
  // file is gone.
  auto add = [&](const std::string& path) {
    auto status = platform::fileStatus(path, sys);
    if (!status) return;
    auto k = known.find(path);
    if (k != known.end()) {
      // The same path may now hold another file. Without this comparison it would inherit the old
      // record's original place and be restored there.
      const FileItem& was = k->second.item;
      if (was.fileID == status->identity.inode && was.trashDevice == status->identity.device &&
          (!was.stamp || status->carries(*was.stamp)) &&
          (!was.traits || status->identity.traits == was.traits)) {
        found.insert_or_assign(path, k->second);
        return;
      }
    }
    TrashEntry entry;
    entry.item = FileItem::identified(fileUrl(path), *status);
    entry.item.fromTrash = true;
    // Binds the item to this device and path: checkIdentity refuses it anywhere else.
    entry.item.trashDevice = status->identity.device;
    if (auto origin = platform::Trash::origin_of(path, sys)) entry.original = fileUrl(*origin);
    found.insert_or_assign(path, std::move(entry));
  };

  // Stripping slashes first makes "/t" and "/t/" one folder, so it is read, or counted as
  // unavailable, once.
  std::set<std::string> folders;
  for (const auto& root : roots) folders.insert(plainPath(root));
  for (const auto& folder : folders) {
    int fd = sys.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::string> names;
    bool listed = fd >= 0 && sys.read_dir(fd, names);
    if (fd >= 0) sys.close(fd);
    if (!listed) {
      ++listing.unavailable;
      continue;
    }
    std::string base = folder == "/" ? folder : folder + '/';
    for (const auto& n : names) {
      if (n == ".DS_Store" || n == ".localized") continue;
      add(base + n);
    }
  }
  // Known items outside the folders listed above are looked up one by one.
  for (const auto& [path, entry] : known)
    if (!found.contains(entry.id())) add(entry.id());

  for (auto& [path, entry] : found) listing.entries.push_back(std::move(entry));
  // The map delivers entries in path order, and the stable sort keeps that order for equal names.
  std::stable_sort(listing.entries.begin(), listing.entries.end(),
                   [](const TrashEntry& a, const TrashEntry& b) {
                     return platform::localizedStandardLess(a.name(), b.name());
                   });
  return listing;
}

// A given folder wins over the original place: "/dst" and the name "a.txt" give "/dst/a.txt". With
// neither there is nowhere to go and no edit.
std::optional<FileEdit> TrashEntry::restore(const std::optional<QUrl>& folder) const {
  QUrl to;
  if (folder) {
    std::string f = plainPath(*folder);
    to = fileUrl(f == "/" ? f + fileName() : f + '/' + fileName());
  } else if (original) {
    to = *original;
  } else {
    return std::nullopt;
  }
  return FileEdit(FileEdit::Move{item, to});
}

}  // namespace pw::fileops
