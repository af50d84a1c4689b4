// The two scans of a catalogue: the bounded breadth-first crawl of the first
// build (`Index::seed`) and the reconciliation with changed paths or the whole
// folder (`Index::reconcile`). Both read the snapshot they are called on and
// return a change set; nothing of a failed scan becomes visible.
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/internal_fault.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/update.h"
#include "walker.h"

namespace pw::core {
namespace {

// Folders one crawl step reads at most.
constexpr size_t kCrawlFolders = 256;
// New records after which a crawl step ends with the folder that brought them.
constexpr size_t kCrawlRecords = 8192;
// Remembered paths up to which blocks are screened before their records are
// compared; with more, every block is examined.
constexpr size_t kScreenPaths = 5;

CatalogError system_error(int err) { return CatalogError::other(os_error_text(err)); }

bool contains(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The root folder without trailing "/" ("" for "/"), so that base + "/" +
// relative is the absolute path of a relative one.
std::string_view path_base(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

// An empty `relative` adds no trailing "/": ("/srv", "a/b") gives "/srv/a/b" and ("/srv", "")
// gives "/srv". Only an empty base with an empty path gives "/" itself.
std::string absolute(std::string_view base, std::string_view relative) {
  std::string path;
  path.reserve(base.size() + 1 + relative.size());
  path += base;
  if (!relative.empty() || path.empty()) path += '/';
  path += relative;
  return path;
}

// Tests the first byte of each component, so "a/.b/c" is hidden by its second one. Empty
// components, as in "a//b", are passed over.
bool has_hidden_component(std::string_view relative) {
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (end > start && relative[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

// Remembered changed paths, ordered by their bytes.
using Remembered = std::map<std::string, std::optional<FileStatus>, std::less<>>;

// Whether `path` lies strictly under a remembered path (its text before one
// of its "/" is remembered).
bool under_remembered(std::string_view path, const Remembered& remembered) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    if (remembered.contains(path.substr(0, slash))) return true;
  return false;
}

}  // namespace

// The records double as the queue of the crawl. Position 0 is the root folder and position p is
// the record with id p - 1. Entries found are added as new records behind it, so their folders are
// read after those already waiting, and the stored cursor is all a later step needs to go on.
std::expected<Changes, CatalogError> Index::seed(const Root& root,
                                                 const std::atomic<bool>& cancel) const {
  if (auto valid = root.validate(); !valid) return std::unexpected(valid.error());
  PW_ASSERT(crawl_cursor.has_value());
  Changes changes(*this, block_count() == 0 ? 0 : block_count() - 1);
  Index& index = changes.index;
  const std::string_view base = path_base(root.folder());
  uint64_t position = *crawl_cursor;
  if (position > count()) {
    index.crawl_cursor.reset();
    return changes;
  }
  size_t folders_read = 0;
  size_t added = 0;
  // Grows with each record added below, so folders found in this step can still be read in this
  // step.
  uint64_t records = index.count();
  std::string folder;    // absolute path of the folder being read
  std::string relative;  // relative path of the folder, then of each entry
  std::string child;     // absolute path of an entry
  for (;;) {
    if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
    bool readable = true;
    if (position == 0) {
      relative.clear();
      folder = absolute(base, "");
    } else {
      // Position kBlockRecords + 1 gives id kBlockRecords, which is record 0 of block 1. The block
      // comes from `index`, not from this snapshot, because the record may have been added a
      // moment ago.
      const uint64_t id = position - 1;
      const Block& block = index.block(id / kBlockRecords);
      const Record& record = block.record(id % kBlockRecords);
      relative = pw::core::relative(record, block.pool());
      folder = absolute(base, relative);
      if (!record.is_folder() || root.boundary(folder)) {
        readable = false;
      } else {
        // The record may date from an earlier step, so the disk is asked again. A path that fails,
        // is gone or is no longer a folder is passed over without being counted as skipped.
        auto status = root.inspect(relative);
        readable = status && *status && (*status)->is_folder();
      }
    }
    if (readable) {
      auto listing = DirListing::open(AT_FDCWD, folder.c_str());
      if (!listing) {
        // Without the root there is nothing to catalogue, so its failure ends the step. Any other
        // folder that cannot be opened costs one skipped count and the crawl goes on.
        if (position == 0) return std::unexpected(system_error(listing.error()));
        ++index.skipped;
      } else {
        // `relative` is reused as a buffer: each entry cuts it back to the folder's own length
        // before its name is appended.
        const size_t relative_length = relative.size();
        for (;;) {
          if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
          auto entry = listing->next();
          // A listing that breaks off counts once as skipped. The entries it already gave stay,
          // and the folder still counts as read.
          if (!entry) {
            ++index.skipped;
            break;
          }
          if (!*entry) break;
          const std::string_view name = (*entry)->name;
          if (name.starts_with('.')) continue;
          child = folder;
          if (child.back() != '/') child += '/';
          child += name;
          if (root.excluded(child)) continue;
          relative.resize(relative_length);
          if (!relative.empty()) relative += '/';
          relative += name;
          if (!is_utf8(relative)) {
            ++index.skipped;
            continue;
          }
          auto status = read_status(listing->fd(), name.data());
          if (!status) {
            ++index.skipped;
            continue;
          }
          // Special files and entries on another device are left out on purpose, so they do not
          // count as skipped.
          if (status->type == FileType::Other || status->device != root.device()) continue;
          if (auto ok = changes.observe(relative, std::nullopt, *status); !ok)
            return std::unexpected(ok.error());
          ++added;
          ++records;
        }
        ++folders_read;
        // Tested only after a whole folder, as the cursor cannot point into the middle of a
        // listing. A step with 8000 new records that reads a folder of 500 more ends with 8500.
        if (added >= kCrawlRecords || folders_read == kCrawlFolders) {
          if (position < records)
            index.crawl_cursor = position + 1;
          else
            index.crawl_cursor.reset();
          return changes;
        }
      }
    }
    if (position + 1 > records) {
      index.crawl_cursor.reset();
      return changes;
    }
    ++position;
  }
}

// `existing` holds the kept records in question. Each one found on disk is taken out and compared,
// and what is left at the end is removed as gone. An error that could hide kept records must
// therefore fail the scan, or they would be dropped as if deleted.
std::expected<Changes, CatalogError> Index::reconcile(const Root& root,
                                                      std::span<const std::string> changed,
                                                      const std::atomic<bool>& cancel) const {
  if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
  if (auto valid = root.validate(); !valid) return std::unexpected(valid.error());
  const std::string_view base = path_base(root.folder());

  // Sort out the changed paths; any of them may turn the scan into a full walk.
  bool full = changed.empty();
  Remembered remembered;
  uint64_t invalid_names = 0;
  for (const std::string& path : changed) {
    if (full) break;
    // A path outside the root, or the root itself, cannot be narrowed to a part of the catalogue,
    // so everything is walked.
    auto relative = relative_to(path, root.folder());
    if (!relative || relative->empty()) {
      full = true;
      break;
    }
    if (root.excluded(path) || has_hidden_component(*relative)) continue;
    // A name that is not UTF-8 cannot be recorded; count it as a walk would.
    if (!is_utf8(*relative)) {
      ++invalid_names;
      continue;
    }
    auto status = root.inspect(*relative);
    if (!status) {
      full = true;
      break;
    }
    // An empty status is kept too: it marks a path that no longer exists, whose records must go. A
    // path given twice keeps its last status.
    remembered.insert_or_assign(std::move(*relative), *status);
  }
  if (full) remembered.clear();

  Changes changes(*this, 0);
  Index& index = changes.index;
  PathIds existing;
  std::vector<std::string> walk;
  if (full) {
    existing.reserve(count());
    for (size_t k = 0; k < block_count(); ++k) {
      if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
      const Block& b = block(k);
      for (size_t i = 0; i < b.size(); ++i)
        existing.emplace(pw::core::relative(b.record(i), b.pool()), record_id(k, i));
    }
    // A full walk counts skipped entries afresh, while a partial one adds to the count carried
    // over.
    index.skipped = 0;
    walk.push_back(absolute(base, ""));
  } else {
    index.skipped += invalid_names;
    existing.reserve(remembered.size());
    std::vector<std::string_view> screens;
    for (const auto& [path, status] : remembered) {
      if (screens.size() == kScreenPaths) break;
      screens.push_back(path);
    }
    for (size_t k = 0; k < block_count() && !screens.empty(); ++k) {
      if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
      const Block& b = block(k);
      // The pool search only rules blocks out, and the records are still compared one by one. One
      // search serves a folder and everything below it, since their paths contain its path. With
      // kScreenPaths or more remembered paths the search is left out.
      const bool examined =
          screens.size() == kScreenPaths ||
          std::ranges::any_of(screens, [&](std::string_view s) { return contains(b.pool(), s); });
      if (!examined) continue;
      for (size_t i = 0; i < b.size(); ++i) {
        const std::string_view path = pw::core::relative(b.record(i), b.pool());
        if (remembered.contains(path) || under_remembered(path, remembered))
          existing.emplace(path, record_id(k, i));
      }
    }
    for (const auto& [path, status] : remembered) {
      // With "a" and "a/b" both remembered, only "a" is handled, as that settles everything below
      // it. A path without a status stays in `existing`, so its records are removed at the end.
      if (under_remembered(path, remembered) || !status) continue;
      std::string folder = absolute(base, path);
      if (status->is_folder() && !root.boundary(folder)) walk.push_back(std::move(folder));
      std::optional<uint64_t> id;
      if (auto found = existing.find(path); found != existing.end()) {
        id = found->second;
        existing.erase(found);
      }
      if (auto ok = changes.observe(path, id, *status); !ok) return std::unexpected(ok.error());
      // Read back from `index` after `observe`, so the map holds the record as it is now.
      if (id)
        changes.changed.insert_or_assign(
            path, index.block(*id / kBlockRecords).record(*id % kBlockRecords));
    }
  }

  for (const std::string& folder : walk) {
    Walker walker(folder);
    while (auto item = walker.next()) {
      if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
      if (!*item) {
        const WalkError& error = item->error();
        // Passing over a folder or file the catalogue held would leave its records in `existing`
        // and so remove them. Only errors on paths new to the catalogue are counted and skipped.
        if (error.depth == 0 || previously_indexed(root.folder(), error.path))
          return std::unexpected(system_error(error.error));
        ++index.skipped;
        continue;
      }
      const WalkEntry& entry = **item;
      if (entry.type == FileType::Other) continue;
      // Nothing is taken out of `existing` here, so records kept from before such a path was
      // excluded are removed.
      if (entry.name.starts_with('.') || root.excluded(entry.path)) {
        walker.skip_current();
        continue;
      }
      // A boundary folder is not entered, but its own entry still goes through the checks below
      // and may be recorded.
      if (root.boundary(entry.path)) walker.skip_current();
      // With base "/srv/data", "/srv/data/x/y" gives "x/y". For the root "/" the base is empty and
      // only the leading "/" is cut.
      const std::string_view relative = entry.path.substr(base.size() + 1);
      if (!is_utf8(relative)) {
        ++index.skipped;
        continue;
      }
      auto status = walker.status();
      if (!status) {
        if (previously_indexed(root.folder(), entry.path))
          return std::unexpected(system_error(status.error()));
        ++index.skipped;
        walker.skip_current();
        continue;
      }
      if (status->type == FileType::Other || status->device != root.device()) {
        walker.skip_current();
        continue;
      }
      std::optional<uint64_t> id;
      if (auto found = existing.find(relative); found != existing.end()) {
        id = found->second;
        existing.erase(found);
      }
      if (auto ok = changes.observe(relative, id, *status); !ok) return std::unexpected(ok.error());
    }
  }

  // Reached only when every walk has succeeded, so what is left was truly not found.
  if (auto ok = changes.remove_missing(std::move(existing), cancel); !ok)
    return std::unexpected(ok.error());
  return changes;
}

// Tells whether passing over `path` after an error could lose kept records. Without a path, or
// with one outside the root, any block at all counts as yes.
bool Index::previously_indexed(std::string_view root, std::optional<std::string_view> path) const {
  if (!path || !lies_under(*path, root)) return block_count() > 0;
  const std::optional<std::string> relative = relative_to(*path, root);
  if (relative->empty()) return true;
  // Without a "/" `rfind` gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = std::string_view(*relative).substr(relative->rfind('/') + 1);
  for (size_t k = 0; k < block_count(); ++k) {
    const Block& b = block(k);
    if (!contains(b.pool(), name)) continue;
    for (const Record& record : b.records()) {
      const std::string_view held = pw::core::relative(record, b.pool());
      // The "/" must follow directly, so "ab/c" does not count as lying below "a".
      if (held.size() > relative->size() && held.starts_with(*relative) &&
          held[relative->size()] == '/')
        return true;
      // A folder record with nothing below it does not count, unlike a file's own record.
      if (held == *relative && !record.is_folder()) return true;
    }
  }
  return false;
}

}  // namespace pw::core
