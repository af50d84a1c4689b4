// A hierarchical category path such as /europe/france/paris, held in its
// encoded form: the segments joined by the byte 0x00, without a leading
// separator (the root is the empty text). In the text form "/" separates
// segments and a backslash makes the next character literal.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo {

class Facet {
 public:
  Facet() = default;  // the root
  static Facet root() { return {}; }
  // Parses the text form; refused (the message "Failed to parse the facet
  // string: '<text>'") when the text does not begin with "/".
  static std::expected<Facet, std::string> from_text(std::string_view text);
  // From the encoded form; the caller has checked the bytes are UTF-8.
  static Facet from_encoded(std::string encoded) {
    Facet f;
    f.encoded_ = std::move(encoded);
    return f;
  }

  const std::string& encoded_str() const { return encoded_; }
  std::vector<std::string> to_path() const;
  // The text form, with "/" and backslash inside segments escaped.
  std::string to_path_string() const;
  // True when this facet is a strict ancestor of `other`.
  bool is_prefix_of(const Facet& other) const;

  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  std::string encoded_;
};

}  // namespace tessivo
