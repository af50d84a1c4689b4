/*
 * Turns a list of saved folders into a binary property list and back, keeps it in one file in the
 * data directory, and derives from each record its cache paths, settings keys and display data.
 * Saving runs encode and then replaces the file; reading runs decode, which accepts a list whole
 * or refuses it whole. The id ties a record to its caches and settings, while the path serves for
 * display and for matching files. Resolving goes back to the disk and checks the bookmark against
 * the item now at its path.
 */
#include "sources/saved_folder.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "sources/bookmark.h"
#include "sources/folder_access.h"

namespace pw::sources {

using platform::FileError;
using platform::Result;

namespace {

platform::Error corrupt() { return platform::foundationError(FileError::fileReadCorruptFile); }

// Frees a whole node tree. Only a root may be held this way: nodes added to a dictionary or array
// belong to it, and nodes got from one are borrowed.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Gives none both for an absent key (null node) and for a node of another type, so callers can
// pass a lookup result straight in. The library hands out a malloc'd copy, hence the free.
std::optional<std::string> stringOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string s(value);
  std::free(value);
  return s;
}

// One record from one dictionary; none when a required key is missing or a
// key holds the wrong type.
std::optional<SavedFolder> decodeRecord(plist_t dict) {
  if (plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  SavedFolder f;
  auto id = stringOf(plist_dict_get_item(dict, "id"));
  if (!id) return std::nullopt;
  // Text that is not a UUID parses to a null id, which the next check refuses.
  f.id = QUuid::fromString(QString::fromStdString(*id));
  if (f.id.isNull()) return std::nullopt;
  auto path = stringOf(plist_dict_get_item(dict, "path"));
  if (!path) return std::nullopt;
  f.path = *path;

  // The key must be present, but its data may be empty: the field then stays empty, a case resolve
  // treats specially for automatic folders.
  plist_t bookmark = plist_dict_get_item(dict, "bookmark");
  if (bookmark == nullptr || plist_get_node_type(bookmark) != PLIST_DATA) return std::nullopt;
  char* data = nullptr;
  uint64_t length = 0;
  plist_get_data_val(bookmark, &data, &length);
  if (data != nullptr) {
    f.bookmark.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length);
    std::free(data);
  }

  plist_t inode = plist_dict_get_item(dict, "inode");
  if (inode == nullptr || plist_get_node_type(inode) != PLIST_UINT) return std::nullopt;
  plist_get_uint_val(inode, &f.inode);

  // From here the optional keys: an absent one leaves its field empty, but one that is present
  // with the wrong type refuses the record, and with it the list.
  if (plist_t volume = plist_dict_get_item(dict, "volume")) {
    f.volume = stringOf(volume);
    if (!f.volume) return std::nullopt;
  }
  if (plist_t location = plist_dict_get_item(dict, "location")) {
    auto raw = stringOf(location);
    if (!raw) return std::nullopt;
    // Text that storageKindFrom does not recognise also refuses the record.
    f.location = storageKindFrom(*raw);
    if (!f.location) return std::nullopt;
  }
  if (plist_t automatic = plist_dict_get_item(dict, "automatic")) {
    if (plist_get_node_type(automatic) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t flag = 0;
    plist_get_bool_val(automatic, &flag);
    f.automatic = flag != 0;
  }
  if (plist_t birth = plist_dict_get_item(dict, "birth")) {
    if (plist_get_node_type(birth) != PLIST_UINT) return std::nullopt;
    uint64_t bits = 0;
    plist_get_uint_val(birth, &bits);
    // Undoes the cast in encodeRecord. A birth of -1 is stored as 18446744073709551615 and comes
    // back as -1.
    f.birth = static_cast<int64_t>(bits);
  }
  return f;
}

// Builds the dictionary that decodeRecord reads, so keys and node types must match in both. Empty
// optionals are left out rather than written as blanks. The caller owns the result until it is
// appended to an array.
plist_t encodeRecord(const SavedFolder& f) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "id", plist_new_string(idText(f.id).c_str()));
  plist_dict_set_item(dict, "path", plist_new_string(f.path.c_str()));
  plist_dict_set_item(
      dict, "bookmark",
      plist_new_data(reinterpret_cast<const char*>(f.bookmark.data()), f.bookmark.size()));
  if (f.volume) plist_dict_set_item(dict, "volume", plist_new_string(f.volume->c_str()));
  plist_dict_set_item(dict, "inode", plist_new_uint(f.inode));
  if (f.location) plist_dict_set_item(dict, "location", plist_new_string(rawValue(*f.location)));
  if (f.automatic) plist_dict_set_item(dict, "automatic", plist_new_bool(*f.automatic ? 1 : 0));
  if (f.birth) plist_dict_set_item(dict, "birth", plist_new_uint(static_cast<uint64_t>(*f.birth)));
  return dict;
}

// "/data/photos" gives "photos"; a path without a slash, or ending in one, comes back unchanged.
std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash + 1 == path.size()) return path;  // "/" has no last component
  return path.substr(slash + 1);
}

}  // namespace

std::string SavedFolder::directory() { return platform::dataDirectory(); }

std::string SavedFolder::settings() { return directory() + "/folder.plist"; }

Result<std::vector<uint8_t>> SavedFolder::encode(const std::vector<SavedFolder>& folders) {
  // Strings go into the list as C strings: a path with a NUL byte cannot be
  // written, and the list is refused before anything is.
  for (const auto& f : folders) {
    if (f.path.find('\0') != std::string::npos ||
        (f.volume && f.volume->find('\0') != std::string::npos)) {
      return std::unexpected(platform::foundationError(FileError::fileWriteNoPermission));
    }
  }
  Plist array(plist_new_array());
  // The array takes over each dictionary, so freeing the array frees them all.
  for (const auto& f : folders) plist_array_append_item(array.get(), encodeRecord(f));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(array.get(), &bytes, &length);
  if (bytes == nullptr)
    return std::unexpected(platform::foundationError(FileError::fileWriteNoPermission));
  std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bytes),
                           reinterpret_cast<uint8_t*>(bytes) + length);
  // The buffer was allocated by the library and goes back through its own free function, after the
  // bytes are copied out.
  plist_to_bin_free(bytes);
  return out;
}

Result<std::vector<SavedFolder>> SavedFolder::decode(std::span<const uint8_t> bytes) {
  // The library takes a 32-bit length, so larger input is refused before the casts could cut it
  // short. Property lists in XML form are refused too.
  if (bytes.size() > UINT32_MAX || !plist_is_binary(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<uint32_t>(bytes.size()))) {
    return std::unexpected(corrupt());
  }
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                 &root);
  if (root == nullptr) return std::unexpected(corrupt());
  Plist owner(root);

  std::vector<SavedFolder> folders;
  // A lone dictionary at the root is read as a list of one; encode itself always writes an array.
  if (plist_get_node_type(root) == PLIST_DICT) {
    auto single = decodeRecord(root);
    if (!single) return std::unexpected(corrupt());
    folders.push_back(std::move(*single));
    return folders;
  }
  if (plist_get_node_type(root) != PLIST_ARRAY) return std::unexpected(corrupt());
  uint32_t count = plist_array_get_size(root);
  std::unordered_set<std::string> ids;
  for (uint32_t i = 0; i < count; ++i) {
    auto record = decodeRecord(plist_array_get_item(root, i));
    if (!record) return std::unexpected(corrupt());
    folders.push_back(std::move(*record));
  }
  for (const auto& f : folders) {
    // Compares parsed ids, so two spellings of one UUID, with and without braces, count as
    // duplicates. Two records with one id would share caches and settings keys.
    if (!ids.insert(idText(f.id)).second) return std::unexpected(corrupt());
  }
  return folders;
}

Result<std::vector<SavedFolder>> SavedFolder::read() {
  // What a write ended midway left beside the list goes first; a sweep that
  // fails leaves it, and the list is read all the same.
  (void)platform::removeLeftoverTemporaries(settings());
  auto bytes = platform::readWholeFile(settings());
  if (!bytes) {
    // No file yet means no saved folders. Any other failure is passed on, so that an unreadable
    // list is not taken for an empty one.
    if (bytes.error() == platform::foundationError(FileError::fileNoSuchFile)) {
      return std::vector<SavedFolder>{};
    }
    return std::unexpected(bytes.error());
  }
  return decode(*bytes);
}

// Encoding comes first, so a list that cannot be encoded leaves the existing file untouched. Mode
// 0600 limits the file to its owner.
Result<void> SavedFolder::save(const std::vector<SavedFolder>& folders) {
  auto bytes = encode(folders);
  if (!bytes) return std::unexpected(bytes.error());
  return platform::replaceFile(settings(), *bytes, 0600);
}

// Named by id, not by path, so a record whose path changes keeps its caches.
std::string SavedFolder::store() const { return directory() + "/" + idText(id) + ".store"; }
std::string SavedFolder::snapshot() const { return directory() + "/" + idText(id) + ".index"; }
std::string SavedFolder::previews() const { return directory() + "/" + idText(id) + ".previews"; }

Device SavedFolder::device() const {
  auto home = platform::canonicalPath(platform::homeDirectory());
  // The home directory is compared in canonical form, so only a record whose path is stored in
  // that form gets the special name.
  std::string name = (home && *home == path) ? "个人主目录" : lastComponent(path);
  return Device{name, location.value_or(StorageKind::external), path, id, volume, std::nullopt};
}

std::string SavedFolder::favoritesKey() const { return "favorites." + idText(id); }
std::string SavedFolder::checkpointKey() const { return "checkpoint." + idText(id); }

// Ends in exactly one slash, the root included. The slash keeps "/data/ab" from counting as inside
// "/data/a" in contains.
std::string SavedFolder::prefix() const { return path == "/" ? "/" : path + "/"; }

bool SavedFolder::contains(const std::string& other) const {
  return other == path || other.starts_with(prefix());
}

// Accepts entries in two forms, absolute path or id plus relative path, and returns only the
// second. With path "/data", the entry "/data/a/b.txt" becomes the id followed by "/a/b.txt". The
// set merges a file listed in both forms; entries outside this folder are dropped.
std::set<std::string> SavedFolder::favorites(const platform::SettingsStore& settings) const {
  std::set<std::string> kept;
  auto entries = settings.stringList(favoritesKey());
  if (!entries) return kept;
  const std::string own = prefix();
  const std::string idPrefix = idText(id) + "/";
  for (const auto& entry : *entries) {
    if (entry.starts_with(own)) {
      kept.insert(idPrefix + entry.substr(own.size()));
    } else if (entry.starts_with(idPrefix)) {
      kept.insert(entry);
    }
  }
  return kept;
}

// Sums file lengths as far as they can be read: a missing directory adds nothing, an iteration
// error ends that directory's walk, and symbolic links inside it are not counted. On cancellation
// the partial sum is returned, so the caller must check the token itself.
int64_t SavedFolder::cacheBytes(const platform::Cancellation& cancel) const {
  namespace fs = std::filesystem;
  int64_t total = 0;
  for (const auto& folder : {store(), previews()}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (cancel.isCancelled()) return total;
      std::error_code entryError;
      if (it->is_regular_file(entryError) && !it->is_symlink(entryError)) {
        auto size = it->file_size(entryError);
        if (!entryError) total += static_cast<int64_t>(size);
      }
    }
  }
  struct stat st {};
  if (::stat(snapshot().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  return total;
}

Result<void> SavedFolder::removeCache(platform::SettingsStore& settings) const {
  namespace fs = std::filesystem;
  for (const auto& item : {store(), snapshot(), previews()}) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symbolic link is still found and removed. Items
    // already gone are skipped, which lets a call that failed halfway be repeated.
    if (!fs::exists(fs::symlink_status(item, ec))) continue;
    fs::remove_all(item, ec);
    if (ec) return std::unexpected(platform::fileError(ec.value(), platform::FileAccess::write));
  }
  // Settings go last: if deleting a cache item fails, the favorites and the checkpoint are still
  // there.
  if (auto removed = settings.remove(favoritesKey()); !removed) return removed;
  return settings.remove(checkpointKey());
}

Result<std::string> SavedFolder::resolve(const platform::MountTable* mounts) const {
  // An automatic folder without a bookmark has nothing to compare, so its path is returned without
  // looking at the disk.
  if (automatic.value_or(false) && bookmark.empty()) return path;
  auto mark = Bookmark::decode(bookmark);
  if (!mark) return std::unexpected(platform::foundationError(FileError::fileReadNoSuchFile));
  // Declared outside the block because mounts points into it until the identity lookup is done. A
  // caller that passes its own table spares the read.
  std::optional<platform::MountTable> own;
  if (mounts == nullptr) {
    auto table = readMountTable();
    if (!table) return std::unexpected(table.error());
    own = std::move(*table);
    mounts = &*own;
  }
  auto id = FolderAccess::identity(mark->path, *mounts);
  if (!id) return std::unexpected(platform::foundationError(FileError::fileReadNoSuchFile));
  // The volume identifier decides when the bookmark has one; the device number is used only
  // without it. The inode must match as well, so another folder put at the same path is reported
  // as no such file.
  bool sameVolume = mark->volume ? id->volume == mark->volume : id->device == mark->device;
  if (!sameVolume || id->inode != mark->inode) {
    return std::unexpected(platform::foundationError(FileError::fileReadNoSuchFile));
  }
  return mark->path;
}

}  // namespace pw::sources
