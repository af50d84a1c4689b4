// Builds the path of a value inside a JSON object as segments separated by
// the byte 0x01 (the form JSON terms and JSON column names use), so that a
// walker can push a member's name before its value and pop it afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivo {

inline constexpr char kJsonPathSegmentSep = '\x01';

class JsonPathWriter {
 public:
  // Empty path, no segment, expand-dots off.
  void clear();
  // With expand-dots on, a "." inside a pushed segment also separates
  // segments.
  void set_expand_dots(bool expand) { expand_dots_ = expand; }
  void push(std::string_view segment);
  // Removes the last pushed segment; nothing happens without one.
  void pop();
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> segment_starts_;  // path length before each pushed segment
  bool expand_dots_ = false;
};

}  // namespace tessivo
