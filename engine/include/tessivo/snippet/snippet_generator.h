// Picks from a document's text the short passage that best matches a query
// and marks the query's words in it, for display as HTML. A generator is made
// once per (searcher, query, field) and then cuts a snippet from the stored
// text of each hit.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/term.h"
#include "tessivo/tokenizer/token_stream.h"

namespace tessivo {

// A byte range [start, end).
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
  friend auto operator<=>(const ByteRange&, const ByteRange&) = default;
};

// Sorted, without repeats, overlapping ranges merged; ranges that only touch
// stay apart.
std::vector<ByteRange> collapse_overlapped_ranges(std::span<const ByteRange> ranges);

// A passage of a text with the ranges to highlight. A plain value.
class Snippet {
 public:
  // No passage, no ranges, no marks: what a text without a query word gives.
  Snippet() = default;
  // Ranges are relative to the fragment; marks "<b>" and "</b>".
  Snippet(std::string fragment, std::vector<ByteRange> highlighted);

  const std::string& fragment() const { return fragment_; }
  const std::vector<ByteRange>& highlighted() const { return highlighted_; }
  bool is_empty() const { return fragment_.empty() && highlighted_.empty(); }

  void set_snippet_prefix_postfix(std::string_view prefix, std::string_view postfix);

  // The fragment HTML-escaped (the five characters " & ' < >), with each
  // merged highlighted range between the marks; the marks are not escaped.
  std::string to_html() const;

 private:
  std::string fragment_;
  std::vector<ByteRange> highlighted_;
  std::string prefix_;
  std::string postfix_;
};

class SnippetGenerator {
 public:
  static constexpr size_t kMaxNumChars = 150;  // longest fragment, in bytes of the text

  // Keeps the text terms of `query_terms` (those a query's term visitor
  // yields) that belong to `field`, each scored 1 / (1 + its document
  // frequency over the searcher); terms found in no document are dropped.
  // Fails with the searcher's error when a frequency cannot be read and with
  // the index's when the field has no usable analyzer.
  static Result<SnippetGenerator> create(const Searcher& searcher,
                                         std::span<const Term> query_terms, Field field);

  // A generator over words already scored. Words are matched against the
  // lower-cased tokens of `tokenizer`.
  SnippetGenerator(std::map<std::string, float> terms_text, TextAnalyzer tokenizer, Field field)
      : terms_text_(std::move(terms_text)), tokenizer_(std::move(tokenizer)), field_(field) {}

  const std::map<std::string, float>& terms_text() const { return terms_text_; }
  Field field() const { return field_; }

  // The best-scoring passage of at most kMaxNumChars bytes (ties go to the
  // earliest); the empty snippet when no query word occurs. Safe to call from
  // several threads at once.
  Snippet snippet(std::string_view text) const;

 private:
  std::map<std::string, float> terms_text_;
  TextAnalyzer tokenizer_;  // cloned for each snippet
  Field field_;
};

}  // namespace tessivo
