/*
 * Describes a network share: its account for the catalogue, its secret, its place in the device
 * list, and the local folder where it may be mounted. That mapping is tied to a share by an
 * identity string taken from the mount table. bindingMapping() records the identity, and
 * original() later demands the same one before it hands out a local path, so a folder that now
 * shows another share is refused. Locations are kept as a JSON list without their tokens, which go
 * to the secret store under the location's id.
 */
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "sources/device.h"
#include "sources/saved_folder.h"

namespace pw::sources {

using platform::FileError;
using platform::foundationError;
using platform::Result;

namespace {

Result<platform::MountTable> tableOr(const platform::MountTable* mounts) {
  if (mounts) return *mounts;
  return readMountTable();
}

auto gone() { return std::unexpected(foundationError(FileError::fileReadNoSuchFile)); }

// "host" of "user@host" or "user:password@host".
std::string hostOnly(std::string_view authority) {
  // The last @ splits the two, so a password with an @ in it doesn't leak into the host:
  // "bob:p@ss@nas" gives "nas".
  auto at = authority.rfind('@');
  return std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
}

// The address of a gvfs share folder ("smb-share:server=h,share=s,user=u").
std::optional<std::string> gvfsAddress(std::string_view folder) {
  auto colon = folder.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(folder.substr(0, colon));
  std::map<std::string, std::string> keys;
  std::string_view rest = folder.substr(colon + 1);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Without a comma the count is npos, which takes the whole rest, and the loop ends below. A
    // piece without "=" is skipped, and a repeated key keeps its last value.
    std::string_view pair = rest.substr(0, comma);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      keys[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (scheme == "smb-share") scheme = "smb";
  std::string host = keys.contains("server") ? keys["server"] : keys["host"];
  if (host.empty()) return std::nullopt;
  std::string address = scheme + "://" + host;
  if (keys.contains("share")) address += "/" + keys["share"];
  if (keys.contains("prefix")) address += keys["prefix"];
  return address;
}

// The address of a network mount's source, without credentials.
std::optional<std::string> mountAddress(const platform::MountEntry& mount,
                                        const std::string& path) {
  const std::string& type = mount.fsType;
  const std::string& source = mount.source;
  if (type == "cifs" || type == "smb3" || type == "smbfs") {
    if (!source.starts_with("//")) return std::nullopt;
    std::string_view rest = std::string_view(source).substr(2);
    auto slash = rest.find('/');
    std::string host = hostOnly(rest.substr(0, slash));
    return "smb://" + host +
           (slash == std::string_view::npos ? "" : std::string(rest.substr(slash)));
  }
  if (type == "nfs" || type == "nfs4" || type == "fuse.sshfs") {
    auto colon = source.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = hostOnly(std::string_view(source).substr(0, colon));
    std::string folder = source.substr(colon + 1);
    if (!folder.starts_with("/")) folder = "/" + folder;
    return (type == "fuse.sshfs" ? "sftp://" : "nfs://") + host + folder;
  }
  if (type == "fuse.gvfsd-fuse") {
    // The share is the first folder below the gvfs mount point.
    std::string below = path.substr(std::min(path.size(), mount.mountPoint.size() + 1));
    // At the mount point itself nothing is left below it; the min above keeps substr from
    // throwing, and the empty name yields no address.
    return gvfsAddress(below.substr(0, below.find('/')));
  }
  return std::nullopt;
}

}  // namespace

std::string NASLocation::tokenService() { return std::string(platform::kAppId) + ".nas"; }

std::string NASLocation::cache() const {
  return SavedFolder::directory() + "/" + idText(id) + ".nas";
}

// Without a mapping the root is only "/" plus the name, which need not exist on disk. The copy of
// the location inside the device carries the real details.
Device NASLocation::device() const {
  return Device{name, StorageKind::network, mapping.value_or("/" + name), id, std::nullopt, *this};
}

// A token passed in is used as it is, without touching the secret store, so an account can be
// built before its token is saved. Otherwise a failed read ends the call.
Result<bindings::NasAccount> NASLocation::account(const std::optional<std::string>& token,
                                                  bool allowCache, bool interactive,
                                                  platform::Secrets& secrets) const {
  std::string value;
  if (token) {
    value = *token;
  } else {
    auto stored = secrets.read(tokenService(), idText(id), interactive);
    if (!stored) return std::unexpected(stored.error());
    value = std::move(*stored);
  }
  bindings::NasAccount account;
  account.id = idText(id);
  account.endpoint = endpoint;
  account.share = share;
  account.token = std::move(value);
  // The cache path is set for offline locations only, while onlineOnly follows the caller's wish
  // alone; the two are independent.
  if (offline) account.cachePath = cache();
  account.onlineOnly = !allowCache;
  return account;
}

Result<void> NASLocation::save(const std::string& token, platform::Secrets& secrets) const {
  return secrets.save(tokenService(), idText(id), "Parrowind: " + name, token);
}

// The cache goes first. If it can't be deleted the secret stays, and the call can be repeated. A
// cache that was never made is no error.
Result<void> NASLocation::remove(platform::Secrets& secrets) const {
  std::error_code ec;
  if (std::filesystem::exists(cache(), ec)) {
    if (::unlink(cache().c_str()) != 0) {
      return std::unexpected(platform::fileError(errno, platform::FileAccess::write));
    }
  }
  return secrets.remove(tokenService(), idText(id));
}

// The address is preferred because it names the share itself. The volume id serves for network
// mounts whose source gives no address, and a folder that is not on a network mount is refused.
Result<std::string> NASLocation::identity(const std::string& path,
                                          const platform::MountTable& mounts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(platform::fileError(errno, platform::FileAccess::read));
  }
  auto canonical = platform::canonicalPath(path);
  if (!canonical) return gone();
  const platform::MountEntry* mount = mounts.mountOf(*canonical, st.st_dev);
  if (!mount || mounts.kindOf(*canonical, st.st_dev) != platform::VolumeKind::network) {
    return gone();
  }
  if (auto address = mountAddress(*mount, *canonical)) return *address;
  if (auto uuid = mounts.uuidOf(*canonical, st.st_dev)) return *uuid;
  return gone();
}

// Returns a changed copy and leaves this object alone, so the caller has to keep the result.
// Without a mapping the copy is unchanged.
Result<NASLocation> NASLocation::bindingMapping(const platform::MountTable* mounts) const {
  if (!mapping) return *this;
  // The mapping must already be canonical; one that passes through a symbolic link or doesn't
  // resolve is refused.
  if (platform::canonicalPath(*mapping) != mapping) return gone();
  auto table = tableOr(mounts);
  if (!table) return std::unexpected(table.error());
  auto who = identity(*mapping, *table);
  if (!who) return std::unexpected(who.error());
  NASLocation bound = *this;
  bound.mappingIdentity = *who;
  return bound;
}

Result<std::string> NASLocation::original(const std::string& path,
                                          const platform::MountTable* mounts) const {
  if (!mapping || platform::canonicalPath(*mapping) != mapping) return gone();
  if (platform::canonicalPath(path) != path) return gone();
  // The slash at the end stops "/mnt/nas" from accepting "/mnt/nas2/a". The mapped folder itself
  // is refused too, since only paths below it count.
  const std::string prefix = *mapping == "/" ? "/" : *mapping + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return gone();
  if (!mappingIdentity) return gone();
  auto table = tableOr(mounts);
  if (!table) return std::unexpected(table.error());
  // Both ends are checked against one table: the mapping may now show another share, and a
  // different mount may lie between it and the path.
  for (const std::string& p : {*mapping, path}) {
    auto who = identity(p, *table);
    if (!who) return std::unexpected(who.error());
    if (*who != *mappingIdentity) return gone();
  }
  return path;
}

std::vector<uint8_t> NASLocation::encodeList(const std::vector<NASLocation>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& l : list) {
    nlohmann::ordered_json o;
    o["id"] = idText(l.id);
    o["name"] = l.name;
    o["endpoint"] = l.endpoint;
    o["share"] = l.share;
    // Optional fields are left out when unset, not written as null, because decodeList() treats a
    // key that is present but not a string as corrupt.
    if (l.mapping) o["mapping"] = *l.mapping;
    o["offline"] = l.offline;
    if (l.mappingIdentity) o["mappingIdentity"] = *l.mappingIdentity;
    array.push_back(std::move(o));
  }
  // Names may hold bytes that are not valid UTF-8. With this handler they are replaced, where the
  // default would throw.
  std::string text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {text.begin(), text.end()};
}

// One bad entry rejects the whole list, so a caller never gets part of it. Unknown keys are
// ignored.
Result<std::vector<NASLocation>> NASLocation::decodeList(std::span<const uint8_t> bytes) {
  auto corrupt = [] { return std::unexpected(foundationError(FileError::fileReadCorruptFile)); };
  // The last argument turns exceptions off; broken input comes back as a discarded value instead.
  auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (json.is_discarded() || !json.is_array()) return corrupt();
  std::vector<NASLocation> list;
  for (const auto& o : json) {
    if (!o.is_object()) return corrupt();
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = o.find(key);
      if (it == o.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto id = text("id");
    auto name = text("name");
    auto endpoint = text("endpoint");
    auto share = text("share");
    auto offline = o.find("offline");
    if (!id || !name || !endpoint || !share || offline == o.end() || !offline->is_boolean()) {
      return corrupt();
    }
    QUuid uuid = QUuid::fromString(QString::fromStdString(*id));
    // Text that is not a UUID parses to the null id, which would otherwise be shared by all such
    // entries.
    if (uuid.isNull()) return corrupt();
    NASLocation l{uuid, *name, *endpoint, *share, std::nullopt, offline->get<bool>(), std::nullopt};
    if (o.contains("mapping")) {
      l.mapping = text("mapping");
      if (!l.mapping) return corrupt();
    }
    if (o.contains("mappingIdentity")) {
      l.mappingIdentity = text("mappingIdentity");
      if (!l.mappingIdentity) return corrupt();
    }
    list.push_back(std::move(l));
  }
  return list;
}

}  // namespace pw::sources
