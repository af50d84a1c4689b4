/*
 * Saves and loads pinned preview bytes, with blocking functions doing the file work and coroutines
 * handing them to the queue. A save takes its target path from savedPreview(), checks the location
 * and the sizes, then replaces the file in one step. It looks the location up both before and
 * after writing, because the list can change meanwhile. The size sum is taken afresh from the
 * folder at each save, so no running total has to be kept in step with the disk.
 */
#include "preview/offline_artwork.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/file_io.h"
#include "preview/preview_keys.h"
#include "sources/saved_folder.h"

namespace pw::preview {

using platform::FileError;
using platform::foundationError;
using platform::Result;
namespace fs = std::filesystem;

// Allocated once and never deleted, so the queue is not torn down by static destructors at exit.
OfflineArtwork& OfflineArtwork::shared() {
  static auto* store = new OfflineArtwork;
  return *store;
}

namespace {

// Reads the saved list anew at each call, so a second call sees a removal made since the first. A
// failed read is an error, not a "no".
Result<bool> locationListed(const QUuid& id) {
  auto folders = sources::SavedFolder::read();
  if (!folders) return std::unexpected(folders.error());
  return std::any_of(folders->begin(), folders->end(),
                     [&](const sources::SavedFolder& f) { return f.id == id; });
}

}  // namespace

Result<void> OfflineArtwork::writeNow(const QByteArray& data, const browser::BrowserFile& file,
                                      const platform::Cancellation& cancel) {
  auto target = savedPreview(file);
  if (!target || !file.device.sourceID) {
    return std::unexpected(foundationError(FileError::fileWriteNoPermission));
  }
  const QUuid id = *file.device.sourceID;
  auto listed = locationListed(id);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed || data.size() > kFileLimit) {
    return std::unexpected(foundationError(FileError::fileWriteNoPermission));
  }
  const std::string folder = fs::path(*target).parent_path().string();
  if (auto made = platform::makePrivateFolders(folder); !made) return made;
  // The folder holds this location's artwork only: what a write ended
  // midway left in it goes, and counts towards no limit.
  (void)platform::removeLeftoverTemporariesIn(folder, [](std::string_view) { return true; });

  std::error_code ec;
  // Starts from the new data and skips the file about to be replaced. With 63 MiB in other files,
  // 2 MiB in the old preview and 1 MiB of new data, the sum is 64 MiB, which still passes.
  int64_t total = data.size();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == fs::path(*target)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      return std::unexpected(platform::fileError(errno, platform::FileAccess::read));
    }
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  // A failed open or step sets ec and ends the loop, so an incomplete sum is caught here before it
  // is compared with the limit.
  if (ec) return std::unexpected(platform::fileError(ec.value(), platform::FileAccess::read));
  if (total > kLocationLimit)
    return std::unexpected(foundationError(FileError::fileWriteOutOfSpace));
  // The last look at the cancellation: once the replacement begins, a cancelled task no longer
  // stops it.
  if (cancel.isCancelled()) return std::unexpected(platform::cancelledError());

  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.constData()),
                         static_cast<size_t>(data.size()));
  if (auto written = platform::replaceFile(*target, bytes, 0600); !written) return written;

  listed = locationListed(id);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) {
    ::unlink(target->c_str());
    return std::unexpected(platform::cancelledError());
  }
  return {};
}

std::optional<QByteArray> OfflineArtwork::readNow(const std::string& path) {
  struct stat st {};
  // The size is tested before reading, so an oversized file is never loaded into memory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kFileLimit) {
    return std::nullopt;
  }
  auto bytes = platform::readWholeFile(path);
  if (!bytes) return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(bytes->data()),
                    static_cast<qsizetype>(bytes->size()));
}

platform::Task<Result<void>> OfflineArtwork::write(QByteArray data, browser::BrowserFile file) {
  // The closure owns the bytes and the row, so the background work does not depend on the caller's
  // objects.
  auto work = [data = std::move(data),
               file = std::move(file)](const platform::Cancellation& cancel) -> Result<void> {
    return writeNow(data, file, cancel);
  };
  auto result = co_await platform::runInBackground(queue_, work);
  co_return result;
}

platform::Task<std::optional<QByteArray>> OfflineArtwork::read(std::string path) {
  auto work = [path = std::move(path)](const platform::Cancellation&) -> Result<QByteArray> {
    auto data = readNow(path);
    // This error only carries "none" through the Result; the coroutine turns every failure into
    // nullopt below.
    if (!data) return std::unexpected(platform::foundationError(FileError::fileReadNoSuchFile));
    return *data;
  };
  auto result = co_await platform::runInBackground(queue_, work);
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace pw::preview
