/*
 * Makes uniquely named staging folders and clears away those whose process has died. make() leaves
 * up to two traces of the owner: a record in the records folder, written before the staging folder
 * exists, and a marker inside it. discard() removes the tree first and the record second, so a
 * failed removal can still be found. sweep() looks through one given folder, while sweepRecorded()
 * follows the records to wherever they lead; both rely on judge(), which gives up a folder only
 * when its marker names a process that no longer runs.
 */
#include "platform/fileops/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <vector>

#include <QUuid>

#include "base/private_folder.h"
#include "platform/fileops/copy_engine.h"

namespace pw::platform {
namespace {

constexpr std::string_view kPrefix = ".parrowind-";
constexpr std::string_view kMarker = "owner";
constexpr std::string_view kHeader = "parrowind staging 1\n";
// An encoded owner fits with room to spare: 20 bytes of header, 36 of boot id, at most 20 digits
// of start time, plus the pid and the keys.
constexpr size_t kMarkerLimit = 256;
// A record is an owner followed by "path " and a path, hence the extra 4096 + 16 bytes.
constexpr size_t kRecordLimit = kMarkerLimit + 4096 + 16;

using Fd = SystemFd;

// Gives folder and last name: "/a/b" becomes "/a" and "b", "/a" becomes "/" and "a", and a bare
// "x" becomes "." and "x".
std::pair<std::string, std::string> split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A small file read whole: none when it is missing, no regular file, or
// larger than `limit`.
std::optional<std::string> readSmall(SystemCalls& sys, int dirfd, const std::string& name,
                                     size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link of
  // that name.
  Fd fd(sys, sys.openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return std::nullopt;
  struct stat st;
  // The status is taken from the open descriptor, so type and size belong to the very file that is
  // read below.
  if (sys.fstatat(fd.get(), "", &st, AT_EMPTY_PATH) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < 0 || static_cast<size_t>(st.st_size) > limit)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        sys.pread(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file became shorter than its status said; a partial text is not
    // returned.
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return text;
}

// Expects a file to be filled from its start, as `done` serves as the file offset too. Short
// writes continue where they stopped.
bool writeAll(SystemCalls& sys, int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = sys.pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file made exclusively with `text` in it; on failure nothing stays.
bool writeNew(SystemCalls& sys, const std::string& path, std::string_view text) {
  int fd = sys.openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = writeAll(sys, fd, text);
  // close() can report a write error that came late, so its failure counts as a failed write.
  if (sys.close(fd) != 0) written = false;
  if (!written) {
    // The cleanup may change errno, and make() reports the value left by the failed write.
    int err = errno;
    sys.unlinkat(AT_FDCWD, path.c_str(), 0);
    errno = err;
  }
  return written;
}

// Reads up to the end instead of asking for the size, since files in /proc report a size of zero.
// The cap is tested after each block, so at most 8192 + 1024 bytes are returned.
std::optional<std::string> readText(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 8192) break;
  }
  ::close(fd);
  return text;
}

std::optional<std::string> bootId() {
  auto text = readText("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->size() != 36) return std::nullopt;
  return text;
}

// The state letter and start time of a process from its /proc/<pid>/stat
// (fields 3 and 22; the name in parentheses may hold anything).
struct ProcessState {
  char state = '?';
  uint64_t start = 0;
};
std::optional<ProcessState> processState(const std::string& stat) {
  // The search runs from the back because a process name may itself contain ")": in "7 (a) b) S 1"
  // the state is still found as S.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  ProcessState p;
  // Counting starts at 3 since the pid and the name were cut off above. A line that ends before
  // field 22 gives no result.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) p.state = value.front();
    if (field == 22) {
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), p.start);
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    }
    if (end == std::string_view::npos)
      rest = {};
    else
      rest.remove_prefix(end);
  }
  return p;
}

// The value of the line "`key` <value>\n" at the start of `text`, which moves past it.
std::optional<std::string_view> line(std::string_view& text, std::string_view key) {
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ')
    return std::nullopt;
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // With "pid 42\n" and key "pid" the newline is at 6, so the value starts at 4 and has 6 - 3 - 1
  // = 2 characters.
  std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  // Accepts only the form that encode() writes: "0" passes, "007" does not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The owner at the start of `text`, which moves past the owner's lines.
std::optional<StagingOwner> decodeOwner(std::string_view& text) {
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  auto pid = line(text, "pid");
  // Each line is read only if the one before it was there, so a present `start` implies that `pid`
  // and `boot` are present too.
  auto boot = pid ? line(text, "boot") : std::nullopt;
  auto start = boot ? line(text, "start") : std::nullopt;
  if (!start || boot->size() != 36) return std::nullopt;
  auto p = number<pid_t>(*pid);
  auto s = number<uint64_t>(*start);
  // A signed pid parses with a minus sign, so the range needs a check of its own.
  if (!p || *p <= 0 || !s) return std::nullopt;
  return StagingOwner{*p, std::string(*boot), *s};
}

// Needs a name at least as long as the prefix, or substr throws; callers test isStagingName()
// first or use a fresh stagingName().
std::string uuidOf(std::string_view name) { return std::string(name.substr(kPrefix.size())); }

}  // namespace

StagingOwner StagingOwner::self() {
  static std::mutex mutex;  // guards `known`; a leaf lock
  static std::optional<StagingOwner> known;
  std::lock_guard lock(mutex);
  // After a fork the child inherits `known` with the parent's pid; the comparison makes it work
  // out its own identity.
  if (known && known->pid == ::getpid()) return *known;
  StagingOwner o;
  o.pid = ::getpid();
  o.boot = bootId().value_or(std::string(36, '0'));
  if (auto stat = readText("/proc/self/stat"))
    if (auto p = processState(*stat)) o.start = p->start;
  known = o;
  return o;
}

// The order of the lines is fixed: decodeOwner() reads them in this sequence and refuses any
// other.
std::string StagingOwner::encode() const {
  return std::string(kHeader) + "pid " + std::to_string(pid) + "\nboot " + boot + "\nstart " +
         std::to_string(start) + "\n";
}

std::optional<StagingOwner> StagingOwner::decode(std::string_view text) {
  auto owner = decodeOwner(text);
  // A marker holds an owner and nothing else. Records carry a path after it and therefore go
  // through decodeOwner() directly.
  if (!owner || !text.empty()) return std::nullopt;
  return owner;
}

// Says yes whenever the answer cannot be found out, because a no lets the sweeps delete the
// folder.
bool StagingOwner::running() const {
  auto boot_now = bootId();
  if (!boot_now) return true;
  if (*boot_now != boot) return false;  // every process of an earlier boot has ended
  auto stat = readText(("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) {
    struct stat proc;
    // With /proc there but no entry for the process, it has ended.
    return ::stat("/proc/self/stat", &proc) != 0;
  }
  auto state = processState(*stat);
  if (!state) return true;
  // A process of the same number started later is another process; a zombie
  // does nothing any more.
  return state->start == start && state->state != 'Z' && state->state != 'X';
}

bool isStagingName(std::string_view name) {
  // The prefix has 11 characters, so a full name has 11 + 36 = 47.
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 36) return false;
  std::string_view id = name.substr(kPrefix.size());
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Lower-case digits are refused, in step with the toUpper() in stagingName().
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

StagingArea::StagingArea(std::string records, SystemCalls& sys, StagingOwner owner)
    : records_(std::move(records)), sys_(sys), owner_(std::move(owner)) {}

std::string stagingName() {
  return std::string(kPrefix) +
         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

Result<std::string> StagingArea::make(const std::string& parent) {
  std::string name = stagingName();
  std::string staging = join(parent, name);
  bool recorded = false;
  // The record comes before the folder, so a crash between the two steps still leaves a trace. It
  // is optional: without one the folder is made all the same. The path ends the text with no
  // newline, which lets it contain any character. sweepRecorded() accepts absolute paths only, so
  // `parent` has to be absolute for the record to be of use.
  if (!records_.empty() && make_private_folders(records_))
    recorded = writeNew(sys_, join(records_, uuidOf(name)), owner_.encode() + "path " + staging);
  if (sys_.mkdirat(AT_FDCWD, staging.c_str(), 0700) != 0) {
    int err = errno;
    if (recorded) forget(staging);
    return std::unexpected(posixError(err));
  }
  // Without a marker judge() would call the folder foreign, so one that cannot be marked is not
  // handed out.
  if (!writeNew(sys_, join(staging, kMarker), owner_.encode())) {
    int err = errno;
    discard(staging);
    return std::unexpected(posixError(err));
  }
  return staging;
}

bool StagingArea::discard(const std::string& staging) {
  // A record that stays leads the next start back to what could not go now.
  if (!remove_tree(staging, sys_)) return false;
  forget(staging);
  return true;
}

void StagingArea::forget(const std::string& staging) {
  if (records_.empty()) return;
  std::string name = split(staging).second;
  // The name test confines the deletion to a file named by a UUID in the records folder. A record
  // that was never written is no error.
  if (isStagingName(name)) sys_.unlinkat(AT_FDCWD, join(records_, uuidOf(name)).c_str(), 0);
}

StagingArea::Verdict StagingArea::judge(int dirfd, const std::string& name) {
  if (!isStagingName(name)) return Verdict::foreign;
  struct stat st;
  // The entry must be a real directory of this user; a symbolic link is judged as itself, not by
  // its target.
  if (sys_.fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::getuid())
    return Verdict::foreign;
  Fd folder(sys_, sys_.openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!folder.ok()) return Verdict::foreign;
  auto text = readSmall(sys_, folder.get(), std::string(kMarker), kMarkerLimit);
  auto owner = text ? StagingOwner::decode(*text) : std::nullopt;
  // A missing, oversized or malformed marker makes the folder foreign, and sweep() then leaves it
  // alone.
  if (!owner) return Verdict::foreign;
  return owner->running() ? Verdict::alive : Verdict::orphan;
}

size_t StagingArea::sweep(const std::string& folder) {
  Fd dir(sys_, sys_.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<std::string> names;
  if (!dir.ok() || !sys_.read_dir(dir.get(), names)) return 0;
  size_t removed = 0;
  for (const auto& name : names) {
    if (!isStagingName(name) || judge(dir.get(), name) != Verdict::orphan) continue;
    // The entry judged through `dir` is the one removed; its record goes
    // with it, and only then.
    if (!remove_tree_at(dir.get(), name, sys_)) continue;
    ++removed;
    forget(join(folder, name));
  }
  return removed;
}

size_t StagingArea::sweepRecorded() {
  if (records_.empty()) return 0;
  Fd dir(sys_, sys_.openat(AT_FDCWD, records_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  std::vector<std::string> names;
  if (!dir.ok() || !sys_.read_dir(dir.get(), names)) return 0;
  size_t removed = 0;
  for (const auto& record : names) {
    auto text = readSmall(sys_, dir.get(), record, kRecordLimit);
    // A record that cannot be read now is kept, unlike one that is read and turns out malformed.
    if (!text) continue;
    std::string_view rest(*text);
    auto owner = decodeOwner(rest);
    bool ours = owner && rest.starts_with("path ");
    std::string staging = ours ? std::string(rest.substr(5)) : std::string();
    auto [parent, name] = split(staging);
    // The name test stands before uuidOf(), which relies on it. The last test ties the file name
    // to the path inside, so a record copied under another name does not count.
    if (!ours || staging.empty() || staging.front() != '/' || !isStagingName(name) ||
        uuidOf(name) != record) {
      sys_.unlinkat(dir.get(), record.c_str(), 0);  // not one of our records
      continue;
    }
    if (owner->running()) continue;  // its copy is still going on
    // The record goes once its folder is gone, and not before: a folder that
    // cannot be removed now is looked at again at the next start.
    Fd folder(sys_, sys_.openat(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY));
    if (folder.ok()) {
      Verdict verdict = judge(folder.get(), name);
      // The marker is asked separately from the record, and a live owner in either one keeps the
      // folder.
      if (verdict == Verdict::alive) continue;
      struct stat st;
      if (verdict == Verdict::orphan) {
        if (!remove_tree_at(folder.get(), name, sys_)) continue;
        ++removed;
      } else if (sys_.fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Made but not yet marked when its copy died: only an empty folder,
        // which is all rmdir removes, goes.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            sys_.unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0)
          continue;
        ++removed;
      } else if (errno != ENOENT) {
        // Any error but ENOENT leaves open whether the folder still exists, so the record stays.
        continue;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      continue;  // its folder cannot be looked at now (an unmounted disk): try again later
    }
    // Reached once the staging folder was removed, or when it or its parent no longer exists.
    sys_.unlinkat(dir.get(), record.c_str(), 0);
  }
  return removed;
}

}  // namespace pw::platform
