/*
 * Reads documents from a store made of compressed blocks, a skip index and a footer. Opening
 * parses the footer and the skip index; a document number is then turned into a checkpoint, the
 * checkpoint into a decompressed block, and the block's offset table into the document's bytes.
 * Decompressed blocks go through an optional cache that drops the least recently used, guarded by
 * a lock. Files may be mapped, and a failed mapped read shows up as zeros, so results are checked
 * against a fault mark after the bytes have been used.
 */
#include "tessivo/store/store_reader.h"

#include <lz4.h>

#include <algorithm>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "schema/messages.h"

namespace tessivo {
namespace {

// The [start, end) of document `pos` inside a decompressed block.
std::expected<std::pair<size_t, size_t>, TessivoError> block_read_index(const OwnedBytes& block,
                                                                        size_t pos) {
  const size_t len = block.len();
  if (len < 4)
    return std::unexpected(TessivoError(DataCorruption::comment_only(messages::kShortBlock)));
  const uint32_t n = pw::load_le<uint32_t>(block.data() + len - 4);
  // A position beyond the count means the seek chose another block than it should, while one equal
  // to the count is reported as the end of the data.
  if (pos > n) return std::unexpected(TessivoError::internal_error(messages::kWrongBlock));
  if (pos == n)
    return std::unexpected(
        TessivoError(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  // n offsets and the count itself.
  if (static_cast<uint64_t>(n) + 1 > len / 4)
    return std::unexpected(TessivoError(DataCorruption::comment_only(messages::kShortBlock)));
  // The offsets sit between the documents and the count. Three documents of 10, 20 and 5 bytes
  // take 35, their offsets 0, 10, 30 and the count take 16, so the table starts at 51 - 16 = 35.
  // The last document ends at the table: 30..35.
  const size_t table = len - 4 * (static_cast<size_t>(n) + 1);
  const size_t start = pw::load_le<uint32_t>(block.data() + table + 4 * pos);
  const size_t end =
      pos + 1 < n ? pw::load_le<uint32_t>(block.data() + table + 4 * (pos + 1)) : table;
  if (start > end || end > table)
    return std::unexpected(TessivoError(DataCorruption::comment_only(messages::kBadOffsetTable)));
  return std::pair(start, end);
}

}  // namespace

// Returns a block in memory of its own, so cached blocks do not depend on the file's bytes. LZ4
// data begins with its decompressed length as a u32.
IoResult<OwnedBytes> decompress_block(Decompressor decompressor, const OwnedBytes& stored) {
  if (decompressor == Decompressor::None)
    return OwnedBytes(std::vector<uint8_t>(stored.data(), stored.data() + stored.len()));
  if (stored.len() < 4) return io_fail(IoErrorKind::InvalidData, "");
  const uint32_t len = pw::load_le<uint32_t>(stored.data());
  // LZ4 expands at most 255-fold: a larger stated length is damage, and must
  // not size a buffer.
  if (stored.len() - 4 > static_cast<size_t>(INT32_MAX) || len > static_cast<uint32_t>(INT32_MAX) ||
      len > 255 * (stored.len() - 4) + 16)
    return io_fail(IoErrorKind::InvalidData, messages::kLz4TooLarge);
  // One allocation for the bytes and their owner, not cleared first: the
  // decompressor writes every byte a block of the stated length holds, and
  // a shorter result is refused.
  std::shared_ptr<uint8_t[]> out = std::make_shared_for_overwrite<uint8_t[]>(std::max(len, 1u));
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                    reinterpret_cast<char*>(out.get()),
                                    static_cast<int>(stored.len() - 4), static_cast<int>(len));
  if (n < 0) return io_fail(IoErrorKind::InvalidData, messages::kLz4Corrupt);
  if (static_cast<uint32_t>(n) != len)
    return io_fail(IoErrorKind::InvalidData, messages::kNotCompletelyDecompressed);
  // The view is taken before out is moved into the result.
  const std::span<const uint8_t> bytes(out.get(), len);
  return OwnedBytes(std::move(out), bytes);
}

// The fault test comes after parsing and overrides its outcome: zeros from a failed read can look
// like a bad version just as well as a valid part.
IoResult<StoreReader> StoreReader::open(const FileSlice& file, size_t cache_blocks) {
  auto reader = open_unchecked(file, cache_blocks);
  if (mapped_reads_failed(file.fault_mark())) [[unlikely]]
    return std::unexpected(mapped_read_error());
  return reader;
}

// Footer fields are the u32 version at byte 0, the u64 start of the skip index at 4 and the
// compressor id at 12. The body is split at that start into block data and skip index.
IoResult<StoreReader> StoreReader::open_unchecked(const FileSlice& file, size_t cache_blocks) {
  if (file.len() < kDocStoreFooterSize)
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES "
                               "(len={}).",
                               file.len()));
  auto [body, footer_slice] = file.split_from_end(kDocStoreFooterSize);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(std::move(footer.error()));
  const uint32_t version = pw::load_le<uint32_t>(footer->data());
  if (version != 1 && version != 2)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Invalid doc store version {}", version));
  const uint64_t offset = pw::load_le<uint64_t>(footer->data() + 4);
  const uint8_t id = (*footer)[12];
  const auto decompressor = decompressor_from_id(id);
  if (!decompressor)
    return io_fail(IoErrorKind::InvalidData, fmt::format("unknown compressor id {}", id));
  if (offset > body.len()) return io_fail(IoErrorKind::InvalidData, messages::kFooterOffset);
  auto state = std::make_shared<State>();
  state->version = static_cast<DocStoreVersion>(version);
  state->decompressor = *decompressor;
  auto [data, skip] = body.split(static_cast<size_t>(offset));
  state->data = data;
  state->fault_mark = data.fault_mark();
  auto skip_bytes = skip.read_bytes();
  if (!skip_bytes) return std::unexpected(std::move(skip_bytes.error()));
  // Taken before the bytes are moved into the skip index.
  state->skip_index_len = skip_bytes->len();
  auto index = SkipIndex::open(std::move(*skip_bytes));
  if (!index) return std::unexpected(std::move(index.error()));
  state->skip_index = std::move(*index);
  state->has_cache = cache_blocks > 0;
  state->cache.lock_or_fault("doc store block cache")->capacity = cache_blocks;
  return StoreReader(std::move(state));
}

// Returns the block a checkpoint points at, from the cache if possible. The lock is not held while
// reading and decompressing, so threads can work on different blocks at once, and two may
// decompress the same block.
IoResult<OwnedBytes> StoreReader::read_block(const Checkpoint& c) const {
  const uint64_t key = c.byte_start;
  if (state_->has_cache) {
    auto cache = state_->cache.lock_or_fault("doc store block cache");
    if (auto it = cache->by_key.find(key); it != cache->by_key.end()) {
      // Moves the entry to the front in place. splice keeps list iterators valid, so the one
      // stored in by_key still holds.
      cache->lru.splice(cache->lru.begin(), cache->lru, it->second);
      state_->hits.fetch_add(1, std::memory_order_relaxed);
      return it->second->second;
    }
  }
  state_->misses.fetch_add(1, std::memory_order_relaxed);
  if (c.byte_start > c.byte_end || c.byte_end > state_->data.len())
    return io_fail(IoErrorKind::InvalidData, messages::kCheckpointOutside);
  auto stored = state_->data.read_bytes_slice(c.byte_start, c.byte_end);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The result is looked at only after the fault test, because a decompression error caused by
  // zeros should be reported as a failed read.
  auto block = decompress_block(state_->decompressor, *stored);
  // Bytes of a mapping that faulted are zeros, not the block: never cached.
  if (faulted()) [[unlikely]]
    return std::unexpected(mapped_read_error());
  if (!block) return block;
  if (state_->has_cache) {
    auto cache = state_->cache.lock_or_fault("doc store block cache");
    // Another thread may have stored the same block meanwhile. Its list entry must go too, or
    // by_key would lose track of it.
    if (auto it = cache->by_key.find(key); it != cache->by_key.end()) {
      cache->lru.erase(it->second);
      cache->by_key.erase(it);
    }
    cache->lru.emplace_front(key, *block);
    cache->by_key[key] = cache->lru.begin();
    // One entry is added per call, so removing one is enough. The map entry goes first, as its key
    // is read from the list's last element.
    if (cache->lru.size() > cache->capacity) {
      cache->by_key.erase(cache->lru.back().first);
      cache->lru.pop_back();
    }
  }
  return block;
}

// Reads the checkpoints into one sorted list on first use, by one thread, and then searches that
// list. If they cannot be read the list stays empty and lookups walk the layers instead. With ends
// 10, 25, 40, document 10 belongs to the second checkpoint, since ends are exclusive.
std::optional<Checkpoint> StoreReader::seek(uint32_t doc) const {
  std::call_once(state_->checkpoints_once, [&] {
    if (auto all = state_->skip_index.checkpoints()) state_->checkpoints = std::move(*all);
  });
  const std::vector<Checkpoint>& all = state_->checkpoints;
  if (all.empty()) return state_->skip_index.seek(doc);
  // The first checkpoint ending after `doc`, as the layers' walk finds it.
  auto it = std::upper_bound(all.begin(), all.end(), doc,
                             [](uint32_t d, const Checkpoint& c) { return d < c.doc_end; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

// Wraps the lookup so that a fault during it replaces the result, good or bad.
std::expected<OwnedBytes, TessivoError> StoreReader::get_document_bytes(uint32_t doc) const {
  auto bytes = find_document_bytes(doc);
  // The skip index is read in place: a seek over zeros finds another block.
  if (faulted()) [[unlikely]]
    return std::unexpected(TessivoError(mapped_read_error()));
  return bytes;
}

// Offset tables number documents from the start of their block, so the checkpoint's first document
// is subtracted: document 27 in a block starting at 25 is position 2.
std::expected<OwnedBytes, TessivoError> StoreReader::find_document_bytes(uint32_t doc) const {
  auto checkpoint = seek(doc);
  if (!checkpoint)
    return std::unexpected(
        TessivoError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc)));
  auto block = read_block(*checkpoint);
  if (!block) return std::unexpected(TessivoError(std::move(block.error())));
  auto range = block_read_index(*block, doc - checkpoint->doc_start);
  if (!range) return std::unexpected(std::move(range.error()));
  return block->slice(range->first, range->second);
}

std::expected<CompactDoc, TessivoError> StoreReader::get(uint32_t doc) const {
  auto bytes = get_document_bytes(doc);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto decoded = read_doc_record(bytes->as_slice(), state_->version);
  if (!decoded) return std::unexpected(TessivoError(std::move(decoded.error())));
  return std::move(*decoded);
}

// Gives the field's first value if it is text, and nothing if the field is missing or its first
// value has another type. The usual record is answered without decoding the document.
std::expected<std::optional<OwnedBytes>, TessivoError> StoreReader::get_first_text(
    uint32_t doc, Field field) const {
  auto bytes = get_document_bytes(doc);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The record's leading text values, read in place: VInt count, then per
  // value a u32 field id, the type byte 0 and a VInt length. Anything else,
  // or bytes that do not add up, goes to the full decoder, which gives the
  // document or the error it finds.
  constexpr uint8_t kTextCode = 0;
  ByteView in = bytes->as_slice();
  auto count = vint_deserialize(in);
  // Leaving the loop by break means undecided and leads to the full decoder. A non-text value
  // stops the scan even for other fields, as its length is not known here.
  for (uint64_t i = 0; count && i < *count; ++i) {
    if (in.size() < 5 || in[4] != kTextCode) break;
    const uint32_t id = pw::load_le<uint32_t>(in.data());
    if (id > 0xFFFF) break;
    in = in.subspan(5);
    auto length = vint_deserialize(in);
    if (!length || *length > in.size()) break;
    if (id == field.field_id()) {
      // The slice is cut from the document's bytes, so the start is worked out from what is left
      // unread.
      const size_t start = bytes->len() - in.size();
      return bytes->slice(start, start + size_t(*length));
    }
    in = in.subspan(size_t(*length));
    // Past the last value without a match the absence is certain. Testing it here keeps it apart
    // from a break.
    if (i + 1 == *count) return std::nullopt;
  }
  if (count && *count == 0) return std::nullopt;
  auto decoded = read_doc_record(bytes->as_slice(), state_->version);
  if (!decoded) return std::unexpected(TessivoError(std::move(decoded.error())));
  auto value = decoded->get_first(field);
  if (!value) return std::nullopt;
  auto text = value->as_str();
  if (!text) return std::nullopt;
  return OwnedBytes::from_string(*text);
}

// Hands the documents to sink in order, reading each block once, and goes on after errors in a
// block or document. If the checkpoints cannot be read, sink gets one error under document 0 and
// nothing else.
void StoreReader::iter_raw(
    const AliveBitSet* alive,
    const std::function<void(uint32_t, std::expected<OwnedBytes, TessivoError>)>& sink) const {
  auto checkpoints = state_->skip_index.checkpoints();
  if (!checkpoints) {
    sink(0, std::unexpected(TessivoError(std::move(checkpoints.error()))));
    return;
  }
  for (const Checkpoint& c : *checkpoints) {
    auto block = read_block(c);
    // read_block does not look at the fault mark on a cache hit, so it is tested again here.
    if (block && faulted()) [[unlikely]]
      block = std::unexpected(mapped_read_error());
    for (uint32_t d = c.doc_start; d < c.doc_end; ++d) {
      // Documents at or past the bit set's end count as deleted; that test comes first so is_alive
      // gets numbers in range.
      if (alive != nullptr && (d >= alive->max_value() || !alive->is_alive(d))) continue;
      if (!block) {
        // The block's error is repeated for each live document in it, keeping its kind, so sink
        // still hears of every one.
        sink(d, std::unexpected(TessivoError(
                    IoError::custom(block.error().kind, "error when reading block in doc store"))));
        continue;
      }
      auto range = block_read_index(*block, d - c.doc_start);
      if (!range) {
        sink(d, std::unexpected(std::move(range.error())));
        continue;
      }
      sink(d, block->slice(range->first, range->second));
    }
  }
}

// The counters are read one by one, so under load they need not describe the same moment. Without
// a cache there are no entries, but reads still count as misses.
CacheStats StoreReader::cache_stats() const {
  CacheStats s;
  s.entries =
      state_->has_cache ? state_->cache.lock_or_fault("doc store block cache")->lru.size() : 0;
  s.hits = state_->hits.load(std::memory_order_relaxed);
  s.misses = state_->misses.load(std::memory_order_relaxed);
  return s;
}

}  // namespace tessivo
