#include "window/services.h"

#include <memory>

#include "browser/folder_listing.h"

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
  auto snapshot =
      browser::readDirectory({folder, device, showHidden, 0}, nullptr, {}, nullptr, cancel);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(snapshot->entries);
}

platform::Result<browser::DirectorySnapshot> FolderReader::readListing(
    const browser::DirectoryRequest& request, const browser::DirectorySnapshot*,
    const std::vector<std::string>&, const browser::FirstBatch&,
    const platform::Cancellation& cancel) {
  auto rows = read(request.url, request.volume, request.showHidden, cancel);
  if (!rows) return std::unexpected(rows.error());
  return browser::DirectorySnapshot(request, std::move(*rows), {});
}

std::unique_ptr<browser::DirectoryWatcher> FolderReader::watch(
    const browser::DirectoryRequest& request) {
  return browser::DirectoryWatcher::make(request.url, request.volume.isLocal());
}

platform::Result<browser::DirectorySnapshot> DiskFolderReader::readListing(
    const browser::DirectoryRequest& request, const browser::DirectorySnapshot* previous,
    const std::vector<std::string>& changes, const browser::FirstBatch& firstBatch,
    const platform::Cancellation& cancel) {
  return browser::readDirectory(request, previous, changes, firstBatch, cancel);
}

}  // namespace pw::window
