/*
 * Adapts one catalogue source to the interface. The scanning operations combine the call's
 * settings with the root path fixed at opening, forward to the source and pass the outcome through
 * `lift`, which turns a failure into an IndexError. `open` looks for the database file first,
 * because a legacy snapshot may become the seed only when there is none. `stats` skips `lift` and
 * takes its numbers from a single snapshot, so they belong together.
 */
#include "core_side/catalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/os_error.h"

namespace pw::bridge {

namespace {
// Text lines `text_issues` hands to the front end at most.
constexpr size_t kTextIssueLines = 100;

template <typename T>
std::expected<T, IndexError> lift(services::Result<T> r) {
  if (!r) return std::unexpected(index_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}
}  // namespace

std::expected<Ref<Catalog>, IndexError> Catalog::open(const services::Services& services,
                                                      const std::string& id,
                                                      const std::string& root,
                                                      const std::string& directory,
                                                      const std::optional<std::string>& legacy,
                                                      const services::CancelFlag& cancel) {
  std::string database = (std::filesystem::path(directory) / "catalog.velk").string();
  struct stat st {};
  bool exists = ::stat(database.c_str(), &st) == 0;
  // Only ENOENT counts as a new catalogue. Another failure, such as EACCES, ends the open here,
  // since the database may exist and must not be taken for absent. errno is read straight after
  // stat, before another call can change it.
  if (!exists && errno != ENOENT) return std::unexpected(IndexError{os_error_text(errno)});

  services::IndexPtr seed;
  if (!exists && legacy) {
    // The import only saves the first build some work: whatever stops it,
    // the catalogue is built from the disk instead. A cancelled import stops
    // the open below, at its own look at the flag.
    if (auto loaded = services.catalogue->load_legacy(root, *legacy, cancel))
      seed = std::move(*loaded);
  }
  // `seed` is still null when the database exists, no legacy path was given or the import failed.
  auto source = services.catalogue->open(directory, id, root, std::move(seed), cancel);
  if (!source) return std::unexpected(index_error(source.error()));
  return Ref<Catalog>::make(id, root, std::move(*source));
}

services::Root Catalog::scan_root(const ScanRoot& root) const {
  return services::Root{root_, root.exclude, root.delegated, root.device, root.inode};
}

std::expected<void, IndexError> Catalog::refresh(bool with_text,
                                                 const std::vector<std::string>& files,
                                                 const ScanRoot& root,
                                                 const services::CancelFlag& cancel) {
  return lift(source_->refresh(scan_root(root), files, with_text, cancel));
}

std::expected<void, IndexError> Catalog::rebuild(const ScanRoot& root,
                                                 const services::CancelFlag& cancel) {
  return lift(source_->rebuild(scan_root(root), cancel));
}

std::expected<void, IndexError> Catalog::process_batch(const ScanRoot& root,
                                                       const services::CancelFlag& cancel) {
  return lift(source_->process_batch(scan_root(root), cancel));
}

std::expected<void, IndexError> Catalog::disable_text(const services::CancelFlag& cancel) {
  return lift(source_->disable_text(cancel));
}

std::expected<std::vector<std::string>, IndexError> Catalog::text_issues() {
  return lift(source_->text_issues(kTextIssueLines));
}

// The temporary from snapshot() lives until stats_of has returned, and the result holds values,
// not references into the index.
ScanStats Catalog::stats() const { return stats_of(*source_->snapshot()); }

ScanStats stats_of(const services::Index& index) {
  const auto& f = index.facts();
  uint64_t text_files = index.text_files();
  uint64_t accounted = text_files + f.queued;
  // Unsigned addition wraps, so a sum below text_files reveals an overflow. With 10 candidates, 6
  // text files and 3 queued, skipped_text is 1; with 5 queued, 11 exceeds 10 and it is 0.
  bool overflow = accounted < text_files;
  return ScanStats{
      .extended_text = f.extended_text,
      .revision = f.revision,
      .items = index.count(),
      .building = f.crawl_cursor.has_value(),
      .with_text = f.with_text,
      .queued = f.queued,
      .skipped = f.skipped,
      .text_files = text_files,
      .skipped_text = overflow || f.text_candidates < accounted ? 0 : f.text_candidates - accounted,
  };
}

}  // namespace pw::bridge
