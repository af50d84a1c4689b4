/*
 * Gives cheap views onto byte ranges of a file or buffer. A FileSlice is a shared FileHandle plus
 * absolute offsets start_ and end_; slicing only computes new offsets, and bytes are fetched when
 * a read method is called. Reads take offsets relative to the slice, check them, add start_ and
 * pass them to the handle. WrapFile serves them from a descriptor, OwnedBytesHandle from memory,
 * and SliceHandle lets a slice act as a handle again.
 */
#include "tessivo/common/file_slice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/internal_fault.h"

namespace tessivo {
namespace {

// Wraps a result already at hand in a future, so get() on it does not block.
std::future<IoResult<OwnedBytes>> ready(IoResult<OwnedBytes> result) {
  std::promise<IoResult<OwnedBytes>> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

// Resolves a range relative to [s, e) into absolute offsets.
std::pair<size_t, size_t> combine_ranges(size_t s, size_t e, RangeBound from, RangeBound to) {
  // Turns either bound kind into a half-open range. In a slice over 100..200, from Included(10) to
  // Excluded(30) gives 110..130, while Excluded(10) to Included(30) gives 111..131. An unbounded
  // side keeps the slice's own edge.
  size_t start = s;
  if (from.kind == RangeBound::Kind::Included) start = s + from.value;
  if (from.kind == RangeBound::Kind::Excluded) start = s + from.value + 1;
  // A start equal to the end is allowed and gives an empty slice.
  if (!(start <= e)) pw::internal_fault(std::string("assertion failed: start <= orig_range.end"));
  size_t end = e;
  if (to.kind == RangeBound::Kind::Included) end = s + to.value + 1;
  if (to.kind == RangeBound::Kind::Excluded) end = s + to.value;
  if (!(end >= start)) pw::internal_fault(std::string("assertion failed: end >= start"));
  if (!(end <= e)) pw::internal_fault(std::string("assertion failed: end <= orig_range.end"));
  return {start, end};
}

// A slice seen as a handle of its own.
class SliceHandle final : public FileHandle {
 public:
  // Holds its own FileSlice, whose shared pointer keeps the underlying handle alive. Nested slices
  // add their offsets one layer at a time.
  explicit SliceHandle(FileSlice slice) : slice_(std::move(slice)) {}
  size_t len() const override { return slice_.len(); }
  std::string debug_string() const override { return slice_.debug_string(); }
  IoResult<OwnedBytes> read_bytes(size_t from, size_t to) const override {
    return slice_.read_bytes_slice(from, to);
  }
  std::future<IoResult<OwnedBytes>> read_bytes_async(size_t from, size_t to) const override {
    return slice_.read_bytes_slice_async(from, to);
  }
  std::optional<std::span<const uint8_t>> resident_bytes() const override {
    return slice_.resident_bytes();
  }
  const std::atomic<bool>* fault_mark() const override { return slice_.fault_mark(); }

 private:
  FileSlice slice_;
};

}  // namespace

IoError mapped_read_error() { return IoError::from_errno(EIO); }

// The default does the read on the calling thread before returning, so the future is already
// complete. Handles with other needs override it.
std::future<IoResult<OwnedBytes>> FileHandle::read_bytes_async(size_t from, size_t to) const {
  return ready(read_bytes(from, to));
}

IoResult<OwnedBytes> OwnedBytesHandle::read_bytes(size_t from, size_t to) const {
  return bytes_.slice(from, to);
}

FileSlice::FileSlice() : FileSlice(OwnedBytes::empty()) {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : data_(std::move(handle)) {
  // The length is taken once here; the slice does not follow later changes in the handle's length.
  end_ = data_->len();
}

FileSlice::FileSlice(OwnedBytes bytes)
    : FileSlice(std::make_shared<const OwnedBytesHandle>(std::move(bytes))) {}

IoResult<FileSlice> FileSlice::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_fail_errno(errno);
  // wrap owns the descriptor from here on and closes it on failure too, so it must not be closed
  // again on the error path.
  auto file = WrapFile::wrap(fd);
  if (!file) return std::unexpected(std::move(file.error()));
  return FileSlice(std::shared_ptr<const FileHandle>(std::move(*file)));
}

FileSlice FileSlice::slice(RangeBound from, RangeBound to) const {
  // Bounds are relative to this slice, and the result shares data_, so a slice of a slice still
  // costs one handle call per read.
  auto [s, e] = combine_ranges(start_, end_, from, to);
  return FileSlice(data_, s, e);
}

FileSlice FileSlice::slice(size_t from, size_t to) const {
  return slice(RangeBound::included(from), RangeBound::excluded(to));
}
FileSlice FileSlice::slice_from(size_t from) const {
  return slice(RangeBound::included(from), RangeBound::unbounded());
}
FileSlice FileSlice::slice_to(size_t to) const {
  return slice(RangeBound::unbounded(), RangeBound::excluded(to));
}
FileSlice FileSlice::slice_from_end(size_t n) const {
  // Checked before the subtraction, which would otherwise wrap around for an n larger than the
  // slice.
  PW_ASSERT(n <= len());
  return slice_from(len() - n);
}
std::pair<FileSlice, FileSlice> FileSlice::split(size_t at) const {
  // Both halves share the handle; at may be 0 or len(), leaving one half empty.
  return {slice_to(at), slice_from(at)};
}
std::pair<FileSlice, FileSlice> FileSlice::split_from_end(size_t n) const {
  PW_ASSERT(n <= len());
  return split(len() - n);
}

IoResult<OwnedBytes> FileSlice::read_bytes() const { return data_->read_bytes(start_, end_); }

// Reads a part of the slice, with from and to counted from its start. A range outside the slice is
// treated as a caller's mistake and raises an internal fault, not an IoResult error.
IoResult<OwnedBytes> FileSlice::read_bytes_slice(size_t from, size_t to) const {
  if (to > len())
    pw::internal_fault(
        fmt::format("end of requested range exceeds the fileslice length ({} > {})", to, len()));
  PW_ASSERT(from <= to);
  return data_->read_bytes(start_ + from, start_ + to);
}

std::future<IoResult<OwnedBytes>> FileSlice::read_bytes_slice_async(size_t from, size_t to) const {
  if (to > len()) pw::internal_fault(std::string("`to` exceeds the fileslice length"));
  PW_ASSERT(from <= to);
  return data_->read_bytes_async(start_ + from, start_ + to);
}

std::optional<std::span<const uint8_t>> FileSlice::resident_bytes() const {
  auto all = data_->resident_bytes();
  // Yields nothing if the handle has no bytes in memory or the slice does not fit in them, so
  // callers need a path that uses read_bytes.
  if (!all || end_ < start_ || end_ > all->size()) return std::nullopt;
  return all->subspan(start_, end_ - start_);
}

std::shared_ptr<const FileHandle> FileSlice::as_handle() const {
  return std::make_shared<const SliceHandle>(*this);
}

std::string FileSlice::debug_string() const {
  return fmt::format("FileSlice({}, {}..{})", data_->debug_string(), start_, end_);
}

IoResult<std::shared_ptr<WrapFile>> WrapFile::wrap(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return io_fail_errno(err);
  }
  // The size is fixed at this point; read_bytes clamps to it even if the file grows later.
  return std::shared_ptr<WrapFile>(new WrapFile(fd, static_cast<size_t>(st.st_size)));
}

WrapFile::~WrapFile() { ::close(fd_); }

std::string WrapFile::debug_string() const {
  return fmt::format("WrapFile {{ file: File {{ fd: {} }}, len: {} }}", fd_, len_);
}

IoResult<OwnedBytes> WrapFile::read_bytes(size_t from, size_t to) const {
  size_t end = std::min(to, len_);
  // An empty range counts as invalid here, and so does one that starts at or past the end. A range
  // that merely runs over is cut: with len_ 100, 90..120 reads 10 bytes.
  if (from >= end) return io_fail(IoErrorKind::InvalidInput, "Invalid range");
  std::vector<uint8_t> buf(end - from);
  // pread takes its offset as an argument and leaves the file position alone, so reads through one
  // descriptor do not disturb each other.
  ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(from));
  if (n < 0) return io_fail_errno(errno);
  // A short count is reported as an error, so callers never get a partly filled buffer.
  if (static_cast<size_t>(n) != buf.size())
    return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  return OwnedBytes(std::move(buf));
}

// Overrides the synchronous default: the failure comes back through the future, and nothing is
// read.
std::future<IoResult<OwnedBytes>> WrapFile::read_bytes_async(size_t, size_t) const {
  return ready(io_fail(IoErrorKind::Unsupported, "Async read is not supported."));
}

}  // namespace tessivo
