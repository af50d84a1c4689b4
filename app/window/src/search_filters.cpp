#include "window/search_filters.h"

#include <algorithm>
#include <utility>

namespace pw::window {

std::string SearchFilters::clauses() const {
  const std::pair<const char*, const std::string*> pairs[] = {
      {exclude ? "!ext" : "ext", &extensions},
      {"is", &type},
      {"path", &directory},
      {"device", &device},
      {"size", &size},
      {"date", &dates},
  };
  std::string line;
  for (const auto& [key, value] : pairs) {
    if (value->empty()) continue;
    std::string unquoted = *value;
    std::erase(unquoted, '"');
    if (!line.empty()) line += ' ';
    line += std::string(key) + ":\"" + unquoted + "\"";
  }
  return line;
}

}  // namespace pw::window
