#include "window/result_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "sources/device.h"

namespace pw::window {

namespace {

using platform::FileAccess;

// The hidden file an export is written to before it takes the destination's
// name; removed by its destructor unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& destination) {
    std::filesystem::path folder = std::filesystem::path(destination).parent_path();
    path_ = (folder / ("." + sources::idText(QUuid::createUuid()))).string();
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  platform::Result<void> create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      placed_ = errno == EEXIST;  // someone else's file: never unlink it
      return std::unexpected(platform::fileError(errno, FileAccess::write));
    }
    return {};
  }
  // One append of all of `text`.
  platform::Result<void> append(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(platform::fileError(errno, FileAccess::write));
      text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Syncs, closes and renames over `destination`.
  platform::Result<void> place(const std::string& destination) {
    if (::fsync(fd_) != 0) return std::unexpected(platform::fileError(errno, FileAccess::write));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(platform::fileError(errno, FileAccess::write));
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      return std::unexpected(platform::fileError(errno, FileAccess::write));
    }
    placed_ = true;
    // The new name durable too; a folder that cannot be synced changes nothing.
    std::string folder = std::filesystem::path(destination).parent_path().string();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

bool formulaStart(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == '\t' || value.front() == '\r' || value.front() == '\n') return true;
  size_t first = value.find_first_not_of(" \t\r\n\v\f");
  return first != std::string_view::npos &&
         std::string_view("=+-@").find(value[first]) != std::string_view::npos;
}

}  // namespace

std::string ResultExport::field(std::string_view value) {
  std::string out = "\"";
  if (formulaStart(value)) out += '\'';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string ResultExport::utc(int64_t seconds) {
  using namespace std::chrono;
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  sys_seconds time{std::chrono::seconds(std::clamp(seconds, kFirst, kLast))};
  sys_days day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

std::string ResultExport::line(const bindings::SearchHit& hit,
                               const std::map<std::string, std::string>& roots) {
  auto root = roots.find(hit.sourceId);
  std::string out = field(root == roots.end() ? hit.sourceId : root->second);
  out += ',';
  out += field(hit.relative);
  out += ',';
  out += std::to_string(hit.bytes);
  out += ',';
  out += utc(hit.modified);
  out += '\n';
  return out;
}

platform::Result<void> ResultExport::write(const Pager& pages, const std::string& destination,
                                           const std::map<std::string, std::string>& roots) {
  TemporaryFile file(destination);
  if (auto made = file.create(); !made) return made;
  if (auto header = file.append(kHeader); !header) return header;
  uint64_t offset = 0;
  for (;;) {
    auto page = pages(offset, kPageSize);
    if (!page) return std::unexpected(page.error());
    const auto corrupt = platform::foundationError(platform::FileError::fileReadCorruptFile);
    if (!page->warnings.empty()) return std::unexpected(corrupt);
    if (page->hits.empty() && offset < page->total) return std::unexpected(corrupt);
    std::string text;
    for (const auto& hit : page->hits) text += line(hit, roots);
    if (auto appended = file.append(text); !appended) return appended;
    offset += page->hits.size();
    if (page->hits.empty() || offset >= page->total) break;
  }
  return file.place(destination);
}

}  // namespace pw::window
