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

}  // namespace pw::window
