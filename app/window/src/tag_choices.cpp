/*
 * Collects the tag names already used on a selection, in the background, and spreads one tag edit
 * over a batch of items.
 */
#include "window/tag_choices.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/fileops/xattr_tags.h"

namespace pw::window {

QString tagTitle(size_t count) { return QStringLiteral("标记 %1 项").arg(count); }

QStringList existingTags(const std::vector<FileItem>& items) {
  std::set<std::string> names;  // ordered by bytes: plain string comparison
  // Only the first kTagSample items are read, so a name found only on later items is missing from
  // the result.
  size_t n = std::min(items.size(), kTagSample);
  for (size_t i = 0; i < n; ++i) {
    auto tags = platform::read_tags(fileops::localPath(items[i].url));
    // An item whose tags cannot be read adds nothing; the others still count.
    if (!tags) continue;
    names.insert(tags->names.begin(), tags->names.end());
  }
  QStringList out;
  for (const std::string& name : names) out.append(QString::fromStdString(name));
  return out;
}

platform::Task<platform::Result<QStringList>> loadExistingTags(std::vector<FileItem> items) {
  auto work =
      [items = std::move(items)](const platform::Cancellation&) -> platform::Result<QStringList> {
    return existingTags(items);
  };
  co_return co_await platform::runInBackground(work);
}

Batch tagEdits(const std::vector<FileItem>& items, const fileops::TagEdit& edit) {
  Batch edits;
  edits.reserve(items.size());
  // Every item gets its own copy of the edit, in selection order.
  for (const FileItem& item : items) edits.push_back(FileEdit::Tag{item, edit});
  return edits;
}

}  // namespace pw::window
