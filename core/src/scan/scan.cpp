// The two scans of a catalogue: the bounded breadth-first crawl of the first
// build (`Index::seed`) and the reconciliation with changed paths or the whole
// folder (`Index::reconcile`). Both read the snapshot they are called on and
// return a change set; nothing of a failed scan becomes visible.
#include <fcntl.h>
#include <string.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "base/internal_fault.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/scan/update.h"
#include "scan/walker.h"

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

std::string absolute(std::string_view base, std::string_view relative) {
  std::string path;
  path.reserve(base.size() + 1 + relative.size());
  path += base;
  if (!relative.empty() || path.empty()) path += '/';
  path += relative;
  return path;
}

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

// Whether `path` lies strictly under a path of `remembered` (a map or set of
// relative paths): its text before one of its "/" is there.
template <typename Paths>
bool under_remembered(std::string_view path, const Paths& remembered) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    if (remembered.contains(path.substr(0, slash))) return true;
  return false;
}

// The remembered paths for the record-by-record test of the existing map:
// hashed, and with their first components so that records in other top
// folders are passed over after one lookup. Keeps views of the keys of the
// maps it is made from, which must outlive it.
class RememberedSet {
 public:
  // `trees` cover their paths and everything below them; `alone` (if any)
  // cover their paths only.
  explicit RememberedSet(const Remembered& trees, const Remembered* alone = nullptr) {
    trees_.reserve(trees.size());
    for (const auto& [path, status] : trees) {
      trees_.insert(path);
      tops_.insert(std::string_view(path).substr(0, path.find('/')));
    }
    if (!alone) return;
    for (const auto& [path, status] : *alone) {
      alone_.insert(path);
      tops_.insert(std::string_view(path).substr(0, path.find('/')));
    }
  }
  // A covered path itself, or anything whose text before one of its "/"
  // is one that covers what lies below it.
  bool covers(std::string_view path) const {
    const size_t first = path.find('/');
    if (!tops_.contains(path.substr(0, first))) return false;
    if (trees_.contains(path) || alone_.contains(path)) return true;
    for (size_t slash = first; slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (trees_.contains(path.substr(0, slash))) return true;
    return false;
  }

 private:
  std::unordered_set<std::string_view> trees_;
  std::unordered_set<std::string_view> alone_;
  std::unordered_set<std::string_view> tops_;
};

// Finds one needle in many haystacks; skips ahead by up to the needle's
// length, so long paths are screened much faster than byte by byte.
class Finder {
 public:
  explicit Finder(std::string_view needle)
      : needle_(needle), searcher_(needle.begin(), needle.end()) {}
  bool in(std::string_view haystack) const {
    if (needle_.size() < kShortNeedle) return contains(haystack, needle_);
    return std::search(haystack.begin(), haystack.end(), searcher_) != haystack.end();
  }

 private:
  // Below this length the library's byte search is as fast.
  static constexpr size_t kShortNeedle = 8;
  std::string_view needle_;
  std::boyer_moore_horspool_searcher<std::string_view::const_iterator> searcher_;
};

// New records bound for blocks that a scan appends, filled on the pool one
// block at a time while the scan goes on. Once a scan's fill cursor has passed
// every block it started with, each further new record goes to the end, 8192
// to a block, and nothing else of the scan touches those blocks before they
// are appended; so building them elsewhere gives exactly the blocks that
// adding the records one after the other gives.
class BlockAppender {
 public:
  explicit BlockAppender(bool parallel) : parallel_(parallel), group_(scan_threads()) {
    start_chunk();
  }
  ~BlockAppender() {
    try {
      group_.wait();
    } catch (...) {
      // Only reached when the scan already failed; its blocks are dropped.
    }
  }
  BlockAppender(const BlockAppender&) = delete;
  BlockAppender& operator=(const BlockAppender&) = delete;

  void add(std::string_view relative, uint64_t size, FileTime time) {
    chunk_->records.push_back({static_cast<uint32_t>(chunk_->paths.size()),
                               static_cast<uint32_t>(relative.size()), size, time});
    chunk_->paths += relative;
    if (chunk_->records.size() == kBlockRecords) dispatch();
  }

  // Waits for the blocks and appends them to `changes` in order. Fails with
  // the refusal message of the first record a block refused.
  std::expected<void, CatalogError> finish(Changes& changes) {
    if (!chunk_->records.empty()) dispatch();
    group_.wait();
    for (const auto& built : built_)
      if (built->refused)
        return std::unexpected(CatalogError::other(std::string(kRecordRefusedMessage)));
    for (auto& built : built_) changes.index.append_block(std::move(built->block));
    if (!built_.empty()) changes.fill_cursor = changes.index.block_count() - 1;
    built_.clear();
    return {};
  }

 private:
  struct Pending {
    uint32_t path_offset;
    uint32_t path_length;
    uint64_t size;
    FileTime time;
  };
  struct Chunk {
    std::string paths;  // the records' relative paths, back to back
    std::vector<Pending> records;
  };
  struct Built {
    Block block;
    bool refused = false;
  };

  void start_chunk() {
    chunk_ = std::make_shared<Chunk>();
    chunk_->records.reserve(kBlockRecords);
  }

  static void build(Built& out, const Chunk& chunk) {
    const std::string_view paths = chunk.paths;
    for (const Pending& r : chunk.records) {
      if (!out.block.push(paths.substr(r.path_offset, r.path_length), r.size, r.time)) {
        out.refused = true;
        return;
      }
    }
  }

  void dispatch() {
    Built& out = *built_.emplace_back(std::make_unique<Built>());
    if (parallel_)
      group_.run([&out, chunk = chunk_] { build(out, *chunk); });
    else
      build(out, *chunk_);
    start_chunk();
  }

  const bool parallel_;
  std::shared_ptr<Chunk> chunk_;
  std::vector<std::unique_ptr<Built>> built_;  // one per dispatched chunk, in order
  TaskGroup group_;
};

// Hands every record of `changes` at or below one of the `gone` folders
// (relative paths) to `forget` (its path and id), so that the caller takes
// them out with the rest of what the walk did not find, and drops them from
// the changed-path map. Blocks are screened with the folders' paths as
// changed paths screen them.
template <typename Forget>
std::expected<void, CatalogError> forget_gone(Changes& changes,
                                              const std::vector<std::string>& gone, Forget forget,
                                              const std::atomic<bool>& cancel) {
  Remembered folders;
  for (const std::string& path : gone) folders.emplace(path, std::nullopt);
  const RememberedSet covered(folders);
  std::vector<Finder> screens;
  if (folders.size() < kScreenPaths)
    for (const auto& [path, status] : folders) screens.emplace_back(path);
  const Index& index = changes.index;
  for (size_t k = 0; k < index.block_count(); ++k) {
    if (auto ok = check_cancelled(cancel); !ok) return ok;
    const Block& b = index.block(k);
    if (!screens.empty() &&
        std::ranges::none_of(screens, [&](const Finder& f) { return f.in(b.pool()); }))
      continue;
    for (size_t i = 0; i < b.size(); ++i) {
      const std::string_view path = pw::core::relative(b.record(i), b.pool());
      if (covered.covers(path)) forget(path, record_id(k, i));
    }
  }
  std::erase_if(changes.changed, [&](const auto& entry) { return covered.covers(entry.first); });
  return {};
}

// How a walk finds the kept record of each entry it lists: by the entry's
// path in a map of every kept path (`ByPath`, what an incremental refresh
// fills with the few paths it looks at), or folder by folder against the
// kept records of the folder (`ByFolder`, for a full walk). Each walked
// folder is announced (`enter`, with its path relative to the root) before
// its entries are looked up (`find`, with the entry's relative path and its
// place in the folder's read) and closed (`leave`) once the walk has left
// it; `enter` may answer false, and the walk then stops for the other way.

class ByPath {
 public:
  // Whether `find` looks at the entry's path.
  static constexpr bool kFindsByPath = true;
  explicit ByPath(PathIds& existing) : existing_(existing) {}
  bool enter(const FolderRead& /*read*/, std::string_view /*folder*/) { return true; }
  void leave() {}
  std::optional<uint64_t> find(std::string_view relative, size_t /*item*/) {
    const auto found = existing_.find(relative);
    if (found == existing_.end()) return std::nullopt;
    const uint64_t id = found->second;
    existing_.erase(found);
    return id;
  }

 private:
  PathIds& existing_;
};

// The kept records grouped by the folder that holds them: the runs of
// records of one folder one after the other in a block, found in one pass
// over the blocks and ordered by folder. A first build appends each
// folder's entries as one run, and a walk appends each folder's new entries
// as one, so there are about as many runs as folders. Each walked folder's
// listing is compared with its kept records in order (the order of the
// listing that recorded them), or by name where they differ. A kept record
// no walked folder lists is missing.
class ByFolder {
 public:
  static constexpr bool kFindsByPath = false;
  // Groups the records of `index`, which must outlive the object. Nothing
  // when the records lie in too many runs for grouping to pay.
  static std::expected<std::optional<ByFolder>, CatalogError> group(
      const Index& index, const std::atomic<bool>& cancel) {
    ByFolder out(index);
    const uint64_t most = index.count() / 2 + kBlockRecords;
    for (size_t k = 0; k < index.block_count(); ++k) {
      if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
      const Block& b = index.block(k);
      for (size_t i = 0; i < b.size(); ++i) {
        const std::string_view path = pw::core::relative(b.record(i), b.pool());
        const size_t slash = path.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (out.runs_.empty() || out.runs_.back().block != k || out.runs_.back().folder != folder) {
          if (out.runs_.size() == most) return std::nullopt;
          out.runs_.push_back({0, folder, static_cast<uint32_t>(k), static_cast<uint32_t>(i), 0});
        }
        ++out.runs_.back().count;
      }
    }
    // Ordered by the hash of their folder first: a folder's runs are found
    // comparing numbers, not paths that share most of their bytes.
    for (Run& run : out.runs_) run.hash = folder_hash(run.folder);
    std::ranges::sort(out.runs_, [](const Run& a, const Run& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      if (const auto order = a.folder <=> b.folder; order != 0) return order < 0;
      return std::pair(a.block, a.first) < std::pair(b.block, b.first);
    });
    // Where the runs of each value of the hash's top bits begin: a folder's
    // runs are found in a few steps, not by a search over all of them that
    // misses the cache at almost every step.
    const int bits = std::bit_width(out.runs_.size());
    out.shift_ = 64 - bits;
    const size_t buckets = size_t{1} << bits;
    out.starts_.assign(buckets + 1, 0);
    size_t run = 0;
    for (size_t bucket = 0; bucket < buckets; ++bucket) {
      out.starts_[bucket] = static_cast<uint32_t>(run);
      while (run < out.runs_.size() && out.bucket(out.runs_[run].hash) == bucket) ++run;
    }
    out.starts_[buckets] = static_cast<uint32_t>(out.runs_.size());
    return out;
  }

  // Finds the kept records of the folder of `read` among its entries. False
  // when the folder holds two records of one path, which only the
  // comparison by path answers as it always has.
  bool enter(const FolderRead& read, std::string_view folder) {
    if (depth_ == levels_.size()) levels_.emplace_back();
    std::vector<uint64_t>& ids = levels_[depth_++];
    ids.assign(read.items.size(), kNone);
    kids_.clear();
    const uint64_t hash = folder_hash(folder);
    const size_t at = bucket(hash);
    const auto first = runs_.begin() + starts_[at];
    const auto last = runs_.begin() + starts_[at + 1];
    for (auto run = first; run != last; ++run) {
      if (run->hash != hash) continue;
      if (run->folder != folder) continue;
      run->visited = true;
      const Block& b = index_.block(run->block);
      for (uint32_t i = run->first; i < run->first + run->count; ++i) {
        const std::string_view path = pw::core::relative(b.record(i), b.pool());
        kids_.push_back(
            {path.substr(folder.empty() ? 0 : folder.size() + 1), record_id(run->block, i), false});
      }
    }
    // In order while the listing and the kept records agree.
    size_t next = 0;
    size_t item = 0;
    for (; item < read.items.size(); ++item) {
      if (read.items[item].kind != ReadItem::Kind::Found) continue;
      if (next == kids_.size() || kids_[next].name != read.name(read.items[item])) break;
      ids[item] = kids_[next].id;
      kids_[next++].taken = true;
    }
    if (next == kids_.size()) return true;
    // Then by name.
    std::ranges::sort(kids_, [](const Kid& a, const Kid& b) {
      if (const auto order = a.name <=> b.name; order != 0) return order < 0;
      return a.id < b.id;
    });
    if (std::ranges::adjacent_find(kids_, {}, &Kid::name) != kids_.end()) return false;
    for (; item < read.items.size(); ++item) {
      if (read.items[item].kind != ReadItem::Kind::Found) continue;
      const std::string_view name = read.name(read.items[item]);
      const auto kid = std::ranges::lower_bound(kids_, name, {}, &Kid::name);
      if (kid == kids_.end() || kid->name != name || kid->taken) continue;
      ids[item] = kid->id;
      kid->taken = true;
    }
    for (const Kid& kid : kids_)
      if (!kid.taken) missing_.push_back(kid.id);
    return true;
  }
  void leave() { --depth_; }
  std::optional<uint64_t> find(std::string_view /*relative*/, size_t item) const {
    const uint64_t id = levels_[depth_ - 1][item];
    if (id == kNone) return std::nullopt;
    return id;
  }

  // The ids of the kept records that no walked folder listed.
  std::vector<uint64_t> take_missing() {
    for (const Run& run : runs_) {
      if (run.visited) continue;
      for (uint32_t i = run.first; i < run.first + run.count; ++i)
        missing_.push_back(record_id(run.block, i));
    }
    return std::move(missing_);
  }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  static uint64_t folder_hash(std::string_view folder) {
    return std::hash<std::string_view>{}(folder);
  }
  struct Run {
    uint64_t hash;            // of `folder`
    std::string_view folder;  // relative; "" for the root
    uint32_t block;
    uint32_t first;  // the run's first record in the block
    uint32_t count;
    bool visited = false;
  };
  // A kept record of the folder in hand.
  struct Kid {
    std::string_view name;
    uint64_t id;
    bool taken;
  };

  explicit ByFolder(const Index& index) : index_(index) {}

  const Index& index_;
  std::vector<Run> runs_;
  // The runs in `runs_` whose hash's top bits (the hash shifted right by
  // `shift_`) are b lie from `starts_[b]` to `starts_[b + 1]`.
  size_t bucket(uint64_t hash) const { return shift_ >= 64 ? 0 : hash >> shift_; }
  int shift_ = 64;
  std::vector<uint32_t> starts_;
  // Per folder the walk is in, outermost first: the kept id of each entry
  // of its read. Those below `depth_` are in use; the rest are kept for reuse.
  std::vector<std::vector<uint64_t>> levels_;
  size_t depth_ = 0;
  std::vector<Kid> kids_;
  std::vector<uint64_t> missing_;
};

}  // namespace

namespace {

// Folders a crawl asks to read ahead of the one it takes, when reads go on
// across its steps.
constexpr size_t kAheadFolders = 4096;

// Called before every batch of runs is written when set (tests only).
std::function<void()>& run_writing_hook() {
  static std::function<void()> hook;
  return hook;
}

// Runs of records whose places a crawl step claimed in order
// (`Changes::claim_run`), written by the reading threads a batch at a time
// while the step goes on, so that the crawl thread itself only claims
// places. Whatever reads those records or strings, or copies their block
// into memory of its own, first waits for them (`finish`), as does the end
// of the step whichever way it ends, unless it leaves them to whoever takes
// the step (`leave`): nothing reads a record before it is written, and no
// block's pages go while a batch writes them. Each batch holds the reads
// its runs come from until it is written. Kept from one step to the next,
// as the reads are: a step looks at the records of the one before it only
// through `write_through` and `finish`.
class RunFills {
 public:
  explicit RunFills(FolderReads& reads) : reads_(reads) {}
  // Whichever way the step ends, the reads of its batches go back through
  // `discard` as the crawl's other reads do: a reading thread reuses a
  // discarded read only once nothing else holds it, and a batch let go of on
  // a reading thread would otherwise drop its hold there, unseen by it.
  ~RunFills() { finish_anyway(); }
  RunFills(const RunFills&) = delete;
  RunFills& operator=(const RunFills&) = delete;

  // Whether runs are claimed and written apart: only where reading threads
  // write them.
  bool apart() const { return reads_.parallel(); }
  // Returns once the record of id `id` is written: writes here what holds
  // it that no reading thread began, or waits for it.
  void write_through(uint64_t id) {
    // The first record of the oldest batch not known written.
    const uint64_t lowest = !handed_.empty() ? handed_.front()->first
                            : batch_         ? batch_->first
                                             : UINT64_MAX;
    if (id < lowest) return;
    if (batch_ && batch_->first <= id) handed_.push_back(std::move(batch_));
    for (const auto& batch : handed_) {
      if (batch->first > id) break;
      batch->wait();
    }
    drop_written();
  }

  // Writes the run whose places `places` are, of `records` and `strings`
  // that `read` holds, later; `first` is the id of its first record.
  void add(const Block::RunPlaces& places, std::span<const PreparedRecord> records,
           std::string_view strings, uint64_t first, const std::shared_ptr<FolderRead>& read) {
    if (!batch_) {
      batch_ = std::make_shared<Batch>();
      batch_->first = first;
    }
    batch_->runs.push_back({places, records, strings});
    if (batch_->reads.empty() || batch_->reads.back() != read) batch_->reads.push_back(read);
    batch_->weight += places.bytes + kRecordWeight * places.count;
    if (batch_->weight >= kBatchWeight) hand_over();
  }

  // Writes every run added: on this thread the batches no reading thread
  // began, waiting for the others. With `discard`, their reads are handed
  // back to the reading threads to free (as the crawl does with every read).
  void finish(bool discard = true) {
    if (batch_) handed_.push_back(std::move(batch_));
    for (const auto& batch : handed_) batch->write();
    for (const auto& batch : handed_) batch->wait();
    if (discard) {
      for (const auto& batch : handed_)
        for (auto& read : batch->reads) reads_.discard(std::move(read));
    }
    handed_.clear();
  }

  // `finish`, where nothing may throw: should the reads fail to go back
  // through `discard`, they go with their batches.
  void finish_anyway() {
    try {
      finish();
    } catch (...) {
      finish(false);
    }
  }

  // Every run added so far handed to the reading threads, and those not
  // known written as records that whoever reads them first waits for; null
  // when every one is written. The batches stay here as well: their reads
  // go back from this thread once they are written, as ever.
  std::shared_ptr<UnwrittenRecords> leave() {
    if (batch_) hand_over();
    drop_written();
    if (handed_.empty()) return nullptr;
    return std::make_shared<Unwritten>(
        std::vector<std::shared_ptr<Batch>>(handed_.begin(), handed_.end()));
  }

 private:
  // What a batch weighs per record besides its strings' bytes (the record
  // made and written), and the weight at which a batch is handed over: a
  // wake of a reading thread per a few hundred kilobytes written.
  static constexpr size_t kRecordWeight = 64;
  static constexpr size_t kBatchWeight = size_t{256} << 10;

  struct Run {
    Block::RunPlaces places;
    std::span<const PreparedRecord> records;
    std::string_view strings;
  };
  struct Batch {
    std::vector<Run> runs;
    std::vector<std::shared_ptr<FolderRead>> reads;  // what the runs come from
    uint64_t first = 0;  // the id of the first record; the batches after hold later ones
    size_t weight = 0;
    // The next run to write, taken by whichever thread comes first, and the
    // runs written: a thread that waits for the batch writes what no other
    // took, and waits only for the runs being written, not for a whole
    // batch held by a thread that lost its processor.
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> written{0};

    bool finished() const { return written.load(std::memory_order_acquire) == runs.size(); }
    // Writes the runs no thread took yet.
    void write() {
      bool first_run = true;
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
        if (first_run && run_writing_hook()) run_writing_hook()();
        first_run = false;
        Block::fill_run(runs[i].places, runs[i].records, runs[i].strings);
        if (written.fetch_add(1, std::memory_order_release) + 1 == runs.size())
          written.notify_all();
      }
    }
    // Returns once every run is written, writing those no thread took. The
    // runs other threads write take microseconds: with `look`, it looks
    // again for a while before it sleeps, as a thread woken on a loaded
    // machine waits long for a processor.
    void wait(bool look = true) {
      write();
      for (int n = 0; look && n < kLooks && !finished(); ++n) relax();
      uint32_t seen = 0;
      while ((seen = written.load(std::memory_order_acquire)) != runs.size())
        written.wait(seen, std::memory_order_acquire);
    }
  };

  // Batches another thread waits for. It touches nothing of them but their
  // runs, fixed once a batch is handed over, and the counts of runs taken
  // and written: the reads they hold go back from the crawl's thread. It
  // waits off the crawl's way, and sleeps at once rather than take a
  // processor from the threads that write.
  class Unwritten final : public UnwrittenRecords {
   public:
    explicit Unwritten(std::vector<std::shared_ptr<Batch>> batches)
        : batches_(std::move(batches)) {}
    void wait() override {
      for (const auto& batch : batches_) batch->write();
      for (const auto& batch : batches_) batch->wait(false);
    }

   private:
    std::vector<std::shared_ptr<Batch>> batches_;
  };

  // Looks at a batch being written before the waiting thread sleeps.
  static constexpr int kLooks = 2000;
  static void relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }

  // The batch goes among the handed ones first: should handing it over
  // fail to allocate, the end of the step still writes it.
  void hand_over() {
    handed_.push_back(std::move(batch_));
    const std::shared_ptr<Batch> batch = handed_.back();
    if (!reads_.hand_over([batch] { batch->write(); })) batch->write();
    drop_written();
  }

  // Forgets the batches written from the oldest on; their reads go back now,
  // not at the end of the step.
  void drop_written() {
    while (!handed_.empty() && handed_.front()->finished()) {
      for (auto& read : handed_.front()->reads) reads_.discard(std::move(read));
      handed_.pop_front();
    }
  }

  FolderReads& reads_;
  std::shared_ptr<Batch> batch_;  // not handed over yet
  std::deque<std::shared_ptr<Batch>> handed_;
};

}  // namespace

struct CrawlAhead::State {
  State(const Root& root, const std::atomic<bool>& cancel, bool across, bool leave_writes)
      : reads(root, cancel, false, across), across(across), leave_writes(leave_writes) {}

  // Forgets what was read ahead for another place of the crawl: reading
  // starts again at `position`.
  void restart(uint64_t position, uint64_t records) {
    requested.clear();
    found.clear();
    next_request = position;
    tracked = records + 1;
    reads.drop_queued();
  }

  FolderReads reads;
  // The runs of records claimed and not yet known written, from one step to
  // the next; declared after `reads`, so that they are written before the
  // reading threads stop.
  RunFills fills{reads};
  const bool across;        // kept from one step to the next
  const bool leave_writes;  // see `CrawlAhead`
  struct Ahead {
    uint64_t position;
    std::shared_ptr<FolderRead> read;
  };
  // The reads of the folders at the positions from the crawl's up to
  // `next_request`, asked for in turn, in the order the crawl takes them:
  // the read made ahead for the position's folder when there is one, a new
  // read otherwise. A position left out has no folder to read.
  std::deque<Ahead> requested;
  uint64_t next_request = 0;
  // The folder records the crawl added, by position, each with the read
  // made ahead for it (or none): every folder record from position `tracked`
  // on, so that the positions of files are passed over without a look at
  // their records.
  std::deque<Ahead> found;
  uint64_t tracked = UINT64_MAX;
  // Where the last step ended (its cursor, and the records it left); set
  // only by a step that succeeded and left a cursor.
  bool valid = false;
  uint64_t position = 0;
  uint64_t records = 0;
};

CrawlAhead::CrawlAhead(const Root& root, const std::atomic<bool>& cancel, bool leave_writes)
    : root_(root),
      cancel_(cancel),
      state_(std::make_unique<State>(root, cancel, true, leave_writes)) {}

CrawlAhead::~CrawlAhead() = default;

int64_t CrawlAhead::read_ahead() const { return state_->reads.buffered(); }

int64_t CrawlAhead::made_ahead_peak() const { return state_->reads.made_ahead_peak(); }

size_t CrawlAhead::asked_ahead() const { return state_->requested.size(); }

size_t CrawlAhead::take_freed() { return state_->reads.take_freed(); }

namespace {

// Adds the records of the entries that `held` found to `changes`, in
// listing order, as `Changes::observe` of each one after the other adds
// them, and counts the entries it could not catalogue as skipped. `records`
// counts the catalogue's records and goes on with the new ones; each new
// folder record goes to `found` with its position (its id + 1) and the read
// made ahead for it, if any. The records the reading thread built ahead go
// in as runs, each a whole stretch of the listing, claimed when the stretch
// ends and written by `fills` (or appended here, where they are not written
// apart): nothing looks at the new records before that.
std::expected<void, CatalogError> add_entries(const std::shared_ptr<FolderRead>& held,
                                              Changes& changes, const std::atomic<bool>& cancel,
                                              uint64_t& records,
                                              std::deque<CrawlAhead::State::Ahead>& found,
                                              RunFills& fills) {
  FolderRead& read = *held;
  const std::span<const PreparedRecord> prepared = read.prepared;
  const std::string_view strings = read.strings;
  // The run not yet appended: prepared[run_begin, run_end), whose strings
  // begin at `run_offset`; the strings of the records before it precede them.
  // Its first record's id is `run_first`.
  size_t run_begin = 0;
  size_t run_end = 0;
  size_t run_offset = 0;
  size_t run_bytes = 0;
  uint64_t run_first = records;
  const auto append_run = [&]() -> std::expected<void, CatalogError> {
    std::span<const PreparedRecord> run = prepared.subspan(run_begin, run_end - run_begin);
    std::string_view bytes = strings.substr(run_offset, run_bytes);
    run_begin = run_end;
    run_offset += run_bytes;
    run_bytes = 0;
    if (run.empty()) return {};
    if (fills.apart()) {
      run = run.subspan(changes.claim_run(
          run, bytes,
          [&](const Block::RunPlaces& places, std::span<const PreparedRecord> claimed,
              std::string_view claimed_strings) {
            fills.add(places, claimed, claimed_strings, run_first, held);
            run_first += places.count;
            bytes.remove_prefix(places.bytes);
          }));
      if (run.empty()) return {};
      // Appended otherwise, which may read the block's records.
      fills.finish();
    }
    return changes.add_run(run, bytes);
  };
  std::string relative;
  for (const ReadItem& item : read.items) {
    if (auto ok = check_cancelled(cancel); !ok) return ok;
    if (item.kind != ReadItem::Kind::Found) {
      ++changes.index.skipped;
      continue;
    }
    if (item.prepared != ReadItem::kNotPrepared) {
      // Built on the reading thread: only the append is left here.
      PW_ASSERT(item.prepared == run_end);
      if (run_end == run_begin) run_first = records;
      run_bytes += prepared[run_end++].initials_end;
    } else {
      // The records before it go first, in order.
      if (auto ok = append_run(); !ok) return ok;
      fills.finish();
      relative = read.relative;
      if (!relative.empty()) relative += '/';
      relative += read.name(item);
      if (auto ok = changes.observe(relative, std::nullopt, item.status); !ok) return ok;
    }
    ++records;
    if (item.status.is_folder())
      found.push_back({records, item.enter ? std::move(read.children[item.child]) : nullptr});
  }
  return append_run();
}

// One crawl step of `snapshot` with the reads of `ahead`.
std::expected<Changes, CatalogError> crawl_step(const Index& snapshot, const Root& root,
                                                const std::atomic<bool>& cancel,
                                                CrawlAhead::State& ahead) {
  if (auto valid = root.validate(); !valid) return std::unexpected(valid.error());
  PW_ASSERT(snapshot.crawl_cursor.has_value());
  Changes changes(snapshot, snapshot.block_count() == 0 ? 0 : snapshot.block_count() - 1);
  // Each step appends to the last block: its copy per step shares what the
  // step before wrote instead of copying it.
  changes.grow_in_place = true;
  Index& index = changes.index;
  RunFills& fills = ahead.fills;
  // Every run the step claimed is written before it returns, whichever way,
  // but where it leaves them to others (so declared after `changes`).
  struct Written {
    RunFills& fills;
    bool left = false;
    ~Written() {
      if (!left) fills.finish_anyway();
    }
  } written{fills};
  // The crawl ends: the last block grows no more, so it gives back the room
  // of its growing pages, and later refreshes find a plain block. A block
  // that does not grow in place is left alone (and not copied).
  const auto finish = [&] {
    fills.finish();
    index.crawl_cursor.reset();
    const size_t last = index.block_count() - 1;
    if (index.block_count() > 0 && index.block(last).grows_in_place())
      index.mutable_block(last).shrink_to_fit();
  };
  const std::string_view base = path_base(root.folder());
  uint64_t position = *snapshot.crawl_cursor;
  if (position > snapshot.count()) {
    finish();
    return changes;
  }
  size_t folders_read = 0;
  size_t added = 0;
  uint64_t records = index.count();
  if (!ahead.valid || ahead.position != position || ahead.records != records)
    ahead.restart(position, records);
  // Until this step succeeds, the next one cannot go on from it.
  ahead.valid = false;

  // Folders of the positions ahead are read on other threads while this
  // thread takes the positions in order, so the records and the stopping
  // point are those of reading one folder after the other. Within one step
  // never more folders are asked for than it may still read; across steps
  // the reads of the folders this crawl found are made as they are found,
  // and those of the positions it reached are asked for in its order,
  // before any other.
  FolderReads& reads = ahead.reads;
  const size_t window = !reads.parallel() ? 1 : ahead.across ? kAheadFolders : kCrawlFolders;
  std::vector<std::shared_ptr<FolderRead>> asked;  // reads `request_ahead` asks for at once
  auto request_ahead = [&] {
    // Across steps the asked reads are topped up once half of them are
    // taken, so that they are handed over many at once.
    if (ahead.across && !ahead.requested.empty() && ahead.requested.size() >= window / 2) return;
    while (ahead.next_request <= records && ahead.requested.size() < window &&
           (ahead.across || ahead.requested.size() + folders_read < kCrawlFolders)) {
      std::shared_ptr<FolderRead> made;
      const bool tracked = ahead.next_request >= ahead.tracked;
      if (tracked) {
        // Only folder records have entries from here on: the positions
        // before the next one hold files.
        if (ahead.found.empty() || ahead.found.front().position > records) {
          ahead.next_request = records + 1;
          break;
        }
        PW_ASSERT(ahead.found.front().position >= ahead.next_request);
        ahead.next_request = ahead.found.front().position;
        made = std::move(ahead.found.front().read);
        ahead.found.pop_front();
      }
      CrawlAhead::State::Ahead next{ahead.next_request, nullptr};
      if (ahead.next_request == 0) {
        next.read = reads.request(absolute(base, ""), "", 0, false);
      } else if (made) {
        // Made by the reading thread for this very record.
        next.read = std::move(made);
      } else {
        // A position before `tracked` has no read made ahead: every one made
        // is for a folder record in `found`, which holds none before it.
        PW_ASSERT(tracked || ahead.found.empty() || ahead.found.front().position >= ahead.tracked);
        const uint64_t id = ahead.next_request - 1;
        fills.write_through(id);
        const Block& block = index.block(id / kBlockRecords);
        const Record& record = block.record(id % kBlockRecords);
        if (record.is_folder()) {
          std::string relative(pw::core::relative(record, block.pool()));
          std::string folder = absolute(base, relative);
          if (!root.boundary(folder)) {
            const size_t depth = 1 + std::ranges::count(relative, '/');
            next.read = reads.request(std::move(folder), std::move(relative), depth, true,
                                      std::string(normalized(record, block.pool())));
          }
        }
      }
      if (next.read) {
        asked.push_back(next.read);
        ahead.requested.push_back(std::move(next));
      }
      ++ahead.next_request;
    }
    reads.ask(asked);
    asked.clear();
  };

  size_t helped = 0;  // entries of `requested` before this one were offered to this thread
  for (;;) {
    if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
    request_ahead();
    PW_ASSERT(ahead.next_request > position);
    std::shared_ptr<FolderRead> pending;
    if (!ahead.requested.empty() && ahead.requested.front().position == position) {
      pending = std::move(ahead.requested.front().read);
      ahead.requested.pop_front();
      if (helped > 0) --helped;
    }
    if (pending) {
      // While another thread still reads this folder, a step of its own
      // reads the ones after it that no one started yet; reads kept across
      // steps have threads enough for that.
      FolderRead& read = ahead.across ? reads.take(pending) : reads.take(pending, [&] {
        while (helped < ahead.requested.size()) {
          if (reads.try_read(ahead.requested[helped++].read)) return true;
        }
        return false;
      });
      // What the read holds is this thread's from here on, whatever it is.
      reads.taken(read);
      if (read.cancelled) return std::unexpected(CatalogError::cancelled());
      if (!read.usable) {
        // Not a folder of the catalogue any more: skipped, not counted as read.
      } else if (read.open_error != 0) {
        if (position == 0) return std::unexpected(system_error(read.open_error));
        // A folder gone since it was found is not an unreadable one.
        if (!vanished(read.open_error)) ++index.skipped;
      } else {
        const uint64_t before = records;
        if (auto ok = add_entries(pending, changes, cancel, records, ahead.found, fills); !ok)
          return std::unexpected(ok.error());
        added += records - before;
        // A listing that failed part way counts once; what it gave is kept.
        if (read.read_error != 0 && !vanished(read.read_error)) ++index.skipped;
        ++folders_read;
        if (added >= kCrawlRecords || folders_read == kCrawlFolders) {
          if (position < records) {
            index.crawl_cursor = position + 1;
            ahead.valid = true;
            ahead.position = position + 1;
            ahead.records = records;
          } else {
            finish();
          }
          reads.discard(std::move(pending));
          if (ahead.leave_writes && index.crawl_cursor) {
            changes.unwritten = fills.leave();
            written.left = true;
          } else {
            fills.finish();
          }
          return changes;
        }
      }
    }
    if (pending) reads.discard(std::move(pending));
    // The positions before the next one asked for, and before the next one
    // to ask for, have no folder to read.
    position = ahead.requested.empty() ? ahead.next_request : ahead.requested.front().position;
    if (position > records) {
      finish();
      return changes;
    }
  }
}

}  // namespace

void set_run_writing_hook(std::function<void()> hook) { run_writing_hook() = std::move(hook); }

namespace {

std::atomic<bool>& reconcile_by_path() {
  static std::atomic<bool> by_path{false};
  return by_path;
}

std::atomic<uint64_t> g_reconciled_by_folder{0};

}  // namespace

void set_reconcile_by_path(bool by_path) { reconcile_by_path() = by_path; }

uint64_t reconciled_by_folder() { return g_reconciled_by_folder.load(); }

std::expected<Changes, CatalogError> Index::seed(const Root& root,
                                                 const std::atomic<bool>& cancel) const {
  CrawlAhead::State step(root, cancel, false, false);
  return crawl_step(*this, root, cancel, step);
}

std::expected<Changes, CatalogError> Index::seed(const Root& root, const std::atomic<bool>& cancel,
                                                 CrawlAhead& ahead) const {
  PW_ASSERT(&ahead.root_ == &root && &ahead.cancel_ == &cancel);
  return crawl_step(*this, root, cancel, *ahead.state_);
}

namespace {

// Walks each folder of `walk` (absolute paths) depth first, entries of a
// folder in listing order, and feeds what it finds into `changes`, with the
// kept record of each entry that `lookup` finds (see `ByPath`); the folders
// below are read ahead on the pool. Notes in `gone` the folders below the
// root that were gone when they were opened or listed (relative paths):
// they and everything below them leave the catalogue. Answers false when
// `lookup` gave up on the walk.
template <typename Lookup>
std::expected<bool, CatalogError> walk_folders(const Index& kept, const Root& root,
                                               std::span<const std::string> walk, Lookup& lookup,
                                               Changes& changes, std::vector<std::string>& gone,
                                               const std::atomic<bool>& cancel) {
  const std::string_view base = path_base(root.folder());
  Index& index = changes.index;
  // The path of a walked folder relative to the root.
  auto folder_of = [&](const FolderRead& read) {
    return read.path.size() > base.size() ? std::string_view(read.path).substr(base.size() + 1)
                                          : std::string_view();
  };
  FolderReads reads(root, cancel, true);
  BlockAppender appender(reads.parallel());
  bool appending = false;  // new records go to appended blocks
  struct Level {
    std::shared_ptr<FolderRead> read;
    size_t next = 0;  // the next item to handle
  };
  std::vector<Level> levels;
  std::string path;  // absolute path of the item in hand
  // An error of the folder `failed` at depth `depth`. A folder below the root
  // that is gone is noted in `gone`; any other error is fatal at the walked
  // folder and for what the catalogue held, otherwise counted as skipped.
  auto folder_failed = [&](const FolderRead& failed, int error) -> std::optional<CatalogError> {
    if (vanished(error)) {
      std::optional<std::string> relative = relative_to(failed.path, root.folder());
      if (relative && !relative->empty()) {
        gone.push_back(std::move(*relative));
        return std::nullopt;
      }
    }
    if (failed.depth == 0 || kept.previously_indexed(root.folder(), failed.path))
      return system_error(error);
    ++index.skipped;
    return std::nullopt;
  };
  for (const std::string& folder : walk) {
    // A folder below the root is opened from the root down, through no link.
    auto top =
        reads.request(folder, folder.substr(std::min(folder.size(), base.size() + 1)), 0, false);
    const FolderRead& walked = reads.take(top);
    if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
    if (walked.cancelled) return std::unexpected(CatalogError::cancelled());
    if (walked.open_error != 0) {
      if (auto fatal = folder_failed(walked, walked.open_error)) return std::unexpected(*fatal);
      continue;
    }
    if (!lookup.enter(walked, folder_of(walked))) return false;
    levels.push_back(Level{std::move(top), 0});
    while (!levels.empty()) {
      Level& level = levels.back();
      const FolderRead& read = *level.read;
      if (level.next == read.items.size()) {
        if (read.read_error != 0) {
          if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
          if (auto fatal = folder_failed(read, read.read_error)) return std::unexpected(*fatal);
        }
        reads.release(read);
        lookup.leave();
        levels.pop_back();
        continue;
      }
      const ReadItem& item = read.items[level.next++];
      if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
      // The entry's path, made only where it is needed: a kept record found
      // folder by folder is compared without it.
      auto relative = [&, made = false]() mutable {
        if (!made) {
          made = true;
          path = read.path;
          if (path.back() != '/') path += '/';
          path += read.name(item);
        }
        return std::string_view(path).substr(base.size() + 1);
      };
      switch (item.kind) {
        case ReadItem::Kind::NotUtf8:
          ++index.skipped;
          break;
        case ReadItem::Kind::StatusFailed:
          relative();
          if (kept.previously_indexed(root.folder(), path))
            return std::unexpected(system_error(item.error));
          ++index.skipped;
          break;
        case ReadItem::Kind::Found: {
          const std::optional<uint64_t> id =
              lookup.find(Lookup::kFindsByPath ? relative() : std::string_view(), level.next - 1);
          if (!id && !appending) {
            while (changes.fill_cursor < index.block_count() &&
                   index.block(changes.fill_cursor).full())
              ++changes.fill_cursor;
            appending = changes.fill_cursor == index.block_count();
          }
          // Without a modification time `observe` fails before it changes anything.
          if (id || !appending || !item.status.modified) {
            // A kept record is compared without its path.
            if (auto ok = changes.observe(id ? std::string_view() : relative(), id, item.status);
                !ok)
              return std::unexpected(ok.error());
          } else {
            appender.add(relative(), item.status.is_folder() ? kFolderSize : item.status.size,
                         *item.status.modified);
          }
          break;
        }
      }
      if (!item.enter) continue;
      // Taken out of the parent, so that a folder's read is freed as soon as
      // the walk leaves it, not only when it leaves the parent.
      std::shared_ptr<FolderRead> sub = std::move(level.read->children[item.child]);
      const FolderRead& entered = reads.take(sub);
      if (entered.cancelled) return std::unexpected(CatalogError::cancelled());
      if (entered.open_error != 0) {
        if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
        if (auto fatal = folder_failed(entered, entered.open_error)) return std::unexpected(*fatal);
        continue;
      }
      if (!entered.usable) continue;  // another file system
      if (!lookup.enter(entered, folder_of(entered))) return false;
      levels.push_back(Level{std::move(sub), 0});
    }
  }

  if (auto ok = appender.finish(changes); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace

std::expected<Changes, CatalogError> Index::reconcile(const Root& root,
                                                      std::span<const std::string> changed,
                                                      const std::atomic<bool>& cancel) const {
  if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
  if (auto valid = root.validate(); !valid) return std::unexpected(valid.error());
  const std::string_view base = path_base(root.folder());

  // Sort out the changed paths; any of them may turn the scan into a full walk.
  bool full = changed.empty();
  Remembered remembered;
  // The folders that hold a changed path: adding, removing or renaming an
  // entry changes its folder's time, so their own records are read again
  // (without a walk). A folder's own change comes as the path of its "."
  // entry, which is hidden and so reads only the folder's record.
  std::set<std::string, std::less<>> holders;
  // Changed paths that are not UTF-8: such a name cannot be recorded.
  std::set<std::string, std::less<>> invalid;
  for (const std::string& path : changed) {
    if (full) break;
    auto relative = relative_to(path, root.folder());
    if (!relative || relative->empty()) {
      full = true;
      break;
    }
    if (const size_t slash = relative->rfind('/'); slash != std::string::npos)
      holders.insert(relative->substr(0, slash));
    if (root.excluded(path) || has_hidden_component(*relative)) continue;
    if (!is_utf8(*relative)) {
      invalid.insert(std::move(*relative));
      continue;
    }
    auto status = root.inspect(*relative);
    if (!status) {
      full = true;
      break;
    }
    remembered.insert_or_assign(std::move(*relative), *status);
  }
  if (full) remembered.clear();
  // Each counts as skipped, as a walk would count it: once, and not when it
  // lies below another one or below a path this refresh reads again (whose
  // walk counts it, or which is gone).
  uint64_t invalid_names = 0;
  for (const std::string& path : invalid) {
    if (!under_remembered(path, invalid) && !under_remembered(path, remembered)) ++invalid_names;
  }
  // The holders whose records are read again: those the handling of a
  // remembered path does not cover (a walk, or a removal), which are folders
  // of the catalogue now. One that cannot be inspected is left as it is.
  Remembered folders;
  if (!full) {
    for (const std::string& holder : holders) {
      if (remembered.contains(holder) || under_remembered(holder, remembered) || !is_utf8(holder) ||
          has_hidden_component(holder) || root.excluded(absolute(base, holder)))
        continue;
      auto status = root.inspect(holder);
      if (status && *status && (*status)->is_folder()) folders.emplace(holder, **status);
    }
  }

  if (full && !reconcile_by_path()) {
    // Folder by folder against the kept records, when they lie in order.
    auto grouped = ByFolder::group(*this, cancel);
    if (!grouped) return std::unexpected(grouped.error());
    if (*grouped) {
      Changes changes(*this, 0);
      changes.index.skipped = 0;
      const std::string top = absolute(base, "");
      std::vector<std::string> gone;
      auto walked = walk_folders(*this, root, std::span(&top, 1), **grouped, changes, gone, cancel);
      if (!walked) return std::unexpected(walked.error());
      if (*walked) {
        std::vector<uint64_t> missing = (*grouped)->take_missing();
        auto forget = [&](std::string_view /*path*/, uint64_t id) { missing.push_back(id); };
        if (!gone.empty()) {
          if (auto ok = forget_gone(changes, gone, forget, cancel); !ok)
            return std::unexpected(ok.error());
        }
        if (auto ok = changes.remove_records(std::move(missing), cancel); !ok)
          return std::unexpected(ok.error());
        g_reconciled_by_folder.fetch_add(1, std::memory_order_relaxed);
        return changes;
      }
    }
  }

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
    index.skipped = 0;
    walk.push_back(absolute(base, ""));
  } else {
    index.skipped += invalid_names;
    existing.reserve(remembered.size());
    // A folder's path is part of the path of everything below it, so a folder
    // read again also screens for the remembered paths inside it.
    std::vector<Finder> screens;
    for (const auto& [path, status] : folders) {
      if (screens.size() == kScreenPaths) break;
      screens.emplace_back(path);
    }
    for (const auto& [path, status] : remembered) {
      if (screens.size() == kScreenPaths) break;
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos || !folders.contains(path.substr(0, slash)))
        screens.emplace_back(path);
    }
    const RememberedSet covered(remembered, &folders);
    // The records each block holds under the remembered paths; blocks are
    // screened and examined on the pool, then taken in order.
    std::vector<std::vector<std::pair<std::string_view, uint64_t>>> found(
        screens.empty() ? 0 : block_count());
    auto examine = [&](size_t k) {
      if (cancel.load(std::memory_order_relaxed)) return;
      const Block& b = block(k);
      const bool examined =
          screens.size() == kScreenPaths ||
          std::ranges::any_of(screens, [&](const Finder& f) { return f.in(b.pool()); });
      if (!examined) return;
      for (size_t i = 0; i < b.size(); ++i) {
        const std::string_view path = pw::core::relative(b.record(i), b.pool());
        if (covered.covers(path)) found[k].emplace_back(path, record_id(k, i));
      }
    };
#if defined(PW_TSAN_BUILD)
    // The pool's library is not built for ThreadSanitizer (see walker.h).
    const bool on_pool = false;
#else
    const bool on_pool = found.size() > 1 && scan_threads() > 1;
#endif
    if (on_pool)
      oneapi::tbb::parallel_for(size_t{0}, found.size(), examine);
    else
      for (size_t k = 0; k < found.size(); ++k) examine(k);
    for (size_t k = 0; k < found.size(); ++k) {
      if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
      for (const auto& [path, id] : found[k]) existing.emplace(path, id);
    }
    for (const auto& [path, status] : remembered) {
      if (under_remembered(path, remembered) || !status) continue;
      std::string folder = absolute(base, path);
      if (status->is_folder() && !root.boundary(folder)) walk.push_back(std::move(folder));
      std::optional<uint64_t> id;
      if (auto found = existing.find(path); found != existing.end()) {
        id = found->second;
        existing.erase(found);
      }
      if (auto ok = changes.observe(path, id, *status); !ok) return std::unexpected(ok.error());
      if (id)
        changes.changed.insert_or_assign(
            path, index.block(*id / kBlockRecords).record(*id % kBlockRecords));
    }
    for (const auto& [path, status] : folders) {
      auto found = existing.find(path);
      if (found == existing.end()) continue;  // a folder the catalogue does not hold
      const uint64_t id = found->second;
      existing.erase(found);
      if (auto ok = changes.observe(path, id, *status); !ok) return std::unexpected(ok.error());
    }
  }

  std::vector<std::string> gone;
  ByPath lookup(existing);
  auto walked = walk_folders(*this, root, walk, lookup, changes, gone, cancel);
  if (!walked) return std::unexpected(walked.error());
  PW_ASSERT(*walked);
  if (!gone.empty()) {
    auto forget = [&](std::string_view path, uint64_t id) { existing.emplace(path, id); };
    if (auto ok = forget_gone(changes, gone, forget, cancel); !ok)
      return std::unexpected(ok.error());
  }
  if (auto ok = changes.remove_missing(std::move(existing), cancel); !ok)
    return std::unexpected(ok.error());
  return changes;
}

bool Index::previously_indexed(std::string_view root, std::optional<std::string_view> path) const {
  if (!path || !lies_under(*path, root)) return block_count() > 0;
  const std::optional<std::string> relative = relative_to(*path, root);
  if (relative->empty()) return true;
  const std::string_view name = std::string_view(*relative).substr(relative->rfind('/') + 1);
  for (size_t k = 0; k < block_count(); ++k) {
    const Block& b = block(k);
    if (!contains(b.pool(), name)) continue;
    for (const Record& record : b.records()) {
      const std::string_view held = pw::core::relative(record, b.pool());
      if (held.size() > relative->size() && held.starts_with(*relative) &&
          held[relative->size()] == '/')
        return true;
      if (held == *relative && !record.is_folder()) return true;
    }
  }
  return false;
}

}  // namespace pw::core
