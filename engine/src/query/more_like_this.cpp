/*
 * Builds a query for documents similar to a given one out of that document's most telling terms.
 * The weight method collects field values from a stored document or from the caller, counts their
 * terms into one map shared across fields, scores each term by count and rarity, keeps the high
 * scorers, and hands back the weight of a boolean query over them. An error at any stage ends the
 * work and is passed up.
 */
#include "tessivo/query/more_like_this.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"
#include "tessivo/tokenizer/facet_tokenizer.h"

namespace tessivo {
namespace {

TessivoError invalid(const char* text) { return TessivoError::invalid_argument(text); }

// Orders the selection heap's lowest score first.
bool heap_before(const ScoreTerm& a, const ScoreTerm& b) { return a.score > b.score; }

}  // namespace

// Decides whether a word may become a term. The length limits are inclusive and count bytes, not
// characters, so "é" has length 2.
bool MoreLikeThis::passes(std::string_view word) const {
  if (word.empty()) return false;
  if (min_word_bytes && word.size() < *min_word_bytes) return false;
  if (max_word_bytes && word.size() > *max_word_bytes) return false;
  return std::find(stop_words.begin(), stop_words.end(), word) == stop_words.end();
}

Result<void> MoreLikeThis::add_term_frequencies(const Searcher& searcher, Field field,
                                                const std::vector<OwnedValue>& values,
                                                TermCounts& counts) const {
  const FieldType& type = searcher.schema().field_entry(field).field_type();
  const auto count_number = [&](LeafKind kind, auto make) -> Result<void> {
    // Checked before the values are looked at, so on a field that is not indexed a value of the
    // wrong kind raises no error.
    if (!type.is_indexed()) return {};
    for (const OwnedValue& v : values) {
      const ReferenceValueLeaf leaf = v.leaf();
      if (leaf.kind != kind) return std::unexpected(invalid("invalid value"));
      // An empty optional means the number was filtered out, which is not an error.
      if (auto term = make(leaf)) ++counts[*term];
    }
    return {};
  };
  switch (type.value_type()) {
    case Type::Str: {
      const TextOptions* text = type.text_options();
      if (!text || !text->indexing) return {};
      auto analyzer = searcher.index().tokenizers().get(text->indexing->tokenizer);
      for (const OwnedValue& v : values) {
        const ReferenceValueLeaf leaf = v.leaf();
        // Unlike the numeric fields, a text field skips values of other kinds silently.
        // Pre-tokenized text does not need the analyzer.
        if (leaf.kind == LeafKind::Str && analyzer) {
          auto stream = analyzer->token_stream(leaf.text);
          while (stream.advance())
            if (passes(stream.token().text))
              ++counts[Term::from_field_text(field, stream.token().text)];
        } else if (leaf.kind == LeafKind::PreTokStr && leaf.pre_tok) {
          for (const Token& t : leaf.pre_tok->tokens)
            if (passes(t.text)) ++counts[Term::from_field_text(field, t.text)];
        }
      }
      return {};
    }
    case Type::U64:
      return count_number(LeafKind::U64, [&](const ReferenceValueLeaf& l) -> std::optional<Term> {
        // Numbers go through the word filter as decimal text: with min_word_bytes at 3, 42 is
        // dropped but 142 is kept.
        if (!passes(std::to_string(l.u64))) return std::nullopt;
        return Term::from_field_u64(field, l.u64);
      });
    case Type::I64:
      return count_number(LeafKind::I64, [&](const ReferenceValueLeaf& l) -> std::optional<Term> {
        if (!passes(std::to_string(l.i64))) return std::nullopt;
        return Term::from_field_i64(field, l.i64);
      });
    case Type::F64:
      return count_number(LeafKind::F64, [&](const ReferenceValueLeaf& l) -> std::optional<Term> {
        if (!passes(fmt::format("{}", l.f64))) return std::nullopt;
        return Term::from_field_f64(field, l.f64);
      });
    case Type::Date:
      // Dates bypass the word filter. Cut to whole seconds, two times such as 10.2 s and 10.9 s
      // count as the same term.
      return count_number(LeafKind::Date, [&](const ReferenceValueLeaf& l) -> std::optional<Term> {
        return Term::from_field_date(
            field, DateTime::from_timestamp_nanos(l.i64).truncate(DateTimePrecision::Seconds));
      });
    case Type::Facet: {
      // All values are checked before any is tokenized, so a wrong kind leaves counts untouched by
      // this field.
      for (const OwnedValue& v : values)
        if (v.leaf().kind != LeafKind::Facet)
          return std::unexpected(invalid("invalid field value"));
      FacetTokenizer tokenizer;
      for (const OwnedValue& v : values) {
        const ReferenceValueLeaf leaf = v.leaf();
        auto stream = tokenizer.token_stream(leaf.text);
        while (stream.advance())
          if (passes(stream.token_mut().text))
            ++counts[Term::from_field_text(field, stream.token_mut().text)];
      }
      return {};
    }
    default:
      return {};  // booleans, bytes, JSON and addresses take no part
  }
}

// Keeps the high scorers in a heap whose front is the lowest score kept. A later candidate must
// score strictly higher than the front to replace it, so on a tie the earlier one stays. The
// result is in heap order, which is why create_query sorts it; without max_terms the candidates
// come back as they were.
std::vector<ScoreTerm> MoreLikeThis::select(std::vector<ScoreTerm> candidates) const {
  if (!max_terms) return candidates;
  std::vector<ScoreTerm> heap;
  for (ScoreTerm& c : candidates) {
    if (heap.size() <= *max_terms) {
      heap.push_back(std::move(c));
      std::push_heap(heap.begin(), heap.end(), heap_before);
    } else if (c.score > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), heap_before);
      heap.back() = std::move(c);
      std::push_heap(heap.begin(), heap.end(), heap_before);
    }
  }
  return heap;
}

Result<std::vector<ScoreTerm>> MoreLikeThis::create_score_term(const Searcher& searcher,
                                                               const TermCounts& counts) const {
  const uint64_t n = searcher.num_docs();
  std::vector<ScoreTerm> candidates;
  for (const auto& [term, count] : counts) {
    if (min_term_count && count < *min_term_count) continue;
    auto found = searcher.doc_freq(term);
    if (!found) return std::unexpected(std::move(found.error()));
    // Without this cap the unsigned n - df below could wrap round to a huge number.
    const uint64_t df = std::min(*found, n);  // deleted documents still counted: at most N
    if (min_document_frequency && df < *min_document_frequency) continue;
    // A term found in no document could not match anything, so it gets no clause.
    if (df == 0) continue;
    if (max_document_frequency && df > *max_document_frequency) continue;
    // With 10 documents and a term in 2 of them this is log(1 + 8.5 / 2.5), about 1.48; a term
    // counted 3 times then scores about 4.44. The 1 inside the logarithm keeps the value from
    // going negative for terms that nearly every document holds.
    const float idf =
        std::log(1.0f + (static_cast<float>(n - df) + 0.5f) / (static_cast<float>(df) + 0.5f));
    candidates.push_back({term, idf * static_cast<float>(count)});
  }
  return select(std::move(candidates));
}

void order_by_score(std::vector<ScoreTerm>& terms) {
  std::stable_sort(terms.begin(), terms.end(),
                   [](const ScoreTerm& a, const ScoreTerm& b) { return a.score > b.score; });
}

BooleanQuery MoreLikeThis::create_query(std::vector<ScoreTerm> terms) const {
  order_by_score(terms);
  // The terms are sorted by now, so the first holds the highest score. The fallback only avoids
  // reading the front of an empty list.
  const float best = terms.empty() ? 1.0f : terms.front().score;
  std::vector<BooleanQuery::Clause> clauses;
  for (const ScoreTerm& t : terms) {
    std::unique_ptr<Query> q = std::make_unique<TermQuery>(t.term, IndexRecordOption::Basic);
    // The best term gets exactly term_boost and the others a proportional share: with a boost of
    // 2, scores 4 and 1 become 2 and 0.5.
    if (term_boost) q = std::make_unique<BoostQuery>(std::move(q), *term_boost * t.score / best);
    clauses.emplace_back(Occur::Should, std::move(q));
  }
  return BooleanQuery(std::move(clauses));
}

Result<std::unique_ptr<Weight>> MoreLikeThisQuery::weight(const EnableScoring& scoring) const {
  // The searcher is needed both to load a target document and to look up document frequencies.
  if (!scoring.is_scoring_enabled() || !scoring.searcher())
    return std::unexpected(invalid("MoreLikeThisQuery requires to enable scoring."));
  const Searcher& searcher = *scoring.searcher();
  FieldValues values;
  if (const auto* address = std::get_if<DocAddress>(&target_)) {
    auto doc = searcher.doc(*address);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& [field, vs] : doc->get_sorted_field_values()) {
      std::vector<OwnedValue> owned;
      for (const auto& v : vs) owned.push_back(to_owned_value(v));
      values.emplace_back(field, std::move(owned));
    }
  } else {
    values = std::get<FieldValues>(target_);
  }
  // Only a lack of values is an error. Values whose terms are all filtered out lead to a boolean
  // query with no clauses.
  if (values.empty())
    return std::unexpected(
        invalid("Cannot create more like this query on empty field values. The document may not "
                "have stored fields"));
  TermCounts counts;
  for (const auto& [field, vs] : values)
    if (auto ok = settings_.add_term_frequencies(searcher, field, vs, counts); !ok)
      return std::unexpected(std::move(ok.error()));
  auto terms = settings_.create_score_term(searcher, counts);
  if (!terms) return std::unexpected(std::move(terms.error()));
  return settings_.create_query(std::move(*terms)).weight(scoring);
}

}  // namespace tessivo
