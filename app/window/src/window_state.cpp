/*
 * Derives the trash prompt's wording from its edits, and the column view's request from the
 * window's mode, session and selection.
 */
#include "window/window_state.h"

namespace pw::window {

size_t TrashPrompt::trashCount() const {
  size_t n = 0;
  for (const FileEdit& edit : edits) n += edit.trashTarget() ? 1 : 0;
  return n;
}

std::string TrashPrompt::title() const {
  return "将 " + std::to_string(trashCount()) + " 项移到废纸篓？";
}

std::string TrashPrompt::message() const {
  std::string paths;
  size_t listed = 0;
  for (const FileEdit& edit : edits) {
    auto target = edit.trashTarget();
    if (!target) continue;
    // Reached only by a fourth trash target, since other edits are skipped above. With five
    // targets, three paths are listed and the tail reports 2 more.
    if (listed == 3) break;
    if (listed > 0) paths += '\n';
    paths += fileops::localPath(*target);
    ++listed;
  }
  size_t all = trashCount();
  std::string tail = listed < all ? "\n另有 " + std::to_string(all - listed) + " 项" : "";
  std::string lead = undoing ? "撤销会将以下项目连同后来添加或修改的内容移到废纸篓。\n" : "";
  return lead + paths + tail;
}

std::optional<size_t> WindowState::selectedIndex() const {
  if (!selected.primary) return std::nullopt;
  const auto& rows = browser.results();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id == *selected.primary) return i;
  }
  // The selection can name a row that is not among the results; callers see that as no focus.
  return std::nullopt;
}

std::optional<ColumnRequest> WindowState::columnRequest() const {
  if (mode != ResultMode::columns || browser.directory() || !session) return std::nullopt;
  // With 3 of 10 hits loaded a request is made; with 3 of 3 the loaded rows already hold
  // everything.
  if (int64_t(browser.rows().size()) >= browser.total) return std::nullopt;
  auto focused = selectedIndex();
  if (!focused) return std::nullopt;
  const BrowserFile& file = browser.results()[*focused];
  return ColumnRequest{session, file.device, file.folder, columnLimit};
}

}  // namespace pw::window
