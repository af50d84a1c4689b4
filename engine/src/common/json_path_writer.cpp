/*
 * Builds a path of joined segments in one string, with a stack of start offsets so that pop can
 * undo the latest push.
 */
#include "tessivo/common/json_path_writer.h"

#include <algorithm>
#include <cstddef>

namespace tessivo {

void JsonPathWriter::clear() {
  path_.clear();
  segment_starts_.clear();
  expand_dots_ = false;
}

void JsonPathWriter::push(std::string_view segment) {
  size_t start = path_.size();
  if (!segment_starts_.empty()) path_ += kJsonPathSegmentSep;
  // start lies before the separator, so pop removes both. Pushing `a` and `b` records 0 and 1, and
  // pop cuts back to `a`.
  segment_starts_.push_back(start);
  path_ += segment;
  if (expand_dots_)
    std::replace(path_.begin() + static_cast<std::ptrdiff_t>(start), path_.end(), '.',
                 kJsonPathSegmentSep);
}

void JsonPathWriter::pop() {
  if (segment_starts_.empty()) return;
  path_.resize(segment_starts_.back());
  segment_starts_.pop_back();
}

}  // namespace tessivo
