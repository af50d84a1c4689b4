/*
 * Builds the rows a file list shows, either from a path's metadata or from a search hit, and turns
 * their fields into display text. FileFacts::readAt gathers what the file system reports and
 * leaves unset whatever it did not supply; BrowserFile::listing then replaces the unset facts with
 * defaults. BrowserFile::hit fills a row from an index result without touching the disk.
 * Timestamp::distantPast() stands for an unknown date in a finished row, and the text methods show
 * it as a dash.
 */
#include "browser/browser_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "base/utf8.h"

namespace pw::browser {

namespace {

struct KindRow {
  FileKind kind;
  const char* name;
  const char* symbol;
};

// rowOf falls back to index 1 for a kind that is not listed, so Document has to stay second.
constexpr KindRow kKinds[] = {
    {FileKind::Folder, "文件夹", "folder.fill"}, {FileKind::Document, "文档", "doc.text.fill"},
    {FileKind::Image, "图片", "photo.fill"},     {FileKind::Video, "视频", "film.fill"},
    {FileKind::Audio, "音频", "waveform"},       {FileKind::Archive, "压缩包", "archivebox.fill"},
};

const KindRow& rowOf(FileKind kind) {
  for (const auto& row : kKinds) {
    if (row.kind == kind) return row;
  }
  return kKinds[1];
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A lone "/" is kept: "/a/b//" becomes "/a/b", but "/" stays as it is.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The lower-case text after the name's last dot; none for a name whose only
// dot leads it (".profile") or that ends in a dot.
std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string ext = name.substr(dot + 1);
  // Qt lowers letters beyond ASCII but would replace invalid bytes. A name that is not UTF-8
  // therefore gets only its ASCII letters lowered and keeps its other bytes.
  if (is_utf8(ext)) return QString::fromStdString(ext).toLower().toStdString();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  return ext;
}

Timestamp fromStatx(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

// Asks for the size first and then reads into a buffer of that size. The value may change between
// the two calls: ERANGE starts over with a new size, and a shorter value is cut to what was read.
// The "l" calls read a symbolic link's own attributes, not those of its target.
std::optional<std::string> attribute(const std::string& path, const char* name) {
  for (;;) {
    ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (got < 0) return std::nullopt;
    value.resize(static_cast<size_t>(got));
    return value;
  }
}

// Keeps the offsets of struct tm (years since 1900, January as 0), which is enough to compare days
// but not to print them.
struct LocalDay {
  int year, month, day;
  friend bool operator==(const LocalDay&, const LocalDay&) = default;
};

LocalDay localDay(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  ::localtime_r(&t, &local);
  return {local.tm_year, local.tm_mon, local.tm_mday};
}

// Steps back by calendar day, not by 24 hours. mktime normalises the fields, so 1 March minus one
// is day 0 of March, which becomes the last day of February.
LocalDay dayBefore(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  ::localtime_r(&t, &local);
  local.tm_mday -= 1;
  local.tm_hour = 12;  // away from daylight-saving changes
  local.tm_min = local.tm_sec = 0;
  // The flag copied from `seconds` may not hold on the earlier day; -1 makes mktime work it out.
  local.tm_isdst = -1;
  time_t before = ::mktime(&local);
  return localDay(before);
}

std::string formatDay(Timestamp date) {
  // An ICU formatter is costly to make and must not be used by two threads at once, so each thread
  // keeps its own. If making it fails, the pointer stays null and the next call tries again.
  thread_local std::unique_ptr<icu::DateFormat> format;
  if (!format) {
    UErrorCode status = U_ZERO_ERROR;
    format.reset(icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString("yMMdd"),
                                                            icu::Locale("zh_CN"), status));
    if (U_FAILURE(status)) format.reset();
  }
  if (!format) return "—";
  icu::UnicodeString text;
  // ICU takes milliseconds since 1970 as a double: 2 seconds and 500,000,000 nanoseconds give
  // 2500.
  format->format(double(date.seconds) * 1000.0 + double(date.nanos) / 1e6, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// `value` with `decimals` digits after the point, trailing zeros dropped.
std::string decimal(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string s = buffer;
  // Zeros are dropped only after a point, so "1.50" becomes "1.5" and "2.00" becomes "2", while
  // "120" keeps its zero.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

const char* displayName(FileKind kind) { return rowOf(kind).name; }
const char* symbol(FileKind kind) { return rowOf(kind).symbol; }

// The comparison is exact, so `ext` must already be in lower case, as extensionOf returns it. An
// empty or unlisted extension counts as a document.
FileKind kindOfExtension(const std::string& ext) {
  static const std::pair<FileKind, std::vector<std::string>> kTable[] = {
      {FileKind::Image, {"png", "jpg", "jpeg", "heic", "gif", "webp", "tiff", "bmp", "svg"}},
      {FileKind::Video, {"mp4", "mov", "avi", "mkv", "m4v", "webm"}},
      {FileKind::Audio, {"wav", "mp3", "flac", "m4a", "aac", "ogg"}},
      {FileKind::Archive, {"zip", "7z", "rar", "tar", "gz", "xz"}},
  };
  for (const auto& [kind, extensions] : kTable) {
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) return kind;
  }
  return FileKind::Document;
}

std::optional<FileFacts> FileFacts::read(const std::string& path) {
  return readAt(AT_FDCWD, path, path);
}

// `name` is resolved against the open folder for statx, while the attributes are read through
// `path`, so both must lead to the same item. Only a failing statx gives no result; an unreadable
// attribute just leaves its fact unset.
std::optional<FileFacts> FileFacts::readAt(int folder, const std::string& name,
                                           const std::string& path) {
  struct statx st {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) !=
      0) {
    return std::nullopt;
  }
  FileFacts facts;
  // stx_mask tells which fields were really filled in. Creation time, for one, is missing on some
  // file systems, and copying it unchecked would turn "unknown" into a date in 1970.
  if (st.stx_mask & STATX_TYPE) {
    facts.isSymbolicLink = S_ISLNK(st.stx_mode);
    facts.isDirectory = S_ISDIR(st.stx_mode);
    facts.isPackage = false;
  }
  if (st.stx_mask & STATX_INO) facts.fileID = st.stx_ino;
  if (st.stx_mask & STATX_SIZE) facts.fileSize = static_cast<int64_t>(st.stx_size);
  if (st.stx_mask & STATX_MTIME) facts.modified = fromStatx(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) facts.created = fromStatx(st.stx_btime);
  if (st.stx_mask & STATX_ATIME) facts.accessed = fromStatx(st.stx_atime);
  // Most items carry neither attribute: one listing of the names spares
  // two failed reads.
  char names[1024];
  const ssize_t listed = ::llistxattr(path.c_str(), names, sizeof names);
  auto carries = [&](std::string_view attributeName) {
    if (listed < 0) return errno == ERANGE;  // too many to list here: ask
    // The names arrive as a run of NUL-terminated strings. Comparing whole names keeps
    // "user.xdg.tags2" from passing as "user.xdg.tags".
    for (std::string_view rest(names, size_t(listed)); !rest.empty();) {
      const size_t end = rest.find('\0');
      if (rest.substr(0, end) == attributeName) return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return false;
  };
  if (auto tags = carries("user.xdg.tags") ? attribute(path, "user.xdg.tags") : std::nullopt) {
    std::vector<std::string> list;
    size_t start = 0;
    // "red,,blue" gives "red" and "blue". The last piece sets `comma` to the size, so `start` ends
    // one past it and the loop stops. An attribute that holds no tag gives an empty list, not an
    // unset one.
    while (start <= tags->size()) {
      size_t comma = tags->find(',', start);
      if (comma == std::string::npos) comma = tags->size();
      std::string tag = tags->substr(start, comma - start);
      if (!tag.empty()) list.push_back(std::move(tag));
      start = comma + 1;
    }
    facts.tags = std::move(list);
  }
  if (auto label = carries("user.parrowind.label") ? attribute(path, "user.parrowind.label")
                                                   : std::nullopt) {
    int64_t number = 0;
    auto [end, ec] = std::from_chars(label->data(), label->data() + label->size(), number);
    // The number must take up the whole value: "3" sets the label, while "3x" or an empty value
    // leaves it unset.
    if (ec == std::errc() && end == label->data() + label->size()) facts.labelNumber = number;
  }
  return facts;
}

// The order of the steps matters: the name comes from the id, being a link rules out package and
// directory, and those two decide bytes, extension and kind. Without facts the row is still built,
// from the url alone.
BrowserFile BrowserFile::listing(const std::string& url, const std::optional<FileFacts>& facts,
                                 const Device& device, const std::string& folder) {
  const FileFacts none;
  const FileFacts& f = facts ? *facts : none;
  BrowserFile row;
  row.url = url;
  row.device = device;
  row.folder = folder;
  row.id = withoutTrailingSlash(url);
  row.name = lastComponent(row.id);
  row.fileID = f.fileID;
  row.isLink = f.isSymbolicLink.value_or(false);
  row.isPackage = !row.isLink && f.isPackage.value_or(false);
  // When the type is unknown, a trailing "/" on the url marks a folder.
  row.isDirectory =
      !row.isLink && !row.isPackage && f.isDirectory.value_or(!url.empty() && url.back() == '/');
  // A negative size is raised to 0 before the cast, which would otherwise turn -1 into an enormous
  // unsigned number.
  row.bytes = (row.isPackage || row.isDirectory)
                  ? 0
                  : uint64_t(std::max<int64_t>(f.fileSize.value_or(0), 0));
  row.modified = f.modified.value_or(Timestamp::distantPast());
  row.created = f.created.value_or(Timestamp::distantPast());
  row.added = f.added.value_or(Timestamp::distantPast());
  row.lastOpened = f.accessed.value_or(Timestamp::distantPast());
  row.tags = f.tags.value_or(std::vector<std::string>{});
  row.labelNumber = f.labelNumber.value_or(0);
  if (row.isDirectory) {
    row.ext = "";
    row.kind = FileKind::Folder;
  } else {
    row.ext = extensionOf(row.name);
    row.kind = kindOfExtension(row.ext);
  }
  return row;
}

// The source id in front keeps hits with the same relative path in two sources apart. For root
// "/data" and relative "docs/a.txt" the url is "/data/docs/a.txt", the folder "docs" and the name
// "a.txt"; a folder's url also ends in "/", as listing expects.
BrowserFile BrowserFile::hit(const bindings::SearchHit& hit, const Device& device) {
  BrowserFile row;
  row.device = device;
  row.id = hit.sourceId + "/" + hit.relative;
  row.relative = hit.relative;
  row.excerpt = hit.excerpt;
  row.name = lastComponent(hit.relative);
  auto slash = hit.relative.rfind('/');
  // A hit directly below the root has no folder part and shows ".".
  row.folder = (slash == std::string::npos || slash == 0) ? "." : hit.relative.substr(0, slash);
  row.kind = hit.kind;
  row.isDirectory = hit.kind == FileKind::Folder;
  row.ext = row.isDirectory ? "" : extensionOf(row.name);
  std::string base = device.root == "/" ? "/" : device.root + "/";
  row.url = base + hit.relative + (row.isDirectory ? "/" : "");
  row.bytes = hit.bytes;
  // Whole seconds held in `nanos` are carried over: 10 s with 1,500,000,000 ns becomes 11 s with
  // 500,000,000 ns.
  row.modified = {hit.modified + int64_t(hit.nanos / 1000000000u), hit.nanos % 1000000000u};
  return row;
}

std::string BrowserFile::path() const { return withoutTrailingSlash(url); }

// Works on the path without its trailing slash, so "/a/b/" gives "/a" rather than "/a/b"; "/a"
// gives "/".
std::string BrowserFile::directory() const {
  std::string p = path();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string BrowserFile::displayName() const { return utf8_lossy(name); }

std::string BrowserFile::typeName() const {
  if (isLink) return "符号链接";
  if (isDirectory) return "文件夹";
  if (isPackage) return ext == "app" ? "应用程序" : "文件包";
  // The qualifier is needed: a plain displayName would find the member function, which takes no
  // kind.
  return browser::displayName(kind);
}

std::string BrowserFile::size() const {
  // listing fills in size 0 and a distant past date when facts are missing, so an unknown date
  // also hides the size instead of showing it as 0 bytes.
  if (isDirectory || isPackage || modified.isDistantPast()) return "—";
  return formatSize(std::min<uint64_t>(bytes, uint64_t(INT64_MAX)));
}

std::string BrowserFile::date() const { return display(modified); }

// Compares local calendar days, so a file changed at 23:59 counts as yesterday's two minutes
// later. Passing `now` fixes the moment to compare with; without it the system clock is read.
std::string BrowserFile::display(Timestamp date, std::optional<Timestamp> now) {
  if (date.isDistantPast()) return "—";
  if (!now) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    now = Timestamp{ts.tv_sec, uint32_t(ts.tv_nsec)};
  }
  LocalDay day = localDay(date.seconds);
  if (day == localDay(now->seconds)) return "今天";
  if (day == dayBefore(now->seconds)) return "昨天";
  return formatDay(date);
}

std::string formatSize(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " 字节";
  struct Unit {
    const char* name;
    int decimals;
  };
  static constexpr Unit kUnits[] = {{"KB", 0}, {"MB", 1}, {"GB", 2},
                                    {"TB", 2}, {"PB", 2}, {"EB", 2}};
  double value = double(bytes);
  for (size_t i = 0; i < std::size(kUnits); ++i) {
    value /= 1000.0;
    double scale = std::pow(10.0, kUnits[i].decimals);
    // Rounding comes before the unit is chosen. 999,600 bytes are 999.6 KB, which rounds to 1000
    // and moves on to 0.9996 MB, shown as "1 MB"; 1,234,567 bytes give "1.2 MB".
    double rounded = std::round(value * scale) / scale;
    // A value that rounds up to 1,000 is shown in the next unit.
    if (rounded < 1000.0 || i + 1 == std::size(kUnits)) {
      return decimal(rounded, kUnits[i].decimals) + " " + kUnits[i].name;
    }
  }
  // The loop's last pass returns for any value, so control does not get here.
  return "";
}

}  // namespace pw::browser
