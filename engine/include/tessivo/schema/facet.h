// A hierarchical category path such as /europe/france/paris, held in its
// encoded form: the segments joined by the byte 0x00, without a leading
// separator (the root is the empty text). In the text form "/" separates
// segments and a backslash makes the next character literal.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace tessivo {

// A text form that is not a facet path (it does not begin with "/").
struct FacetParseError {
  std::string text;  // the whole text given

  // "Failed to parse the facet string: '<text>'".
  std::string to_string() const;
  // FacetParseError("<text>"), the text quoted and escaped.
  std::string debug_string() const;
  friend bool operator==(const FacetParseError&, const FacetParseError&) = default;
};

class Facet {
 public:
  Facet() = default;  // the root
  static Facet root() { return {}; }
  // Parses the text form; refused when the text is empty or does not begin
  // with "/". Any other text is accepted.
  static std::expected<Facet, FacetParseError> from_text(std::string_view text);
  // From the encoded form; the caller has checked the bytes are UTF-8.
  static Facet from_encoded(std::string encoded) {
    Facet f;
    f.encoded_ = std::move(encoded);
    return f;
  }
  // From encoded bytes read from outside; fails on bytes that are not UTF-8.
  static std::expected<Facet, pw::Utf8Error> from_encoded(std::span<const uint8_t> encoded);

  const std::string& encoded_str() const { return encoded_; }
  std::vector<std::string> to_path() const;
  // The text form, with "/" and backslash inside segments escaped.
  std::string to_path_string() const;
  // Facet(<text form>).
  std::string debug_string() const { return "Facet(" + to_path_string() + ")"; }
  // True when this facet is a strict ancestor of `other`.
  bool is_prefix_of(const Facet& other) const;

  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  std::string encoded_;
};

}  // namespace tessivo
