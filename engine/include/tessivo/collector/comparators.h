// The orders in which sort keys rank documents. They are values without data:
// a stored request names one as a unit record, written as JSON null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/json_text.h"

namespace tessivo {

// The greater key first; equal keys by the smaller document.
struct NaturalComparator {
  static constexpr std::string_view kName = "NaturalComparator";
  template <typename K>
  bool ranks_before(const K& a, uint32_t doc_a, const K& b, uint32_t doc_b) const {
    if (b < a) return true;
    if (a < b) return false;
    return doc_a < doc_b;
  }
};

// The smaller key first; equal keys by the smaller document.
struct ReverseComparator {
  static constexpr std::string_view kName = "ReverseComparator";
  template <typename K>
  bool ranks_before(const K& a, uint32_t doc_a, const K& b, uint32_t doc_b) const {
    if (a < b) return true;
    if (b < a) return false;
    return doc_a < doc_b;
  }
};

// As NaturalComparator, with an absent key above every present one.
struct NaturalNoneIsHigherComparator {
  static constexpr std::string_view kName = "NaturalNoneIsHigherComparator";
  template <typename K>
  bool ranks_before(const std::optional<K>& a, uint32_t doc_a, const std::optional<K>& b,
                    uint32_t doc_b) const {
    if (a.has_value() != b.has_value()) return !a.has_value();
    if (!a) return doc_a < doc_b;
    return NaturalComparator{}.ranks_before(*a, doc_a, *b, doc_b);
  }
};

// The debug form: the comparator's name.
template <typename C>
constexpr std::string_view debug_string(const C&) {
  return C::kName;
}

// Reads a comparator back: null, else "invalid type: …, expected unit struct
// <name>" at the value.
template <typename C>
std::expected<C, pw::json::Error> read_comparator(const pw::json::Value& value) {
  if (value.kind == pw::json::Value::Kind::Null) return C{};
  std::string expectation = "unit struct ";
  expectation += C::kName;
  return std::unexpected(pw::json::invalid_type(value, expectation));
}

}  // namespace tessivo
