// An item handed to a file operation: its URL plus what the application
// believed of the file when the user chose it (its inode, or the catalogue's
// date, size and folder flag, or the device of the Trash that held it), so
// that an edit can refuse a file that has since been replaced or rewritten.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include <QString>
#include <QUrl>
#include <QUuid>

#include "browser/browser_file.h"
#include "fileops/edit_error.h"

namespace pw::fileops {

// The catalogue's view of an item.
struct ExpectedState {
  double modified = 0;  // seconds since 1970, nanoseconds as the fraction
  uint64_t bytes = 0;
  bool directory = false;
  friend bool operator==(const ExpectedState&, const ExpectedState&) = default;
};

struct FileItem {
  QUrl url;
  std::optional<uint64_t> fileID;       // st_ino when the item was captured
  bool fromTrash = false;               // the item lies in a Trash folder
  std::optional<uint64_t> trashDevice;  // st_dev of the Trash that holds it
  std::optional<QUuid> historyID;       // follows one file through renames, moves and the Trash
  std::optional<ExpectedState> expected;

  FileItem() = default;
  explicit FileItem(QUrl url, std::optional<uint64_t> fileID = std::nullopt)
      : url(std::move(url)), fileID(fileID) {}

  // From a row of a listing or of search results: rows with an inode carry it,
  // rows without one carry the catalogue's date, size and folder flag.
  static FileItem fromRow(QUrl url, std::optional<uint64_t> fileID, double modified, uint64_t bytes,
                          bool isDirectory);
  static FileItem fromRow(const browser::BrowserFile& row);

  // The regular file at `url` (a final link is examined, not followed), with
  // its inode, date and size; nothing when it is not one.
  static std::optional<FileItem> regular(const QUrl& url);

  // True exactly when a regular file with this item's inode, date and size
  // lies at `at` (the item's own url when absent).
  bool matchesRegular(const std::optional<QUrl>& at = std::nullopt) const;

  friend bool operator==(const FileItem&, const FileItem&) = default;
};

// The modification date `lstat` gives, as FileItem keeps it.
double modificationDate(const struct stat& st);

// The path of a file URL as the file system's bytes (empty for other URLs).
std::string localPath(const QUrl& url);
// A file URL for a path in the file system's bytes.
QUrl fileUrl(const std::string& path);
QUrl fileUrl(const QString& path);

// realpath of a file URL's path, decoded as UTF-8 with invalid bytes
// replaced; nothing for other URLs and for paths that do not resolve.
std::optional<QString> canonicalPath(const QUrl& url);

// Checks that the item still is the file at `location` (its canonical
// location: the canonical parent folder plus the item's own last name).
// Passes with the lstat record of the file, or fails with the edit's refusal.
EditResult<struct stat> checkIdentity(const FileItem& item, const QString& location);

}  // namespace pw::fileops
