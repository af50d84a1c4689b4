// A ".trashinfo" file, written once and never changed:
//
//   [Trash Info]
//   Path=<percent-encoded path: absolute in the home Trash, else relative to the top directory>
//   DeletionDate=<local time, YYYY-MM-DDThh:mm:ss>
#include "platform/fileops/trash.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "platform/file_url.h"
#include "platform/paths.h"

namespace pw::platform {
namespace {

// The root case keeps join("/", ".Trash") at "/.Trash"; the general form would give "//.Trash",
// which no longer matches other paths as a string.
std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Climbing ends at "/", which is its own parent, so a caller that walks upwards needs a stop of
// its own there. "/a" gives "/", and a bare "a" gives ".".
std::string dir_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> real_path(const std::string& path) { return canonicalPath(path); }

// The name in the Trash for the n-th try: "报告.txt", "报告.2.txt", "报告.3.txt"...
// kept short enough for "NAME.trashinfo" to be a valid name.
std::string trash_name(const std::string& name, int n) {
  size_t dot = name.rfind('.');
  // A dot in front starts a hidden name, not an extension: the second try for ".bashrc" is
  // ".bashrc.2", while "a.tar.gz" becomes "a.tar.2.gz".
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string suffix = n > 1 ? "." + std::to_string(n) : "";
  constexpr size_t kLimit = 255 - 10;  // room for ".trashinfo"
  // An overlong extension is given up only when the name does not fit anyway, and the number then
  // goes at the very end. Otherwise extension and suffix take at most 32 bytes, so shortening
  // leaves the stem at least 245 - 32 = 213 bytes.
  if (ext.size() + suffix.size() > 32 && stem.size() + ext.size() + suffix.size() > kLimit) {
    ext.clear();
    stem = name;
  }
  while (!stem.empty() && stem.size() + ext.size() + suffix.size() > kLimit) {
    // The limit counts bytes, but a cut removes a whole character: for "报" (E6 8A A5) this takes
    // A5, the inner loop 8A and the last test the lead byte E6.
    stem.pop_back();
    // Never leave half of a UTF-8 sequence behind.
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
      stem.pop_back();
    if (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0x80)) stem.pop_back();
  }
  return stem + suffix + ext;
}

std::string now_text() {
  time_t t = ::time(nullptr);
  struct tm local;
  ::localtime_r(&t, &local);
  char text[32];
  ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

TrashSettings TrashSettings::from_environment() {
  TrashSettings s;
  s.uid = ::getuid();
  const char* d = ::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME counts as unset, since the Trash must not depend on the
  // current directory.
  s.data_home = d != nullptr && d[0] == '/' ? std::string(d) : homeDirectory() + "/.local/share";
  return s;
}

// Works on bytes, so names that are not UTF-8 survive too: "报" becomes "%E6%8A%A5". The slash
// stays plain to keep the path readable as a path. The loop variable is unsigned so that c >> 4
// stays a valid index from 0 to 15.
std::string Trash::encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The inverse of move_in: for ROOT/files/NAME it reads ROOT/info/NAME.trashinfo and returns the
// absolute path the item came from. Whatever is missing, malformed or unreadable gives an empty
// optional, without telling which.
std::optional<std::string> Trash::origin_of(const std::string& item, SystemCalls& sys) {
  std::string files = dir_name(item);
  if (base_name(files) != "files") return std::nullopt;
  std::string root = dir_name(files);
  std::string info = join(join(root, "info"), base_name(item) + ".trashinfo");
  // O_NONBLOCK keeps a FIFO of that name from hanging the open, and O_NOFOLLOW refuses a symbolic
  // link. The type and size are then checked on the descriptor, so they belong to the very file
  // that is read.
  int fd = sys.openat(AT_FDCWD, info.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  constexpr size_t kLimit = 64 * 1024;
  std::string text;
  struct stat st;
  bool read = sys.fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISREG(st.st_mode) &&
              st.st_size >= 0 && static_cast<size_t>(st.st_size) <= kLimit;
  if (read) {
    text.resize(static_cast<size_t>(st.st_size));
    for (size_t done = 0; done < text.size();) {
      ssize_t n = sys.pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes before the expected end mean the file shrank after its size was taken. The text
      // is refused then, as its tail would still be zero bytes.
      if (n <= 0) {
        read = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  sys.close(fd);
  if (!read) return std::nullopt;

  // "[Trash Info]" first, then keys; the first "Path=" of that group counts.
  std::optional<std::string> path;
  bool group = false;
  bool seen = false;
  for (size_t at = 0; at < text.size() && !path;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The first line that is neither blank nor a comment must be this header. Later groups are
      // tolerated and only switch `group` off, so a "Path=" inside them is ignored.
      if (!seen && line != "[Trash Info]") return std::nullopt;
      seen = true;
      group = line == "[Trash Info]";
      continue;
    }
    if (!seen) return std::nullopt;
    if (group && line.starts_with("Path=")) path = percentDecoded(line.substr(5));
  }
  // "%00" decodes to a zero byte, which would cut the path short in every system call that takes a
  // C string.
  if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
  for (size_t at = 0; at <= path->size();) {
    size_t end = path->find('/', at);
    if (end == std::string::npos) end = path->size();
    std::string_view part(path->data() + at, end - at);
    // Refusing these parts keeps a relative path below its top directory: "docs/../../x" fails,
    // while a name such as "..x" passes.
    if (part == "." || part == "..") return std::nullopt;
    at = end + 1;
  }
  if (path->front() == '/') return path;
  // A relative path is taken from the folder the Trash lies in.
  std::string above = dir_name(root);
  // Two layouts lead here: TOP/.Trash/UID has one folder more above it than TOP/.Trash-UID. With
  // "Path=docs/a.txt", both /mnt/usb/.Trash/1000/files/a.txt and /mnt/usb/.Trash-1000/files/a.txt
  // give /mnt/usb/docs/a.txt.
  std::string top = base_name(above) == ".Trash" ? dir_name(above) : above;
  return join(top, *path);
}

// Chooses a Trash that a plain rename can reach, and creates nothing; prepare does that. An empty
// topdir in the result marks the home Trash, which is how prepare and move_in tell the two kinds
// apart.
std::expected<TrashFolder, Error> Trash::folder_for(const std::string& path, dev_t device) {
  const MountEntry* item_mount = mounts_.containing(path);
  // The home Trash serves the items of its own mount.
  // The data home may not exist yet: its nearest existing folder tells where it would be.
  std::string probe = settings_.data_home;
  std::optional<std::string> home;
  while (!probe.empty() && !(home = real_path(probe)) && probe != "/") probe = dir_name(probe);
  if (home) {
    struct stat st;
    const MountEntry* home_mount = mounts_.containing(*home);
    // The device alone is not enough: two bind mounts of one file system share st_dev, yet a
    // rename between them fails with EXDEV. If neither path has a mount entry, both pointers are
    // null and the device decides.
    if (sys_.fstatat(AT_FDCWD, home->c_str(), &st, 0) == 0 && st.st_dev == device &&
        item_mount == home_mount) {
      std::string root =
          probe == settings_.data_home ? join(*home, "Trash") : join(settings_.data_home, "Trash");
      return TrashFolder{root, ""};
    }
  }
  if (item_mount == nullptr) return std::unexpected(posixError(EXDEV));
  // Comes after the home check, so a home folder on a network mount still has its Trash; only
  // Trash folders at the top of such mounts are refused.
  if (MountPoints::network_or_fuse(item_mount->fsType)) return std::unexpected(posixError(ENOTSUP));
  const std::string& top = item_mount->mountPoint;
  std::string uid = std::to_string(settings_.uid);
  struct stat st;
  std::string shared = join(top, ".Trash");
  // The shared folder counts only as a real directory with the sticky bit, which keeps users from
  // renaming or removing each other's folders in it. Otherwise the search goes on to .Trash-UID.
  if (sys_.fstatat(AT_FDCWD, shared.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    std::string mine = join(shared, uid);
    struct stat own;
    // A folder that cannot be examined is taken as not there yet and left for prepare to make. One
    // that exists must be a directory of this user.
    if (sys_.fstatat(AT_FDCWD, mine.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISDIR(own.st_mode) && own.st_uid == settings_.uid))
      return TrashFolder{mine, top};
  }
  std::string own_root = join(top, ".Trash-" + uid);
  if (sys_.fstatat(AT_FDCWD, own_root.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != settings_.uid))
    return std::unexpected(posixError(EPERM));
  return TrashFolder{own_root, top};
}

std::expected<void, Error> Trash::prepare(const TrashFolder& folder) {
  // A name that exists already is fine only if it is itself a directory; a symbolic link gives
  // ENOTDIR, because the check does not follow it. Mode 0700 keeps new folders private to the
  // user.
  auto make = [&](const std::string& dir) -> std::expected<void, Error> {
    if (sys_.mkdirat(AT_FDCWD, dir.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return std::unexpected(posixError(errno));
    struct stat st;
    if (sys_.fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(posixError(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(posixError(ENOTDIR));
    return {};
  };
  if (folder.topdir.empty()) {
    // The data home itself may be missing on a fresh account.
    std::string partial;
    // Makes the parents from the top down: for "/h/u/Trash" it makes "/h" and "/h/u", then stops,
    // as the loop below makes the root itself. Starting at 1 skips the leading slash, which would
    // give an empty name.
    for (size_t i = 1; i <= folder.root.size(); ++i) {
      if (i < folder.root.size() && folder.root[i] != '/') continue;
      partial = folder.root.substr(0, i);
      if (partial.size() >= folder.root.size()) break;
      if (auto made = make(partial); !made) return made;
    }
  }
  for (const auto& dir : {folder.root, folder.files(), folder.info()})
    if (auto made = make(dir); !made) return made;
  return {};
}

// Moves the item and returns its path in the Trash. With `as`, that path is recorded as the origin
// and supplies the name, while `path` is still what gets moved. A symbolic link is moved itself,
// not its target.
std::expected<std::string, Error> Trash::move_in(const std::string& path,
                                                 const std::optional<std::string>& as) {
  struct stat st;
  if (sys_.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(posixError(errno));
  auto folder = folder_for(path, st.st_dev);
  if (!folder) return std::unexpected(folder.error());
  if (auto ready = prepare(*folder); !ready) return std::unexpected(ready.error());
  auto files = real_path(folder->files());
  if (!files) return std::unexpected(posixError(errno));

  const std::string former = as.value_or(path);
  std::string recorded = former;
  // Relies on `former` lying below topdir. "/mnt/usb/docs/a.txt" under "/mnt/usb" is recorded as
  // "docs/a.txt", the + 1 dropping the slash; the root already is that slash, so only one
  // character goes.
  if (!folder->topdir.empty())
    recorded = folder->topdir == "/" ? former.substr(1) : former.substr(folder->topdir.size() + 1);
  std::string content =
      "[Trash Info]\nPath=" + encode_path(recorded) + "\nDeletionDate=" + now_text() + "\n";

  std::string name = base_name(former);
  for (int n = 1;; ++n) {
    std::string candidate = trash_name(name, n);
    std::string info = join(folder->info(), candidate + ".trashinfo");
    // O_EXCL makes the info file the claim on the name: of two processes trashing "a.txt" at once,
    // one gets it and the other goes on to "a.2.txt". Writing it before the move means no item
    // arrives without its record.
    int fd = sys_.openat(AT_FDCWD, info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(posixError(errno));
    }
    int err = 0;
    for (size_t done = 0; done < content.size() && err == 0;) {
      ssize_t w =
          sys_.pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      // EINTR leaves both `err` and `done` as they are, so the same piece is written again.
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += static_cast<size_t>(w);
    }
    if (sys_.close(fd) != 0 && err == 0) err = errno;
    if (err == 0) {
      std::string target = join(*files, candidate);
      // An item may lie in files without an info file, so the claim alone does not prove the name
      // free. RENAME_NOREPLACE then fails with EEXIST instead of overwriting it; the info file is
      // withdrawn and the next number tried.
      if (sys_.renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return target;
      err = errno;
    }
    sys_.unlinkat(AT_FDCWD, info.c_str(), 0);
    if (err != EEXIST) return std::unexpected(posixError(err));
  }
}

// Takes the path an item had inside the Trash, not its origin, and removes the record left behind
// once the item is gone. Failure is not reported.
void Trash::forget(const std::string& former) {
  std::string files = dir_name(former);
  if (base_name(files) != "files") return;
  std::string info = join(join(dir_name(files), "info"), base_name(former) + ".trashinfo");
  struct stat st;
  if (sys_.fstatat(AT_FDCWD, info.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    sys_.unlinkat(AT_FDCWD, info.c_str(), 0);
}

std::vector<std::string> Trash::file_folders() const {
  std::vector<std::string> found;
  auto add = [&](const std::string& dir) {
    struct stat st;
    if (sys_.fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return;
    auto real = real_path(dir);
    if (!real) return;
    // Compared as resolved paths, so a folder reached twice, as when a mount point is listed
    // twice, appears once.
    for (const auto& f : found)
      if (f == *real) return;
    found.push_back(*real);
  };
  add(settings_.data_home + "/Trash/files");
  std::string uid = std::to_string(settings_.uid);
  for (const auto& m : mounts_.entries()) {
    // Skipped before anything is examined there, since a stat on an unreachable server can block
    // for long.
    if (MountPoints::network_or_fuse(m.fsType)) continue;
    struct stat st;
    std::string shared = join(m.mountPoint, ".Trash");
    if (sys_.fstatat(AT_FDCWD, shared.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
      add(join(join(shared, uid), "files"));
    add(join(join(m.mountPoint, ".Trash-" + uid), "files"));
  }
  return found;
}

}  // namespace pw::platform
