/*
 * Parses the kernel's mountinfo text into entries and answers which mount a path belongs to.
 * current() reads the text and passes it to parse(), which cuts each line into fields, decodes
 * them and drops lines it cannot make sense of. The queries scan the resulting entries in file
 * order, and containing() supplies the entry that both gvfs tests inspect. The table is a
 * snapshot: a fresh one is needed to see later mounts.
 */
#include "platform/fileops/mount_table.h"

#include <errno.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace pw::platform {
namespace {

constexpr std::string_view kGvfsType = "fuse.gvfsd-fuse";

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view field) {
  // The bounds check comes first, so an escape cut off at the end of the field is copied literally
  // instead of read past.
  auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // For example \040 gives 0*64 + 4*8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Runs of blanks yield no empty fields. The views point into the caller's text and hold only as
// long as it does.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

// The whole field has to be consumed, so "8x" is refused although it starts with a number.
template <typename T>
bool number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

bool path_within(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

MountTable MountTable::parse(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Splitting comes before unescaping; a blank decoded from \040 would otherwise cut a mount
    // point in two.
    auto f = split_blanks(line);
    // id parent major:minor root mount-point options [optional...] - type source super
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The search for the dash starts at index 6 because the six fields before it are fixed and the
    // optional ones vary in number. In "29 1 8:2 / /home rw shared:5 - ext4 /dev/sda2 rw" the dash
    // is at 7, the type at 8 and the source at 9; both must exist.
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    MountEntry e;
    unsigned major = 0, minor = 0;
    size_t colon = f[2].find(':');
    if (!number(f[0], e.id) || !number(f[1], e.parent) || colon == std::string_view::npos ||
        !number(f[2].substr(0, colon), major) || !number(f[2].substr(colon + 1), minor))
      continue;
    e.device = makedev(major, minor);
    e.root = unescape(f[3]);
    e.mount_point = unescape(f[4]);
    if (e.mount_point.empty() || e.mount_point.front() != '/') continue;
    e.fs_type = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    entries.push_back(std::move(e));
  }
  return MountTable(std::move(entries));
}

std::expected<MountTable, Error> MountTable::current() {
  // The calling thread's own view: a thread may have a mount namespace of its own.
  std::ifstream in("/proc/thread-self/mountinfo", std::ios::binary);
  if (!in) in.open("/proc/self/mountinfo", std::ios::binary);
  // A failed stream open need not leave an errno, so EIO stands in for zero.
  if (!in) return std::unexpected(posixError(errno ? errno : EIO));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(posixError(EIO));
  return parse(text);
}

// The result points into entries_ and must not outlive the table. It is null when no mount point
// is a prefix, as for a relative path.
const MountEntry* MountTable::containing(std::string_view path) const {
  const MountEntry* best = nullptr;
  for (const auto& e : entries_) {
    if (!path_within(path, e.mount_point)) continue;
    // Two matching prefixes of equal length are the same mount point, so >= picks the later of two
    // stacked mounts.
    if (best == nullptr || e.mount_point.size() >= best->mount_point.size()) best = &e;
  }
  return best;
}

bool MountTable::is_mount_point(std::string_view path) const {
  for (const auto& e : entries_)
    if (e.mount_point == path) return true;
  return false;
}

bool MountTable::is_gvfs_share_root(std::string_view path) const {
  std::string_view parent = parent_of(path);
  // Rejects a path without a slash, whose parent is empty, and "/", which is its own parent.
  if (parent.empty() || parent == path) return false;
  const MountEntry* m = containing(parent);
  return m != nullptr && m->fs_type == kGvfsType && m->mount_point == parent;
}

bool MountTable::on_gvfs(std::string_view path) const {
  const MountEntry* m = containing(path);
  return m != nullptr && m->fs_type == kGvfsType;
}

bool MountTable::network_or_fuse(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {"nfs",   "nfs4",      "cifs",  "smb3", "smbfs",
                                                  "ncpfs", "afs",       "ceph",  "9p",   "davfs",
                                                  "coda",  "glusterfs", "lustre"};
  for (auto n : kNetwork)
    if (t == n) return true;
  // The dot matters: "fuse.sshfs" counts, "fusectl" does not.
  return t == "fuse" || t == "fuseblk" || t.starts_with("fuse.");
}

}  // namespace pw::platform
