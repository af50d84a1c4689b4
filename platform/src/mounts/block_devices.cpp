#include <blkid/blkid.h>
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>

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

struct SystemBlockDevices::Cache {
  std::mutex mutex;  // guards cache; libblkid's cache is not thread-safe
  blkid_cache cache = nullptr;
};

SystemBlockDevices::SystemBlockDevices() : cache_(std::make_unique<Cache>()) {
  if (blkid_get_cache(&cache_->cache, nullptr) != 0) cache_->cache = nullptr;
}

SystemBlockDevices::~SystemBlockDevices() {
  if (cache_->cache != nullptr) blkid_put_cache(cache_->cache);
}

std::optional<std::string> SystemBlockDevices::tag(const char* name, const std::string& source,
                                                   const char* udevFolder) {
  {
    std::lock_guard lock(cache_->mutex);
    if (cache_->cache != nullptr) {
      if (char* value = blkid_get_tag_value(cache_->cache, name, source.c_str())) {
        std::string text(value);
        std::free(value);
        if (!text.empty()) return text;
      }
    }
  }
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
