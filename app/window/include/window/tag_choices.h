// What the tag dialog works with, apart from its widgets: its title, the tag
// names the items already carry (read from the first 50 items only, so that
// a dialog for thousands of items opens at once), and the edits of one
// choice, one per item in item order.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <vector>

#include "fileops/tag_edit.h"
#include "platform/runtime/task.h"
#include "window/file_edit.h"

namespace pw::window {

// How many items the tag names are read from.
inline constexpr size_t kTagSample = 50;

// "标记 N 项".
QString tagTitle(size_t count);

// The distinct tag names of the first kTagSample items, in ascending order
// of their bytes; an item whose tags cannot be read adds none. Blocking: it
// reads extended attributes. Any thread.
QStringList existingTags(const std::vector<FileItem>& items);
// existingTags on the background pool, resuming on the main thread; the
// cancellation error when the awaiting task is cancelled first.
platform::Task<platform::Result<QStringList>> loadExistingTags(std::vector<FileItem> items);

// One tag edit of `edit` per item, in item order.
Batch tagEdits(const std::vector<FileItem>& items, const fileops::TagEdit& edit);

}  // namespace pw::window
