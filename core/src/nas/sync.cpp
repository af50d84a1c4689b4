// The offline catalogue's side of `Remote`: reading the file back, loading it
// into a catalogue, and the sync that rewrites it (the format is drawn in
// core/nas/offline.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/os_error.h"
#include "base/private_folder.h"
#include "core/nas/remote.h"

namespace pw::core::nas {
namespace {

constexpr size_t kWriteBuffer = 8192;

NasError os_failure(int err) { return NasError::other(pw::os_error_text(err)); }

std::expected<void, NasError> cancelled_check(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(NasError::cancelled());
  return {};
}

// Makes changes to the folder's entries durable, such as a new or renamed file, which fsync on the
// file alone does not promise.
std::expected<void, NasError> fsync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_failure(err));
  return {};
}

// A new file ".tmpXXXXXX" in a folder, written through an 8192-byte buffer,
// removed again unless it was renamed over its target.
class TempFile {
 public:
  static std::expected<TempFile, NasError> create(const std::string& folder) {
    // The file lies in the target's own folder, so rename_to stays within one filesystem, where
    // rename replaces the target in one step. mkostemp writes the chosen name over the X's, so
    // path then holds the real name.
    std::string path = folder + "/.tmpXXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure(errno));
    return TempFile(std::move(path), fd);
  }
  // Leaves the source with fd_ -1 and kept_ true, so its destructor neither closes the descriptor
  // nor deletes the file that now belongs to the new object.
  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        kept_(std::exchange(other.kept_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }

  std::expected<void, NasError> write(std::string_view bytes) {
    // With 8000 bytes buffered, a piece of 500 would pass 8192, so the 8000 go out first. A piece
    // of 8192 or more skips the buffer, which is empty by then, so the bytes keep their order.
    if (buffer_.size() + bytes.size() > kWriteBuffer)
      if (auto ok = flush(); !ok) return ok;
    if (bytes.size() >= kWriteBuffer) return write_all(bytes);
    buffer_.append(bytes);
    return {};
  }
  // Flushes the buffer and makes the data durable.
  std::expected<void, NasError> sync() {
    if (auto ok = flush(); !ok) return ok;
    if (::fsync(fd_) != 0) return std::unexpected(os_failure(errno));
    return {};
  }
  // Neither this nor the destructor flushes the buffer, so sync must come first. After a failed
  // rename kept_ stays false and the destructor deletes the file.
  std::expected<void, NasError> rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(os_failure(errno));
    kept_ = true;
    return {};
  }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
    buffer_.reserve(kWriteBuffer);
  }
  std::expected<void, NasError> flush() {
    auto ok = write_all(buffer_);
    buffer_.clear();
    return ok;
  }
  std::expected<void, NasError> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // A signal can interrupt a write before it moves a byte, which is retried. A write that took
      // only part of the bytes goes on with the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_failure(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  std::string path_;
  int fd_;
  std::string buffer_;
  bool kept_ = false;
};

}  // namespace

// Ties a cache file to one endpoint and share. open_cache compares the whole line, so a file made
// for another URL or share is refused and not searched.
std::string Remote::header_line() const { return "PARROWIND2 " + url_ + " " + share_; }

// Reads the two lines at the head of the file and hands over the reader standing at block 0.
// load_cache, sync and write_cache rely on that position when they read one line per manifest
// hash.
std::expected<Remote::OpenCache, NasError> Remote::open_cache() const {
  if (!cache_path_) return std::unexpected(NasError::not_connected());
  auto reader = LineReader::open(*cache_path_);
  if (!reader) return std::unexpected(reader.error());
  auto header = reader->read_line(kHeaderLineLimit);
  if (!header) return std::unexpected(header.error());
  if (*header != header_line()) return std::unexpected(NasError::other(kMsgCacheMismatch));
  auto line = reader->read_line(kManifestLimit);
  if (!line) return std::unexpected(line.error());
  auto manifest = parse_manifest(*line);
  if (!manifest) return std::unexpected(NasError::other(manifest.error()));
  return OpenCache{std::move(*reader), std::move(*manifest)};
}

// Rebuilds the catalogue block by block in manifest order, testing each checksum before decoding.
// The index is returned only after the last block and the final count, so a damaged or short file
// gives an error and no partial catalogue.
std::expected<std::shared_ptr<const Index>, NasError> Remote::load_cache(
    const std::atomic<bool>& cancel) const {
  auto cache = open_cache();
  if (!cache) return std::unexpected(cache.error());
  auto index = std::make_shared<Index>();
  index->crawl_cursor.reset();
  index->revision = cache->manifest.revision;
  for (const Sha256& hash : cache->manifest.hashes) {
    if (auto ok = cancelled_check(cancel); !ok) return std::unexpected(ok.error());
    auto line = cache->reader.read_line(kBlockLimit);
    if (!line) return std::unexpected(line.error());
    if (checksum(*line) != hash) return std::unexpected(NasError::other(kMsgBlockChecksum));
    if (auto ok = decode_block(*line, index.get()); !ok) return std::unexpected(ok.error());
    // A file that holds more than it claims is refused before it fills memory.
    if (index->count() > cache->manifest.total)
      return std::unexpected(NasError::other(kMsgCacheCount));
  }
  if (index->count() != cache->manifest.total)
    return std::unexpected(NasError::other(kMsgCacheCount));
  return index;
}

std::expected<uint64_t, NasError> Remote::sync(const std::atomic<bool>& cancel) {
  if (!cache_path_) return std::unexpected(NasError::other(kMsgNoCache));
  const std::filesystem::path target(*cache_path_);
  if (!target.has_parent_path()) return std::unexpected(NasError::other(kMsgBadCacheFolder));
  if (auto made = make_private_folders(target.parent_path().string()); !made)
    return std::unexpected(os_failure(made.error()));
  if (auto ok = cancelled_check(cancel); !ok) return std::unexpected(ok.error());
  // Drops the pinned revision and the loaded catalogue, since both may describe an older state
  // than the manifest about to be fetched.
  restart();

  auto body = post(manifest_request(share_), kManifestLimit, cancel);
  if (!body) return std::unexpected(body.error());
  // The manifest is held to its own size: with 3 hashes, total may be at most 3 * kBlockRecords.
  auto manifest = parse_manifest(*body);
  if (!manifest) return std::unexpected(NasError::other(manifest.error()));
  // A share may not make us store more than a bounded catalogue.
  if (manifest->hashes.size() > kMaxManifestBlocks ||
      manifest->total > kBlockRecords * static_cast<uint64_t>(manifest->hashes.size()))
    return std::unexpected(NasError::other(kMsgTooLarge));

  // If the file on disk has the same manifest and its blocks still match their hashes, nothing is
  // rewritten and the share only has to confirm. A damaged or missing line clears same, and
  // write_cache then rebuilds the file.
  if (auto cache = open_cache(); cache && cache->manifest == *manifest) {
    bool same = true;
    for (const Sha256& hash : manifest->hashes) {
      if (auto ok = cancelled_check(cancel); !ok) return std::unexpected(ok.error());
      auto line = cache->reader.read_line(kBlockLimit);
      if (!line || checksum(*line) != hash) {
        same = false;
        break;
      }
    }
    if (same) {
      if (auto ok = validate_sync(*manifest, cancel); !ok) return std::unexpected(ok.error());
      return manifest->total;
    }
  }
  if (auto ok = write_cache(*body, *manifest, cancel); !ok) return std::unexpected(ok.error());
  return manifest->total;
}

// Writes a complete new file beside the old one and swaps it in at the end. An error or a cancel
// before the rename leaves the old file in place, unless post or validate_sync purged it, and temp
// deletes itself.
std::expected<void, NasError> Remote::write_cache(const std::string& manifest_body,
                                                  const Manifest& manifest,
                                                  const std::atomic<bool>& cancel) {
  const std::string folder = std::filesystem::path(*cache_path_).parent_path().string();
  // An absent or unusable old file is no error here: reuse then holds no value and the blocks are
  // all downloaded.
  auto reuse = open_cache();
  auto temp = TempFile::create(folder);
  if (!temp) return std::unexpected(temp.error());
  std::string header = header_line() + "\n";
  if (auto ok = temp->write(header); !ok) return ok;
  if (auto ok = temp->write(manifest_body); !ok) return ok;
  if (auto ok = temp->write("\n"); !ok) return ok;
  for (size_t k = 0; k < manifest.hashes.size(); ++k) {
    if (auto ok = cancelled_check(cancel); !ok) return ok;
    std::optional<std::string> block;
    // Old lines are matched by position only: one line read per block.
    if (reuse) {
      // If block 2 of 5 changed, the other four are copied from the old file. A block inserted at
      // the front shifts the later ones, which then no longer match and are fetched again.
      auto line = reuse->reader.read_line(kBlockLimit);
      if (line && checksum(*line) == manifest.hashes[k]) block = std::move(*line);
    }
    if (!block) {
      auto fetched = post(block_request(k, manifest.revision, share_), kBlockLimit, cancel);
      if (!fetched) return std::unexpected(fetched.error());
      if (checksum(*fetched) != manifest.hashes[k])
        return std::unexpected(NasError::other(kMsgBlockChecksum));
      // No index is passed, so the result is just the verdict: a block that matches its hash but
      // cannot be decoded is not stored.
      if (auto ok = decode_block(*fetched, nullptr); !ok) return ok;
      block = std::move(*fetched);
    }
    if (auto ok = temp->write(*block); !ok) return ok;
    if (auto ok = temp->write("\n"); !ok) return ok;
  }
  if (reuse) reuse = std::unexpected(NasError{});  // closes the old file
  // The order matters. The data is on disk before the rename, so a crash cannot leave the target's
  // name on a half-written file, and the share confirms before the rename, so a copy it refuses is
  // not put in place.
  if (auto ok = temp->sync(); !ok) return ok;
  if (auto ok = fsync_folder(folder); !ok) return ok;
  if (auto ok = validate_sync(manifest, cancel); !ok) return ok;
  if (auto ok = temp->rename_to(*cache_path_); !ok) return ok;
  // Makes the rename itself durable. The new file is complete and in place
  // whatever this answers, so a failure here does not fail the sync.
  (void)fsync_folder(folder);
  return {};
}

// Asks the share to confirm that this revision may be kept offline. A reply without the offline
// flag, or with other revisions than exactly this one, purges the cache and fails the sync.
std::expected<void, NasError> Remote::validate_sync(const Manifest& manifest,
                                                    const std::atomic<bool>& cancel) {
  if (auto ok = cancelled_check(cancel); !ok) return ok;
  auto body = post(confirmation_request(manifest.revision, share_), kCheckReplyLimit, cancel);
  if (!body) return std::unexpected(body.error());
  auto reply = parse_page(*body);
  if (!reply) return std::unexpected(NasError::other(reply.error()));
  if (!reply->offline || reply->revision != std::vector<uint64_t>{manifest.revision}) {
    if (auto purged = purge(); !purged) return purged;
    return std::unexpected(NasError::other(kMsgSyncRefused));
  }
  // A cancel that came in during the confirmation still stops write_cache before its rename.
  return cancelled_check(cancel);
}

}  // namespace pw::core::nas
