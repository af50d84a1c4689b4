/*
 * Turns a folder's view settings into JSON and back, and keeps them in the settings store under
 * one key per folder path. A separate list of paths, newest first, limits how many layouts are
 * remembered: save moves the path to the front and evicts from the end. Reading gives either a
 * complete layout or nullopt.
 */
#include "window/folder_layout.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pw::window {

std::string FolderLayout::encode() const {
  nlohmann::json doc = {{"mode", mode},        {"rowHeight", rowHeight}, {"iconSize", iconSize},
                        {"visible", visible},  {"sort", sort},           {"reverse", reverse},
                        {"grouping", grouping}};
  return doc.dump();
}

std::optional<FolderLayout> FolderLayout::decode(const platform::Bytes& bytes) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next check.
  auto doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const auto* mode = field("mode");
  const auto* rowHeight = field("rowHeight");
  const auto* iconSize = field("iconSize");
  const auto* visible = field("visible");
  const auto* sort = field("sort");
  const auto* reverse = field("reverse");
  const auto* grouping = field("grouping");
  // A single missing or mistyped field rejects the whole layout. The mode has to be an integer,
  // while the two sizes accept 32 as well as 32.5.
  if (!mode || !mode->is_number_integer() || !rowHeight || !rowHeight->is_number() || !iconSize ||
      !iconSize->is_number() || !visible || !visible->is_array() || !sort || !sort->is_string() ||
      !reverse || !reverse->is_boolean() || !grouping || !grouping->is_string()) {
    return std::nullopt;
  }
  FolderLayout layout;
  for (const auto& item : *visible) {
    if (!item.is_string()) return std::nullopt;
    layout.visible.push_back(item.get<std::string>());
  }
  layout.mode = mode->get<int64_t>();
  layout.rowHeight = rowHeight->get<double>();
  layout.iconSize = iconSize->get<double>();
  layout.sort = sort->get<std::string>();
  layout.reverse = reverse->get<bool>();
  layout.grouping = grouping->get<std::string>();
  return layout;
}

std::optional<FolderLayout> FolderLayout::read(const platform::SettingsStore& store,
                                               const std::string& path) {
  auto bytes = store.bytes(kLayoutKeyPrefix + path);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

platform::Result<void> FolderLayout::save(platform::SettingsStore& store,
                                          const std::string& path) const {
  std::vector<std::string> paths =
      store.stringList(kLayoutPathsKey).value_or(std::vector<std::string>{});
  std::erase(paths, path);
  paths.insert(paths.begin(), path);
  while (paths.size() > kRemembered) {
    // The layout goes before its path does. If removal fails, the stored list has not been
    // rewritten and still names the layout for a later attempt.
    if (auto removed = store.remove(kLayoutKeyPrefix + paths.back()); !removed) return removed;
    paths.pop_back();
  }
  // The list is written first: should the second write fail, a listed path merely lacks its new
  // layout, whereas a layout without a listed path would never be evicted.
  if (auto stored = store.set(kLayoutPathsKey, paths); !stored) return stored;
  std::string text = encode();
  return store.set(kLayoutKeyPrefix + path, platform::Bytes(text.begin(), text.end()));
}

}  // namespace pw::window
