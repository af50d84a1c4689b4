// The directory every index works through: a wrapper around another one
// that records each file the engine creates in ".managed.json" (so that
// files no longer needed can be garbage collected), appends the integrity
// footer to every file written through `open_write`, and checks and strips it
// in `open_read`. Paths beginning with "." (lock files, ".managed.json",
// temporary files) are never managed. ".managed.json" is outside input: only
// plain file names are accepted from it, and garbage collection never deletes
// anything outside the folder.
//
// ".managed.json": ["a.idx","meta.json"] and a newline (compact JSON array
// of the managed relative paths, in no particular order).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/poison_mutex.h"
#include "tessivo/directory/directory.h"

namespace tessivo {

inline constexpr const char* kManagedFilepath = ".managed.json";

struct GarbageCollectionResult {
  std::vector<std::string> deleted;  // removed, or already absent
  std::vector<std::string> failed;   // removal failed; still managed
};

// Whether `path` names a file directly inside the folder: not empty, no
// separator, not "." or "..", no NUL byte.
bool is_plain_file_name(std::string_view path);

class ManagedDirectory final : public Directory {
 public:
  // Reads ".managed.json" from the directory (a missing file is an empty
  // set). A damaged file is DataCorruption.
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // Clones the inner directory and shares the managed set.
  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory&) = delete;
  ManagedDirectory(ManagedDirectory&&) noexcept = default;

  std::set<std::string> list_managed_files() const;
  // Records the path (unless it begins with ".") and saves ".managed.json";
  // the first managed file of a folder also syncs the folder.
  IoResult<void> register_file_as_managed(const std::string& path) const;
  // Deletes every managed file that `get_living_files` does not name. The
  // choice is made under the meta lock.
  Result<GarbageCollectionResult> garbage_collect(
      const std::function<std::set<std::string>()>& get_living_files) const;
  // Whether the file's body matches the CRC of its footer.
  std::expected<bool, OpenReadError> validate_checksum(const std::string& path) const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  // The file without its footer; an incompatible footer is IncompatibleIndex.
  std::expected<FileSlice, OpenReadError> open_read(const std::string& path) const override;
  std::expected<void, DeleteError> delete_file(const std::string& path) const override;
  std::expected<bool, OpenReadError> exists(const std::string& path) const override;
  // Registers the path, then writes through a footer-appending writer.
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  IoResult<void> atomic_write(const std::string& path,
                              std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override;
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) const override;

  struct MetaInformation {
    std::set<std::string> managed_paths;
  };

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory,
                   std::shared_ptr<pw::RwLock<MetaInformation>> meta)
      : directory_(std::move(directory)), meta_informations_(std::move(meta)) {}

  std::unique_ptr<Directory> directory_;
  // The managed set, shared by all clones. Taken before the meta lock file
  // during garbage collection; registrations save ".managed.json" under it.
  std::shared_ptr<pw::RwLock<MetaInformation>> meta_informations_;
};

// Writes the set as ".managed.json" through the directory's atomic write.
IoResult<void> save_managed_paths(const Directory& directory, const std::set<std::string>& paths);

}  // namespace tessivo
