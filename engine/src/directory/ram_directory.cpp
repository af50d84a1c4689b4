/*
 * Keeps files in memory as a map from relative path to FileSlice, guarded by one reader-writer
 * lock. Directories made by box_clone and the writers made by open_write hold the same shared
 * state, while deep_clone starts a separate map. A file opened for writing appears at once as an
 * empty entry and gets its content when its writer flushes; atomic_write sets an entry in one step
 * and, for meta.json, also wakes the subscribers registered through watch.
 */
#include "tessivo/directory/ram_directory.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "tessivo/common/log.h"

namespace tessivo {

// Owned through shared_ptr by directories and open writers alike, so a writer can still flush
// after the directory object that created it is gone.
struct RamDirectory::Inner {
  // The files by relative path. Leaf lock of this directory; broadcasts to
  // subscribers happen under it, but callbacks run on their own thread.
  pw::RwLock<std::map<std::string, FileSlice>> files;
  WatchCallbackList watch_callbacks;
};

namespace {

constexpr const char* kPoisoned = "RamDirectory lock poisoned";

// The writer of one file: bytes are published on flush.
class RamFileWriter final : public TerminatingWrite {
 public:
  RamFileWriter(std::string path, std::shared_ptr<RamDirectory::Inner> directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}
  ~RamFileWriter() override {
    if (!flushed_)
      TESSIVO_LOG(Warning, "tessivo::directory::ram_directory",
                  "You forgot to flush {} before its writer got Drop. Do not rely on drop. This "
                  "also occurs when the indexer crashed, so you may want to check the logs for "
                  "the root cause.",
                  pw::json::debug_quote(path_));
  }
  // Gathers bytes in data_ without touching the shared map, so no lock is needed and readers keep
  // seeing the last flushed content.
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    flushed_ = false;
    return bytes.size();
  }
  // Publishes a copy of everything written so far, which is why data_ is kept: write 3 bytes,
  // flush, write 2 more, flush again, and the entry holds 5 bytes.
  IoResult<void> flush() override {
    flushed_ = true;
    auto files = directory_->files.write_or_fault(kPoisoned);
    (*files)[path_] = FileSlice(data_);
    return {};
  }
  IoResult<void> terminate_ref(AntiCallToken) override { return flush(); }
  bool flushed() const { return flushed_; }

 private:
  std::string path_;
  std::shared_ptr<RamDirectory::Inner> directory_;
  std::vector<uint8_t> data_;
  // Starts true so that a writer which never received bytes is destroyed without a warning.
  bool flushed_ = true;
};

}  // namespace

RamDirectory RamDirectory::create() { return RamDirectory(std::make_shared<Inner>()); }

RamDirectory RamDirectory::deep_clone() const {
  auto inner = std::make_shared<Inner>();
  // The source stays read-locked while its map is copied, so the clone is a consistent snapshot.
  // Watch callbacks are not carried over.
  auto files = inner_->files.read_or_fault(kPoisoned);
  *inner->files.write_or_fault(kPoisoned) = *files;
  return RamDirectory(std::move(inner));
}

size_t RamDirectory::total_mem_usage() const {
  auto files = inner_->files.read_or_fault(kPoisoned);
  size_t total = 0;
  for (const auto& [_, slice] : *files) total += slice.len();
  return total;
}

// Stops at the first error and leaves the files already copied in the destination. The lock is
// held throughout, so the destination must not share this state: its open_write would wait for the
// same lock.
Result<void> RamDirectory::persist(const Directory& destination) const {
  auto files = inner_->files.write_or_fault(kPoisoned);
  for (const auto& [path, slice] : *files) {
    auto writer = destination.open_write(path);
    if (!writer) return std::unexpected(TessivoError(std::move(writer.error())));
    auto bytes = slice.read_bytes();
    if (!bytes) return std::unexpected(TessivoError(std::move(bytes.error())));
    if (auto r = (*writer)->write_all(bytes->as_slice()); !r)
      return std::unexpected(TessivoError(std::move(r.error())));
    if (auto r = (*writer)->flush(); !r) return std::unexpected(TessivoError(std::move(r.error())));
    if (auto r = (*writer)->terminate(); !r)
      return std::unexpected(TessivoError(std::move(r.error())));
  }
  return {};
}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(inner_));
}

std::expected<FileSlice, OpenReadError> RamDirectory::open_read(const std::string& path) const {
  auto files = inner_->files.read_or_fault(kPoisoned);
  auto it = files->find(path);
  if (it == files->end()) return std::unexpected(OpenReadError::file_does_not_exist(path));
  return it->second;
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const std::string& path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice.error()));
  return slice->as_handle();
}

std::expected<void, DeleteError> RamDirectory::delete_file(const std::string& path) const {
  auto files = inner_->files.write_or_fault(kPoisoned);
  if (files->erase(path) == 0) return std::unexpected(DeleteError::file_does_not_exist(path));
  return {};
}

std::expected<bool, OpenReadError> RamDirectory::exists(const std::string& path) const {
  // Unlike the other methods, which fault on a poisoned lock, this one reports it to the caller as
  // an error.
  auto files = inner_->files.read();
  if (!files)
    return std::unexpected(OpenReadError::wrap_io_error(
        IoError::custom(IoErrorKind::Other, "poisoned lock: another task failed inside"), path));
  return (*files)->count(path) == 1;
}

std::expected<WritePtr, OpenWriteError> RamDirectory::open_write(const std::string& path) const {
  // Check and insertion share one write lock, so of two concurrent calls for a path one gets the
  // writer and the other file_already_exists. The empty placeholder makes the second call fail
  // even before the first writer flushes.
  auto files = inner_->files.write_or_fault(kPoisoned);
  if (files->count(path)) return std::unexpected(OpenWriteError::file_already_exists(path));
  (*files)[path] = FileSlice::empty();
  return std::make_unique<BufWriter>(std::make_unique<RamFileWriter>(path, inner_));
}

std::expected<std::vector<uint8_t>, OpenReadError> RamDirectory::atomic_read(
    const std::string& path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice.error()));
  auto bytes = slice->read_bytes();
  if (!bytes) return std::unexpected(OpenReadError::wrap_io_error(std::move(bytes.error()), path));
  return std::vector<uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}

IoResult<void> RamDirectory::atomic_write(const std::string& path,
                                          std::span<const uint8_t> data) const {
  auto files = inner_->files.write_or_fault(kPoisoned);
  (*files)[path] = FileSlice(std::vector<uint8_t>(data.begin(), data.end()));
  if (path == "meta.json") (void)inner_->watch_callbacks.broadcast();  // not waited for
  return {};
}

Result<WatchHandle> RamDirectory::watch(WatchCallback callback) const {
  // The map is not used here; holding its lock places a subscription wholly before or wholly after
  // an atomic_write and its broadcast.
  auto files = inner_->files.write_or_fault(kPoisoned);
  return inner_->watch_callbacks.subscribe(callback);
}

}  // namespace tessivo
