// A share on a network storage device that is searched through its own search
// service. The record only; connecting and checking it belong to the NAS list.
#pragma once

#include <QUuid>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/bindings.h"
#include "platform/error.h"
#include "platform/mounts.h"
#include "platform/secrets.h"

namespace pw::sources {

struct Device;

struct NASLocation {
  QUuid id;
  std::string name;
  std::string endpoint;                        // base address of the search service
  std::string share;                           // the share's identifier on the service
  std::optional<std::string> mapping;          // canonical local path of the mounted share
  bool offline = false;                        // keep an offline copy of the catalogue
  std::optional<std::string> mappingIdentity;  // identity of the volume behind mapping

  friend bool operator==(const NASLocation&, const NASLocation&) = default;

  // The keyring service of every location's token: the app id + ".nas".
  static std::string tokenService();

  // What the core needs to reach the share: `token`, else the stored one
  // (257 when there is none, it is locked — an interactive read may ask to
  // unlock — or it is not UTF-8), and the offline file when kept. Blocking.
  platform::Result<bindings::NasAccount> account(
      const std::optional<std::string>& token, bool allowCache = true, bool interactive = true,
      platform::Secrets& secrets = platform::KeyringSecrets::shared()) const;
  // Stores the token; 513 when refused or when one is stored already.
  platform::Result<void> save(
      const std::string& token,
      platform::Secrets& secrets = platform::KeyringSecrets::shared()) const;
  // Deletes the offline file, then the token (none stored is fine).
  platform::Result<void> remove(
      platform::Secrets& secrets = platform::KeyringSecrets::shared()) const;
  // The location with mappingIdentity taken from the mounted share (260 when
  // the mapping is not a canonical existing folder of a network volume).
  platform::Result<NASLocation> bindingMapping(const platform::MountTable* mounts = nullptr) const;
  // `path` when it lies inside the mapped share (canonical, not the mapping
  // itself) on the volume recorded at connecting; else 260. Blocking.
  platform::Result<std::string> original(const std::string& path,
                                         const platform::MountTable* mounts = nullptr) const;
  // Who a network volume is: its mount source as an address without user or
  // password (smb://h/s, nfs://h/p, sftp://h/p, from gvfs folders too), else
  // its UUID; 260 for a local volume or none of those.
  static platform::Result<std::string> identity(const std::string& path,
                                                const platform::MountTable& mounts);

  // The offline catalogue file: the data folder, the id text + ".nas".
  std::string cache() const;
  // The sidebar device: network, rooted at the mapping or "/" + name.
  Device device() const;

  // The stored list: a JSON array of objects ("id", "name", "endpoint",
  // "share", "offline" required; "mapping", "mappingIdentity" optional).
  static std::vector<uint8_t> encodeList(const std::vector<NASLocation>& list);
  // 259 for anything else.
  static platform::Result<std::vector<NASLocation>> decodeList(std::span<const uint8_t> bytes);
};

}  // namespace pw::sources
