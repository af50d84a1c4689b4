// A directory whose files live in memory, for indexes that need no folder.
// Files are written once and then immutable; an atomic write of "meta.json"
// is announced to subscribers; locks follow the default protocol (lock files
// held by existence). Clones share everything.
#pragma once

#include <map>
#include <memory>

#include "base/poison_mutex.h"
#include "tessivo/directory/directory.h"

namespace tessivo {

class RamDirectory final : public Directory {
 public:
  // An empty directory.
  static RamDirectory create();

  // A new, independent directory with the same files and no subscribers.
  RamDirectory deep_clone() const;
  // Sum of the lengths of all files.
  size_t total_mem_usage() const;
  // Copies every file into `destination`.
  Result<void> persist(const Directory& destination) const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override { return "RamDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  std::expected<FileSlice, OpenReadError> open_read(const std::string& path) const override;
  std::expected<void, DeleteError> delete_file(const std::string& path) const override;
  std::expected<bool, OpenReadError> exists(const std::string& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  IoResult<void> atomic_write(const std::string& path,
                              std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override { return {}; }
  Result<WatchHandle> watch(WatchCallback callback) const override;

  struct Inner;

 private:
  explicit RamDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace tessivo
