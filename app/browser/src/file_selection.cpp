/*
 * Keeps which rows of a file list are selected, together with the primary row and the anchor that
 * a range extends from. select applies one click, replace selects a whole list, and reconcile fits
 * the selection to a new list of rows. Rows are held by id, not by position, so sorting does not
 * disturb them.
 */
#include "browser/file_selection.h"

#include <algorithm>

namespace pw::browser {
namespace {

// Index of the first row with `id`; -1 when none.
std::ptrdiff_t indexOf(const std::vector<BrowserFile>& files, const std::string& id) {
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.id == id; });
  return it == files.end() ? -1 : it - files.begin();
}

}  // namespace

FileSelection::FileSelection(const std::optional<std::string>& id) {
  if (!id) return;
  ids = {*id};
  primary = anchor = id;
}

void FileSelection::replace(const std::vector<BrowserFile>& files,
                            const std::optional<std::string>& focused) {
  ids.clear();
  for (const auto& file : files) ids.insert(file.id);
  if (focused && ids.contains(*focused)) {
    primary = anchor = focused;
  } else if (!files.empty()) {
    primary = anchor = files.front().id;
  } else {
    primary = anchor = std::nullopt;
  }
}

void FileSelection::select(const BrowserFile& file, const std::vector<BrowserFile>& files,
                           bool extend, bool toggle) {
  // The anchor stays put, so later range clicks pivot on the same row: from anchor 2, clicking 5
  // and then 3 selects 2 to 5, then 2 to 3. If either row is not listed, the click is handled as
  // one without `extend`.
  if (extend && anchor) {
    std::ptrdiff_t a = indexOf(files, *anchor);
    std::ptrdiff_t c = indexOf(files, file.id);
    if (a >= 0 && c >= 0) {
      if (!toggle) ids.clear();
      for (auto i = std::min(a, c); i <= std::max(a, c); ++i) ids.insert(files[i].id);
      primary = file.id;
      return;
    }
  }
  if (!toggle) {
    *this = FileSelection(file.id);
    return;
  }
  if (!ids.contains(file.id)) {
    ids.insert(file.id);
    primary = anchor = file.id;
    return;
  }
  if (ids.size() < 2) return;  // the last selected row stays
  ids.erase(file.id);
  // The first row still selected, in list order, takes over as primary.
  if (primary == file.id) {
    auto it =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return ids.contains(f.id); });
    primary = it == files.end() ? std::nullopt : std::optional(it->id);
  }
  anchor = primary;
}

void FileSelection::reconcile(const std::vector<BrowserFile>& files) {
  if (ids.size() > 1) {
    std::vector<BrowserFile> survivors;
    std::set<std::string> kept;
    for (const auto& file : files) {
      if (ids.contains(file.id) && kept.insert(file.id).second) survivors.push_back(file);
    }
    if (!survivors.empty()) {
      // Equal counts mean no selected row was lost, so primary and anchor stay untouched.
      if (kept.size() != ids.size()) replace(survivors, primary);
      return;
    }
  } else if (primary && indexOf(files, *primary) >= 0) {
    return;
  }
  *this = files.empty() ? FileSelection() : FileSelection(files.front().id);
}

}  // namespace pw::browser
