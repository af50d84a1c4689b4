/*
 * Builds weights for queries that match terms with an automaton: a regular expression, a
 * Levenshtein automaton for fuzzy terms, or a finite-state set of exact keys. The query objects
 * hold the pattern or terms, and their weight methods wrap the automaton in an AutomatonWeight for
 * the field. Bad input is reported as an error and not as an empty match: a bad pattern when the
 * regex query is created, an unsuitable fuzzy term or an unindexed field when the weight is built.
 * A term set may span fields, so it becomes a boolean weight with one clause per field.
 */
#include "tessivo/query/automaton_query.h"

#include <algorithm>

#include "base/utf8.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/term_query.h"

namespace tessivo {
namespace {

bool valid_utf8(std::span<const uint8_t> bytes) {
  return pw::is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string as_text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// An empty state is the dead state and never matches. A node that cannot be read counts as no
// match too.
bool SetAutomaton::is_match(const State& s) const {
  fst::Node node;
  return s && map_.node(*s, node) && node.is_final;
}

// Follows the transition for one byte. Once the result is empty it stays empty for every further
// byte, so a prefix outside the set can never match again.
SetAutomaton::State SetAutomaton::accept(const State& s, uint8_t b) const {
  fst::Node node;
  if (!s || !map_.node(*s, node)) return std::nullopt;
  const auto i = node.find_input(b);
  if (!i) return std::nullopt;
  return node.target(*i);
}

Result<fst::Fst> build_key_set(const std::vector<std::vector<uint8_t>>& keys) {
  std::vector<std::pair<std::span<const uint8_t>, uint64_t>> pairs;
  pairs.reserve(keys.size());
  // Only membership matters, so every key carries the value 0. The pairs merely view the key
  // bytes, which the caller's vector keeps alive during the build.
  for (const auto& k : keys) pairs.emplace_back(std::span<const uint8_t>(k), 0);
  // An FST is built from keys in ascending byte order. TermSetQuery sorts its terms and removes
  // duplicates beforehand; other callers have to do the same.
  auto bytes = fst::build_fst_bytes(pairs);
  if (!bytes) return std::unexpected(TessivoError(convert_fst_error(bytes.error())));
  auto map = fst::Fst::from_vector(std::move(*bytes));
  if (!map) return std::unexpected(TessivoError(convert_fst_error(map.error())));
  return std::move(*map);
}

Result<RegexQuery> RegexQuery::from_pattern(std::string_view pattern, Field field) {
  // The limit bounds the size of the compiled automaton, so an overly large pattern fails here as
  // an invalid argument.
  auto regex = fst::Regex::with_size_limit(fst::Regex::kDefaultSizeLimit, pattern);
  if (!regex)
    return std::unexpected(
        TessivoError::invalid_argument("RegexQueryError: " + regex.error().to_string()));
  return RegexQuery(std::make_shared<const fst::Regex>(std::move(*regex)), field);
}

std::string RegexQuery::debug_string() const {
  return "RegexQuery { regex: " + regex_->debug_string() + ", field: " + field_.debug_string() +
         " }";
}

Result<std::unique_ptr<Weight>> RegexQuery::weight(const EnableScoring&) const {
  // The compiled regex is shared with the weight, so building another weight does not compile it
  // again. Scoring is not consulted.
  return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<fst::Regex>>(field_, regex_));
}

std::string FuzzyTermQuery::debug_string() const {
  return "FuzzyTermQuery { term: " + term_.debug_string() +
         ", distance: " + std::to_string(distance_) +
         ", transposition_cost_one: " + (transposition_cost_one_ ? "true" : "false") +
         ", prefix: " + (prefix_ ? "true" : "false") + " }";
}

// Checks the term and builds its automaton, keeping the concrete weight type for callers that need
// it; weight only converts the result to the base class.
Result<std::unique_ptr<AutomatonWeight<LevenshteinDfa>>> FuzzyTermQuery::specialized_weight()
    const {
  // Tested before the shared builder is requested, so only distances 0, 1 and 2 get that far.
  if (distance_ > 2)
    return std::unexpected(
        TessivoError::invalid_argument("Levenshtein distance of " + std::to_string(distance_) +
                                       " is not allowed. Choose a value less than 3"));
  const LevenshteinBuilder& builder =
      LevenshteinBuilder::shared(distance_, transposition_cost_one_);
  const auto value = term_.serialized_value_bytes();
  std::string text;
  std::optional<std::vector<uint8_t>> json_path;
  if (term_.typ() == Type::Str) {
    if (!valid_utf8(value))
      return std::unexpected(
          TessivoError::invalid_argument("The fuzzy term query requires a string term."));
    text = as_text(value);
  } else if (term_.typ() == Type::Json) {
    // In a JSON term the path ends at the first zero byte, and the next byte is the type code of
    // the value.
    const auto end_of_path = std::find(value.begin(), value.end(), uint8_t{0});
    if (end_of_path != value.end()) {
      const auto nested = end_of_path + 1;
      // Only a type code that is present and is not a string is refused. A value that stops right
      // after the zero byte passes.
      if (nested != value.end() && *nested != static_cast<uint8_t>(Type::Str)) {
        const auto found = type_from_code(*nested);
        return std::unexpected(TessivoError::invalid_argument(
            "The fuzzy term query requires a string path type for a json term. Found " +
            std::string(found ? type_name(*found) : "unknown")));
      }
      // The path keeps its zero byte but not the type code: a path of 3 bytes gives 4.
      json_path.emplace(value.begin(), end_of_path + 1);
    }
    if (!valid_utf8(value))
      return std::unexpected(TessivoError::invalid_argument(
          "Failed to convert json term value bytes to utf8 string."));
    text = as_text(value);
  } else {
    return std::unexpected(
        TessivoError::invalid_argument("The fuzzy term query requires a string term."));
  }
  // With prefix_ set, the automaton accepts terms that begin with something close enough to the
  // text; otherwise the whole term has to be.
  auto dfa = std::make_shared<const LevenshteinDfa>(prefix_ ? builder.build_prefix_dfa(text)
                                                            : builder.build_dfa(text));
  return std::make_unique<AutomatonWeight<LevenshteinDfa>>(term_.field(), std::move(dfa),
                                                           std::move(json_path));
}

Result<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const EnableScoring&) const {
  auto w = specialized_weight();
  if (!w) return std::unexpected(std::move(w.error()));
  return std::unique_ptr<Weight>(std::move(*w));
}

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  // Groups the terms by field, because each field has its own term dictionary and needs its own
  // automaton.
  for (Term& t : terms) terms_map_[t.field().id].push_back(std::move(t));
  for (auto& [field, list] : terms_map_) {
    // std::unique removes only neighbouring duplicates, so the sort has to come first. It also
    // provides the ascending keys that build_key_set needs.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug_string() const {
  std::string out = "TermSetQuery { terms_map: {";
  bool first_field = true;
  for (const auto& [field, terms] : terms_map_) {
    out += (first_field ? "" : ", ") + Field{field}.debug_string() + ": [";
    first_field = false;
    for (size_t i = 0; i < terms.size(); ++i) out += (i ? ", " : "") + terms[i].debug_string();
    out += "]";
  }
  return out + "} }";
}

Result<std::unique_ptr<Weight>> TermSetQuery::weight(const EnableScoring& scoring) const {
  const Schema& schema = scoring.schema();
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses;
  clauses.reserve(terms_map_.size());
  for (const auto& [id, terms] : terms_map_) {
    const Field field{id};
    // One unindexed field fails the whole query, even if the other fields could be searched.
    if (!schema.field_entry(field).field_type().is_indexed())
      return std::unexpected(TessivoError::schema_error("Field " + field_debug_name(schema, field) +
                                                        " is not indexed."));
    std::vector<std::vector<uint8_t>> keys;
    keys.reserve(terms.size());
    for (const Term& t : terms) {
      const auto v = t.serialized_value_bytes();
      // Keys hold the value bytes without the field. The order of the sorted terms must therefore
      // agree with the byte order of their values.
      keys.emplace_back(v.begin(), v.end());
    }
    auto map = build_key_set(keys);
    if (!map) return std::unexpected(std::move(map.error()));
    // Should clauses make the fields alternatives, so a document need not match in all of them. An
    // empty term set produces no clauses.
    clauses.emplace_back(Occur::Should,
                         std::make_unique<AutomatonWeight<SetAutomaton>>(
                             field, std::make_shared<const SetAutomaton>(std::move(*map))));
  }
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight>(std::move(clauses), 1, false));
}

}  // namespace tessivo
