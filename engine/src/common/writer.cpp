/*
 * Writes bytes out completely despite short writes, and batches small writes in memory before
 * passing them to an inner writer.
 */
#include "tessivo/common/writer.h"

#include "base/internal_fault.h"

namespace tessivo {

IoResult<void> Write::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      // An interrupted write is tried again with the same bytes.
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // Without this a writer that accepts nothing would loop forever.
    if (*n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<void> BufWriter::flush_buffer() {
  PW_ASSERT(inner_ != nullptr);
  size_t done = 0;
  while (done < buffer_.size()) {
    auto n = inner_->write(std::span<const uint8_t>(buffer_).subspan(done));
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      // Drops what the inner writer has accepted, so a later flush resumes without repeating it:
      // after 6 of 10 bytes, 4 remain.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(done));
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(done));
      return io_fail(IoErrorKind::WriteZero, "failed to write the buffered data");
    }
    done += *n;
  }
  buffer_.clear();
  return {};
}

BufWriter::~BufWriter() {
  // inner_ is null after into_inner. The result is dropped here, so callers who need it must flush
  // first.
  if (inner_ != nullptr && !buffer_.empty()) (void)flush_buffer();
}

IoResult<size_t> BufWriter::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto r = flush_buffer(); !r) return std::unexpected(std::move(r.error()));
  }
  // The buffer is empty by now, so writing directly keeps the order. With capacity 8, a write of 9
  // bytes goes straight through and may be short.
  if (bytes.size() >= capacity_) return inner_->write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> BufWriter::flush() {
  if (auto r = flush_buffer(); !r) return r;
  return inner_->flush();
}

IoResult<void> BufWriter::terminate_ref(AntiCallToken) {
  if (auto r = flush(); !r) return r;
  return terminate_inner(*inner_);
}

IoResult<std::unique_ptr<TerminatingWrite>> BufWriter::into_inner() {
  if (auto r = flush_buffer(); !r) return std::unexpected(std::move(r.error()));
  return std::move(inner_);
}

}  // namespace tessivo
