/*
 * Builds a tree of score explanations and prints it as indented JSON. add_detail nests a child,
 * add_context appends text, and to_pretty_json starts write_json at depth 0, which recurses into
 * the details.
 */
#include "tessivo/query/explanation.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json_text.h"

namespace tessivo {
namespace {

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

}  // namespace

void Explanation::add_detail(Explanation child) {
  // The list is created on first use, so a node without details prints no details key.
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

// The caller indents the opening brace, and depth places the closing one. A child of the root gets
// depth 2, so its braces sit at four spaces and its keys at six.
void Explanation::write_json(std::string& out, int depth) const {
  out += "{\n";
  indent(out, depth + 1);
  out += "\"value\": ";
  // JSON has no NaN or infinity, so these are written as null.
  out += std::isfinite(value_) ? fmt::format("{}", value_) : "null";
  out += ",\n";
  indent(out, depth + 1);
  out += "\"description\": ";
  pw::json::write_string(out, description_);
  if (details_) {
    out += ",\n";
    indent(out, depth + 1);
    out += "\"details\": [";
    for (size_t i = 0; i < details_->size(); ++i) {
      out += i ? ",\n" : "\n";
      indent(out, depth + 2);
      (*details_)[i].write_json(out, depth + 2);
    }
    out += "\n";
    indent(out, depth + 1);
    out += "]";
  }
  if (context_) {
    out += ",\n";
    indent(out, depth + 1);
    out += "\"context\": [";
    for (size_t i = 0; i < context_->size(); ++i) {
      out += i ? ",\n" : "\n";
      indent(out, depth + 2);
      pw::json::write_string(out, (*context_)[i]);
    }
    out += "\n";
    indent(out, depth + 1);
    out += "]";
  }
  out += "\n";
  indent(out, depth);
  out += "}";
}

std::string Explanation::to_pretty_json() const {
  std::string out;
  write_json(out, 0);
  return out;
}

}  // namespace tessivo
