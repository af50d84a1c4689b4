// What the services hand to the core's local search: the request and the
// source views (each catalogue snapshot with its own content index for
// content terms).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/search/search.h"
#include "services/services.h"

namespace pw::bridge::services {

// The core's request for `search` (the NAS folder as the directory).
core::Search core_search(const Search& search);

// The core's source view for `view`, whose index must be a CoreIndex; it
// searches the snapshot's content index when the snapshot has one.
core::SourceView core_view(const SourceView& view);

}  // namespace pw::bridge::services
