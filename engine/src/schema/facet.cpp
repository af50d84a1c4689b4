#include "tessivo/schema/facet.h"

#include <fmt/format.h>

namespace tessivo {

std::expected<Facet, std::string> Facet::from_text(std::string_view text) {
  if (text.empty() || text[0] != '/')
    return std::unexpected(fmt::format("Failed to parse the facet string: '{}'", text));
  std::string out;
  size_t mark = 1;
  bool escaped = false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (text[i] == '\\') {
      out.append(text.substr(mark, i - mark));
      mark = i + 1;
      escaped = true;
    } else if (text[i] == '/') {
      out.append(text.substr(mark, i - mark));
      out += '\0';
      mark = i + 1;
    }
  }
  if (mark < text.size()) out.append(text.substr(mark));
  return from_encoded(std::move(out));
}

std::vector<std::string> Facet::to_path() const {
  std::vector<std::string> segments(1);
  for (char c : encoded_) {
    if (c == '\0')
      segments.emplace_back();
    else
      segments.back() += c;
  }
  return segments;
}

std::string Facet::to_path_string() const {
  std::string out;
  for (const auto& segment : to_path()) {
    out += '/';
    for (char c : segment) {
      if (c == '/' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

bool Facet::is_prefix_of(const Facet& other) const {
  if (encoded_.size() >= other.encoded_.size()) return false;
  if (encoded_.empty()) return true;
  return other.encoded_.starts_with(encoded_) && other.encoded_[encoded_.size()] == '\0';
}

}  // namespace tessivo
