// Writes every hit of a search to a CSV file, paging through the search 4096
// hits at a time. The file is UTF-8 without a byte-order mark, one line feed
// after every line:
//
//   line 1    设备,相对路径,字节,修改时间
//   per hit   "<root>","<relative path>",<bytes>,<YYYY-MM-DDTHH:MM:SSZ>
//
// <root> is the root path of the hit's source (its source id when the roots
// map has none); both texts are quoted, inner double quotes doubled, and a
// single quote goes right after the opening quote when the value starts with
// a tab, CR or LF or its first non-blank character is one of "=+-@" (so that
// a spreadsheet never reads it as a formula). Bytes are plain decimal; the
// time is the modification second in UTC (before 1970 too), nanoseconds
// dropped.
//
// The lines go to a hidden file "." + an upper-case UUID beside the
// destination, made with O_EXCL, one append per page, synced, then renamed
// over the destination: the destination is either untouched or complete,
// and no temporary file is left behind in any outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bridge/bindings.h"
#include "platform/error.h"

namespace pw::window {

class ResultExport {
 public:
  // One page of the search: hits from `offset`, at most `limit` of them.
  using Pager =
      std::function<platform::Result<bindings::SearchPage>(uint64_t offset, uint32_t limit)>;
  static constexpr uint32_t kPageSize = 4096;
  static constexpr std::string_view kHeader = "设备,相对路径,字节,修改时间\n";

  // Writes every hit `pages` gives to `destination`. Fails with the page's
  // error, with 259 when a page carries a warning or ends before the total,
  // or with the file system's error. Blocking; any thread.
  static platform::Result<void> write(const Pager& pages, const std::string& destination,
                                      const std::map<std::string, std::string>& roots);

  // One CSV line of `hit`, with its line feed.
  static std::string line(const bindings::SearchHit& hit,
                          const std::map<std::string, std::string>& roots);
  // A quoted text field.
  static std::string field(std::string_view value);
  // `seconds` since 1970 as "YYYY-MM-DDTHH:MM:SSZ"; clamped to the years 1
  // to 9999.
  static std::string utc(int64_t seconds);
};

}  // namespace pw::window
