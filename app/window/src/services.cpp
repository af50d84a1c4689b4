#include "window/services.h"

#include <memory>
#include <type_traits>

#include "browser/folder_listing.h"

namespace pw::window {

void SourceRegistry::setAlert(std::optional<std::string> text) {
  if (text == alert_) return;
  alert_ = std::move(text);
  emit alertChanged();
}

namespace {

// Runs a call of the core, its IndexError as the core's error.
template <typename F>
auto coreCall(F&& call) -> platform::Result<decltype(call())> {
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (const bindings::IndexError& e) {
    return std::unexpected(platform::coreError(e.message()));
  }
}

}  // namespace

platform::Result<bindings::SearchPage> SearchBackend::page(bindings::SearchSessionProtocol& session,
                                                           std::optional<uint64_t> offset,
                                                           std::optional<uint32_t> limit,
                                                           sources::WorkCancellation& cancel) {
  return coreCall([&] { return session.page(offset, limit, cancel.core()); });
}

platform::Result<void> SearchBackend::includeNas(
    bindings::SearchSessionProtocol& session, const std::vector<bindings::NasAccount>& accounts) {
  return coreCall([&] { session.includeNas(accounts); });
}

platform::Result<bindings::ColumnPage> SearchBackend::columns(
    bindings::SearchSessionProtocol& session, const std::string& source,
    const std::string& selected, uint64_t limit, sources::WorkCancellation& cancel) {
  return coreCall([&] { return session.columns(source, selected, limit, cancel.core()); });
}

bool SearchBackend::queryFails(const bindings::SearchOptions&, sources::WorkCancellation&) {
  return false;
}

bool CoreSearchBackend::queryFails(const bindings::SearchOptions& options,
                                   sources::WorkCancellation& cancel) {
  bindings::SearchSession none({}, options);
  auto page = coreCall([&] { return none.page(std::nullopt, std::nullopt, cancel.core()); });
  return !page && !cancel.isCancelled();
}

std::shared_ptr<bindings::SearchSessionProtocol> CoreSearchBackend::session(
    const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
    const bindings::SearchOptions& options) {
  std::vector<std::shared_ptr<bindings::Catalog>> catalogs;
  for (const auto& source : sources) catalogs.push_back(source->catalog());
  return std::make_shared<bindings::SearchSession>(catalogs, options);
}

std::shared_ptr<bindings::SearchSessionProtocol> CoreSearchBackend::sessionAfter(
    const bindings::SearchSessionProtocol& previous,
    const std::vector<std::shared_ptr<const sources::LocalSource>>& sources,
    const bindings::SearchOptions& options) {
  const auto* core = dynamic_cast<const bindings::SearchSession*>(&previous);
  if (!core) return session(sources, options);
  std::vector<std::shared_ptr<bindings::Catalog>> catalogs;
  for (const auto& source : sources) catalogs.push_back(source->catalog());
  return std::make_shared<bindings::SearchSession>(catalogs, options, *core);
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

QueueFileCommands::QueueFileCommands(fileops::FileOperations& operations, QObject* parent)
    : FileCommands(parent), operations_(operations) {
  using Ops = fileops::FileOperations;
  for (auto signal :
       {&Ops::runningChanged, &Ops::pastChanged, &Ops::futureChanged, &Ops::retryChanged}) {
    connect(&operations_, signal, this, &FileCommands::changed);
  }
}

void QueueFileCommands::submit(Batch edits, bool undoing, bool redoing, bool skipExisting,
                               Completion completion) {
  operations_.submit(std::move(edits), undoing, redoing, skipExisting, std::move(completion));
}

}  // namespace pw::window
