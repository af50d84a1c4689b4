/*
 * Picks the passage of a text that best matches a query and renders it as HTML with the matches
 * marked. create turns the query terms of one field into a map from term text to weight, and
 * snippet then tokenizes a text, cuts it into fragments and keeps the one with the highest summed
 * weight. Offsets count from the start of the whole text during the scan and from the start of the
 * fragment once inside a Snippet. to_html merges overlapping highlights before it writes any
 * output.
 */
#include "tessivo/snippet/snippet_generator.h"

#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "tessivo/index/index.h"
#include "tessivo/tokenizer/lower_caser.h"

namespace tessivo {

namespace {

// One candidate passage while scanning the tokens.
struct FragmentCandidate {
  std::vector<ByteRange> highlighted;  // in the whole text
  size_t start_offset = 0;
  size_t stop_offset = 0;
  float score = 0.0f;
};

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

// Sorts first, because each range is compared only with the last one kept. [0,5) and [3,8) become
// [0,8), while [0,5) and [5,8) merely touch and stay apart. Taking the larger end keeps [0,10)
// whole when [2,4) lies inside it.
std::vector<ByteRange> collapse_overlapped_ranges(std::span<const ByteRange> ranges) {
  std::vector<ByteRange> sorted(ranges.begin(), ranges.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<ByteRange> out;
  for (const ByteRange& range : sorted) {
    if (!out.empty() && range.start < out.back().end) {
      out.back().end = std::max(out.back().end, range.end);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

Snippet::Snippet(std::string fragment, std::vector<ByteRange> highlighted)
    : fragment_(std::move(fragment)),
      highlighted_(std::move(highlighted)),
      prefix_("<b>"),
      postfix_("</b>") {}

void Snippet::set_snippet_prefix_postfix(std::string_view prefix, std::string_view postfix) {
  prefix_ = prefix;
  postfix_ = postfix;
}

std::string Snippet::to_html() const {
  std::string html;
  std::string_view fragment = fragment_;
  size_t pos = 0;
  // The ranges must be sorted and disjoint here: range.start - pos is unsigned and would wrap if a
  // range began before the previous one ended. Fragment text is escaped piece by piece, but the
  // prefix and postfix are written as they are, so they can carry markup.
  for (const ByteRange& range : collapse_overlapped_ranges(highlighted_)) {
    append_escaped(html, fragment.substr(pos, range.start - pos));
    html += prefix_;
    append_escaped(html, fragment.substr(range.start, range.end - range.start));
    html += postfix_;
    pos = range.end;
  }
  append_escaped(html, fragment.substr(pos));
  return html;
}

Result<SnippetGenerator> SnippetGenerator::create(const Searcher& searcher,
                                                  std::span<const Term> query_terms, Field field) {
  // The set removes repeated query terms, so doc_freq is asked once per distinct term.
  std::set<Term> terms;
  for (const Term& term : query_terms) {
    if (term.field() == field) terms.insert(term);
  }
  std::map<std::string, float> terms_text;
  for (const Term& term : terms) {
    if (term.typ() != Type::Str) continue;
    std::span<const uint8_t> bytes = term.serialized_value_bytes();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!pw::is_utf8(text)) continue;
    Result<uint64_t> doc_freq = searcher.doc_freq(term);
    if (!doc_freq) return std::unexpected(std::move(doc_freq.error()));
    if (*doc_freq > 0) {
      // Rare terms weigh more: a term in 1 document gets 0.5, one in 99 documents gets 0.01. Terms
      // found in no document are left out.
      terms_text.emplace(text, 1.0f / (1.0f + static_cast<float>(*doc_freq)));
    }
  }
  Result<TextAnalyzer> tokenizer = searcher.index().tokenizer_for_field(field);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return SnippetGenerator(std::move(terms_text), std::move(*tokenizer), field);
}

Snippet SnippetGenerator::snippet(std::string_view text) const {
  // This const method runs the stream on its own copy of the analyzer, declared first so that it
  // is destroyed after the stream.
  TextAnalyzer tokenizer = tokenizer_;
  BoxTokenStream stream = tokenizer.token_stream(text);
  std::vector<FragmentCandidate> candidates;
  FragmentCandidate current;
  std::string lower;
  while (stream.advance()) {
    const Token& token = stream.token();
    size_t from = static_cast<size_t>(token.offset_from);
    size_t to = static_cast<size_t>(token.offset_to);
    // The limit is measured in offsets, not in tokens. With a limit of 10, tokens at [0,5) and
    // [6,12) split, since 12 - 0 exceeds 10, and the new fragment starts at 6. Fragments without a
    // match are dropped.
    if (to - current.start_offset > kMaxNumChars) {
      if (current.score > 0.0f) candidates.push_back(std::move(current));
      current = FragmentCandidate{{}, from, from, 0.0f};
    }
    current.stop_offset = to;
    to_lowercase_unicode(token.text, lower);
    if (auto found = terms_text_.find(lower); found != terms_text_.end()) {
      current.score += found->second;
      current.highlighted.push_back({from, to});
    }
  }
  // The last fragment is still open when the stream ends.
  if (current.score > 0.0f) candidates.push_back(std::move(current));

  const FragmentCandidate* best = nullptr;
  for (const FragmentCandidate& candidate : candidates) {
    // Equal scores go to the earlier start, then to the earlier stop.
    if (best == nullptr || candidate.score > best->score ||
        (candidate.score == best->score && (candidate.start_offset < best->start_offset ||
                                            (candidate.start_offset == best->start_offset &&
                                             candidate.stop_offset < best->stop_offset)))) {
      best = &candidate;
    }
  }
  if (best == nullptr) return Snippet();
  std::vector<ByteRange> highlighted;
  highlighted.reserve(best->highlighted.size());
  for (const ByteRange& range : best->highlighted) {
    // With a fragment starting at 40, a match at [45,50) becomes [5,10).
    highlighted.push_back({range.start - best->start_offset, range.end - best->start_offset});
  }
  return Snippet(
      std::string(text.substr(best->start_offset, best->stop_offset - best->start_offset)),
      std::move(highlighted));
}

}  // namespace tessivo
