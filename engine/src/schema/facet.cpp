/*
 * Converts facets between their slash-separated text form and the encoded form, in which segments
 * are joined by zero bytes. from_text undoes backslash escapes, and to_path_string puts them back.
 * The empty encoding is the root, written "/".
 */
#include "tessivo/schema/facet.h"

#include <fmt/format.h>

#include "base/json_text.h"

namespace tessivo {

std::string FacetParseError::to_string() const {
  return fmt::format("Failed to parse the facet string: '{}'", text);
}

std::string FacetParseError::debug_string() const {
  return fmt::format("FacetParseError({})", pw::json::debug_quote(text));
}

std::expected<Facet, pw::Utf8Error> Facet::from_encoded(std::span<const uint8_t> encoded) {
  if (auto e = pw::validate_utf8(encoded)) return std::unexpected(*e);
  return from_encoded(std::string(encoded.begin(), encoded.end()));
}

// Copies runs of plain text, with `mark` at the start of the pending run. "/a\/b/c" gives the
// segments "a/b" and "c".
std::expected<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text[0] != '/') return std::unexpected(FacetParseError{std::string(text)});
  std::string out;
  size_t mark = 1;
  bool escaped = false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (escaped) {
      // The character after a backslash stays in the pending run, so an escaped slash does not
      // split.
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
  // Starting with one segment makes the root a single empty segment.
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

// A strict test: equal facets give false. The zero byte required after the prefix keeps "/a" from
// matching "/ab".
bool Facet::is_prefix_of(const Facet& other) const {
  if (encoded_.size() >= other.encoded_.size()) return false;
  if (encoded_.empty()) return true;
  return other.encoded_.starts_with(encoded_) && other.encoded_[encoded_.size()] == '\0';
}

}  // namespace tessivo
