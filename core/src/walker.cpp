/*
 * Lists folders with getdents64 and walks a tree depth first on an explicit stack, one open
 * listing per level. The walk hands out a folder before its contents; the following call opens
 * that folder relative to its parent's descriptor and pushes a frame, unless the caller cleared
 * the mark in between. One path string is cut back and extended for each entry.
 */
#include "walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/internal_fault.h"

namespace pw::core {
namespace {

// Bytes of getdents64 records read per system call.
constexpr size_t kListingBuffer = 32 * 1024;

FileType listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FileType::File;
    case DT_DIR:
      return FileType::Folder;
    default:
      return FileType::Other;
  }
}

}  // namespace

std::expected<DirListing, int> DirListing::open(int dir_fd, const char* name) {
  // O_NOFOLLOW makes the open fail when a folder seen in the listing has since been replaced by a
  // symbolic link.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return DirListing(fd);
}

DirListing::DirListing(int fd) : fd_(fd), buffer_(kListingBuffer) {}

// The source is left with descriptor -1, so that one object alone closes it, and finished, so that
// `next` on it gives nothing.
DirListing::DirListing(DirListing&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      filled_(std::exchange(other.filled_, 0)),
      offset_(std::exchange(other.offset_, 0)),
      finished_(std::exchange(other.finished_, true)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    filled_ = std::exchange(other.filled_, 0);
    offset_ = std::exchange(other.offset_, 0);
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

DirListing::~DirListing() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<DirEntry>, int> DirListing::next() {
  for (;;) {
    if (offset_ >= filled_) {
      if (finished_) return std::nullopt;
      const ssize_t got = ::getdents64(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        finished_ = true;
        return std::unexpected(errno);
      }
      if (got == 0) {
        finished_ = true;
        return std::nullopt;
      }
      filled_ = static_cast<size_t>(got);
      offset_ = 0;
    }
    // The kernel hands back whole, aligned records.
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.data() + offset_);
    // The offset moves on before the name is judged, so the `continue` for "." and ".." reaches
    // the next record.
    offset_ += record->d_reclen;
    const char* name = record->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    DirEntry entry{std::string_view(name), listed_type(record->d_type)};
    if (record->d_type == DT_UNKNOWN) {
      auto status = read_status(fd_, name);
      entry.type = status ? status->type : FileType::File;
    }
    return entry;
  }
}

Walker::Walker(std::string_view folder) : path_(folder) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

std::optional<std::expected<WalkEntry, WalkError>> Walker::next() {
  if (!started_) {
    started_ = true;
    auto listing = DirListing::open(AT_FDCWD, path_.c_str());
    if (!listing) return std::unexpected(WalkError{0, path_, listing.error()});
    auto status = read_status(listing->fd(), "");
    if (!status) return std::unexpected(WalkError{0, path_, status.error()});
    device_ = status->device;
    // A slash is put before each name, so the root counts as length 0: "" becomes "/etc", while
    // "/home" keeps length 5 and becomes "/home/a".
    const size_t length = path_ == "/" ? 0 : path_.size();
    frames_.push_back(Frame{std::move(*listing), length});
  } else if (enter_) {
    // Cleared before the open, so a folder that fails is not tried again; the parent's frame stays
    // and the next call carries on there.
    enter_ = false;
    const size_t depth = frames_.size();
    auto listing = DirListing::open(frames_.back().listing.fd(), path_.c_str() + name_offset_);
    if (!listing) return std::unexpected(WalkError{depth, path_, listing.error()});
    auto status = read_status(listing->fd(), "");
    if (!status) return std::unexpected(WalkError{depth, path_, status.error()});
    // A folder on another device gets no frame: its listing closes at the end of this block and
    // the parent's next entry follows.
    if (status->device == device_) frames_.push_back(Frame{std::move(*listing), path_.size()});
  }
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    auto entry = frame.listing.next();
    if (!entry) {
      const size_t depth = frames_.size() - 1;
      // Copied before the pop, because `frame` refers to the element that pop_back destroys.
      std::string folder = path_.substr(0, frame.path_length);
      if (folder.empty()) folder.push_back('/');
      frames_.pop_back();
      return std::unexpected(WalkError{depth, std::move(folder), entry.error()});
    }
    if (!*entry) {
      frames_.pop_back();
      continue;
    }
    path_.resize(frame.path_length);
    path_.push_back('/');
    name_offset_ = path_.size();
    path_ += (*entry)->name;
    enter_ = (*entry)->type == FileType::Folder;
    return WalkEntry{frames_.size(), (*entry)->type, path_,
                     std::string_view(path_).substr(name_offset_)};
  }
  return std::nullopt;
}

std::expected<FileStatus, int> Walker::status() const {
  // Entering a folder waits for the next call, so after an entry is reported the top frame is
  // still its parent and the bare name resolves there.
  PW_ASSERT(!frames_.empty() && name_offset_ > 0);
  return read_status(frames_.back().listing.fd(), path_.c_str() + name_offset_);
}

}  // namespace pw::core
