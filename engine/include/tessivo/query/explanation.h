// The tree of numbers and descriptions that tells how a document's score
// came about. Built by weights on request; never on the scoring road.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessivo/common/error.h"

namespace tessivo {

class Explanation {
 public:
  Explanation(std::string description, float value)
      : description_(std::move(description)), value_(value) {}

  // Appends a child node, creating the list of details on first use.
  void add_detail(Explanation child);
  // Appends a remark, creating the list of remarks on first use.
  void add_context(std::string text);
  // Appends a childless node made of description and value.
  void add_const(std::string description, float value) {
    add_detail(Explanation(std::move(description), value));
  }

  const std::string& description() const { return description_; }
  float value() const { return value_; }
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  // Indented JSON, keys "value", "description", then "details" and
  // "context" when present; no final newline. NaN and infinities are null.
  std::string to_pretty_json() const;
  // Explanation(<pretty JSON>).
  std::string debug_string() const { return "Explanation(" + to_pretty_json() + ")"; }

 private:
  void write_json(std::string& out, int depth) const;

  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
  float value_;
};

// The error of explaining a document the query does not match.
inline TessivoError does_not_match(uint32_t doc) {
  return TessivoError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

}  // namespace tessivo
