// The desktop Trash in the freedesktop.org layout, version 1.0:
// the home Trash "$XDG_DATA_HOME/Trash" for items on its file system, else a
// Trash at the top directory of the item's mount: "$topdir/.Trash/$uid" when
// "$topdir/.Trash" is a sticky folder (not a link), otherwise
// "$topdir/.Trash-$uid". Each Trash holds "files/" (the items) and "info/"
// (one "NAME.trashinfo" per item, written before the item moves in).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fileops/mount_points.h"
#include "platform/fileops/system_calls.h"

namespace pw::platform {

struct TrashSettings {
  std::string data_home;  // $XDG_DATA_HOME, else ~/.local/share
  uid_t uid = 0;

  // From the environment of this process and its user.
  static TrashSettings from_environment();
};

// Where one Trash lies.
struct TrashFolder {
  std::string root;    // ".../Trash", "$topdir/.Trash/$uid" or "$topdir/.Trash-$uid"
  std::string topdir;  // empty for the home Trash
  std::string files() const { return root + "/files"; }
  std::string info() const { return root + "/info"; }
};

class Trash {
 public:
  Trash(TrashSettings settings, MountPoints mounts, SystemCalls& sys = real_system_calls())
      : settings_(std::move(settings)), mounts_(std::move(mounts)), sys_(sys) {}

  // Moves the item at the absolute, canonical `path` into the Trash of its
  // file system, making that Trash (0700) when it is missing. Returns the
  // canonical path of the item inside "files/". Items whose Trash would lie on
  // a network or FUSE file system are refused with ENOTSUP. The item goes in
  // under the name of `as` and with `as` as its former path (where it is put
  // back), when given: the old file of a replacement, swapped out to a hidden
  // name beside the new one, is thrown away as the file it was. Requires: `as`
  // is absolute, canonical and in the same folder as `path`.
  std::expected<std::string, Error> move_in(const std::string& path,
                                            const std::optional<std::string>& as = std::nullopt);

  // After the item that lay at `former` (a path inside some Trash's "files/")
  // has been moved out, removes its ".trashinfo". Anything else is left alone.
  void forget(const std::string& former);

  // The "files/" folders of every Trash that exists now: the home Trash and
  // those at the top of local mounts. Nothing is created.
  std::vector<std::string> file_folders() const;

  // The percent-encoded form of a path for "Path=": every byte but letters,
  // digits, "-", "_", ".", "~" and "/" becomes "%XX".
  static std::string encode_path(std::string_view path);
  // Where the item at `item` (directly inside some Trash's "files/", whoever
  // put it there) came from, as the "Path=" of the "[Trash Info]" group of its
  // "info/NAME.trashinfo" says: percent-decoded, and a relative path taken
  // from the folder the Trash lies in ($XDG_DATA_HOME for the home Trash, the
  // top directory for ".Trash-$uid" and ".Trash/$uid"). None without such a
  // record, for one that does not read, and for paths with "." or ".."
  // components.
  static std::optional<std::string> origin_of(const std::string& item,
                                              SystemCalls& sys = real_system_calls());

 private:
  std::expected<TrashFolder, Error> folder_for(const std::string& path, dev_t device);
  std::expected<void, Error> prepare(const TrashFolder& folder);

  TrashSettings settings_;
  MountPoints mounts_;
  SystemCalls& sys_;
};

}  // namespace pw::platform
