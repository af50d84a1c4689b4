// The search a window asks of the core: the typed text as a query in the
// chosen mode, the core's options, and a fingerprint of everything the
// results depend on, so that an unequal request restarts the search.
#pragma once

#include <QUuid>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bindings.h"

namespace pw::browser {

// What the typed text is matched against.
enum class SearchMode { name, content, both };

inline constexpr std::array<SearchMode, 3> kAllSearchModes{SearchMode::name, SearchMode::content,
                                                           SearchMode::both};
// "名称", "正文", "全部": the picker's titles and the stored form.
const char* rawValue(SearchMode mode);
// The mode of a stored raw value; none for any other text.
std::optional<SearchMode> searchModeFrom(std::string_view raw);
// The query for the core: `text` trimmed of white space and line breaks at
// both ends, prefixed with "mode:content " or "mode:both " unless the mode
// is name or the trimmed text is empty.
std::string expression(SearchMode mode, std::string_view text);

struct LocalRequest {
  // Per selected local source: its id when text is searched, else its
  // metadata id (so that text indexing alone does not restart name searches).
  std::vector<QUuid> versions;
  // Per selected local source "<ID>/<access>/<text>" ("true" or "false"),
  // then the id text of each selected share.
  std::vector<std::string> sources;
  bool online = false;  // the window's online-only switch
  QUuid revision;       // of the NAS share list
  bindings::SearchOptions options;

  friend bool operator==(const LocalRequest&, const LocalRequest&) = default;
};

// Seconds since 1970 of local midnight six days before the day of `now` in
// `timeZone` (an Olson id; the local zone when empty)
// (the first instant of that day when it has no midnight).
int64_t recentSince(int64_t now, std::string_view timeZone = "");

}  // namespace pw::browser
