// A saved search location: the persisted record of a folder the user added or
// of an automatic location found on a mounted volume, and the location list
// "folder.plist" in the data folder that holds them all.
//
// "folder.plist" is a binary property list ("bplist00"): an array with one
// dictionary per location, in list order:
//   id         string   canonical upper-case UUID text (always)
//   path       string   canonical path (always)
//   bookmark   data     folder bookmark, possibly empty (always)
//   volume     string   volume UUID (omitted when absent)
//   inode      integer  the folder's inode (always; one above 2^63 is stored
//                       as the 8-byte integer of the same bits)
//   location   string   "mac", "external" or "network" (omitted when absent)
//   automatic  boolean  automatic flag (omitted when absent)
//   birth      integer  the folder's birth time, nanoseconds since 1970 (the
//                       8-byte integer of the same bits when negative);
//                       omitted where the file system records none, and in
//                       lists written before it was kept
// Unknown keys are ignored. A top level that is one such dictionary (the old
// single-folder form) reads as a list of one.
#pragma once

#include <QUuid>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/mounts.h"
#include "platform/runtime/cancellation.h"
#include "platform/settings_store.h"
#include "sources/device.h"

namespace pw::sources {

struct SavedFolder {
  QUuid id;
  std::string path;  // canonical, no trailing slash; "/" for the root
  std::vector<uint8_t> bookmark;
  std::optional<std::string> volume;  // volume UUID
  uint64_t inode = 0;
  std::optional<StorageKind> location;
  std::optional<bool> automatic;
  std::optional<int64_t> birth;  // the folder's birth time (ns since 1970), when recorded

  friend bool operator==(const SavedFolder&, const SavedFolder&) = default;

  // The data folder ($XDG_DATA_HOME/<app id>) and "folder.plist" in it.
  static std::string directory();
  static std::string settings();

  // The location list: empty when the file does not exist; 259 for a file
  // that does not decode or holds two records with one id.
  static platform::Result<std::vector<SavedFolder>> read();
  // Replaces the location list atomically. The data folder must exist.
  static platform::Result<void> save(const std::vector<SavedFolder>& folders);

  // The list's bytes, and back (259 for anything that is not a valid list).
  static platform::Result<std::vector<uint8_t>> encode(const std::vector<SavedFolder>& folders);
  static platform::Result<std::vector<SavedFolder>> decode(std::span<const uint8_t> bytes);

  // Per-location caches in the data folder, named by the id text: the
  // catalogue folder (".store"), the legacy snapshot (".index") and the
  // offline previews (".previews").
  std::string store() const;
  std::string snapshot() const;
  std::string previews() const;

  // The device standing for the location: named "个人主目录" for the home
  // folder, else by its last component; kind `location`, else external.
  Device device() const;

  std::string favoritesKey() const;   // "favorites." + id text
  std::string checkpointKey() const;  // "checkpoint." + id text
  // `path` + "/", or "/" for the root.
  std::string prefix() const;
  bool contains(const std::string& other) const;

  // The favourites of the location in the id-prefixed form ("<ID>/relative"),
  // absolute entries of older lists converted, others' entries dropped.
  std::set<std::string> favorites(
      const platform::SettingsStore& settings = platform::SettingsStore::standard()) const;

  // Bytes of the location's caches; blocking (run it in the background),
  // stops early when `cancel` is set.
  int64_t cacheBytes(const platform::Cancellation& cancel) const;

  // Deletes the caches, then the favourites and checkpoint keys. Stops at
  // the first removal that fails and returns its error.
  platform::Result<void> removeCache(
      platform::SettingsStore& settings = platform::SettingsStore::standard()) const;

  // The folder to open a new access with: `path` for an automatic location
  // without a bookmark, else where the bookmark resolves (260 when its folder
  // is gone or no longer the same). Never mounts anything. `mounts` is the
  // mount table to use (the system's when none).
  platform::Result<std::string> resolve(const platform::MountTable* mounts = nullptr) const;
};

}  // namespace pw::sources
