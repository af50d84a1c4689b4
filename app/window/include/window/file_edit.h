// The file operations a window hands to the operation queue: the queue's own
// items and edits, named in the window's namespace.
#pragma once

#include "fileops/copy_plan.h"
#include "fileops/file_edit.h"
#include "fileops/file_item.h"
#include "fileops/file_operations.h"

namespace pw::window {

using fileops::Batch;
using fileops::FileEdit;
using fileops::FileItem;
using fileops::FileReport;

}  // namespace pw::window
