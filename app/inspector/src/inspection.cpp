/*
 * Turns a row into lines of facts by passing it through ever more costly checks: the flags of the
 * row, then lstat and the mount table, and only then the reader for its kind. Folders are counted,
 * pictures give their size and the tags fetched through a plugin, and other files go to the media,
 * PDF or document readers. A failed check gives empty details rather than an error.
 * inspectInBackground() wraps this for callers on the main thread, while excerpt() and
 * StyledText::html() work separately on text alone.
 */
#include "inspector/inspection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImageReader>

#include "browser/media_facts.h"
#include "browser/plugin.h"
#include "exif_plugin.h"
#include "inspector/pdf_facts.h"
#include "platform/paths.h"
#include "sources/device.h"

namespace pw::inspector {
namespace {

// True when the item at `path` (lstat'ed as `st`) lies on a mount that is
// neither network storage nor a FUSE file system.
bool onLocalVolume(const std::string& path, const struct stat& st,
                   const platform::MountTable& mounts) {
  // Mounts are looked up by the canonical path, so a link among the parent folders is judged by
  // the volume it leads to.
  auto canonical = platform::canonicalPath(path);
  if (!canonical) return false;
  const platform::MountEntry* mount = mounts.mountOf(*canonical, st.st_dev);
  // The prefix covers plain "fuse" as well as types such as "fuseblk" and "fuse.sshfs".
  if (!mount || mount->fsType.starts_with("fuse")) return false;
  return mounts.kindOf(*canonical, st.st_dev) != platform::VolumeKind::network;
}

// Only regular files count as local files; a link or a folder never does.
bool isLocalFile(const std::string& path, const platform::MountTable& mounts) {
  // lstat() describes a link itself, not its target, so S_ISREG fails for a link even when it
  // points to a regular file.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && onLocalVolume(path, st, mounts);
}

FileDetails oneLine(std::string line) {
  FileDetails details;
  details.lines.push_back(std::move(line));
  return details;
}

// The visible items directly inside the folder at `path`.
FileDetails countItems(const std::string& path, const platform::MountTable& mounts,
                       const platform::Cancellation& cancel) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (!onLocalVolume(path, st, mounts)) return {};
  // O_NOFOLLOW makes the open fail if the last part of the path has become a link since the
  // lstat() above.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  // On success the stream owns `fd` and closedir() closes it; only when fdopendir() fails must it
  // be closed here.
  if (!dir) {
    ::close(fd);
    return {};
  }
  int count = 0;
  // Cancellation is checked before each entry, so a cancelled count ends with a partial number
  // that must not be shown.
  while (!cancel.isCancelled()) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
    // Exactly 10,000 visible items still give a count; the 10,001st ends the scan, which bounds
    // the work in huge folders.
    if (++count > kMaxCountedItems) {
      ::closedir(dir);
      return oneLine("超过 10,000 个可见项目");
    }
  }
  ::closedir(dir);
  return oneLine("本层 " + std::to_string(count) + " 个可见项目");
}

// The pixel size line and the camera lines, or none when the file does not
// tell its size as a picture.
std::optional<FileDetails> pictureDetails(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(false);
  const QSize size = reader.size();
  // No valid size means the file was not recognised as a picture, and inspect() then tries the
  // document readers.
  if (!size.isValid()) return std::nullopt;
  FileDetails details;
  details.lines.push_back(std::to_string(size.width()) + " × " + std::to_string(size.height()) +
                          " 像素");
  PictureTags tags = pictureTags(path);
  if (tags.model) details.lines.push_back(*tags.model);
  if (tags.captured) details.lines.push_back(*tags.captured);
  return details;
}

}  // namespace

PictureTags pictureTags(const std::string& path) {
  // The plugin entry is looked up on the first call only, and the outcome is kept: if it is null,
  // every later call returns empty tags.
  static const auto read = reinterpret_cast<ExifTagsEntry>(
      browser::pluginEntry(kExifPluginFile, PW_EXIF_PLUGIN_BUILT, kExifTagsEntry, "picture tags"));
  PictureTags tags;
  if (!read) return tags;
  // The lambda captures nothing, so it converts to the plain function pointer the C entry takes;
  // `tags` travels through `out` instead. The text is copied into a string inside the call,
  // because the plugin's buffer ends with its own call.
  read(
      path.c_str(),
      [](void* out, int tag, const char* text) {
        auto& into = *static_cast<PictureTags*>(out);
        (tag == kExifModel ? into.model : into.captured) = text;
      },
      &tags);
  return tags;
}

FileDetails inspect(const BrowserFile& file, const std::string& keyword,
                    const platform::MountTable& mounts, const platform::Cancellation& cancel) {
  // The cheap checks on the row come first, then the file system; only then
  // is a file opened.
  if (!file.device.isLocal() || file.isLink || file.isPackage) return {};
  const std::string path = file.path();
  if (file.isDirectory) return countItems(path, mounts, cancel);
  // Checked before the switch, so none of the readers below gets a link, a special file or a file
  // on a network or FUSE mount.
  if (!isLocalFile(path, mounts) || cancel.isCancelled()) return {};
  switch (file.kind) {
    case browser::FileKind::Image:
      // A picture that does not read as one goes to the document readers.
      if (auto picture = pictureDetails(path)) return std::move(*picture);
      break;
    case browser::FileKind::Audio:
    case browser::FileKind::Video:
      return browser::mediaDetails(file, cancel);
    default:
      break;
  }
  if (file.ext == "pdf") return pdfDetails(file, keyword, cancel);
  return FileDetails::document(file, FileDetails::corePreview(), cancel);
}

platform::Task<FileDetails> inspectInBackground(BrowserFile file, std::string keyword) {
  auto work = [file = std::move(file), keyword = std::move(keyword)](
                  const platform::Cancellation& cancel) -> platform::Result<FileDetails> {
    // The mount table is read inside the work, off the caller's thread and afresh for each
    // inspection.
    auto mounts = sources::readMountTable();
    if (!mounts) return FileDetails{};
    return inspect(file, keyword, *mounts, cancel);
  };
  auto details = co_await platform::runInBackground(work);
  // Any failure, cancellation included, becomes empty details, so the awaiting code has no error
  // to handle.
  co_return details ? std::move(*details) : FileDetails{};
}

QString StyledText::html() const {
  auto plain = [](const QString& part) {
    // Escaping comes first; the other way round the inserted <br> would itself be escaped and show
    // as text.
    return part.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  };
  if (start < 0) return plain(text);
  // The three parts are cut from the raw text and escaped one by one, because `start` and `length`
  // count raw characters. In "a&b" with "b" highlighted, `start` is 2, but in the escaped
  // "a&amp;b" the "b" stands at 6.
  return plain(text.left(start)) +
         QStringLiteral("<span style=\"background-color: rgba(%1, %2, %3, %4)\">")
             .arg(background.red())
             .arg(background.green())
             .arg(background.blue())
             .arg(background.alphaF()) +
         plain(text.mid(start, length)) + QStringLiteral("</span>") +
         plain(text.mid(start + length));
}

StyledText excerpt(const QString& text, const QString& keyword) {
  StyledText styled{text};
  // An empty keyword would be found at position 0, giving a highlight of no length.
  if (keyword.isEmpty()) return styled;
  const qsizetype at = text.indexOf(keyword, 0, Qt::CaseInsensitive);
  if (at < 0) return styled;
  styled.start = at;
  styled.length = keyword.size();
  styled.background = QColor::fromRgbF(1, 1, 0, 0.4f);
  return styled;
}

}  // namespace pw::inspector
