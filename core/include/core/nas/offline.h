// The offline catalogue of a NAS share: a local file holding the share's
// catalogue as the service publishes it, so that searches can be answered
// when the NAS cannot be reached. Lines end in one line feed:
//
//   line      content                                         longest line
//   1         "PARROWIND2 " <request URL> " " <share>          16 KiB
//   2         the manifest body, byte for byte as received     8 MiB
//   3 … n+2   block 0 … n−1, byte for byte as received         64 MiB each
//
// A block body is a compact JSON array of at most 8192 records
// [path, size (2^64−1 for a folder), seconds since 1970 (negative before),
// nanoseconds]. SHA-256 of line k+3 (without its line feed) is element k of
// the manifest's hashes; nothing after the last block line is read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/catalogue/snapshot.h"
#include "core/nas/nas_error.h"
#include "core/nas/protocol.h"

namespace pw::core::nas {

inline constexpr size_t kHeaderLineLimit = 16'384;
inline constexpr size_t kManifestLimit = 8'388'608;
inline constexpr size_t kBlockLimit = 67'108'864;
// A manifest may name this many blocks at most, and its total may not pass
// kBlockRecords per block: a share cannot make a sync fill disk or memory.
inline constexpr size_t kMaxManifestBlocks = 4096;

// SHA-256 of `bytes`.
Sha256 checksum(std::string_view bytes);

// Reads a file line by line through an 8192-byte buffer. Owns the file.
class LineReader {
 public:
  // Opens `path`; fails with the system's text.
  static std::expected<LineReader, NasError> open(const std::string& path);
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  ~LineReader();

  // The next line without its line feed. A line without line feed (end of
  // file) or one longer than `limit` fails with "离线目录不完整"; a read
  // error with the system's text.
  std::expected<std::string, NasError> read_line(size_t limit);

 private:
  explicit LineReader(int fd);
  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0;  // unread bytes are buffer_[start_, end_)
  size_t end_ = 0;
};

// Checks a block body and, with `index`, appends its records in order.
// Fails with the JSON reader's text, "目录块记录过多" (over 8192 records),
// "缓存路径无效" (nanoseconds out of range, a path that breaks the path rule
// or that the catalogue refuses) or "时间无效".
std::expected<void, NasError> decode_block(std::string_view body, Index* index);

// The service's half of the format: block and manifest bodies of a
// catalogue. A block's hash is computed once per block object and reused as
// long as the block lives. Thread-safe.
class CataloguePublisher {
 public:
  // The compact body of block `k`; "无效的目录块" past the last block,
  // "目录块过大" beyond 64 MiB.
  std::expected<std::string, NasError> block(const Index& index, size_t k) const;
  // {"revision":…,"total":…,"hashes":[[…32 numbers…],…]}, keys in this order.
  std::expected<std::string, NasError> manifest(const Index& index) const;

 private:
  struct Cached {
    std::weak_ptr<const Block> block;
    size_t records = 0;  // a block that grew in place is hashed again
    size_t pool = 0;
    Sha256 hash;
  };
  // Guards hashes_; taken alone.
  mutable std::mutex mutex_;
  mutable std::unordered_map<const Block*, Cached> hashes_;
};

}  // namespace pw::core::nas
