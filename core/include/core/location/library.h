// `Library`: a self-contained driver around one location's catalogue that
// opens it for a folder and brings it fully up to date, text included, in one
// call. The front end drives catalogues step by step instead; this serves
// tools, tests and benchmarks. `directory_identity` tells whether a path is a
// real folder and gives its device and inode numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/catalog_error.h"
#include "core/location/source.h"

namespace pw::core {

// The device and inode numbers of a folder.
struct DirectoryIdentity {
  uint64_t device = 0;  // the file system's number, as scans compare it
  uint64_t inode = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// The identity of the folder at `path`, read without following a final
// symbolic link. Fails with "需要真实文件夹" when it is no folder (a link to a
// folder included) and with the system's message when it cannot be read.
std::expected<DirectoryIdentity, CatalogError> directory_identity(std::string_view path);

class Library {
 public:
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens (or creates) the catalogue of folder `root` in `directory` under
  // the source id `id`. The root is made canonical and must be a real
  // folder ("需要真实文件夹"); the canonical catalogue directory is left out
  // of every scan, so a catalogue kept inside its own root never catalogues
  // itself. Fails with the system's message or as `Source::open` does.
  static std::expected<std::unique_ptr<Library>, CatalogError> open(std::string_view root,
                                                                    std::string_view directory,
                                                                    std::string_view id);

  // Brings the catalogue up to date: runs an unfinished first build to its
  // end (`Source::complete_build`) or else refreshes the whole folder once,
  // then, with text on, processes text batches until nothing is queued.
  // Switches text on or off as `with_text` says.
  std::expected<void, CatalogError> update(bool with_text, const std::atomic<bool>& cancel);

  // Leaves more paths out of every scan: each is made canonical (used as
  // given when that fails) and kept only when it lies under the root.
  void exclude(std::span<const std::string> paths);

  Source& source() { return *source_; }
  const Source& source() const { return *source_; }
  const std::string& root() const { return root_; }
  const std::vector<std::string>& exclusions() const { return exclude_; }

 private:
  Library(std::string root, std::unique_ptr<Source> source, std::vector<std::string> exclude,
          DirectoryIdentity identity);

  const std::string root_;  // canonical
  const std::unique_ptr<Source> source_;
  std::vector<std::string> exclude_;  // canonical paths, UTF-8 (invalid bytes replaced)
  const DirectoryIdentity identity_;  // of the root when opened
};

}  // namespace pw::core
