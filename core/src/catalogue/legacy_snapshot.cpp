// Legacy snapshot file (all integers little-endian):
//
//   offset  size  content
//   0       5     "PARRO"
//   5       3     0x01 0x00 0x00
//   8       1     version: 1
//   9       8     u64 L: byte length of the root path
//   17      L     the root folder path (UTF-8), as the catalogue's root is written
//   17 + L  8     u64: skipped counter
//   25 + L  …     blocks, one after another, up to 4 bytes before the end
//   end − 4 4     u32 CRC-32 (zlib's) of every byte before it
//
// One block (neither compressed nor checked on its own):
//
//   offset   size    content
//   0        4       u32 n: number of records, 1 to 8192
//   4        4       u32 P: pool length, at most 536,870,912
//   8        40 × n  the records (core/catalogue/record.h)
//   8 + 40n  P       the pool (UTF-8)
#include "core/catalogue/legacy_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/byte_io.h"
#include "base/os_error.h"
#include "core/catalogue/snapshot.h"

namespace pw::core {
namespace snapshot {

std::vector<uint8_t> header(std::string_view root) {
  std::vector<uint8_t> out = {'P', 'A', 'R', 'R', 'O', 0x01, 0x00, 0x00, 0x01};
  ByteWriter writer(out);
  writer.le<uint64_t>(root.size());
  out.insert(out.end(), root.begin(), root.end());
  return out;
}

}  // namespace snapshot

namespace {

// The text of a file that ends before a read it needed.
constexpr std::string_view kUnexpectedEnd = "unexpected end of file";

// Reads a file front to back through a small buffer and keeps the CRC-32 of
// every byte handed out. Owns the descriptor.
class CrcReader {
 public:
  explicit CrcReader(int fd) : fd_(fd) {}
  ~CrcReader() { ::close(fd_); }
  CrcReader(const CrcReader&) = delete;
  CrcReader& operator=(const CrcReader&) = delete;

  // Fills `out` entirely, or fails with the system's message.
  std::expected<void, CatalogError> read(uint8_t* out, size_t n) {
    uint8_t* start = out;
    const size_t wanted = n;
    while (n > 0) {
      if (pos_ == len_) {
        if (auto refilled = refill(); !refilled) return refilled;
      }
      size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buffer_ + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    crc_ = crc32_z(crc_, start, wanted);
    return {};
  }

  template <typename T>
  std::expected<T, CatalogError> read_le() {
    uint8_t bytes[sizeof(T)];
    if (auto r = read(bytes, sizeof bytes); !r) return std::unexpected(r.error());
    return load_le<T>(bytes);
  }

  uint32_t crc() const { return static_cast<uint32_t>(crc_); }

 private:
  std::expected<void, CatalogError> refill() {
    for (;;) {
      ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got > 0) {
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        return {};
      }
      if (got == 0) return std::unexpected(CatalogError::other(std::string(kUnexpectedEnd)));
      if (errno != EINTR) return std::unexpected(CatalogError::other(os_error_text(errno)));
    }
  }

  int fd_;
  uint8_t buffer_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
  uLong crc_ = 0;
};

constexpr uint64_t kLegacyMaxPool = 536'870'912;

}  // namespace

std::expected<Index, CatalogError> Index::load_legacy(std::string_view root, std::string_view path,
                                                      const std::atomic<bool>& cancel) {
  if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
  const std::string file_path(path);
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CatalogError::other(os_error_text(errno)));
  CrcReader reader(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::unexpected(CatalogError::other(os_error_text(errno)));
  // A folder opens, but reading it fails; say so before looking at its size.
  if (S_ISDIR(info.st_mode)) return std::unexpected(CatalogError::other(os_error_text(EISDIR)));
  const uint64_t file_length = static_cast<uint64_t>(info.st_size);

  const std::vector<uint8_t> expected = snapshot::header(root);
  if (file_length < expected.size() + 12) return std::unexpected(snapshot::invalid());
  std::vector<uint8_t> header(expected.size());
  if (auto r = reader.read(header.data(), header.size()); !r) return std::unexpected(r.error());
  if (header != expected) return std::unexpected(snapshot::invalid());

  Index index;
  index.crawl_cursor = std::nullopt;
  auto skipped = reader.read_le<uint64_t>();
  if (!skipped) return std::unexpected(skipped.error());
  index.skipped = *skipped;

  uint64_t remaining = file_length - expected.size() - 12;
  while (remaining > 0) {
    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
    auto count = reader.read_le<uint32_t>();
    if (!count) return std::unexpected(count.error());
    auto pool_length = reader.read_le<uint32_t>();
    if (!pool_length) return std::unexpected(pool_length.error());
    const uint64_t n = *count;
    const uint64_t p = *pool_length;
    if (p > kLegacyMaxPool || n == 0 || n > kBlockRecords)
      return std::unexpected(snapshot::invalid());
    const uint64_t block_length = 8 + sizeof(Record) * n + p;
    if (block_length > remaining) return std::unexpected(snapshot::invalid());

    std::vector<Record> records(n);
    if (auto r = reader.read(reinterpret_cast<uint8_t*>(records.data()), sizeof(Record) * n); !r)
      return std::unexpected(r.error());
    std::string pool(p, '\0');
    if (auto r = reader.read(reinterpret_cast<uint8_t*>(pool.data()), p); !r)
      return std::unexpected(r.error());
    auto block = Block::load(std::move(records), std::move(pool));
    if (!block) return std::unexpected(block.error());
    index.append_block(std::move(*block));
    remaining -= block_length;
  }

  const uint32_t computed = reader.crc();
  auto stored = reader.read_le<uint32_t>();
  if (!stored) return std::unexpected(stored.error());
  if (*stored != computed) return std::unexpected(snapshot::invalid());
  if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
  return index;
}

}  // namespace pw::core
