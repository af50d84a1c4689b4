// What the inspector panel says about a row beyond its catalogue record: the
// facts read from the file system and the file itself, and the content
// excerpt of a full-text hit with the search term highlighted.
#pragma once

#include <QColor>
#include <QString>
#include <optional>
#include <string>

#include "browser/file_details.h"
#include "platform/mounts.h"
#include "platform/runtime/task.h"

namespace pw::inspector {

using browser::BrowserFile;
using browser::FileDetails;

// Folders holding more visible items than this say so instead of a count.
inline constexpr int kMaxCountedItems = 10000;

// The facts of `file`: for a folder the number of its visible items (names
// not beginning with "."), directly inside it; for a picture its pixel size,
// camera model and capture date, read without decoding; for audio and video
// the media facts; for other files what the document readers find (a PDF's
// pages and the page holding `keyword`, an archive's members). Rows on
// network devices, links, packages and anything `mounts` does not show on a
// local, non-FUSE volume give empty details, before any file is opened.
// Blocks on disk: never call it on the main thread. A cancelled folder count
// stops at once (the caller drops the result).
FileDetails inspect(const BrowserFile& file, const std::string& keyword,
                    const platform::MountTable& mounts, const platform::Cancellation& cancel);

// inspect() on the shared background pool with the system's mount table;
// empty details when that cannot be read or the awaiting task is cancelled.
platform::Task<FileDetails> inspectInBackground(BrowserFile file, std::string keyword);

// The camera model and capture date stored in a picture's Exif data, each
// as stored; none when the file has no such entry or cannot be read.
struct PictureTags {
  std::optional<std::string> model;
  std::optional<std::string> captured;
};
PictureTags pictureTags(const std::string& path);

// An excerpt with at most one range set off by a background colour.
struct StyledText {
  QString text;
  qsizetype start = -1;  // the highlighted range; -1 when none
  qsizetype length = 0;
  QColor background;

  // Rich text for a label: the text escaped, the range in a coloured span.
  QString html() const;
};

// `text` with the first occurrence of `keyword` (case ignored, no locale)
// on a yellow background at opacity 0.4; later occurrences stay plain, and
// an empty keyword highlights nothing.
StyledText excerpt(const QString& text, const QString& keyword);

}  // namespace pw::inspector
