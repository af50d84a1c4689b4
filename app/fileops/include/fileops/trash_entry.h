// One item at the top level of a Trash folder, with the place it came from
// when that is on record: items this process moved to the Trash, and items
// whose ".trashinfo" (written by this application in an earlier run, or by
// any other program) names their origin.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QUrl>

#include "fileops/file_edit.h"
#include "fileops/file_item.h"
#include "platform/fileops/system_calls.h"

namespace pw::fileops {

struct TrashEntry {
  FileItem item;                 // as it lies in the Trash: identity, device, fromTrash
  std::optional<QUrl> original;  // where it was before, when on record

  // The path (bytes) of the item in the Trash; unique within one listing.
  std::string id() const;
  // The last name (bytes) of `original`, else of the item's url: the name a
  // restore into a folder gives the item.
  std::string fileName() const;
  // fileName() as people read it.
  QString name() const;

  struct Listing {
    std::vector<TrashEntry> entries;  // in the order of names people expect
    int unavailable = 0;              // Trash folders that could not be listed
  };

  // Lists the top level of every distinct folder of `roots` (".DS_Store" and
  // ".localized" left out) and adds the `known` entries (keyed by the path of
  // their item) whose items still lie where recorded. A known entry is used
  // only while its item's identity is still the one at its path; any other
  // item gets the origin its ".trashinfo" names, when it names one.
  static Listing read(const std::vector<QUrl>& roots,
                      const std::map<std::string, TrashEntry>& known,
                      platform::SystemCalls& sys = platform::real_system_calls());

  // A move of the item back to `original`, or into `folder` under
  // fileName(); nothing when neither is known.
  std::optional<FileEdit> restore(const std::optional<QUrl>& folder = std::nullopt) const;

  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

}  // namespace pw::fileops
