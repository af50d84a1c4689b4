/*
 * Wraps another Directory and keeps a list of the files written through it, so that files no
 * longer in use can be found and deleted. Writes register the path and save the list before the
 * wrapped directory creates the file; garbage_collect later deletes listed files that the caller
 * does not name as living. Files from open_write get a footer, which open_read checks for version
 * and strips, and whose CRC validate_checksum compares with the body. Copies share one list behind
 * its lock, while each has its own clone of the wrapped directory.
 */
#include "tessivo/directory/managed_directory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/byte_io.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "tessivo/common/log.h"
#include "tessivo/directory/footer.h"

namespace tessivo {
namespace {

constexpr const char* kRlockPoisonedList = "Managed directory rlock poisoned in list damaged.";
constexpr const char* kRlockPoisonedGc = "Managed directory rlock poisoned in garbage collect.";
constexpr const char* kWlockPoisonedGc = "Managed directory wlock poisoned (2).";
constexpr const char* kLockPoisoned = "Managed file lock poisoned";
constexpr const char* kTarget = "tessivo::directory::managed_directory";

DataCorruption managed_file_damaged(std::string comment) {
  return DataCorruption::in_file(kManagedFilepath, std::move(comment));
}

// Paths beginning with "." (lock files, ".managed.json", temporary files)
// belong to the directory's own machinery.
bool is_never_managed(std::string_view path) { return !path.empty() && path[0] == '.'; }

// Parses ".managed.json": a JSON array of plain file names.
std::expected<std::set<std::string>, DataCorruption> parse_managed_paths(
    std::span<const uint8_t> bytes) {
  std::string text = pw::utf8_lossy(bytes);
  auto fail = [](const pw::json::Error& e) {
    return std::unexpected(managed_file_damaged(
        fmt::format("Managed file cannot be deserialized: {}. ", e.debug_string())));
  };
  auto value = pw::json::parse(text);
  if (!value) return fail(value.error());
  if (value->kind != pw::json::Value::Kind::Array)
    return fail(pw::json::invalid_type(*value, "a sequence"));
  std::set<std::string> paths;
  for (const pw::json::Value& item : value->items) {
    auto path = pw::json::read_string(item);
    if (!path) return fail(path.error());
    if (!is_plain_file_name(*path))
      return std::unexpected(managed_file_damaged(fmt::format(
          "Managed file lists {}, which is not a plain file name", pw::json::debug_quote(*path))));
    // Lock files and temporary files are never managed: a list naming one is
    // damaged, and trusting it would let garbage collection delete a live
    // writer's lock. The entry is dropped; the rest of the list still holds.
    if (is_never_managed(*path)) {
      TESSIVO_LOG(Warning, kTarget, "Managed file lists {}, which is never managed; ignored",
                  pw::json::debug_quote(*path));
      continue;
    }
    paths.insert(std::move(*path));
  }
  return paths;
}

}  // namespace

// Accepts one path component: "a.idx" passes, while "sub/a.idx", ".." and the empty string do not.
// A name such as ".tmp1" passes as well, so callers that must leave dot files alone also test
// is_never_managed.
bool is_plain_file_name(std::string_view path) {
  return !path.empty() && path != "." && path != ".." && path.find('/') == std::string_view::npos &&
         path.find('\0') == std::string_view::npos;
}

// The set's order makes the output sorted: b.idx and a.idx are saved as ["a.idx","b.idx"] and a
// newline, an empty set as []. A path that is not UTF-8 fails before anything is written, which
// leaves the saved list as it was.
IoResult<void> save_managed_paths(const Directory& directory, const std::set<std::string>& paths) {
  std::string out;
  out.reserve(128);
  out += '[';
  bool first = true;
  for (const std::string& path : paths) {
    if (!pw::is_utf8(path))
      return io_fail(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters");
    if (!first) out += ',';
    first = false;
    pw::json::write_string(out, path);
  }
  out += "]\n";
  return directory.atomic_write(kManagedFilepath, pw::as_bytes(out));
}

// A missing list file is the normal state of a new directory and gives an empty set. Other read
// errors and damaged JSON stop the wrap, because starting from an empty list would lose track of
// the files already managed.
Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<pw::RwLock<MetaInformation>>();
  auto bytes = directory->atomic_read(kManagedFilepath);
  if (bytes) {
    auto paths = parse_managed_paths(*bytes);
    if (!paths) return std::unexpected(TessivoError(std::move(paths.error())));
    meta->write_or_fault(kLockPoisoned)->managed_paths = std::move(*paths);
  } else if (bytes.error().kind == OpenReadError::Kind::IncompatibleIndex) {
    return std::unexpected(TessivoError(bytes.error().incompatibility));
  } else if (bytes.error().kind != OpenReadError::Kind::FileDoesNotExist) {
    return std::unexpected(TessivoError(std::move(bytes.error())));
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

// Shares the list through the shared_ptr instead of copying it, so files registered through one
// copy are known to the others.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_informations_(other.meta_informations_) {}

std::set<std::string> ManagedDirectory::list_managed_files() const {
  return meta_informations_->read_or_fault(kRlockPoisonedList)->managed_paths;
}

IoResult<void> ManagedDirectory::register_file_as_managed(const std::string& path) const {
  if (is_never_managed(path)) return {};
  if (!is_plain_file_name(path))
    return io_fail(
        IoErrorKind::InvalidInput,
        fmt::format("Managed files are plain file names, not {}", pw::json::debug_quote(path)));
  // Held through the save, so two registrations cannot write their lists in the wrong order and
  // lose an entry.
  auto meta = meta_informations_->write_or_fault(kLockPoisoned);
  if (!meta->managed_paths.insert(path).second) return {};
  if (auto r = save_managed_paths(*directory_, meta->managed_paths); !r) return r;
  // The first managed file created ".managed.json": make its creation durable.
  if (meta->managed_paths.size() == 1) return directory_->sync_directory();
  return {};
}

// Works in three steps: pick candidates under the locks, delete them with neither lock held, then
// take the deleted names off the list. get_living_files runs while the read lock is held, so it
// must not register a file, which would wait for the write lock.
Result<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<std::set<std::string>()>& get_living_files) const {
  TESSIVO_LOG(Info, kTarget, "Garbage collect");
  std::vector<std::string> candidates;
  {
    auto meta = meta_informations_->read_or_fault(kRlockPoisonedGc);
    auto lock = directory_->acquire_lock(META_LOCK());
    if (!lock) {
      TESSIVO_LOG(Error, kTarget, "Failed to acquire lock for GC");
      return std::unexpected(TessivoError::lock_failure(std::move(lock.error()), std::nullopt));
    }
    // With managed files a, b, c and living files a, c, d, the one candidate is b; d is not listed
    // and is ignored.
    std::set<std::string> living = get_living_files();
    for (const std::string& path : meta->managed_paths)
      if (!living.count(path)) candidates.push_back(path);
  }
  GarbageCollectionResult result;
  for (const std::string& path : candidates) {
    // Never reach outside the folder nor touch a lock, whatever the set holds.
    if (!is_plain_file_name(path) || is_never_managed(path)) {
      result.failed.push_back(path);
      continue;
    }
    auto deleted = directory_->delete_file(path);
    if (deleted) {
      TESSIVO_LOG(Info, kTarget, "Deleted {}", pw::json::debug_quote(path));
      result.deleted.push_back(path);
    } else if (deleted.error().kind == DeleteError::Kind::FileDoesNotExist) {
      // Already gone is as good as deleted: the name has to leave the list, or later collections
      // would try it again.
      result.deleted.push_back(path);
    } else {
      TESSIVO_LOG(Error, kTarget, "Failed to delete {}", pw::json::debug_quote(path));
      result.failed.push_back(path);
    }
  }
  if (!result.deleted.empty()) {
    auto meta = meta_informations_->write_or_fault(kWlockPoisonedGc);
    for (const std::string& path : result.deleted) meta->managed_paths.erase(path);
    // Deletions are made durable before the shorter list is saved. In the other order a crash
    // could bring back a file that the list no longer names, and no later collection would find
    // it.
    if (auto r = directory_->sync_directory(); !r)
      return std::unexpected(TessivoError(std::move(r.error())));
    if (auto r = save_managed_paths(*directory_, meta->managed_paths); !r)
      return std::unexpected(TessivoError(std::move(r.error())));
  }
  return result;
}

// Reads through the wrapped directory because this class's open_read drops the footer with the CRC
// in it. False means the body does not match; a file that cannot be read or split gives an error
// instead. The version range is not checked.
std::expected<bool, OpenReadError> ManagedDirectory::validate_checksum(
    const std::string& path) const {
  auto slice = directory_->open_read(path);
  if (!slice) return std::unexpected(std::move(slice.error()));
  auto split = Footer::extract_footer(*slice);
  if (!split) return std::unexpected(OpenReadError::wrap_io_error(std::move(split.error()), path));
  auto body = split->second.read_bytes();
  if (!body) return std::unexpected(OpenReadError::wrap_io_error(std::move(body.error()), path));
  return crc32_update(0, body->as_slice()) == split->first.crc;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::debug_string() const {
  auto meta = meta_informations_->read_or_fault(kRlockPoisonedList);
  std::vector<std::string> quoted;
  for (const std::string& p : meta->managed_paths) quoted.push_back(pw::json::debug_quote(p));
  return fmt::format(
      "ManagedDirectory {{ directory: {}, meta_informations: RwLock {{ data: MetaInformation {{ "
      "managed_paths: {{{}}} }} }} }}",
      directory_->debug_string(), fmt::join(quoted, ", "));
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::string& path) const {
  auto slice = directory_->open_read(path);
  if (!slice) return std::unexpected(std::move(slice.error()));
  auto split = Footer::extract_footer(*slice);
  if (!split) return std::unexpected(OpenReadError::wrap_io_error(std::move(split.error()), path));
  if (auto ok = split->first.is_compatible(); !ok)
    return std::unexpected(OpenReadError::incompatible_index(std::move(ok.error())));
  return std::move(split->second);
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const std::string& path) const {
  // The base class has open_read call get_file_handle; here it is the reverse. Both overrides are
  // needed, since with this one alone the two would call each other without end.
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice.error()));
  return slice->as_handle();
}

std::expected<void, DeleteError> ManagedDirectory::delete_file(const std::string& path) const {
  // The name stays on the list; a later collection that does not find it among the living files
  // removes it.
  return directory_->delete_file(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::exists(const std::string& path) const {
  return directory_->exists(path);
}

std::expected<WritePtr, OpenWriteError> ManagedDirectory::open_write(
    const std::string& path) const {
  // Registered before it is created: a crash in between leaves a listed name without a file, which
  // collection tolerates, while the reverse would leave a file nobody tracks.
  if (auto r = register_file_as_managed(path); !r)
    return std::unexpected(OpenWriteError::wrap_io_error(std::move(r.error()), path));
  auto handle = directory_->open_write(path);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Takes the raw writer out of its buffer so that one BufWriter sits above FooterProxy, not one
  // on each side. Nothing has been written yet, so there is nothing to flush and a failure counts
  // as an internal fault.
  auto inner = (*handle)->into_inner();
  if (!inner) pw::internal_fault(std::string("buffer should be empty"));
  return std::make_unique<BufWriter>(std::make_unique<FooterProxy>(std::move(*inner)));
}

std::expected<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const std::string& path) const {
  return directory_->atomic_read(path);
}

IoResult<void> ManagedDirectory::atomic_write(const std::string& path,
                                              std::span<const uint8_t> data) const {
  if (auto r = register_file_as_managed(path); !r) return r;
  // The data goes out without a footer, so such a file is read back with atomic_read; open_read
  // would look for a footer and fail.
  return directory_->atomic_write(path, data);
}

IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

std::expected<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}

Result<WatchHandle> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

}  // namespace tessivo
