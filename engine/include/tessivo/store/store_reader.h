// Reads one segment's document store. File layout, from byte 0:
//
//   data area    the stored blocks, one after another
//   skip index   from the footer's offset up to the footer (skip_index.h)
//   footer       the last 28 bytes:
//                  offset  size  field
//                  0       4     u32 doc-store version (1 or 2)
//                  4       8     u64 offset of the skip index
//                  12      1     compressor id: 0 none, 1 lz4
//                  13      15    zero bytes, ignored
//
// A block, uncompressed: the documents' bytes in id order, then N u32 start
// offsets, then u32 N. Stored with lz4 it is a u32 uncompressed length and
// the LZ4 block. Decompressed blocks stay in a small LRU cache keyed by their
// byte start. The skip index's bottom checkpoints are decoded once, at the
// first lookup, so that later lookups are a binary search. A reader is
// shared read-only by many threads; copies share one state.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/poison_mutex.h"
#include "tessivo/common/alive_bitset.h"
#include "tessivo/common/error.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/stored_doc_codec.h"
#include "tessivo/store/compressor.h"
#include "tessivo/store/skip_index.h"

namespace tessivo {

inline constexpr size_t kDocStoreFooterSize = 28;

struct CacheStats {
  size_t entries = 0;
  size_t hits = 0;
  size_t misses = 0;
  CacheStats& operator+=(const CacheStats& o) {
    entries += o.entries;
    hits += o.hits;
    misses += o.misses;
    return *this;
  }
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

class StoreReader {
 public:
  // Opens a store from the whole file (without the directory's own footer),
  // with a cache of `cache_blocks` decompressed blocks (0: no cache). Reads
  // only the footer and the skip index. Where the file is mapped, every
  // read that met a faulted mapping (FileHandle::fault_mark) answers the
  // mapped read's I/O error.
  static IoResult<StoreReader> open(const FileSlice& file, size_t cache_blocks);

  // The decoded document. A missing id is InvalidArgument "Failed to lookup
  // Doc #<d>."; damaged bytes are IoError, DataCorruption or DeserializeError.
  std::expected<CompactDoc, TessivoError> get(uint32_t doc) const;
  // The document's bytes, a view into the cached block.
  std::expected<OwnedBytes, TessivoError> get_document_bytes(uint32_t doc) const;
  // The bytes of the document's first text value of `field` without
  // decoding the rest of the document: a view into the cached block when
  // every value before it is text, else taken from the decoded document
  // (as `get`, with its errors). Nothing when the document holds no text
  // value of the field. The view's UTF-8 is not checked.
  std::expected<std::optional<OwnedBytes>, TessivoError> get_first_text(uint32_t doc,
                                                                        Field field) const;
  // The decompressed block of a checkpoint, through the cache.
  IoResult<OwnedBytes> read_block(const Checkpoint& checkpoint) const;
  // Calls `sink` with the bytes (or error) of every live document in id
  // order; `alive` null means all documents.
  void iter_raw(
      const AliveBitSet* alive,
      const std::function<void(uint32_t doc, std::expected<OwnedBytes, TessivoError>)>& sink) const;

  DocStoreVersion version() const { return state_->version; }
  Decompressor decompressor() const { return state_->decompressor; }
  const FileSlice& data() const { return state_->data; }
  // The bottom-layer checkpoints, for stacking.
  IoResult<std::vector<Checkpoint>> checkpoints() const { return state_->skip_index.checkpoints(); }
  size_t data_bytes() const { return state_->data.len(); }
  size_t skip_index_bytes() const { return state_->skip_index_len; }
  CacheStats cache_stats() const;

 private:
  struct Cache {
    size_t capacity = 0;
    std::list<std::pair<uint64_t, OwnedBytes>> lru;  // most recent first
    std::unordered_map<uint64_t, std::list<std::pair<uint64_t, OwnedBytes>>::iterator> by_key;
  };
  // The bottom checkpoint holding `doc`; nothing beyond the store.
  std::optional<Checkpoint> seek(uint32_t doc) const;
  // `open` without the check of the file's mapping.
  static IoResult<StoreReader> open_unchecked(const FileSlice& file, size_t cache_blocks);
  // get_document_bytes without the check of the file's mapping.
  std::expected<OwnedBytes, TessivoError> find_document_bytes(uint32_t doc) const;
  // Whether a read of the store's mapping faulted.
  bool faulted() const { return mapped_reads_failed(state_->fault_mark); }

  struct State {
    Decompressor decompressor = Decompressor::None;
    DocStoreVersion version = DocStoreVersion::V2;
    FileSlice data;
    // The mark of data's mapping (FileHandle::fault_mark); null for bytes
    // that cannot fault.
    const std::atomic<bool>* fault_mark = nullptr;
    SkipIndex skip_index;
    size_t skip_index_len = 0;
    // The bottom checkpoints, decoded at the first lookup; empty when the
    // skip index has no layers or its bottom layer is damaged (lookups then
    // walk the layers).
    mutable std::once_flag checkpoints_once;
    mutable std::vector<Checkpoint> checkpoints;
    bool has_cache = false;
    // The decompressed blocks. Held only for one lookup or one insertion,
    // never while reading or decompressing; no other lock is taken inside.
    mutable pw::Mutex<Cache> cache;
    mutable std::atomic<size_t> hits{0};
    mutable std::atomic<size_t> misses{0};
  };
  explicit StoreReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Decompresses one stored block.
IoResult<OwnedBytes> decompress_block(Decompressor decompressor, const OwnedBytes& stored);

}  // namespace tessivo
