// The in-memory catalogue service: stands in for the catalogue layer until it
// exists. A catalogue lives in process memory, keyed by its folder, for as long
// as the process does (the folder and an empty "catalog.velk" are created on
// disk so that the open path behaves as with the real database). Scans walk the
// real directory tree of the root. Tests reach a catalogue's state to publish
// records of their choice and to count the operations it ran.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/poison_mutex.h"
#include "services/services.h"

namespace pw::bridge::services {

// One record of an in-memory catalogue.
struct InMemoryEntry {
  std::string relative;  // "/"-separated key below the root, never empty
  uint64_t bytes = 0;
  int64_t modified = 0;
  uint32_t nanos = 0;
  FileKind kind = FileKind::Document;
  std::optional<std::string> excerpt;
  float score = 0;
};

// A published snapshot: the records sorted by key and the catalogue's facts.
class InMemoryIndex final : public Index {
 public:
  InMemoryIndex(std::vector<InMemoryEntry> entries, Facts facts, uint64_t text_files)
      : entries_(std::move(entries)), facts_(facts), text_files_(text_files) {}
  const Facts& facts() const override { return facts_; }
  uint64_t count() const override { return entries_.size(); }
  uint64_t text_files() const override { return text_files_; }
  const std::vector<InMemoryEntry>& entries() const { return entries_; }

 private:
  std::vector<InMemoryEntry> entries_;
  Facts facts_;
  uint64_t text_files_;
};

// The stored state of one catalogue folder (what its database would hold).
class InMemoryCatalogueState {
 public:
  explicit InMemoryCatalogueState(std::string source_id) : source_id_(std::move(source_id)) {}
  InMemoryCatalogueState(const InMemoryCatalogueState&) = delete;
  InMemoryCatalogueState& operator=(const InMemoryCatalogueState&) = delete;

  // What writers change, guarded by `writer_`.
  struct Data {
    std::map<std::string, InMemoryEntry> entries;
    std::set<std::string> queued;   // keys awaiting text extraction
    std::set<std::string> indexed;  // keys in the content index
    std::map<std::string, std::string> issues;
    std::optional<uint64_t> crawl_cursor;
    uint64_t skipped = 0;
    uint64_t revision = 0;
    bool with_text = false;
    bool extended_text = false;
  };

  const std::string& source_id() const { return source_id_; }
  IndexPtr snapshot();

  // Runs `change` under the writer lock, then publishes the new state.
  template <typename F>
  auto write(F&& change) {
    auto data = writer_.lock_or_fault("catalogue writer lock");
    auto result = change(*data);
    if (result) publish(*data);
    return result;
  }

  // Runs `look` on the stored state under the writer lock, publishing nothing.
  template <typename F>
  auto read(F&& look) {
    auto data = writer_.lock_or_fault("catalogue writer lock");
    return look(std::as_const(*data));
  }

  // Tests: replaces every record (the first build counts as finished) and publishes.
  void replace_entries(std::vector<InMemoryEntry> entries);

  // Operations run so far, for tests.
  std::atomic<uint64_t> rebuilds{0};
  std::atomic<uint64_t> refreshes{0};
  std::atomic<uint64_t> batches{0};

 private:
  void publish(const Data& data);

  const std::string source_id_;
  // The writer lock: serialises every change. Taken before `published_`.
  pw::Mutex<Data> writer_;
  // The published snapshot; held only to copy or swap the pointer. Innermost.
  pw::RwLock<IndexPtr> published_{std::make_shared<InMemoryIndex>(
      std::vector<InMemoryEntry>{}, Index::Facts{.crawl_cursor = 0}, 0)};
};

class InMemoryCatalogue final : public CatalogueService {
 public:
  using LegacyLoader = std::function<Result<IndexPtr>(
      const std::string& root, const std::string& path, const CancelFlag& cancel)>;

  Result<std::unique_ptr<Source>> open(const std::string& directory, const std::string& id,
                                       const std::string& root, IndexPtr seed,
                                       const CancelFlag& cancel) override;
  // A missing file fails with kind Missing; any other file fails as
  // unreadable (this service cannot read legacy snapshots), unless a test
  // installed its own loader.
  Result<IndexPtr> load_legacy(const std::string& root, const std::string& path,
                               const CancelFlag& cancel) override;

  // The state kept for `directory`, if a catalogue was opened there.
  std::shared_ptr<InMemoryCatalogueState> state(const std::string& directory);
  void set_legacy_loader(LegacyLoader loader);
  std::atomic<uint64_t> legacy_loads{0};

 private:
  struct Registry {
    std::map<std::string, std::shared_ptr<InMemoryCatalogueState>> by_directory;
    LegacyLoader legacy_loader;
  };
  // Guards the registry. Lock order: this first, then a catalogue's writer
  // lock (open seeds a new catalogue under both), then its snapshot lock.
  pw::Mutex<Registry> registry_;
};

}  // namespace pw::bridge::services
