// The selected rows of a window, the focused row and the row a range extends
// from, all by row id, so that a selection survives rows being rebuilt as long
// as the same ids come back. A plain value changed on the main thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/browser_file.h"

namespace pw::browser {

struct FileSelection {
  std::set<std::string> ids;
  std::optional<std::string> primary;  // the focused row
  std::optional<std::string> anchor;   // where a range selection extends from

  FileSelection() = default;
  // The one row `id`, focused and anchored; empty without an id.
  explicit FileSelection(const std::optional<std::string>& id);

  friend bool operator==(const FileSelection&, const FileSelection&) = default;

  // Selects exactly `files`, focused on `focused` when it is one of them,
  // else on the first.
  void replace(const std::vector<BrowserFile>& files, const std::optional<std::string>& focused);
  // A click or keyboard move on `file` among `files` (in the order shown):
  // `extend` selects the range from the anchor, `toggle` adds or removes the
  // row (the last selected row stays), both together add the range.
  void select(const BrowserFile& file, const std::vector<BrowserFile>& files, bool extend,
              bool toggle);
  // Keeps what survives in a new list of rows: the surviving rows of a
  // multiple selection, else the first row, else nothing.
  void reconcile(const std::vector<BrowserFile>& files);
};

}  // namespace pw::browser
