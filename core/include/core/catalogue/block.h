// A block of at most 8192 catalogue records with the text pool that holds their
// strings and one reading mask per run of 64 records. A block is the unit of
// storage (one row of the catalogue database, one unit of the legacy snapshot)
// and of sharing between snapshots: once published it is read by many threads
// without locks, and a writer changes only a private copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/catalogue/block_sketch.h"
#include "core/catalogue/catalog_error.h"
#include "core/catalogue/record.h"

namespace pw::core {

// Records of one block at most.
inline constexpr size_t kBlockRecords = 8192;
// Records per reading mask.
inline constexpr size_t kRunRecords = 64;
// The largest pool a stored block may carry (512 MiB).
inline constexpr uint64_t kMaxPoolBytes = 536'870'912;
// The largest payload `decode` accepts: a full block with the largest pool.
inline constexpr uint64_t kMaxPayloadBytes = 4 + kBlockRecords * sizeof(Record) + kMaxPoolBytes + 4;

// Why `Block::push` refused a record. Such records (from a damaged listing or a
// foreign catalogue) would make the block unreadable, so they are never stored.
enum class PushRefusal : uint8_t {
  BlockFull,        // the block already holds kBlockRecords records
  EmptyPath,        // the relative path is empty
  NulByte,          // the path contains a NUL byte
  EmptyComponent,   // a doubled, leading or trailing "/"
  HiddenComponent,  // a component begins with "." ("." and ".." included)
  NotUtf8,          // the path is not valid UTF-8
  InvalidTime,      // nanoseconds out of range
  TooLarge,         // the stored block would exceed kMaxPayloadBytes
};

// One record whose strings were built ahead of the block that takes it (by
// `Block::prepare`, on any thread): the ends of its four strings counted from
// the start of its strings, its reading mask, size and time. The strings
// themselves travel separately, `initials_end` bytes long.
struct PreparedRecord {
  uint64_t size = 0;
  FileTime time;
  uint32_t path_end = 0;
  uint32_t normalized_end = 0;
  uint32_t pinyin_end = 0;
  uint32_t initials_end = 0;
  uint32_t mask = 0;  // `reading_mask` of the name
};

// Bit k set when the byte 'a' + k occurs in the text; other bytes are ignored.
uint32_t letter_mask(std::string_view text);
// letter_mask of the text, and in `beyond_ascii` whether it holds a byte of
// 0x80 or more, in the same pass.
uint32_t letter_mask(std::string_view text, bool& beyond_ascii);

// 0 for an ASCII name or a name without a polyphonic character; otherwise the
// letters of the name and of every reading of its non-ASCII characters.
uint32_t reading_mask(std::string_view name);

// The bit of a term's first byte among those of `reading_starts`: bit k for
// the letter 'a' + k in either case, kDigitStart for an ASCII digit, 0 for
// any other byte.
inline constexpr uint32_t kDigitStart = uint32_t{1} << 26;
constexpr uint32_t start_bit(unsigned char c) {
  if (c >= 'a' && c <= 'z') return uint32_t{1} << (c - 'a');
  if (c >= 'A' && c <= 'Z') return uint32_t{1} << (c - 'A');
  return c >= '0' && c <= '9' ? kDigitStart : 0;
}

// What a match of the reading test in the name can begin with: the first
// letters of its characters' readings and the start_bit of each of its
// ASCII letters and digits. A term whose start_bit is not among them has no
// such match.
uint32_t reading_starts(std::string_view name);

// reading_mask of a name and, when that is not 0, its reading_starts, in
// one pass over it.
struct NameReadings {
  uint32_t mask = 0;
  uint32_t starts = 0;
};
NameReadings name_readings(std::string_view name);

// Unmaps the pages of a decoded block (`bytes` of them from the pointer).
struct UnmapPages {
  size_t bytes = 0;
  void operator()(uint8_t* at) const;
};

// Memory for the decoded blocks of one load. Pages are mapped a large piece
// at a time and handed out block by block; each block's pages are faulted
// in by one call before it is decompressed into them, not page by page as
// the decompressor first writes them (which took a quarter of a load's
// processor time). A block still unmaps its own pages when it goes; the
// pieces are mapped so rarely that the decoders do not wait on one
// another's mappings. Safe to use from several threads at once.
class BlockPages {
 public:
  BlockPages() = default;
  BlockPages(const BlockPages&) = delete;
  BlockPages& operator=(const BlockPages&) = delete;
  // Unmaps what was never handed out; the blocks keep theirs.
  ~BlockPages();

  // `bytes` bytes of fresh pages (a whole number of them), of which the first
  // `used` are faulted in; null when the system has no memory to map.
  std::unique_ptr<uint8_t, UnmapPages> take(size_t bytes, size_t used);

 private:
  std::mutex mutex_;
  uint8_t* next_ = nullptr;  // the rest of the piece mapped last
  size_t left_ = 0;
};

// The part of relative paths before their last component, shared by the
// entries of one folder: what `Block::prepare` checks of it, worked out once
// for all of them (see `Block::prepare_name`). Borrows both paths: the caller
// keeps them alive while it is used.
class PreparedParent {
 public:
  // `relative` is the folder's relative path ("" for the root folder),
  // `normalized` what `Block::prepare` takes as `normalized_parent`.
  PreparedParent(std::string_view relative, std::string_view normalized);
  // A temporary string would be gone before the parent is used: refused in
  // either place.
  template <typename Relative, typename Normalized>
  requires(std::is_same_v<std::remove_cv_t<Relative>, std::string> ||
           std::is_same_v<std::remove_cv_t<Normalized>, std::string>)
      PreparedParent(Relative&&, Normalized&&)
  = delete;

  std::string_view relative() const { return relative_; }
  std::string_view normalized() const { return normalized_; }
  // Whether `normalized` equals `relative`.
  bool normalized_same() const { return normalized_same_; }

 private:
  friend class Block;
  std::string_view relative_;
  std::string_view normalized_;
  // No fault, valid UTF-8 (as every path of a record): only a name's own
  // bytes are checked then.
  bool sound_ = false;
  bool ascii_ = false;
  bool upper_ = false;            // holds an ASCII capital
  bool normalized_same_ = false;  // `normalized` equals `relative`
};

struct PoolScan;
// Pages that a block appends to in place (see `Block::grow_in_place`).
struct GrowingPages;

class Block {
 public:
  // An empty block: no records, empty pool, no masks.
  Block();
  // Copies records, pool and masks; the copy's digest cache starts empty.
  Block(const Block& other);
  Block& operator=(const Block& other);
  // Moves everything; the source is left empty.
  Block(Block&& other) noexcept;
  Block& operator=(Block&& other) noexcept;
  ~Block();

  // Appends one record for the relative path, with its normalised path,
  // reading and initials. Requires nothing of the arguments: a record that
  // would break an invariant of the block is refused and the block is left
  // as it was.
  std::expected<void, PushRefusal> push(std::string_view relative_path, uint64_t size,
                                        FileTime time);

  // Builds what `push` would append for the record, without a block: appends
  // its strings to `strings` and answers their ends and the mask. Refuses
  // (leaving `strings` as it was) every record that `push` refuses into any
  // block; `push` of the result may still refuse when the block is full or
  // its stored form would grow too large. Touches no shared state.
  // `normalized_parent`, when given, is `normalize` of the path before its
  // last "/" ("" for a path of one component): normalisation keeps "/" and
  // works on each component alone, so only the last one is normalised here.
  static std::expected<PreparedRecord, PushRefusal> prepare(
      std::string& strings, std::string_view relative_path, uint64_t size, FileTime time,
      std::optional<std::string_view> normalized_parent = std::nullopt);
  // `prepare` of the path of `name` in the folder `parent` (the folder's
  // path, "/" and the name; the name alone in the root folder) with the
  // parent's normalised path: the same strings, record and refusal. Of a
  // sound parent only the name is checked and normalised.
  static std::expected<PreparedRecord, PushRefusal> prepare_name(std::string& strings,
                                                                 const PreparedParent& parent,
                                                                 std::string_view name,
                                                                 uint64_t size, FileTime time);
  // Appends a prepared record: `strings` are the `record.initials_end` bytes
  // `prepare` appended for it. The block ends up exactly as `push` of the
  // same path, size and time leaves it; the refusals are those of `push`.
  std::expected<void, PushRefusal> push(const PreparedRecord& record, std::string_view strings);
  // Appends prepared records in order, their strings back to back in
  // `strings` (each record's `initials_end` bytes), until the block is full:
  // answers how many it appended. The block ends up exactly as pushing them
  // one by one with `push` leaves it, stopping at the first refusal; a
  // refusal other than a full block is answered once the records before
  // the refused one are appended. A block that grows in place takes a run
  // by one claim of its pages and one copy of the strings.
  std::expected<size_t, PushRefusal> push_run(std::span<const PreparedRecord> records,
                                              std::string_view strings);

  // Where a run that `claim_run` took is to be written: its first record's
  // place, its strings' place and their offset in the pool, how many records
  // of the run it took and their strings' length.
  struct RunPlaces {
    Record* records = nullptr;
    char* strings = nullptr;
    size_t start = 0;
    size_t count = 0;
    size_t bytes = 0;
    // The pages the places lie in, kept while the run is to be written,
    // whatever becomes of the block and its copies meanwhile.
    std::shared_ptr<const GrowingPages> pages;
  };
  // Claims the places of the run's records and strings in the growing
  // pages, with the masks, and leaves writing them to `fill_run` (on any
  // thread): as much of the run as the block has room for, `strings`
  // beginning with the run's strings. `push_run` appends a run so, by this
  // and `fill_run`. Nothing, changing nothing, where the block does not
  // grow in place, is full, or its stored form or pages would grow too
  // large. Until the run is filled, nothing may read the
  // block's records or pool, nor copy it into memory of its own: not this
  // block, nor a copy of it made since.
  std::optional<RunPlaces> claim_run(std::span<const PreparedRecord> records,
                                     std::string_view strings);
  // Writes the run that `claim_run` took places for: `records` and `strings`
  // are the first `places.count` records of the run and their strings.
  static void fill_run(const RunPlaces& places, std::span<const PreparedRecord> records,
                       std::string_view strings);

  // Replaces the size and time of record `index`. Requires: index below
  // `size()`, `time.valid()`, and this block unshared.
  void set_metadata(size_t index, uint64_t size, FileTime time);

  // The record resolved for a result list. Requires: index below `size()`.
  Entry entry(size_t index, std::string_view source_id) const;

  // A block from records and pool after checking every invariant; the masks
  // are computed. Fails with the invalid-data error.
  static std::expected<Block, CatalogError> load(std::vector<Record> records, std::string pool);

  // A block from its stored form (outside input). Fails with the invalid-data
  // error, never reads out of bounds. Its search sketch, and with it the
  // masks of runs, is made on first use: a load hands it to a thread in the
  // background, and a search that comes first makes what it needs.
  // Its records and pool stay where they were decompressed to, in
  // pages mapped for the block alone, which go back to the system with it:
  // a load of many blocks neither copies them nor leaves free megabytes in
  // the allocator's heaps.
  // `pages`, when given, provides the memory (the blocks of one load share
  // it); otherwise the block maps its own.
  static std::expected<Block, CatalogError> decode(std::span<const uint8_t> stored,
                                                   BlockPages* pages = nullptr);
  // How `encode` compresses. Each gives a valid LZ4 block that `decode`
  // reads alike.
  enum class Compression : uint8_t {
    // The block compressed whole: its stored form is that of a plain block
    // of the same records, whether or not it grows in place.
    Normal,
    // A block a later commit writes again (the first build's growing last
    // block). One that grows in place is joined from pieces of its records
    // and of its pool, each compressed once, normally, and kept with its
    // pages for the copies that add to it: stored at every crawl step, it
    // is compressed only where it grew. Another is compressed whole, a
    // little larger and quicker than normally.
    Fast,
    // A block stored for good (what a commit asks for every block but the
    // first build's growing last one). A full one that grew in place is
    // joined from the pieces its quick forms were joined from, which it then
    // drops: so each of its bytes is compressed once in all, and its stored
    // form is not `Normal`'s. Any other is compressed as by `Normal`.
    Joined,
  };

  // The stored form: payload length, then the LZ4 block of the payload.
  std::vector<uint8_t> encode(Compression compression = Compression::Normal) const;
  // The stored form written at the start of `out`, its length returned, with
  // `payload` as room to assemble the payload in. Neither is ever made
  // smaller (`out` keeps room for incompressible data), so a caller that
  // encodes again and again into the same two spares the page faults of
  // fresh megabyte buffers and the zero-filling of the room a shorter form
  // left before.
  size_t encode_into(std::vector<uint8_t>& out, std::vector<uint8_t>& payload,
                     Compression compression) const;

  // Moves the records and strings into pages of the block's own that later
  // pushes append to where they lie, and that copies of the block share
  // instead of copying: each copy reads only the records it had when it
  // was made, and a push into a copy holding every record written there
  // appends in place (any other push, and every other change, first moves
  // the copy's records into memory of its own). A first build copies its
  // growing last block at every crawl step; so the copy costs nothing.
  // Without memory for the pages the block stays as it was. Requires: this
  // block unshared.
  void grow_in_place();
  bool grows_in_place() const { return growing_ != nullptr; }

  // Gives back spare capacity of the records, pool and masks. Requires: this
  // block unshared.
  void shrink_to_fit();
  // Heap and object bytes the block occupies (capacities, not sizes).
  size_t memory_bytes() const;
  // What of them lies in the heaps, the object aside: what dropping the
  // block frees there (its own mapping or growing pages go back to the
  // system by themselves).
  size_t heap_bytes() const;

  size_t size() const { return records().size(); }
  bool empty() const { return records().empty(); }
  bool full() const { return records().size() >= kBlockRecords; }
  std::span<const Record> records() const {
    return viewed() ? std::span<const Record>(mapped_records_) : std::span<const Record>(records_);
  }
  std::string_view pool() const { return viewed() ? mapped_pool_ : std::string_view(pool_); }
  // The reading mask of each run (the or of its names'). A decoded block
  // takes them from its sketch, which it then makes if it has not yet.
  std::span<const uint32_t> masks() const {
    return masks_in_sketch_ ? sketch().run_masks() : std::span<const uint32_t>(masks_);
  }
  const Record& record(size_t index) const { return records()[index]; }

  // The block's 32-byte digest, computed by `compute(*this)` on first use and
  // kept until the block changes. Safe to call from several threads at once.
  template <typename Compute>
  const std::array<uint8_t, 32>& digest(Compute&& compute) const {
    std::call_once(digest_->once, [&] {
      digest_->value = compute(*this);
      digest_->filled.store(true, std::memory_order_release);
    });
    return digest_->value;
  }

  // The search's sketch of this block, built by the first caller and kept
  // until the block's strings change. Safe to call from several threads at
  // once; the reference stays valid while the block is not modified.
  const BlockSketch& sketch() const;
  // Whether the sketch is built already.
  bool sketched() const { return sketch_->filled.load(std::memory_order_acquire); }
  // Whether masks() can be read without making the sketch.
  bool masks_at_hand() const { return !masks_in_sketch_ || sketched(); }

  // Records, pool and masks are equal (the digest cache is not compared).
  friend bool operator==(const Block& a, const Block& b);

 private:
  struct DigestSlot {
    std::once_flag once;
    std::array<uint8_t, 32> value{};
    std::atomic<bool> filled{false};
  };
  struct SketchSlot {
    std::once_flag once;
    std::unique_ptr<const BlockSketch> value;
    std::atomic<bool> filled{false};
  };
  void clear_digest();
  // Appends the record whose strings already stand at `start` of the pool,
  // or takes them back when the stored form would grow too large.
  std::expected<void, PushRefusal> append(const PreparedRecord& prepared, size_t start);

  // Checks every invariant of the records and pool (false for invalid
  // data), and works out the masks of runs when `with_masks`. `scanned`:
  // the pool's whole-pool checks when they are already made.
  bool check(std::span<const Record> records, std::string_view pool, bool with_masks,
             const PoolScan* scanned = nullptr);
  // Moves records and pool out of a mapping of their own into the vector and
  // string, which every change of them needs.
  void own();
  // Records, pool and masks of `other` (its growing pages shared); digest
  // and sketch are left to the caller.
  void copy_contents(const Block& other);
  // Whether records and pool are views (of a mapping or of growing pages).
  bool viewed() const { return mapped_ || growing_; }
  // Appends a run of prepared records, whose strings are `strings` back to
  // back and all of which fit into the block, where the growing pages hold
  // the next one; false, changing nothing, when another copy appended there
  // first or the pages have no room for the strings.
  bool append_run_in_place(std::span<const PreparedRecord> records, std::string_view strings);
  // The places of such a run, claimed as `append_run_in_place` does, but
  // left unwritten; nothing, changing nothing, where it would answer false.
  std::optional<RunPlaces> claim_in_place(std::span<const PreparedRecord> records,
                                          std::string_view strings);
  // Bytes of the growing pages this block reads (not of the heaps).
  size_t growing_bytes() const;

  std::vector<Record> records_;
  std::string pool_;  // every record's strings, record after record
  // A decoded block keeps its records and pool where they were decompressed
  // to: a mapping of its own, records first. They are neither copied nor
  // held twice; the first change moves them into records_ and pool_.
  std::unique_ptr<uint8_t, UnmapPages> mapped_;
  std::span<Record> mapped_records_;
  std::string_view mapped_pool_;
  // Or: records and pool are the first of the growing pages' (views in
  // mapped_records_ and mapped_pool_, mapped_ empty).
  std::shared_ptr<GrowingPages> growing_;
  std::vector<uint32_t> masks_;  // one per run of kRunRecords records
  // The masks of runs are the sketch's, not masks_: a decoded block until
  // its first change.
  bool masks_in_sketch_ = false;
  // Never null. Replaced (not reset) on modification, which happens only while
  // the block is unshared.
  std::unique_ptr<DigestSlot> digest_;
  // Never null; replaced (not reset) when a push changes the strings, which
  // happens only while the block is unshared.
  std::unique_ptr<SketchSlot> sketch_;
};

}  // namespace pw::core
