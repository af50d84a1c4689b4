#include <blkid/blkid.h>
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/mounts.h"
#include "platform/paths.h"

namespace pw::platform {

namespace {

// The name under /dev/disk/<folder> whose link resolves to `source`.
std::optional<std::string> udevLink(const std::string& folder, const std::string& source) {
  auto device = canonicalPath(source);
  if (!device) return std::nullopt;
  std::string base = "/dev/disk/" + folder;
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (canonicalPath(base + "/" + name) == device) {
      // udev escapes unsafe bytes as \xHH in these names.
      std::string decoded;
      for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
          decoded.push_back(
              static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16)));
          i += 3;
        } else {
          decoded.push_back(name[i]);
        }
      }
      found = decoded;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

SystemBlockDevices::SystemBlockDevices() = default;
SystemBlockDevices::~SystemBlockDevices() = default;

std::optional<std::string> SystemBlockDevices::tag(const char* name, const std::string& source,
                                                   const char* udevFolder) {
  // The superblock itself, never libblkid's cache: a medium swapped on the
  // same device node shortly after the cache last looked is otherwise taken
  // for the previous one.
  if (blkid_probe probe = blkid_new_probe_from_filename(source.c_str())) {
    std::optional<std::string> found;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
    const char* value = nullptr;
    size_t length = 0;
    if (blkid_do_safeprobe(probe) == 0 &&
        blkid_probe_lookup_value(probe, name, &value, &length) == 0 && value != nullptr) {
      // The length counts the terminating NUL.
      std::string text(value, ::strnlen(value, length));
      if (!text.empty()) found = std::move(text);
    }
    blkid_free_probe(probe);
    if (found) return found;
  }
  // Without read access to the device, what udev probed.
  return udevLink(udevFolder, source);
}

std::optional<std::string> SystemBlockDevices::uuid(const std::string& source) {
  return tag("UUID", source, "by-uuid");
}

std::optional<std::string> SystemBlockDevices::label(const std::string& source) {
  return tag("LABEL", source, "by-label");
}

bool SystemBlockDevices::external(uint32_t major, uint32_t minor) {
  std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  auto path = canonicalPath(link);
  if (!path) return false;
  if (path->find("/usb") != std::string::npos) return true;
  // A partition's removable flag is its disk's.
  std::string disk = *path;
  if (::access((disk + "/partition").c_str(), F_OK) == 0) disk = disk.substr(0, disk.rfind('/'));
  std::ifstream flag(disk + "/removable");
  int removable = 0;
  return (flag >> removable) && removable == 1;
}

}  // namespace pw::platform
