// An item handed to a file operation: its URL plus what the application
// believed of the file when the user chose it (its inode and birth time, or
// the catalogue's date, size and folder flag, or the device of the Trash that
// held it), so that an edit can refuse a file that has since been replaced or
// rewritten. Items an edit leaves behind for its undo carry the file's whole
// identity (device, inode, birth or change time; without a birth time also
// size, modification time and generation number) read right after the edit.
//
// URLs keep the path's bytes (platform/file_url.h): a name that is not UTF-8
// reaches the system calls as the bytes it was listed with.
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
#include "platform/file_identity.h"
#include "platform/file_url.h"
#include "platform/fileops/system_calls.h"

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
  std::optional<uint64_t> device;              // st_dev, when the whole identity was taken
  std::optional<platform::FileStamp> stamp;    // birth time (else change time) when taken
  std::optional<platform::FileTraits> traits;  // with a change time: size, date, generation

  FileItem() = default;
  explicit FileItem(QUrl url, std::optional<uint64_t> fileID = std::nullopt)
      : url(std::move(url)), fileID(fileID) {}

  // The item at `url` with the whole identity of `status` (device, inode,
  // birth or change time, and the traits that go with a change time).
  static FileItem identified(QUrl url, const platform::FileStatus& status);

  // From a row of a listing or of search results: rows with an inode carry it
  // (and the birth time the listing read, when the file system records one),
  // rows without one carry the catalogue's date, size and folder flag.
  static FileItem fromRow(QUrl url, std::optional<uint64_t> fileID, double modified, uint64_t bytes,
                          bool isDirectory);
  static FileItem fromRow(const browser::BrowserFile& row);

  // The regular file at `url` (a final link is examined, not followed), with
  // its identity, date and size; nothing when it is not one.
  static std::optional<FileItem> regular(
      const QUrl& url, platform::SystemCalls& sys = platform::real_system_calls());

  // True exactly when a regular file with this item's inode, date and size
  // (and birth time or generation number, when both record one) lies at `at`
  // (the item's own url when absent). A change time is not compared: the
  // replace and exchange edits that ask this rename the files themselves.
  bool matchesRegular(const std::optional<QUrl>& at = std::nullopt,
                      platform::SystemCalls& sys = platform::real_system_calls()) const;

  friend bool operator==(const FileItem&, const FileItem&) = default;
};

// The modification date `lstat` gives, as FileItem keeps it.
double modificationDate(const struct stat& st);

// The path of a file URL as the file system's bytes (empty for other URLs),
// and the lossless file URL of such a path.
using platform::fileUrl;
using platform::localPath;
// The file URL of a path typed or shown as text.
inline QUrl fileUrl(const QString& path) { return QUrl::fromLocalFile(path); }

// The path of a file URL as bytes, without the slash that marks a folder
// ("/" stays).
std::string plainPath(const QUrl& url);
// The last component of a path (bytes).
std::string lastName(const std::string& path);

// realpath of a file URL's path (bytes); nothing for other URLs and for
// paths that do not resolve.
std::optional<std::string> canonicalPath(const QUrl& url);

// Checks that the item still is the file at `location` (its canonical
// location as bytes: the canonical parent folder plus the item's own last
// name). Passes with the file's status (the lstat record and its identity),
// or fails with the edit's refusal. An identity that cannot tell the file
// from one born again in its place within the same second (no birth time, no
// generation number, whole-second times) is refused as replaced: it proves
// nothing.
EditResult<platform::FileStatus> checkIdentity(
    const FileItem& item, const std::string& location,
    platform::SystemCalls& sys = platform::real_system_calls());

}  // namespace pw::fileops
