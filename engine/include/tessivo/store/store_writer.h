// Writes a segment's document store (layout in store_reader.h). Documents
// arrive in id order and are packed into blocks of about `block_size` bytes;
// each finished block is compressed, appended to the file and recorded in
// the skip index, on the calling thread or on a dedicated compressor thread
// fed through a channel of 3 blocks, so that indexing goes on while the
// previous block is compressed. Closing writes the skip index and footer and
// terminates the file. A writer is used by one thread; it moves, never copies.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "tessivo/common/writer.h"
#include "tessivo/index/index_settings.h"
#include "tessivo/store/store_reader.h"

namespace tessivo {

class BlockCompressorImpl;
class DedicatedCompressor;

class StoreWriter {
 public:
  // The thread-start failure is an I/O error.
  static IoResult<StoreWriter> create(std::unique_ptr<TerminatingWrite> file, Compressor compressor,
                                      size_t block_size, bool dedicated_thread);
  // The same with the document-store choices of the index settings.
  static IoResult<StoreWriter> create(std::unique_ptr<TerminatingWrite> file,
                                      const IndexSettings& settings) {
    return create(std::move(file), settings.docstore_compression, settings.docstore_blocksize,
                  settings.docstore_compress_dedicated_thread);
  }
  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) noexcept;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  ~StoreWriter();

  // Appends the record of the document's stored fields.
  IoResult<void> store(const CompactDoc& doc, const Schema& schema);
  // Appends one already encoded document.
  IoResult<void> store_bytes(std::span<const uint8_t> bytes);
  // Appends another store's blocks unchanged (it must use this writer's
  // compressor); ids and offsets continue from what is written.
  IoResult<void> stack(StoreReader reader);
  // Bytes the writer holds for the block being filled: the block's capacity
  // and that of its list of document start offsets (4 bytes each).
  size_t mem_usage() const { return current_block_.capacity() + 4 * doc_positions_.capacity(); }
  // Writes the last block, the skip index and the footer; terminates the file.
  IoResult<void> close();

 private:
  StoreWriter() = default;
  IoResult<void> check_flush_block();
  IoResult<void> send_current_block();

  size_t block_size_ = 0;
  std::vector<uint8_t> current_block_;
  std::vector<uint32_t> doc_positions_;
  std::unique_ptr<BlockCompressorImpl> same_thread_;  // one of these two is set
  std::unique_ptr<DedicatedCompressor> dedicated_;
};

}  // namespace tessivo
