// Failures of the local search and its query language, and their exact texts.
// The core interface turns them into its own failure kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/catalogue/catalog_error.h"

namespace pw::core {

// A query that cannot be parsed: quotes, units, dates or operators.
inline constexpr std::string_view kQueryInvalidMessage =
    "搜索条件无效，请检查引号、单位、日期和运算符";
// A query that only content terms can satisfy, over catalogues without text.
inline constexpr std::string_view kTextIndexOffMessage = "请先开启正文索引";

enum class SearchErrorKind : uint8_t {
  // Anything but cancellation: an invalid query, a regular expression that
  // does not compile, a content index that failed.
  Failed,
  // The cancel flag was set; nothing of the call remains.
  Interrupted,
};

struct SearchError {
  SearchErrorKind kind = SearchErrorKind::Failed;
  std::string message;

  static SearchError invalid_query() {
    return {SearchErrorKind::Failed, std::string(kQueryInvalidMessage)};
  }
  static SearchError cancelled() {
    return {SearchErrorKind::Interrupted, std::string(kCatalogCancelledMessage)};
  }
  friend bool operator==(const SearchError&, const SearchError&) = default;
};

}  // namespace pw::core
