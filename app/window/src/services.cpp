#include "window/services.h"

#include <dirent.h>

#include <cerrno>
#include <memory>

namespace pw::window {

void SourceRegistry::setAlert(std::optional<std::string> text) {
  if (text == alert_) return;
  alert_ = std::move(text);
  emit alertChanged();
}

std::shared_ptr<bindings::SearchSessionProtocol> CoreSearchBackend::session(
    const LocalRequest& request) {
  return std::make_shared<bindings::SearchSession>(
      std::vector<std::shared_ptr<bindings::Catalog>>{}, request.options);
}

platform::Result<bindings::SearchPage> CoreSearchBackend::firstPage(
    bindings::SearchSessionProtocol& session, sources::WorkCancellation& cancel) {
  try {
    return session.page(std::nullopt, std::nullopt, cancel.core());
  } catch (const bindings::IndexError& e) {
    return std::unexpected(platform::coreError(e.message()));
  }
}

platform::Result<std::vector<BrowserFile>> DiskFolderReader::read(
    const std::string& folder, const sources::Device& device, bool showHidden,
    const platform::Cancellation& cancel) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::unexpected(platform::fileError(errno, platform::FileAccess::read));
  std::vector<BrowserFile> rows;
  std::string base = folder == "/" ? "" : folder;
  while (dirent* entry = ::readdir(dir.get())) {
    if (cancel.isCancelled()) return std::unexpected(platform::cancelledError());
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!showHidden && name[0] == '.') continue;
    std::string path = base + "/" + name;
    rows.push_back(BrowserFile::listing(path, browser::FileFacts::read(path), device, folder));
  }
  return rows;
}

}  // namespace pw::window
