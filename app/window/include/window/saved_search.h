// One saved or recent search: what a window was searching (query, mode,
// scope facts, the online and relevance switches), and the two stored lists
// of them ("savedSearches", "recentSearches"), each one UTF-8 JSON array,
// newest first. Plain values; the functions that read the browser model or
// the registry run on the main thread, the list functions anywhere.
#pragma once

#include <QUuid>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/source_registry.h"
#include "platform/settings_store.h"

namespace pw::window {

struct SavedSearch {
  std::string query;  // as typed, not trimmed
  browser::SearchMode mode = browser::SearchMode::name;
  std::optional<std::string> within;  // folder of a within-folder scope, a file URL ending in "/"
  bool all = false;
  bool online = false;
  std::optional<QUuid> deviceID;            // device or NAS folder scopes
  std::optional<std::string> nasDirectory;  // folder of a NAS folder scope
  std::optional<std::string> category;      // the kind's name ("文档", …)
  // Absent, false and true are three values: a snapshot writes only true.
  std::optional<bool> recent;
  std::optional<bool> starred;
  std::optional<bool> relevance;

  friend bool operator==(const SavedSearch&, const SavedSearch&) = default;

  // The longest list kept by an insertion.
  static constexpr size_t kLimit = 50;

  // The snapshot of `browser`'s current search.
  static SavedSearch of(const browser::Browser& browser);
  // The scope to reopen: the kind of a category (none when no kind has that
  // name), recent, starred, the within folder, all, else mac; with a device
  // id the saved folder's device, else the NAS share's (its remote folder
  // when a NAS directory is stored); none when neither has that id.
  std::optional<browser::Scope> scope(const browser::SourceRegistry& registry) const;

  // The entries stored in `bytes`; empty when the bytes are empty or any
  // entry does not decode (a required key missing, a wrong type, an unknown
  // mode, an id or URL that is not one). Keys in any order, null as absent,
  // unknown keys ignored.
  static std::vector<SavedSearch> read(const platform::Bytes& bytes);
  // The JSON array of `list`.
  static platform::Bytes encode(const std::vector<SavedSearch>& list);
  // The list `bytes` with this entry first, equal entries dropped, cut to
  // kLimit; `bytes` unchanged when the query is blank.
  platform::Bytes inserting(const platform::Bytes& bytes) const;
  // The list `bytes` without any entry equal to this one.
  platform::Bytes removing(const platform::Bytes& bytes) const;

  // The file URL of `folder` as stored in `within` (percent-encoded, ending
  // in "/"), and the folder path of such a URL (none when it is not a file
  // URL).
  static std::string folderURL(const std::string& folder);
  static std::optional<std::string> folderOf(const std::string& url);
};

}  // namespace pw::window
