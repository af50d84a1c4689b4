/*
 * Keeps catalogues as maps in process memory and fills them by walking real directories. Source
 * handles opened on one folder share a single state, so they work on the same records. Changes run
 * as callbacks of the state's write, which holds the writer lock and, if the callback succeeds,
 * publishes a new snapshot for readers. Opening a new catalogue sets a crawl cursor of 0, a full
 * walk clears it, and text batches drain the queue that settle_text derives from the records.
 */
#include "doubles/in_memory_catalogue.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/os_error.h"
#include "base/utf8.h"
#include "core/scan/path_key.h"
#include "core/text/file_kind.h"
#include "doubles/in_memory_search.h"
#include "services/service_messages.h"

namespace pw::bridge::services {
namespace {

namespace fs = std::filesystem;

// Files handed to one text batch at most.
constexpr size_t kBatchRows = 8192;
// Entries walked between two looks at the cancel flag.
constexpr size_t kCancelStride = 256;

// lstat does not follow a final symbolic link, so a root path naming one is reported as not a
// folder.
Result<void> check_root(const Root& root) {
  struct stat st {};
  if (::lstat(std::string(root.path).c_str(), &st) != 0)
    return std::unexpected(failure(std::string(kMsgRootUnavailable)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(failure(std::string(kMsgRootNotFolder)));
  // Device and inode both 0 mean that no identity is known, and the comparison is skipped. If
  // either is set, both must match: 5 and 0 against an actual 5 and 42 fails.
  bool identified = root.device != 0 || root.inode != 0;
  if (identified && (st.st_dev != root.device || st.st_ino != root.inode))
    return std::unexpected(failure(std::string(kMsgRootIdentityChanged)));
  return {};
}

bool is_text_candidate(const InMemoryEntry& e) { return e.kind == FileKind::Document; }

// The record of the file system entry at `path`, if it can be read and named.
std::optional<InMemoryEntry> read_entry(const std::string& path, std::string relative) {
  struct stat st {};
  // Links are described as themselves, so a link to a folder does not become a Folder record. A
  // key that is not UTF-8 gives no record.
  if (::lstat(path.c_str(), &st) != 0 || !is_utf8(relative)) return std::nullopt;
  InMemoryEntry e;
  e.relative = std::move(relative);
  e.modified = st.st_mtim.tv_sec;
  e.nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  if (S_ISDIR(st.st_mode)) {
    e.kind = FileKind::Folder;
  } else {
    e.bytes = static_cast<uint64_t>(st.st_size);
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole key is the name.
    // "docs/Report.PDF" yields the extension "pdf", while ".profile", with its dot at 0, counts as
    // having none.
    auto name = e.relative.substr(e.relative.rfind('/') + 1);
    auto dot = name.rfind('.');
    e.kind = pw::core::file_kind_from_extension(
        dot == std::string::npos || dot == 0 ? std::string() : lower_ascii(name.substr(dot + 1)));
  }
  return e;
}

// Excluded paths are compared with the entry's full path, not with its relative key.
bool excluded_by(const Root& root, const std::string& path) {
  for (const auto& ex : root.exclude)
    if (core::lies_at_or_below(path, ex)) return true;
  return false;
}
bool is_delegated(const Root& root, const std::string& path) {
  for (const auto& d : root.delegated)
    if (core::lies_at_or_below(path, d)) return true;
  return false;
}

// Walks the whole root: every entry except excluded paths and what lies
// strictly inside a delegated sub-root.
Result<std::map<std::string, InMemoryEntry>> walk(const Root& root, uint64_t& skipped,
                                                  const CancelFlag& cancel) {
  std::map<std::string, InMemoryEntry> out;
  std::error_code ec;
  auto options = fs::directory_options::skip_permission_denied;
  // Links to directories are not followed by default, so a link cycle cannot trap the walk.
  // Folders that deny access are passed over without an error.
  fs::recursive_directory_iterator it(fs::path(std::string(root.path)), options, ec);
  if (ec) return std::unexpected(failure(os_error_text(ec.value())));
  size_t seen = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ++skipped;
      ec.clear();
      continue;
    }
    if (++seen % kCancelStride == 0) {
      if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
    }
    std::string path = it->path().string();
    if (excluded_by(root, path)) {
      // An excluded folder is not entered, which spares testing everything below it, and it does
      // not count as skipped.
      it.disable_recursion_pending();
      continue;
    }
    // Only the descent stops here; the delegated folder itself is still recorded below.
    if (is_delegated(root, path)) it.disable_recursion_pending();
    auto key = core::relative_key(root.path, path);
    auto entry = key ? read_entry(path, std::move(*key)) : std::nullopt;
    // An entry that has no key, vanished since it was listed or has an unusable name is counted
    // and does not end the walk.
    if (!entry) {
      ++skipped;
      continue;
    }
    out.emplace(entry->relative, std::move(*entry));
  }
  // Catches a cancel raised after the last stride: a tree of 100 entries is never checked inside
  // the loop.
  if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
  return out;
}

// Replaces every record with a complete walk of the root; the first build is
// then finished.
Result<void> rewalk(InMemoryCatalogueState::Data& d, const Root& root, const CancelFlag& cancel) {
  // The walk fills local values first, so a failed or cancelled one leaves the records, the skip
  // count and the cursor as they were.
  uint64_t skipped = 0;
  auto walked = walk(root, skipped, cancel);
  if (!walked) return std::unexpected(walked.error());
  d.entries = std::move(*walked);
  d.skipped = skipped;
  d.crawl_cursor.reset();
  return {};
}

// Keeps the text queue and the content index in step with the records.
void settle_text(InMemoryCatalogueState::Data& d) {
  // Text state of vanished records is dropped first, then the queue is rebuilt from nothing. With
  // documents a, b and c, where a is indexed and b has an issue, only c is queued. A file that
  // failed is not queued again while its issue stands.
  std::erase_if(d.indexed, [&](const std::string& k) { return !d.entries.contains(k); });
  std::erase_if(d.issues, [&](const auto& kv) { return !d.entries.contains(kv.first); });
  d.queued.clear();
  if (!d.with_text) return;
  for (const auto& [key, e] : d.entries)
    if (is_text_candidate(e) && !d.indexed.contains(key) && !d.issues.contains(key))
      d.queued.insert(key);
}

class InMemorySource final : public Source {
 public:
  explicit InMemorySource(std::shared_ptr<InMemoryCatalogueState> state)
      : state_(std::move(state)) {}

  IndexPtr snapshot() const override { return state_->snapshot(); }

  Result<void> refresh(const Root& root, std::span<const std::string> files, bool with_text,
                       const CancelFlag& cancel) override {
    // Counted before the root check, so failed refreshes count too.
    state_->refreshes.fetch_add(1, std::memory_order_relaxed);
    return state_->write([&](InMemoryCatalogueState::Data& d) -> Result<void> {
      if (auto ok = check_root(root); !ok) return ok;
      // While the first build is unfinished the file list is ignored and the whole root is walked.
      if (d.crawl_cursor || files.empty()) {
        if (auto ok = rewalk(d, root, cancel); !ok) return ok;
      } else {
        for (const auto& file : files) {
          if (auto ok = check_cancel(cancel); !ok) return ok;
          // Old records go before the file is read again, so a deleted or newly excluded file
          // disappears. The added "/" limits the match to real descendants: "docs" drops
          // "docs/a.txt" but keeps "docs2/b.txt".
          std::erase_if(d.entries, [&](const auto& kv) {
            return kv.first == file || kv.first.starts_with(file + "/");
          });
          std::string path = std::string(root.path) + "/" + file;
          if (!excluded_by(root, path))
            if (auto e = read_entry(path, file)) d.entries.emplace(file, std::move(*e));
        }
      }
      d.with_text = with_text;
      // Must follow the assignment of with_text, which decides whether anything is queued.
      settle_text(d);
      ++d.revision;
      return {};
    });
  }

  Result<void> rebuild(const Root& root, const CancelFlag& cancel) override {
    state_->rebuilds.fetch_add(1, std::memory_order_relaxed);
    return state_->write([&](InMemoryCatalogueState::Data& d) -> Result<void> {
      if (auto ok = check_root(root); !ok) return ok;
      if (auto ok = rewalk(d, root, cancel); !ok) return ok;
      // Must precede settle_text, which leaves out keys that are indexed or have an issue; cleared
      // later, those files would not be queued again.
      d.indexed.clear();  // the text index is reset with a rebuild
      d.issues.clear();
      settle_text(d);
      ++d.revision;
      return {};
    });
  }

  Result<void> process_batch(const Root& root, const CancelFlag& cancel) override {
    state_->batches.fetch_add(1, std::memory_order_relaxed);
    return state_->write([&](InMemoryCatalogueState::Data& d) -> Result<void> {
      if (auto ok = check_root(root); !ok) return ok;
      size_t done = 0;
      // One call takes at most 8192 keys in key order; of 10000 queued, 1808 wait for the next
      // call.
      while (!d.queued.empty() && done < kBatchRows) {
        if (auto ok = check_cancel(cancel); !ok) return ok;
        // The key is copied because erasing the element destroys the original.
        std::string key = *d.queued.begin();
        d.queued.erase(d.queued.begin());
        // No content is read: whether the file opens decides between indexed and issue.
        std::ifstream file(std::string(root.path) + "/" + key, std::ios::binary);
        if (file)
          d.indexed.insert(key);
        else
          d.issues[key] = std::string(kMsgUnreadableFile);
        ++done;
      }
      ++d.revision;
      return {};
    });
  }

  Result<void> disable_text(const CancelFlag& cancel) override {
    return state_->write([&](InMemoryCatalogueState::Data& d) -> Result<void> {
      // The flag is checked only before the first change, so the switch-off happens completely or
      // not at all.
      if (auto ok = check_cancel(cancel); !ok) return ok;
      d.with_text = false;
      d.queued.clear();
      d.issues.clear();
      d.indexed.clear();
      ++d.revision;
      return {};
    });
  }

  Result<std::vector<std::string>> text_issues(size_t limit) override {
    return state_->read([&](const InMemoryCatalogueState::Data& d) {
      std::vector<std::string> lines;
      for (const auto& [key, message] : d.issues) {
        if (lines.size() >= limit) break;
        lines.push_back(key + " · " + message);
      }
      return lines;
    });
  }

 private:
  // Shared with the registry and with other handles opened on the same folder.
  std::shared_ptr<InMemoryCatalogueState> state_;
};

}  // namespace

// Returns a copy of the pointer, so a reader keeps its snapshot unchanged through later publishes.
IndexPtr InMemoryCatalogueState::snapshot() {
  return *published_.read_or_fault("catalogue snapshot lock poisoned");
}

// Runs with the writer lock held. The records are copied before the snapshot lock is taken, so
// readers do not wait for the copying.
void InMemoryCatalogueState::publish(const Data& d) {
  std::vector<InMemoryEntry> entries;
  entries.reserve(d.entries.size());
  uint64_t candidates = 0;
  // The map's order gives the snapshot its sorting by key.
  for (const auto& [key, e] : d.entries) {
    entries.push_back(e);
    if (is_text_candidate(e)) ++candidates;
  }
  Index::Facts facts{.crawl_cursor = d.crawl_cursor,
                     .skipped = d.skipped,
                     .text_candidates = d.with_text ? candidates : 0,
                     .queued = d.queued.size(),
                     .revision = d.revision,
                     .with_text = d.with_text,
                     .extended_text = d.extended_text};
  auto index = std::make_shared<InMemoryIndex>(std::move(entries), facts, d.indexed.size());
  *published_.write_or_fault("catalogue snapshot lock poisoned") = std::move(index);
}

void InMemoryCatalogueState::replace_entries(std::vector<InMemoryEntry> entries) {
  write([&](Data& d) -> Result<void> {
    d.entries.clear();
    // When two entries share a key, the first one stays.
    for (auto& e : entries) d.entries.emplace(e.relative, std::move(e));
    d.crawl_cursor.reset();
    settle_text(d);
    ++d.revision;
    return {};
  });
}

Result<std::unique_ptr<Source>> InMemoryCatalogue::open(const std::string& directory,
                                                        const std::string& id,
                                                        const std::string& root, IndexPtr seed,
                                                        const CancelFlag& cancel) {
  (void)root;
  if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(failure(os_error_text(ec.value())));
  std::string database = (fs::path(directory) / "catalog.velk").string();
  if (!fs::exists(database, ec)) {
    std::ofstream touch(database, std::ios::binary | std::ios::app);
    // A stream need not set errno, so EIO stands in for 0 and the text still describes an error.
    if (!touch) return std::unexpected(failure(os_error_text(errno ? errno : EIO)));
  }
  // Different spellings of one folder must lead to one catalogue; state() derives its key in the
  // same way.
  std::string key = fs::weakly_canonical(directory, ec).string();
  if (ec) key = directory;

  // Held until the return, so two opens of a new folder cannot both create its state.
  auto registry = registry_.lock_or_fault("catalogue registry lock");
  // For a new folder this inserts a null pointer, which the else branch fills.
  auto& state = registry->by_directory[key];
  if (state) {
    // Reopening needs the same id, and a seed is then ignored.
    if (state->source_id() != id) return std::unexpected(failure(std::string(kMsgSourceMismatch)));
  } else {
    state = std::make_shared<InMemoryCatalogueState>(id);
    if (seed) {
      // The seed must be an InMemoryIndex, since only that type gives access to its records.
      auto* legacy = dynamic_cast<const InMemoryIndex*>(seed.get());
      PW_ASSERT(legacy != nullptr);
      state->write([&](InMemoryCatalogueState::Data& d) -> Result<void> {
        for (const auto& e : legacy->entries()) d.entries.emplace(e.relative, e);
        d.crawl_cursor = 0;  // the seeded catalogue still needs its first walk
        return {};
      });
    } else {
      state->write([](InMemoryCatalogueState::Data& d) -> Result<void> {
        // The stored cursor starts out empty, which would mean a finished build; 0 makes the first
        // refresh walk everything even when it is given a file list.
        d.crawl_cursor = 0;
        return {};
      });
    }
  }
  return std::make_unique<InMemorySource>(state);
}

Result<IndexPtr> InMemoryCatalogue::load_legacy(const std::string& root, const std::string& path,
                                                const CancelFlag& cancel) {
  legacy_loads.fetch_add(1, std::memory_order_relaxed);
  // The loader is copied out and the lock released at the end of this statement, so a loader may
  // call back into this service.
  LegacyLoader loader = registry_.lock_or_fault("catalogue registry lock")->legacy_loader;
  if (loader) return loader(root, path, cancel);
  if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message could change errno.
    int err = errno;
    Failure f = failure(os_error_text(err));
    if (err == ENOENT) f.kind = Failure::Kind::Missing;
    return std::unexpected(std::move(f));
  }
  return std::unexpected(failure(std::string(kMsgIndexCorrupt)));
}

std::shared_ptr<InMemoryCatalogueState> InMemoryCatalogue::state(const std::string& directory) {
  std::error_code ec;
  std::string key = fs::weakly_canonical(directory, ec).string();
  if (ec) key = directory;
  auto registry = registry_.lock_or_fault("catalogue registry lock");
  // Uses find, not [], so that asking about an unopened folder adds no empty entry.
  auto it = registry->by_directory.find(key);
  return it == registry->by_directory.end() ? nullptr : it->second;
}

void InMemoryCatalogue::set_legacy_loader(LegacyLoader loader) {
  registry_.lock_or_fault("catalogue registry lock")->legacy_loader = std::move(loader);
}

}  // namespace pw::bridge::services
