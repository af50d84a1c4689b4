// `Index`: one complete, immutable view of a location's catalogue (its blocks
// of records, the state of the first build and of text indexing, and the
// counters the front end shows). The catalogue database publishes one at a
// time; searches keep reading the one they took. Writers work on a clone,
// which shares every block and copies a block the first time it changes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/block.h"
#include "core/catalogue/catalog_error.h"

namespace pw::core {

// What a snapshot needs of its location's full-text index: the number of live
// documents of its searcher.
class TextIndex {
 public:
  virtual ~TextIndex() = default;
  virtual uint64_t num_docs() const = 0;
};

// The committed view of the text queue a snapshot holds (defined by the queue).
class PendingView;
// The scan root and the change set of one scan (core/scan/update.h).
class Root;
class Changes;
class CrawlAhead;

// One row of table "blocks": the block number and its stored form.
struct BlockRow {
  uint64_t key = 0;
  std::vector<uint8_t> value;
  // Or: the value's bytes where the store holds them, kept while `holder`
  // lives (the row then needs no copy).
  std::shared_ptr<const void> holder;
  std::span<const uint8_t> held;

  std::span<const uint8_t> bytes() const { return holder ? held : std::span<const uint8_t>(value); }
};

// Failure to open table "blocks" in a read transaction.
struct BlockTableError {
  bool missing = false;  // the table was never created
  CatalogError error;    // otherwise: the store's failure
};

// The rows of table "blocks" as one read transaction sees them, in key order.
class BlockRows {
 public:
  virtual ~BlockRows() = default;
  // Opens the table; answers its number of rows.
  virtual std::expected<uint64_t, BlockTableError> open() = 0;
  // The next row, or nothing after the last. Requires: `open` succeeded.
  virtual std::expected<std::optional<BlockRow>, CatalogError> next() = 0;
  // Lends the bytes of a row read before to the next call of `next`, which
  // may copy its row into their memory: fresh memory for every row costs a
  // page fault per page. By default the bytes are dropped.
  virtual void give_back(std::vector<uint8_t> bytes) { static_cast<void>(bytes); }
  // Whether `row` serves the rows by key, to several threads at once: a
  // load then reads each row on the thread that decodes it and does not
  // call `next`. By default the rows come through `next` alone.
  virtual bool reads_by_key() const { return false; }
  // Row `key`, none when the table has no such row. Requires: `open`
  // succeeded and `reads_by_key`.
  virtual std::expected<std::optional<BlockRow>, CatalogError> row(uint64_t key) const;
};

// Statistics of a snapshot as the core interface reports them.
struct IndexStats {
  bool extended_text = false;
  uint64_t revision = 0;
  uint64_t items = 0;
  bool building = false;
  bool with_text = false;
  uint64_t queued = 0;
  uint64_t skipped = 0;
  uint64_t text_files = 0;
  uint64_t skipped_text = 0;
};

class Index {
 public:
  // The snapshot of a new catalogue: crawl cursor 0, no blocks, all counters 0.
  Index() = default;

  // Shares blocks, content index and pending view; copies everything else.
  Index clone() const { return *this; }

  // Present while the first build is unfinished: the next folder the crawl
  // expands (0 the root, p ≥ 1 the record with id p − 1).
  std::optional<uint64_t> crawl_cursor = 0;
  std::shared_ptr<const TextIndex> content;    // present while text indexing is on and open
  std::shared_ptr<const PendingView> pending;  // present while the queue has rows
  uint64_t text_generation = 0;                // text batches committed since text was (re)started
  uint64_t skipped = 0;                        // entries that failed to be catalogued
  uint64_t text_candidates = 0;                // files eligible for text extraction
  uint64_t queued = 0;                         // rows of the text queue at publication
  uint64_t revision = 0;                       // raised by every publication
  bool discard = false;  // stored blocks failed to load: the next commit starts afresh
  bool with_text = false;
  bool extended = false;

  // The total number of records over all blocks.
  uint64_t count() const;
  // Documents of the content index; 0 without one.
  uint64_t text_files() const { return content ? content->num_docs() : 0; }
  IndexStats stats() const;

  size_t block_count() const { return blocks_.size(); }
  const Block& block(size_t k) const { return *blocks_[k]; }
  // A reference that keeps block k alive (for readers that outlive the snapshot).
  std::shared_ptr<const Block> shared_block(size_t k) const { return blocks_[k]; }

  // Block k for modification: a private copy first when anyone else shares
  // it. Requires: k below `block_count()`, this snapshot unpublished.
  Block& mutable_block(size_t k);
  // Appends an empty block and returns it. Requires: this snapshot unpublished.
  Block& append_block();
  // Appends a block built elsewhere (the legacy import).
  void append_block(Block block);
  // Drops empty blocks at the end.
  void drop_empty_tail();
  // Replaces block k by `block`; other snapshots keep the old one.
  // Requires: k below `block_count()`, this snapshot unpublished.
  void replace_block(size_t k, Block block);

  // Appends one record, opening a new block when the last holds 8192 records.
  // Refuses (and changes nothing) as `Block::push` does.
  std::expected<void, PushRefusal> push(std::string_view relative_path, uint64_t size,
                                        FileTime time);

  // Fills the blocks of a snapshot that has none from table "blocks": exactly
  // `expected_blocks` rows with keys 0, 1, 2, … that decode, then the build
  // invariants. Fails with the invalid-data error for a missing table or any
  // of those violations, with the store's failure unchanged otherwise, and
  // with the interrupted error when `cancel` is set before a row.
  std::expected<void, CatalogError> load_blocks(BlockRows& rows, uint64_t expected_blocks,
                                                const std::atomic<bool>& cancel);

  // Continues the first build: a breadth-first crawl from the crawl cursor that
  // reads at most 256 folders and stops after the folder that brought the
  // 8192nd new record (core/src/scan/scan.cpp). Requires: a crawl cursor.
  std::expected<Changes, CatalogError> seed(const Root& root,
                                            const std::atomic<bool>& cancel) const;
  // The same step with the folder reads of `ahead`, which go on across the
  // steps of one build. Requires: `ahead` made for `root` and `cancel`.
  std::expected<Changes, CatalogError> seed(const Root& root, const std::atomic<bool>& cancel,
                                            CrawlAhead& ahead) const;
  // Brings the catalogue in line with the disk: incrementally for the changed
  // absolute paths (and the records of the folders that hold them; a path
  // ending in "/." stands for its folder's own change), or by a full walk
  // when `changed` is empty or holds the root or a path outside it. What is
  // gone when it is read leaves the catalogue; other read failures of items
  // it holds fail the call.
  std::expected<Changes, CatalogError> reconcile(const Root& root,
                                                 std::span<const std::string> changed,
                                                 const std::atomic<bool>& cancel) const;
  // Whether a read error at `path` (absolute; none when the error names no
  // path) concerns something this catalogue holds under root folder `root`.
  bool previously_indexed(std::string_view root, std::optional<std::string_view> path) const;

  // Imports the legacy snapshot file of the location whose root folder is
  // `root` (see core/catalogue/legacy_snapshot.h). No partial result is ever returned.
  static std::expected<Index, CatalogError> load_legacy(std::string_view root,
                                                        std::string_view path,
                                                        const std::atomic<bool>& cancel);

 private:
  // Shared with other snapshots; a block whose only owner is this snapshot
  // may be changed in place.
  std::vector<std::shared_ptr<Block>> blocks_;
};

}  // namespace pw::core
