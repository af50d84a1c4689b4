/*
 * Gathers document records into blocks, compresses them and writes them to a file that ends with a
 * skip index and a footer. StoreWriter fills the current block and, past the size limit, hands it
 * on together with its document positions. BlockCompressorImpl then works either on the caller's
 * thread or behind DedicatedCompressor's queue, on a thread of its own. Stacked stores take the
 * same path as blocks, so document ids follow the order of the calls. A failure on the thread
 * surfaces in a later send or in close(), so the file is complete only once close() has succeeded.
 */
#include "tessivo/store/store_writer.h"

#include <lz4.h>
#include <lz4hc.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "common/thread_name.h"
#include "schema/messages.h"

namespace tessivo {

// The effort of the LZ4 encoder. Stored excerpts are most of an index's
// bytes; the high-compression search at this level packs them about a tenth
// smaller than the fast encoder, still at tens of MB/s on the compressor
// thread, and writes the same block format.
constexpr int kLz4Level = 3;

// Compresses blocks and owns the file: the counting writer, the skip index,
// the reused output buffer and the encoder's state.
class BlockCompressorImpl {
 public:
  BlockCompressorImpl(std::unique_ptr<TerminatingWrite> file, Compressor compressor)
      : file_(std::move(file)), writer_(*file_), compressor_(compressor) {}

  // Writes one block and records its document and byte range. With LZ4 the block is preceded by
  // its uncompressed length as 4 little-endian bytes; without compression it is written bare.
  IoResult<void> compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs) {
    PW_ASSERT_MSG(num_docs > 0, std::string(messages::kEmptyBlock));
    buffer_.clear();
    if (compressor_ == Compressor::None) {
      buffer_.assign(block.begin(), block.end());
    } else {
      // LZ4 takes int sizes, so the limit is tested before the casts below.
      if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
        return io_fail(IoErrorKind::InvalidData, messages::kLz4TooLarge);
      const int bound = LZ4_compressBound(static_cast<int>(block.size()));
      // Sized for the worst case first, then cut to the n bytes really produced.
      buffer_.resize(4 + static_cast<size_t>(bound));
      pw::store_le<uint32_t>(buffer_.data(), static_cast<uint32_t>(block.size()));
      // Allocated at the first compressed block and reused for later ones. Each call starts the
      // state afresh, so a block can be decompressed without its predecessors.
      if (!lz4_state_) lz4_state_ = std::make_unique<char[]>(LZ4_sizeofStateHC());
      const int n =
          LZ4_compress_HC_extStateHC(lz4_state_.get(), reinterpret_cast<const char*>(block.data()),
                                     reinterpret_cast<char*>(buffer_.data() + 4),
                                     static_cast<int>(block.size()), bound, kLz4Level);
      if (n <= 0) return io_fail(IoErrorKind::InvalidData, messages::kLz4CompressFailed);
      buffer_.resize(4 + static_cast<size_t>(n));
    }
    // Taken before the write, so that the checkpoint spans this block's bytes, length prefix
    // included. If the write fails, no checkpoint is registered.
    const uint64_t start = writer_.written_bytes();
    if (auto r = writer_.write_all(buffer_); !r) return r;
    register_checkpoint({next_doc_, next_doc_ + num_docs, start, writer_.written_bytes()});
    return {};
  }

  IoResult<void> stack(const StoreReader& reader) {
    // The blocks are copied as they are, so another compression would leave
    // blocks that this store's footer misnames.
    if (reader.decompressor() != decompressor_of(compressor_))
      return io_fail(IoErrorKind::InvalidInput, messages::kStackOtherCompressor);
    // Both shifts must be read before the write and the loop change them. With 100 documents in
    // 5000 bytes already here, a checkpoint for documents 0 to 40 at bytes 0 to 900 becomes 100 to
    // 140 at 5000 to 5900.
    const uint32_t doc_shift = next_doc_;
    const uint64_t byte_shift = writer_.written_bytes();
    auto data = reader.data().read_bytes();
    if (!data) return std::unexpected(std::move(data.error()));
    // Read before anything is written, so that a failing read adds no blocks without checkpoints.
    auto checkpoints = reader.checkpoints();
    if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
    if (auto r = writer_.write_all(data->as_slice()); !r) return r;
    for (Checkpoint c : *checkpoints) {
      c.doc_start += doc_shift;
      c.doc_end += doc_shift;
      c.byte_start += byte_shift;
      c.byte_end += byte_shift;
      register_checkpoint(c);
    }
    return {};
  }

  IoResult<void> close() {
    // The skip index begins where the blocks end; the footer stores this offset.
    const uint64_t offset = writer_.written_bytes();
    std::vector<uint8_t> tail;
    skip_index_.serialize_into(tail);
    pw::ByteWriter w(tail);
    w.le<uint32_t>(2);
    w.le<uint64_t>(offset);
    w.u8(compressor_id(compressor_));
    // Pads the footer to 28 bytes: 4 + 8 + 1 + 15.
    tail.insert(tail.end(), 15, 0);
    if (auto r = writer_.write_all(tail); !r) return r;
    if (auto r = writer_.flush(); !r) return r;
    return writer_.terminate();
  }

 private:
  void register_checkpoint(const Checkpoint& c) {
    skip_index_.insert(c);
    // The next block starts at the document where this one ends, which leaves no gap between
    // checkpoints.
    next_doc_ = c.doc_end;
  }

  // Must stay declared before writer_, which is constructed from *file_ and is destroyed first.
  std::unique_ptr<TerminatingWrite> file_;
  CountingWriter<TerminatingWrite> writer_;
  Compressor compressor_;
  uint32_t next_doc_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> buffer_;
  std::unique_ptr<char[]> lz4_state_;
};

// The compressor thread and the bounded channel that feeds it.
class DedicatedCompressor {
 public:
  struct Compress {
    // An own copy of the bytes, because the sender clears and refills its block while this one
    // waits.
    std::vector<uint8_t> block;
    uint32_t num_docs;
  };
  using Message = std::variant<Compress, StoreReader>;

  explicit DedicatedCompressor(std::unique_ptr<BlockCompressorImpl> impl)
      : impl_(std::move(impl)) {}
  // Destroying a joinable std::thread would terminate the process. The thread still drains the
  // queue and closes the file, but the result is dropped.
  ~DedicatedCompressor() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
  }

  // The thread captures this, so the object has to stay at one address; StoreWriter holds it
  // through a pointer and can still be moved.
  IoResult<void> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(IoError::from_errno(e.code().value()));
    }
    return {};
  }

  // Blocks while 3 messages wait. When the thread has ended, its result.
  IoResult<void> send(Message m) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < 3 || finished_; });
    if (finished_) {
      lock.unlock();
      auto r = harvest();
      // A success cannot be passed on here, as m was not queued.
      if (r) return io_fail(IoErrorKind::Other, messages::kUnidentifiedError);
      return r;
    }
    queue_.push_back(std::move(m));
    changed_.notify_all();
    return {};
  }

  // Waits until the queued messages are written and the file is closed. Once the thread has been
  // joined, by an earlier close or a failed send, the answer is kThreadAlreadyJoined.
  IoResult<void> close() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    changed_.notify_all();
    return harvest();
  }

 private:
  void run() {
    set_current_thread_name("docstore-compressor-thread");  // cut to 15 bytes by the system
    IoResult<void> result;
    try {
      while (true) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
        // An empty queue here means senders_gone_ is set, so the footer is written after the last
        // queued message.
        if (queue_.empty()) {
          lock.unlock();
          result = impl_->close();
          break;
        }
        Message m = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        // Compression and file writes run without the lock, so the sender can queue further blocks
        // meanwhile.
        lock.unlock();
        if (auto* c = std::get_if<Compress>(&m))
          result = impl_->compress_block_and_write(c->block, c->num_docs);
        else
          result = impl_->stack(std::get<StoreReader>(m));
        // The first failure ends the loop without impl_->close(), so no footer is written.
        if (!result) break;
      }
    } catch (...) {
      // An exception leaving the thread function would terminate the process. harvest() reads the
      // flag after the join.
      panicked_ = true;
    }
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    finished_ = true;
    queue_.clear();
    changed_.notify_all();
  }

  IoResult<void> harvest() {
    if (!thread_.joinable()) return io_fail(IoErrorKind::Other, messages::kThreadAlreadyJoined);
    thread_.join();
    if (panicked_) return io_fail(IoErrorKind::Other, messages::kThreadPanicked);
    if (!result_) return io_fail(IoErrorKind::Other, messages::kUnidentifiedError);
    return std::move(*result_);
  }

  std::unique_ptr<BlockCompressorImpl> impl_;  // touched only by the thread once started
  std::thread thread_;
  // Guards the queue and the flags below; the only lock of the writer.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> queue_;
  bool senders_gone_ = false;
  bool finished_ = false;
  bool panicked_ = false;
  std::optional<IoResult<void>> result_;
};

IoResult<StoreWriter> StoreWriter::create(std::unique_ptr<TerminatingWrite> file,
                                          Compressor compressor, size_t block_size,
                                          bool dedicated_thread) {
  StoreWriter w;
  w.block_size_ = block_size;
  auto impl = std::make_unique<BlockCompressorImpl>(std::move(file), compressor);
  if (dedicated_thread) {
    w.dedicated_ = std::make_unique<DedicatedCompressor>(std::move(impl));
    if (auto r = w.dedicated_->start(); !r) return std::unexpected(std::move(r.error()));
  } else {
    w.same_thread_ = std::move(impl);
  }
  return w;
}

// Defaulted here, where both compressor classes are complete, since deleting one needs its
// definition.
StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter& StoreWriter::operator=(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() = default;

IoResult<void> StoreWriter::store(const CompactDoc& doc, const Schema& schema) {
  // The record's start within the block, taken before its bytes are appended.
  doc_positions_.push_back(static_cast<uint32_t>(current_block_.size()));
  if (auto r = write_doc_record(doc, schema, current_block_); !r) return r;
  return check_flush_block();
}

IoResult<void> StoreWriter::store_bytes(std::span<const uint8_t> bytes) {
  doc_positions_.push_back(static_cast<uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), bytes.begin(), bytes.end());
  return check_flush_block();
}

IoResult<void> StoreWriter::check_flush_block() {
  // Counts 8 bytes per document on top of the records. With a block size of 16384 and 10
  // documents, the block is sent once its records exceed 16304 bytes. The test follows a whole
  // record, so no document is split between blocks.
  if (current_block_.size() + 8 * doc_positions_.size() > block_size_) return send_current_block();
  return {};
}

// Appends the start positions and then their count to the records. Records of 10 and 7 bytes get
// the positions 0 and 10 and the count 2, 29 bytes in all.
IoResult<void> StoreWriter::send_current_block() {
  if (current_block_.empty()) return {};
  pw::ByteWriter w(current_block_);
  for (uint32_t p : doc_positions_) w.le<uint32_t>(p);
  w.le<uint32_t>(static_cast<uint32_t>(doc_positions_.size()));
  const auto num_docs = static_cast<uint32_t>(doc_positions_.size());
  IoResult<void> r;
  if (dedicated_)
    r = dedicated_->send(DedicatedCompressor::Compress{current_block_, num_docs});
  else
    r = same_thread_->compress_block_and_write(current_block_, num_docs);
  // Cleared together, as positions count from the block's start, and also after a failure: the
  // block is not sent again.
  current_block_.clear();
  doc_positions_.clear();
  return r;
}

IoResult<void> StoreWriter::stack(StoreReader reader) {
  // Documents stored earlier must go out first to keep their lower ids.
  if (auto r = send_current_block(); !r) return r;
  if (dedicated_) return dedicated_->send(std::move(reader));
  return same_thread_->stack(reader);
}

IoResult<void> StoreWriter::close() {
  if (auto r = send_current_block(); !r) return r;
  if (dedicated_) return dedicated_->close();
  return same_thread_->close();
}

}  // namespace tessivo
