// Makes a folder's entries durable, so that a file just created in it
// survives a power cut together with its name.
#pragma once

#include <expected>
#include <string>

#include "velk/error.h"

namespace velk {

// fsync of the folder at `path`. Errors come back as the OS reports them.
std::expected<void, IoError> sync_directory(const std::string& path);

}  // namespace velk
