// JSON form of `FileKind`: the JSON string of its name. For the core's JSON
// readers and writers (the NAS catalogue, stored search state).
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text/file_kind.h"

namespace pw::core {

// The JSON string of the kind's name ("folder", "document", …).
nlohmann::json file_kind_to_json(FileKind kind);

// The kind a JSON value names. Another string fails with "unknown variant
// `<text>`, expected one of `folder`, `document`, `image`, `video`, `audio`,
// `archive`"; a value that is no string fails with "invalid type: <what it
// is>, expected enum FileKind".
std::expected<FileKind, std::string> file_kind_from_json(const nlohmann::json& value);

}  // namespace pw::core
