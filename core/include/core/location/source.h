// `Source`: one location's catalogue on disk and in memory. It owns the
// location's catalogue database (`catalog.velk` in the catalogue directory)
// and publishes the current catalogue snapshot (`Index`) to readers. Every
// change goes the same way: a writer builds a new `Index` from the published
// one (a crawl step or a reconciliation), `commit` writes what differs in one
// write transaction, and `publish` commits it and swaps the new snapshot in.
//
// Tables of the catalogue database:
//   "source"       u8 → (text, text, u64, u64, bool, u64, u64, u64)
//                  key 1: id, root, revision, skipped, with text, text
//                  candidates, text generation, number of blocks
//   "crawl"        u8 → u64; key 0: the crawl cursor while the first build
//                  is unfinished; key 1 (value 1): the extended text schema
//   "blocks"       u64 → bytes; block k's stored encoding at key k
//   "pending"      text → (u64, i64, u32); the text queue
//   "text_issues"  text → text; why a file's text is not indexed
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/poison_mutex.h"
#include "core/catalogue/catalog_error.h"
#include "core/catalogue/pending_view.h"
#include "core/catalogue/snapshot.h"
#include "core/extract/extract.h"
#include "core/scan/update.h"
#include "velk/database.h"

namespace pw::core {

// The file name of the catalogue database inside the catalogue directory.
inline constexpr std::string_view kCatalogFileName = "catalog.velk";
// The folder of the full-text index inside the catalogue directory.
inline constexpr std::string_view kTextFolderName = "text";
// The page cache of the catalogue database.
inline constexpr size_t kCatalogCacheBytes = size_t(8) << 20;

// Runs `work` on the calling thread inside the part of the thread pool that
// a catalogue's background work (scans, their commits, text batches) uses:
// low priority and a quarter of the pool's threads, so that the pool serves
// a search first and a scan never holds all of it; the pool's threads run
// there at the indexing threads' niceness where the process may give them
// theirs back after. Rethrows what `work` throws.
void run_as_background(const std::function<void()>& work);

// Room to encode one block in (`Block::encode_into`): its stored form (the
// first `size` bytes of `out`; none yet when 0), its payload and the number
// of the block `out` holds.
struct EncodeBuffer {
  std::vector<uint8_t> out;
  std::vector<uint8_t> payload;
  size_t size = 0;
  size_t block = 0;

  std::span<const uint8_t> stored() const { return {out.data(), size}; }
};

class Source {
 public:
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  // Opens the catalogue of location `id` with root folder `root` in
  // `directory` (created with its parents when missing), creating the
  // database when new. `imported` (the legacy import) is used only for a new
  // database. Fails with the interrupted error when `cancel` is set, with
  // "索引与来源不匹配" when the stored id or root differ, with the invalid-data
  // error when the stored row is missing, and with the store's or system's
  // message otherwise. Stored blocks that fail to load give a catalogue in
  // recovery (building again from scratch), not a failure. With text on, the
  // content index in the text folder is opened for the stored generation; one
  // that does not match resets text (every eligible file queued again).
  static std::expected<std::unique_ptr<Source>, CatalogError> open(std::string_view directory,
                                                                   std::string_view id,
                                                                   std::string_view root,
                                                                   std::optional<Index> imported,
                                                                   const std::atomic<bool>& cancel);

  // The published snapshot. Never waits for a writer.
  std::shared_ptr<const Index> snapshot() const;

  // One catalogue step: while the first build is unfinished a bounded crawl
  // step from the crawl cursor (`paths` unused), otherwise a reconciliation
  // of the changed absolute `paths` (empty: the whole root). Requires
  // `root.folder()` to be this catalogue's root (else the invalid-data
  // error). Nothing is written when nothing changed.
  std::expected<void, CatalogError> refresh(const Root& root, std::span<const std::string> paths,
                                            bool with_text, const std::atomic<bool>& cancel);

  // Runs the first build to its end: the same crawl steps that successive
  // `refresh` calls make, each committed and published in step order, in a
  // pipeline of three stages: the walks of steps (each from the previous
  // step's catalogue in memory) overlap the encoding of earlier steps' blocks
  // and the commits and publications of steps before those; the walk runs at
  // most a few steps ahead of the commits. A step whose commit
  // fails ends the build with that failure, the steps behind it thrown away;
  // a walk that fails ends it after the steps walked before it are
  // committed; so the database and the published snapshot are those a
  // sequence of `refresh` calls leaves. Does nothing when no build is
  // unfinished. Requires `root.folder()` to be this catalogue's root.
  std::expected<void, CatalogError> complete_build(const Root& root, bool with_text,
                                                   const std::atomic<bool>& cancel);

  // A full walk into a new catalogue that replaces the current one, keeping
  // the revision sequence and restarting text indexing.
  std::expected<void, CatalogError> rebuild(const Root& root, const std::atomic<bool>& cancel);

  // Extracts the text of one batch of queued files into the content index:
  // at most 8192 rows in path order within a 32 MiB budget (files over
  // 16 MiB are not charged; the content index refuses them), files over
  // 1 MiB removed instead under the basic schema. Files read directly go
  // first, then PDF files, then pictures (read by OCR); no file is begun
  // once the batch has extracted for 10 s, so the batch ends then
  // with the files done so far. Commits the content index with the next
  // text generation, then removes the files done from the queue and their
  // old issues, stores the new issues and publishes the new generation.
  // Does nothing without queued files. Requires `root.folder()` to be this
  // catalogue's root (else the invalid-data error) and the root to still be
  // that folder. On failure the queue, the issues and the published snapshot
  // stay as they were (the content index may already hold the batch; the
  // next batch processes the same rows again).
  std::expected<void, CatalogError> process_batch(const Root& root,
                                                  const std::atomic<bool>& cancel);

  // Switches text indexing off: commits the published snapshot with text
  // and the extended schema off and the text state reset (queue and issues
  // gone, generation and candidates 0), publishing a new revision even when
  // text was already off, then removes the text folder.
  std::expected<void, CatalogError> disable_text(const std::atomic<bool>& cancel);

  // Up to `limit` entries "<relative path> · <message>" from the first
  // `limit` text issues in path order, leaving out files that are queued
  // again; empty without an issues table. Reads committed state only.
  std::expected<std::vector<std::string>, CatalogError> text_issues(size_t limit) const;

  const std::string& id() const { return id_; }
  const std::string& root() const { return root_; }
  const std::string& text_folder() const { return text_folder_; }

 private:
  // Tests drive `commit` directly to cancel inside its block loop, watch
  // publications and set the durable interval.
  friend struct SourceTestAccess;

  Source(std::string id, std::string root, std::string text_folder,
         std::unique_ptr<velk::api::Database> db);

  // Writes what differs between the published snapshot and `changes.index`
  // (changed blocks, the text state, the catalogue's own row) and publishes
  // it; writes nothing when nothing differs. With a scan root, the root is
  // validated before the commit. A crawl step that leaves the build
  // unfinished commits without waiting for the disk unless the last durable
  // commit is `durable_interval_` old; every other commit is durable. With
  // `encoded`, the blocks it writes were encoded into `encode_buffers_`
  // already (by `encode_blocks` against a catalogue with the published
  // snapshot's blocks). Requires the writer lock (or an unshared Source).
  std::expected<void, CatalogError> commit(Changes changes, bool reset_text, const Root* root,
                                           const std::atomic<bool>& cancel, bool encoded = false);
  // Writes the catalogue's own row and crawl rows, commits `txn` (durably
  // unless `durable` is false) and swaps `next` in as the published snapshot.
  std::expected<void, CatalogError> publish(std::unique_ptr<velk::api::WriteTransaction> txn,
                                            Index next, const Root* root,
                                            const std::atomic<bool>& cancel, bool durable = true);
  // Sets the queued count and the pending view of `index` from the
  // committed "pending" table.
  std::expected<void, CatalogError> load_pending(Index& index);
  // Removes the text folder with everything in it, when it exists.
  std::expected<void, CatalogError> clear_text();
  void swap_in(Index next);
  // Reads the queue again when the last commit could not. Requires the
  // writer lock.
  std::expected<void, CatalogError> reload_stale_pending();
  std::expected<void, CatalogError> check_root(const Root& root) const;
  // Makes the search sketch of every block of the published snapshot, one
  // block after another, on a thread of low priority: a load leaves them
  // unmade, and a search that comes first makes those it needs. Then gives
  // the store's free page buffers back to the system, unless a load runs.
  void sketch_in_background();

  const std::string id_;
  const std::string root_;
  const std::string text_folder_;
  const std::unique_ptr<velk::api::Database> db_;
  // Guards the published snapshot; held only to copy or swap the reference.
  // Innermost lock: nothing else is taken while it is held.
  mutable RwLock<std::shared_ptr<const Index>> published_;
  // Serialises writers (refresh, rebuild, text batches) for their whole run.
  // Taken before `published_`, never by readers.
  Mutex<> writer_;
  // The last commit's queue could not be read: the published snapshot has no
  // pending view until the next writer step reads it. Guarded by `writer_`
  // (or touched by `open` before the Source is shared).
  bool pending_stale_ = false;
  // When the last durable commit of this Source ended (its creation at
  // first), and how long the first build may go on committing without
  // waiting for the disk. After a crash the file holds the last durable
  // commit: at most this much building is lost. A commit that does not wait
  // writes nothing to the file, so the next durable one writes everything
  // since the last: a short interval keeps the write and wait of the
  // completing step, which the build waits for, small (the others wait in
  // the commit stage, beside the walk). Guarded by `writer_`.
  std::chrono::steady_clock::time_point last_durable_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration durable_interval_ = std::chrono::milliseconds(250);
  // The memory the encodings of one commit's blocks reuse while the first
  // build goes on (each crawl step writes the growing last block again);
  // released by any other commit. Guarded by `writer_`.
  std::vector<EncodeBuffer> encode_buffers_;
  // How many blocks a commit that writes them a window at a time encodes
  // before it writes them (0: one per two of the machine's threads, 2 to 8). Guarded by
  // `writer_`.
  size_t encode_window_ = 0;
  // Called by such a commit with the number of blocks it wrote so far, each
  // time it has encoded the next window (before writing it); empty outside
  // tests. Guarded by `writer_`.
  std::function<void(size_t)> on_window_;
  // How long a text batch may go on beginning files, and how it reads their
  // text (`extract::decode` when empty). Until a first batch has committed,
  // the text generation is 0, at which no index in the text folder can be
  // trusted and every commit removes the folder: an unbounded first batch
  // over slow files lost everything it did at each quit. Guarded by
  // `writer_`.
  std::chrono::steady_clock::duration batch_time_ = std::chrono::seconds(10);
  extract::Decoder decode_;
  // Called with every snapshot this Source publishes, right after it is
  // swapped in (on the thread that committed it, under the writer lock);
  // empty outside tests. Guarded by `writer_`.
  std::function<void(const Index&)> on_publish_;
  // The thread of `sketch_in_background`, asked to stop and joined first
  // when the Source goes (after the block it is at).
  std::jthread sketcher_;
};

}  // namespace pw::core
