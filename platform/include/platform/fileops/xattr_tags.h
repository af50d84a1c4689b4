// Tags and the colour label of a file, kept in two extended attributes:
// "user.xdg.tags" holds the tag names, comma-separated UTF-8 with "," and "\"
// escaped by "\"; "user.parrowind.label" holds the label number 0-7 as decimal
// text, absent meaning 0. A file system without extended attributes fails
// with ENOTSUP, passed on unchanged.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fileops/system_calls.h"

namespace pw::platform {

inline constexpr const char* kTagsAttribute = "user.xdg.tags";
inline constexpr const char* kLabelAttribute = "user.parrowind.label";

struct TagState {
  std::vector<std::string> names;  // in stored order, UTF-8 (invalid bytes replaced)
  int label = 0;
  friend bool operator==(const TagState&, const TagState&) = default;
};

// The stored form of a list of names, and back. Decoding never fails: it is
// outside input; empty names are dropped and a trailing lone "\" is kept as is.
std::string encode_tag_names(const std::vector<std::string>& names);
std::vector<std::string> decode_tag_names(std::string_view stored);

// Reads the tags of `path` (a final link is not followed).
std::expected<TagState, Error> read_tags(const std::string& path,
                                         SystemCalls& sys = real_system_calls());
// Writes the names; an empty list removes the attribute.
std::expected<void, Error> write_tag_names(const std::string& path,
                                           const std::vector<std::string>& names,
                                           SystemCalls& sys = real_system_calls());
// Writes the label (0-7); 0 removes the attribute.
std::expected<void, Error> write_label(const std::string& path, int label,
                                       SystemCalls& sys = real_system_calls());

}  // namespace pw::platform
