/*
 * Works out extra information about a file or folder: preview lines, the search term in a query,
 * and the disk space a folder takes up. document relies on archive, which checks the file, reads a
 * limited amount and hands the bytes to a Preview callback such as the one from corePreview. usage
 * runs walk over the folder tree, with one Walk collecting the totals. Cancellation is tested
 * between steps, so a read already under way is finished first.
 */
#include "browser/file_details.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <utility>

#include "bridge/bindings.h"

namespace pw::browser {
namespace {

using platform::FileError;
using platform::foundationError;

bool isQuoteOrWildcard(char c) { return c == '"' || c == '*' || c == '?'; }

// Reads at most `limit` bytes of the regular file at `path`.
platform::Result<std::vector<uint8_t>> readPrefix(const std::string& path, size_t limit) {
  // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(platform::fileError(errno, platform::FileAccess::read));
  std::vector<uint8_t> bytes(limit);
  size_t filled = 0;
  // read may return less than was asked for, so it is repeated until the limit or the end of the
  // file.
  while (filled < limit) {
    ssize_t n = ::read(fd, bytes.data() + filled, limit - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(platform::fileError(err, platform::FileAccess::read));
    }
    if (n == 0) break;
    filled += size_t(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

// One object is shared by the whole recursion. `skipped` records that something could not be
// counted, which makes the totals a lower figure.
struct Walk {
  int64_t files = 0;
  int64_t bytes = 0;
  bool skipped = false;
  std::set<uint64_t> linked;  // inodes of multi-link files measured (one device)
};

// Adds the regular files below the open folder `dir` (on device `dev`).
// False when cancelled.
bool walk(int dir, uint32_t major, uint32_t minor, Walk& total,
          const platform::Cancellation& cancel) {
  // walk owns `dir` from the start. On success the stream takes the descriptor over and closedir
  // closes it; on failure it must be closed by hand.
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    total.skipped = true;
    return true;
  }
  while (dirent* entry = ::readdir(stream)) {
    if (cancel.isCancelled()) {
      ::closedir(stream);
      return false;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct statx st {};
    // Items on another device, such as a mount inside the folder, are left out. This also keeps
    // the inode numbers in `linked` unambiguous, as they are unique only within one device.
    if (::statx(::dirfd(stream), entry->d_name, AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_INO | STATX_NLINK | STATX_BLOCKS, &st) != 0 ||
        st.stx_dev_major != major || st.stx_dev_minor != minor) {
      total.skipped = true;
      continue;
    }
    if (S_ISREG(st.stx_mode)) {
      ++total.files;
      // A file with two names below the folder counts as two files, but its blocks are added once.
      // Files with a single link stay out of the set, which keeps it small.
      if (st.stx_nlink <= 1 || total.linked.insert(st.stx_ino).second) {
        // stx_blocks counts units of 512 bytes whatever the file system's block size. The sum is
        // space occupied, so a sparse file may add less than its length.
        total.bytes += int64_t(st.stx_blocks) * 512;
      }
    } else if (S_ISDIR(st.stx_mode)) {
      // Opened relative to the parent and without following links: if the folder was replaced by a
      // link since statx, the open fails and the item counts as skipped.
      int child =
          ::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        total.skipped = true;
        continue;
      }
      if (!walk(child, major, minor, total, cancel)) {
        ::closedir(stream);
        return false;
      }
    }
  }
  ::closedir(stream);
  return true;
}

}  // namespace

FileDetails::Preview FileDetails::corePreview() {
  // The bindings report failure by throwing, while callers here expect a Result, so IndexError is
  // converted at this point.
  return [](const std::string& ext, std::span<const uint8_t> bytes,
            std::optional<uint32_t> entry) -> platform::Result<std::vector<std::string>> {
    try {
      return bindings::documentPreview(ext, bytes, entry);
    } catch (const bindings::IndexError& e) {
      return std::unexpected(platform::coreError(e.message()));
    }
  };
}

namespace {

// A piece of a query as a term to look for: none when it has a ":", starts
// with "!" or is AND, OR or NOT; else without its surrounding quotes, "*"
// and "?".
std::optional<std::string> plainTerm(const std::string& t) {
  if (t.find(':') != std::string::npos || t.starts_with('!') || t == "AND" || t == "OR" ||
      t == "NOT") {
    return std::nullopt;
  }
  size_t start = 0, end = t.size();
  while (start < end && isQuoteOrWildcard(t[start])) ++start;
  while (end > start && isQuoteOrWildcard(t[end - 1])) --end;
  // A piece made only of quotes and wildcards gives an empty term, which is not the same as none:
  // keyword stops at it, contentKeyword goes on.
  return t.substr(start, end - start);
}

QStringList piecesOf(const std::string& query) {
  return QString::fromStdString(query).split(u' ', Qt::SkipEmptyParts);
}

const QString kContentPrefix = QStringLiteral("content:");

}  // namespace

std::string FileDetails::keyword(const std::string& query) {
  for (const QString& piece : piecesOf(query)) {
    // The prefix, 8 characters long, has to go first, since its colon would make plainTerm reject
    // the piece. For "ext:pdf content:budget plan" the result is "budget".
    const QString t = piece.startsWith(kContentPrefix) ? piece.mid(8) : piece;
    if (auto term = plainTerm(t.toStdString())) return *term;
  }
  return "";
}

std::string FileDetails::contentKeyword(const std::string& query) {
  for (const QString& piece : piecesOf(query)) {
    if (!piece.startsWith(kContentPrefix)) continue;
    auto term = plainTerm(piece.mid(8).toStdString());
    // Empty terms are passed over, so "content:* content:tax" gives "tax".
    if (term && !term->empty()) return *term;
  }
  return "";
}

platform::Result<std::vector<std::string>> FileDetails::archive(
    const BrowserFile& file, std::optional<uint32_t> entry, const Preview& preview,
    const platform::Cancellation& cancel) {
  // One error serves all the refusals made before reading, whether or not size is the reason.
  const auto tooLarge = std::unexpected(foundationError(FileError::fileReadTooLarge));
  if (!file.device.isLocal() || file.isLink || file.bytes > kMaxDocument) return tooLarge;
  // Only a regular file's data is certainly here to read.
  struct stat st {};
  if (::lstat(file.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return tooLarge;
  // Reading one byte past the limit lets a file that grew after the size check arrive as longer
  // than kMaxDocument, instead of looking complete at exactly that size.
  auto bytes = readPrefix(file.path(), kMaxDocument + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (cancel.isCancelled()) return std::unexpected(platform::cancelledError());
  return preview(file.ext, *bytes, entry);
}

FileDetails FileDetails::document(const BrowserFile& file, const Preview& preview,
                                  const platform::Cancellation& cancel) {
  FileDetails details;
  const std::string& ext = file.ext;
  if (ext != "zip" && ext != "xlsx" && ext != "docx" && ext != "pptx") return details;
  // Tested before calling archive, whose refusal would lead to the general "cannot read" line
  // instead of this advice.
  if (file.bytes > kMaxDocument) {
    details.lines = {"超过 16 MiB，请使用快速查看"};
    return details;
  }
  auto listed = archive(file, std::nullopt, preview, cancel);
  if (!listed) {
    details.lines = {"无法读取文档或压缩包"};
    return details;
  }
  if (ext == "zip") {
    details.lines = {"压缩包内 " + std::to_string(listed->size()) + " 个项目"};
    details.members = std::move(*listed);
  } else if (ext == "xlsx") {
    details.lines.push_back("工作表（" + std::to_string(listed->size()) + "）");
    // The heading counts all the sheets, but at most 100 of them are listed.
    for (size_t i = 0; i < listed->size() && i < 100; ++i) details.lines.push_back((*listed)[i]);
  } else if (!file.excerpt) {
    details.lines = std::move(*listed);
  }
  return details;
}

// Returns an empty string when cancelled, which callers can tell apart from the message for a
// folder that cannot be measured.
std::string FileDetails::usage(const std::string& path, bool local,
                               const platform::Cancellation& cancel) {
  const std::string unusable = "无法统计此目录";
  struct statx st {};
  if (!local || ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0 ||
      !S_ISDIR(st.stx_mode)) {
    return unusable;
  }
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return unusable;
  Walk total;
  // walk closes `dir` on each of its ways out, so it is not closed here.
  if (!walk(dir, st.stx_dev_major, st.stx_dev_minor, total, cancel)) return "";
  std::string line =
      std::to_string(total.files) + " 个文件 · 占用 " + formatSize(uint64_t(total.bytes));
  if (total.skipped) line += "（部分目录或占位文件已跳过）";
  return line;
}

}  // namespace pw::browser
