/*
 * Turns a scan checkpoint, an event number with two path lists, into a binary property list and
 * back, and reads one from the settings. decode demands all three entries with the right types and
 * reports a corrupt file otherwise. read turns both a missing key and a corrupt value into an
 * empty result.
 */
#include "sources/scan_checkpoint.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace pw::sources {

namespace {

// plist_free releases the whole tree, so nodes fetched from the root are borrowed and must not be
// freed or outlive it.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

plist_t stringArray(const std::vector<std::string>& items) {
  plist_t array = plist_new_array();
  // Appending hands the new string node to the array, which frees it later.
  for (const auto& item : items) plist_array_append_item(array, plist_new_string(item.c_str()));
  return array;
}

// A missing node or one item that is not a string rejects the whole list; an empty array is valid
// and gives an empty vector.
std::optional<std::vector<std::string>> readArray(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> items;
  uint32_t count = plist_array_get_size(node);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t item = plist_array_get_item(node, i);
    if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    items.emplace_back(value ? value : "");
    // plist_get_string_val hands out an allocated copy that the caller has to free.
    std::free(value);
  }
  return items;
}

}  // namespace

std::vector<uint8_t> ScanCheckpoint::encode() const {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "event", plist_new_uint(event));
  plist_dict_set_item(dict.get(), "excluded", stringArray(excluded));
  plist_dict_set_item(dict.get(), "delegated", stringArray(delegated));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict.get(), &bytes, &length);
  std::vector<uint8_t> out(bytes, bytes + length);
  plist_to_bin_free(bytes);
  return out;
}

platform::Result<ScanCheckpoint> ScanCheckpoint::decode(std::span<const uint8_t> bytes) {
  auto corrupt = [] {
    return std::unexpected(platform::foundationError(platform::FileError::fileReadCorruptFile));
  };
  // libplist takes a 32-bit length, so a larger size is refused before the casts could cut it
  // short.
  if (bytes.size() > UINT32_MAX || !plist_is_binary(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<uint32_t>(bytes.size()))) {
    return corrupt();
  }
  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                 &raw);
  Plist root(raw);
  // raw starts as null, so input that cannot be parsed ends up here as an empty root.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return corrupt();
  plist_t event = plist_dict_get_item(root.get(), "event");
  if (event == nullptr || plist_get_node_type(event) != PLIST_UINT) return corrupt();
  ScanCheckpoint checkpoint;
  plist_get_uint_val(event, &checkpoint.event);
  auto excluded = readArray(plist_dict_get_item(root.get(), "excluded"));
  auto delegated = readArray(plist_dict_get_item(root.get(), "delegated"));
  if (!excluded || !delegated) return corrupt();
  checkpoint.excluded = std::move(*excluded);
  checkpoint.delegated = std::move(*delegated);
  return checkpoint;
}

std::optional<ScanCheckpoint> ScanCheckpoint::read(const platform::SettingsStore& settings,
                                                   const std::string& key) {
  auto bytes = settings.bytes(key);
  if (!bytes) return std::nullopt;
  auto decoded = decode(*bytes);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace pw::sources
