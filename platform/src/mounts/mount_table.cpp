/*
 * Turns the kernel's mount list into volumes for display and into lookups by path and device.
 * parseMountInfo splits the text into entries; MountTable::parse walks them in order, asks
 * BlockDevices about those backed by /dev/ and fills the lists that the lookups search later.
 * kindOf and uuidOf both start at mountOf, which picks the entry for a path, and then go by device
 * number. The order of the entries matters: of two mounts on one point, the later counts.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/mounts.h"
#include "platform/paths.h"

namespace pw::platform {

namespace {

// Not part of kNetwork: parse lists the folders inside such a mount instead of the mount point,
// and kindOf tests for this type separately.
constexpr std::string_view kGvfsType = "fuse.gvfsd-fuse";
constexpr const char* kComputerName = "计算机";

// File systems that hold no user files.
constexpr std::array<std::string_view, 28> kPseudo = {
    "proc",       "sysfs",      "tmpfs",     "devtmpfs",    "devpts",      "cgroup", "cgroup2",
    "securityfs", "debugfs",    "tracefs",   "configfs",    "fusectl",     "mqueue", "hugetlbfs",
    "pstore",     "bpf",        "autofs",    "binfmt_misc", "efivarfs",    "ramfs",  "squashfs",
    "nsfs",       "rpc_pipefs", "selinuxfs", "overlay",     "fuse.portal", "nfsd",   "ecryptfs"};

constexpr std::array<std::string_view, 7> kNetwork = {"cifs",       "smb3",        "nfs",  "nfs4",
                                                      "fuse.sshfs", "fuse.rclone", "davfs"};

// Strictly below: the character after the folder name must be a slash, so /media/usb is under
// /media, while /media itself and /mediacenter are not. For the folder / the answer is true for
// any path, even / itself.
bool isUnder(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool isAtOrUnder(std::string_view path, std::string_view folder) {
  return path == folder || isUnder(path, folder);
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Undoes the octal escapes of mountinfo fields (\040 for a space and so on).
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    auto digit = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
    // A backslash without three octal digits after it is copied as it is. \040 gives 0 * 64 + 4 *
    // 8 + 0 = 32, a space; \134 gives 64 + 24 + 4 = 92, a backslash, which cannot start another
    // escape because only the input is scanned.
    if (field[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // Both characters must be consumed: %2F becomes a slash, but %4z stops after the 4 and is
      // copied unchanged.
      if (ec == std::errc() && end == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// Picks the name to show for a folder such as smb-share:server=nas,share=docs: the share if there
// is one, here docs, else the last part of the prefix, else the host or server, else the whole
// folder name. An empty value falls through to the next choice.
std::string gvfsShareName(const std::string& folder) {
  auto colon = folder.find(':');
  if (colon == std::string::npos) return folder;
  std::string_view rest(folder);
  rest.remove_prefix(colon + 1);
  std::optional<std::string> share, host, prefix;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      auto key = pair.substr(0, eq);
      // Decoded only after the split, so an encoded comma inside a value does not end the pair.
      auto value = percentDecode(pair.substr(eq + 1));
      if (key == "share") share = value;
      if (key == "prefix") prefix = value;
      if ((key == "host" || key == "server") && !host) host = value;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (share && !share->empty()) return *share;
  if (prefix) {
    // The prefix /srv/data/ loses its last slash and gives data. A prefix of slashes alone becomes
    // empty, and the host is tried next.
    std::string_view path(*prefix);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty()) return std::string(last);
  }
  if (host && !host->empty()) return *host;
  return folder;
}

namespace {

std::vector<std::string> listFolders(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting keeps the volumes in the same order from one read to the
  // next.
  std::sort(names.begin(), names.end());
  return names;
}

// A mount on /media itself does not match, one on /media/usb does. A home of / is left out because
// isUnder accepts any path for it, which would show every local mount not refused above.
bool shownLocally(const std::string& mountPoint, const std::string& home) {
  if (mountPoint == "/") return true;
  if (isAtOrUnder(mountPoint, "/boot") || isAtOrUnder(mountPoint, "/snap")) return false;
  return isUnder(mountPoint, "/media") || isUnder(mountPoint, "/run/media") ||
         isUnder(mountPoint, "/mnt") || (home != "/" && isUnder(mountPoint, home));
}

bool isPseudo(std::string_view fsType) {
  return std::find(kPseudo.begin(), kPseudo.end(), fsType) != kPseudo.end();
}

}  // namespace

bool isNetworkFileSystem(std::string_view fsType) {
  return std::find(kNetwork.begin(), kNetwork.end(), fsType) != kNetwork.end();
}

// Packs the numbers in the form of st_dev, so the result can be compared with a device number from
// stat.
uint64_t MountEntry::device() const { return makedev(major, minor); }

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The line is taken off before it is checked, so each continue below moves on to the next one.
    // The last line may lack a newline: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start < line.size()) {
      auto space = line.find(' ', start);
      if (space == std::string_view::npos) space = line.size();
      if (space > start) fields.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    // id parent major:minor root mount-point options [optional...] - type source super
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are located from the dash. The line
    // "36 35 8:1 / /mnt rw - ext4 /dev/sda1 rw" has none of them: 10 fields with the dash at index
    // 6, the least that passes.
    if (fields.size() < 10 || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    std::string_view devField = fields[2];
    auto colon = devField.find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry entry;
    auto [m1, e1] = std::from_chars(devField.data(), devField.data() + colon, entry.major);
    auto [m2, e2] = std::from_chars(devField.data() + colon + 1, devField.data() + devField.size(),
                                    entry.minor);
    // Each number must fill its side of the colon: 8:1x stops before the x, and the line is
    // dropped.
    if (e1 != std::errc() || e2 != std::errc() || m1 != devField.data() + colon ||
        m2 != devField.data() + devField.size()) {
      continue;
    }
    entry.root = unescape(fields[3]);
    entry.mountPoint = unescape(fields[4]);
    entry.fsType = unescape(dash[1]);
    entry.source = unescape(dash[2]);
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<MountTable> MountTable::read(BlockDevices& devices, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fileError(errno, FileAccess::read));
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str(), devices, homeDirectory());
}

MountTable MountTable::parse(std::string_view text, BlockDevices& devices,
                             const std::string& home) {
  MountTable table;
  table.mounts_ = parseMountInfo(text);
  const auto& mounts = table.mounts_;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const MountEntry& m = mounts[i];
    // A later mount on the same point covers this one.
    bool covered =
        std::any_of(mounts.begin() + static_cast<long>(i) + 1, mounts.end(),
                    [&](const MountEntry& later) { return later.mountPoint == m.mountPoint; });
    bool block = m.source.starts_with("/dev/");
    // Each probe opens the device: its UUID is read once per mount.
    std::optional<std::string> uuid;
    // Filled before the filters below, so kindOf and uuidOf can also answer for devices that get
    // no volume, such as one mounted on /boot.
    if (block && !covered) {
      table.external_.emplace_back(m.device(), devices.external(m.major, m.minor));
      uuid = devices.uuid(m.source);
      if (uuid) table.uuids_.emplace_back(m.device(), *uuid);
    }
    if (covered) continue;

    if (m.fsType == kGvfsType) {
      for (const auto& folder : listFolders(m.mountPoint)) {
        Volume v;
        v.root = m.mountPoint + "/" + folder;
        v.name = gvfsShareName(folder);
        v.kind = VolumeKind::network;
        v.device = m.device();
        // All folders of this mount carry its one device number, so the device alone cannot tell
        // these volumes apart.
        v.sharedDevice = true;
        table.volumes_.push_back(std::move(v));
      }
      continue;
    }
    Volume v;
    v.root = m.mountPoint;
    v.device = m.device();
    // Tested before shownLocally: a network mount is listed wherever it is mounted, a local one
    // only in the places accepted there.
    if (isNetworkFileSystem(m.fsType)) {
      v.kind = VolumeKind::network;
    } else if (isPseudo(m.fsType) || !shownLocally(m.mountPoint, home)) {
      continue;
    } else if (m.mountPoint == "/") {
      v.kind = VolumeKind::internal;
    } else {
      v.kind =
          block && devices.external(m.major, m.minor) ? VolumeKind::external : VolumeKind::internal;
    }
    std::optional<std::string> label;
    if (block) {
      v.uuid = uuid;
      label = devices.label(m.source);
    }
    if (m.mountPoint == "/") {
      v.name = kComputerName;
    } else if (label && !label->empty()) {
      v.name = *label;
    } else {
      v.name = lastComponent(m.mountPoint);
    }
    table.volumes_.push_back(std::move(v));
  }
  return table;
}

// The longest mount point wins: with / and /home on the same device, /home/a belongs to /home. On
// equal length >= takes the later entry, in line with the covering rule in parse. The result
// points into mounts_, so it must not outlive the table.
const MountEntry* MountTable::mountOf(const std::string& path, uint64_t device) const {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts_) {
    if (m.device() != device || !isAtOrUnder(path, m.mountPoint)) continue;
    if (best == nullptr || m.mountPoint.size() >= best->mountPoint.size()) best = &m;
  }
  return best;
}

VolumeKind MountTable::kindOf(const std::string& path, uint64_t device) const {
  const MountEntry* m = mountOf(path, device);
  if (m == nullptr) {
    // Not in the table (it changed meanwhile): ask the file system itself.
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) == 0) {
      // f_type is signed and its width depends on the platform; the cast makes values with the top
      // bit set, such as 0xFF534D42, match their case.
      switch (static_cast<uint32_t>(fs.f_type)) {
        case 0x6969u:      // NFS
        case 0xFF534D42u:  // CIFS
        case 0xFE534D42u:  // SMB2
        case 0x517Bu:      // SMB
          return VolumeKind::network;
        default:
          break;
      }
    }
    return VolumeKind::internal;
  }
  if (isNetworkFileSystem(m->fsType) || m->fsType == kGvfsType) return VolumeKind::network;
  for (const auto& [dev, external] : external_) {
    if (dev == device) return external ? VolumeKind::external : VolumeKind::internal;
  }
  // external_ holds only devices with an uncovered mount from /dev/; any other local device counts
  // as internal.
  return VolumeKind::internal;
}

std::optional<std::string> MountTable::uuidOf(const std::string& path, uint64_t device) const {
  const MountEntry* m = mountOf(path, device);
  if (m == nullptr) return std::nullopt;
  for (const auto& [dev, uuid] : uuids_) {
    if (dev == device) return uuid;
  }
  return std::nullopt;
}

}  // namespace pw::platform
