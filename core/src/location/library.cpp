/*
 * Ties a folder to the catalogue kept for it and brings that catalogue up to date. open() settles
 * the folder's canonical path and its device and inode, opens the source, and starts the exclusion
 * list with the catalogue's own directory. update() hands all of these to the source as a Root,
 * then works off the queue. Paths added through exclude() count from the next update() on.
 */
#include "core/location/library.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/os_error.h"
#include "base/utf8.h"
#include "core/scan/update.h"

namespace pw::core {

namespace {

// The canonical form of `path` (absolute, links resolved), or the errno.
std::expected<std::string, int> canonical(std::string_view path) {
  // realpath() needs a terminated string. Given no buffer it allocates the result, hence the
  // free() below; it fails when the path does not exist.
  const std::string given(path);
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

CatalogError system_error(int err) { return CatalogError::other(os_error_text(err)); }

}  // namespace

std::expected<DirectoryIdentity, CatalogError> directory_identity(std::string_view path) {
  const std::string given(path);
  auto status = read_status(AT_FDCWD, given.c_str());
  if (!status) return std::unexpected(system_error(status.error()));
  // A plain file has a device and inode too, so without this test it would pass as a root.
  if (!status->is_folder())
    return std::unexpected(CatalogError::other(std::string(kRootNotFolderMessage)));
  return DirectoryIdentity{status->device, status->inode};
}

Library::Library(std::string root, std::unique_ptr<Source> source, std::vector<std::string> exclude,
                 DirectoryIdentity identity)
    : root_(std::move(root)),
      source_(std::move(source)),
      exclude_(std::move(exclude)),
      identity_(identity) {}

std::expected<std::unique_ptr<Library>, CatalogError> Library::open(std::string_view root,
                                                                    std::string_view directory,
                                                                    std::string_view id) {
  auto folder = canonical(root);
  if (!folder) return std::unexpected(system_error(folder.error()));
  auto identity = directory_identity(*folder);
  if (!identity) return std::unexpected(identity.error());
  // Opening cannot be cancelled: the flag is local and stays false.
  const std::atomic<bool> never{false};
  auto source = Source::open(directory, id, *folder, std::nullopt, never);
  if (!source) return std::unexpected(source.error());
  auto catalogue = canonical(directory);
  if (!catalogue) return std::unexpected(system_error(catalogue.error()));
  std::vector<std::string> exclude{utf8_lossy(*catalogue)};
  return std::unique_ptr<Library>(
      new Library(std::move(*folder), std::move(*source), std::move(exclude), *identity));
}

std::expected<void, CatalogError> Library::update(bool with_text, const std::atomic<bool>& cancel) {
  // Built anew for each call, with the identity recorded at opening and not one read afresh.
  const Root root(root_, exclude_, {}, identity_.device, identity_.inode);
  // An unfinished first build runs to its end with each step's walk beside
  // the previous step's commit; a finished catalogue is brought in line with
  // the whole folder.
  if (source_->snapshot()->crawl_cursor) {
    if (auto built = source_->complete_build(root, with_text, cancel); !built) return built;
  } else {
    if (auto step = source_->refresh(root, {}, with_text, cancel); !step) return step;
  }
  // Takes a fresh snapshot each round, since a batch can change the count. An error ends the loop
  // with entries possibly still queued.
  while (source_->snapshot()->queued != 0) {
    if (auto batch = source_->process_batch(root, cancel); !batch) return batch;
  }
  return {};
}

void Library::exclude(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    auto resolved = canonical(path);
    // A path that cannot be resolved, such as one that does not exist, is used as given.
    const std::string& chosen = resolved ? *resolved : path;
    // Compared in canonical form because `root_` is canonical: with the root "/data",
    // "/data/a/../b" is kept as "/data/b", while a link leading outside is dropped.
    if (lies_under(chosen, root_)) exclude_.push_back(utf8_lossy(chosen));
  }
}

}  // namespace pw::core
