// The mounted file systems as the user sees them: read from
// /proc/self/mountinfo, told apart as internal, external (removable or on a
// USB bus) or network, named by their label or last path component, with the
// UUID of their block device. Each folder inside the gvfs FUSE mount is a
// network volume of its own.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

class QSocketNotifier;

namespace pw::platform {

// One line of mountinfo.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;        // the folder of the file system mounted here
  std::string mountPoint;  // escapes decoded
  std::string fsType;      // "ext4", "cifs", "fuse.sshfs", ...
  std::string source;      // "/dev/sda1", "//server/share", ...

  // The st_dev of files on this mount.
  uint64_t device() const;
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The entries of mountinfo text in file order; lines that do not parse are
// skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

enum class VolumeKind { internal, external, network };

struct Volume {
  std::string root;  // mount point, or the share's folder inside the gvfs mount
  std::string name;  // "计算机" for "/", else the label, else root's last component
  VolumeKind kind = VolumeKind::internal;
  std::optional<std::string> uuid;  // of the block device, when it has one
  uint64_t device = 0;              // st_dev of files on the volume
  // Several volumes share `device` (the gvfs folders): identity is the folder.
  bool sharedDevice = false;
  friend bool operator==(const Volume&, const Volume&) = default;
};

// Facts about block devices, behind an interface so that tests can give them.
class BlockDevices {
 public:
  virtual ~BlockDevices() = default;
  // UUID and label of the file system on `source` (a /dev path), if known.
  virtual std::optional<std::string> uuid(const std::string& source) = 0;
  virtual std::optional<std::string> label(const std::string& source) = 0;
  // The disk of block device major:minor is removable or sits on a USB bus.
  virtual bool external(uint32_t major, uint32_t minor) = 0;
};

// UUIDs and labels from the file system's superblock, probed by libblkid on
// the device at each call (then, without read access to it, udev's
// /dev/disk/by-uuid and by-label links); sysfs for the removable flag and
// the USB bus. Holds nothing; may be used from several threads.
class SystemBlockDevices final : public BlockDevices {
 public:
  SystemBlockDevices();
  ~SystemBlockDevices() override;
  std::optional<std::string> uuid(const std::string& source) override;
  std::optional<std::string> label(const std::string& source) override;
  bool external(uint32_t major, uint32_t minor) override;

 private:
  // The superblock value `name` of `source`, else the name of its link in
  // /dev/disk/<udevFolder>.
  static std::optional<std::string> tag(const char* name, const std::string& source,
                                        const char* udevFolder);
};

// One reading of the mount table.
class MountTable {
 public:
  // Reads /proc/self/mountinfo (or `path`); fails only when it cannot be read.
  static Result<MountTable> read(BlockDevices& devices,
                                 const std::string& path = "/proc/self/mountinfo");
  // The table of mountinfo `text`. `home` is the user's home folder: mounts
  // below it are shown.
  static MountTable parse(std::string_view text, BlockDevices& devices, const std::string& home);

  const std::vector<MountEntry>& mounts() const { return mounts_; }
  // The volumes a user sees, in mount order: "/", local mounts under /media,
  // /run/media, /mnt and the home folder, every network mount, and each share
  // folder of the gvfs mount. Pseudo file systems, /boot and /snap are left
  // out, and a mount point mounted over counts once, with its last mount.
  const std::vector<Volume>& volumes() const { return volumes_; }

  // The mount that holds `path` (canonical) whose files have st_dev
  // `device`: the one with the longest mount point containing the path, or
  // none.
  const MountEntry* mountOf(const std::string& path, uint64_t device) const;
  // The kind of the mount holding `path` on `device`: network for the
  // network types and the gvfs mount, external for a removable or USB disk,
  // else internal.
  VolumeKind kindOf(const std::string& path, uint64_t device) const;
  // The UUID of the block device under `path` on `device`, if any.
  std::optional<std::string> uuidOf(const std::string& path, uint64_t device) const;

 private:
  std::vector<MountEntry> mounts_;
  std::vector<Volume> volumes_;
  std::vector<std::pair<uint64_t, bool>> external_;  // device -> removable or USB
  std::vector<std::pair<uint64_t, std::string>> uuids_;
};

bool isNetworkFileSystem(std::string_view fsType);

// The name of a folder of the gvfs FUSE mount, such as
// "smb-share:server=nas,share=photos" or "dav:host=h,ssl=true,prefix=%2Fdav":
// its share, else the last segment of its WebDAV path, else its host or
// server, else the folder name itself.
std::string gvfsShareName(const std::string& folder);

// Tells when the mount table changes (mountinfo signals POLLPRI).
class MountMonitor : public QObject {
  Q_OBJECT

 public:
  explicit MountMonitor(const std::string& path = "/proc/self/mountinfo",
                        QObject* parent = nullptr);
  ~MountMonitor() override;
  // Counts the changes seen so far.
  uint64_t revision() const { return revision_; }

 signals:
  void changed();

 private:
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  uint64_t revision_ = 0;
};

}  // namespace pw::platform
