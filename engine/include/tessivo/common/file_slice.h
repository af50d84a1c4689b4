// Lazily read byte ranges of files. A `FileHandle` gives random read access
// to one file (a memory map, bytes in memory, an open file); a `FileSlice` is
// a range of a handle that can be cut into sub-ranges without reading
// anything. Directories open files as slices; readers split them into
// sections and read each as `OwnedBytes`.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/mapping_faults.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"

namespace tessivo {

// Read-only random access to one file. Implementations are immutable and can
// be shared between threads.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug_string() const = 0;
  // The bytes [from, to) of the file.
  virtual IoResult<OwnedBytes> read_bytes(size_t from, size_t to) const = 0;
  // The same read as a future; by default it is done at once.
  virtual std::future<IoResult<OwnedBytes>> read_bytes_async(size_t from, size_t to) const;
  // All of the file's bytes when they lie in memory for as long as the
  // handle lives (a memory map, bytes in memory): readers that keep the
  // handle may read them in place, with no view made per read. Nothing
  // when reads must go through read_bytes.
  virtual std::optional<std::span<const uint8_t>> resident_bytes() const { return std::nullopt; }
  // Where the bytes are a file's mapping: the mark its fault handling sets
  // when a read of it faulted (the file was cut short underneath, or the
  // disk could not give a page). From then on the bytes read as zeros, and
  // whatever was made of them since is not the file's: readers check the
  // mark (mapped_reads_failed) before they answer. Null for bytes that
  // cannot fault. The mark lives as long as the handle.
  virtual const std::atomic<bool>* fault_mark() const { return nullptr; }
};

// Whether `mark` (a FileHandle's fault_mark, possibly null) says that a
// read of the mapping faulted. A cheap load.
inline bool mapped_reads_failed(const std::atomic<bool>* mark) {
  return mark != nullptr && pw::mapping_failed(*mark);
}
// The I/O error of a read that met a failed mapping.
IoError mapped_read_error();

// Bytes in memory as a file handle: reads are sub-views, never copies.
// Over a file's mapping, `mark` is the mark of its fault handling (see
// fault_mark); it must live as long as the bytes' owner.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes, const std::atomic<bool>* mark = nullptr)
      : bytes_(std::move(bytes)), mark_(mark) {}
  size_t len() const override { return bytes_.len(); }
  std::string debug_string() const override { return bytes_.debug_string(); }
  // Requires from <= to <= len (a caller error otherwise).
  IoResult<OwnedBytes> read_bytes(size_t from, size_t to) const override;
  std::optional<std::span<const uint8_t>> resident_bytes() const override {
    return bytes_.as_slice();
  }
  const std::atomic<bool>* fault_mark() const override { return mark_; }

 private:
  OwnedBytes bytes_;
  const std::atomic<bool>* mark_;
};

// One bound of a relative range: included, excluded or open.
struct RangeBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  uint64_t value = 0;
  static RangeBound included(uint64_t v) { return {Kind::Included, v}; }
  static RangeBound excluded(uint64_t v) { return {Kind::Excluded, v}; }
  static RangeBound unbounded() { return {}; }
};

class FileSlice {
 public:
  // An empty slice over empty bytes.
  FileSlice();
  // The whole handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  FileSlice(std::shared_ptr<const FileHandle> handle, size_t start, size_t end)
      : data_(std::move(handle)), start_(start), end_(end) {}
  // A slice over bytes in memory.
  explicit FileSlice(OwnedBytes bytes);
  explicit FileSlice(std::vector<uint8_t> bytes) : FileSlice(OwnedBytes(std::move(bytes))) {}
  static FileSlice empty() { return FileSlice(); }

  // Opens the file read-only and wraps it in a `WrapFile`.
  static IoResult<FileSlice> open(const std::string& path);

  size_t len() const { return end_ >= start_ ? end_ - start_ : 0; }
  size_t num_bytes() const { return len(); }
  bool is_empty() const { return len() == 0; }

  // Sub-ranges relative to this slice. Ranges outside the slice are caller
  // errors ("assertion failed: end <= orig_range.end" and its siblings).
  FileSlice slice(RangeBound from, RangeBound to) const;
  FileSlice slice(size_t from, size_t to) const;
  FileSlice slice_from(size_t from) const;
  FileSlice slice_to(size_t to) const;
  // The last n bytes. Requires n <= len.
  FileSlice slice_from_end(size_t n) const;
  std::pair<FileSlice, FileSlice> split(size_t at) const;
  std::pair<FileSlice, FileSlice> split_from_end(size_t n) const;

  // All bytes of the slice.
  IoResult<OwnedBytes> read_bytes() const;
  // Bytes [from, to) relative to the slice. Requires to <= len.
  IoResult<OwnedBytes> read_bytes_slice(size_t from, size_t to) const;
  std::future<IoResult<OwnedBytes>> read_bytes_slice_async(size_t from, size_t to) const;

  // The slice's bytes in place while its handle lives, when the handle
  // holds them in memory (see FileHandle::resident_bytes).
  std::optional<std::span<const uint8_t>> resident_bytes() const;

  // The mark of the handle's mapping (FileHandle::fault_mark); null when
  // its bytes cannot fault.
  const std::atomic<bool>* fault_mark() const { return data_->fault_mark(); }

  // The slice as a handle of its own, so that a slice can back another one.
  std::shared_ptr<const FileHandle> as_handle() const;

  // "FileSlice(<handle>, 3..10)".
  std::string debug_string() const;

  const std::shared_ptr<const FileHandle>& handle() const { return data_; }
  size_t start() const { return start_; }
  size_t end() const { return end_; }

 private:
  std::shared_ptr<const FileHandle> data_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// An open file read with positional reads; every read allocates a buffer.
// Owns the descriptor; not copyable.
class WrapFile final : public FileHandle {
 public:
  // Takes the open descriptor and reads the file's length; on failure the
  // descriptor is closed and the error returned.
  static IoResult<std::shared_ptr<WrapFile>> wrap(int fd);
  ~WrapFile() override;
  WrapFile(const WrapFile&) = delete;
  WrapFile& operator=(const WrapFile&) = delete;

  size_t len() const override { return len_; }
  std::string debug_string() const override;
  // Reads [from, min(to, len)); an empty or inverted range fails with
  // "Invalid range".
  IoResult<OwnedBytes> read_bytes(size_t from, size_t to) const override;
  // Fails: "Async read is not supported.".
  std::future<IoResult<OwnedBytes>> read_bytes_async(size_t from, size_t to) const override;

 private:
  WrapFile(int fd, size_t len) : fd_(fd), len_(len) {}
  int fd_;
  size_t len_;
};

}  // namespace tessivo
