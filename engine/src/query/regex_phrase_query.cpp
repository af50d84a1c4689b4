/*
 * Matches phrases whose positions are regular expressions rather than fixed terms. For each
 * pattern the term dictionary is searched with the compiled automaton, the terms found are merged
 * into one union of postings, and RegexPhraseScorer then looks for the phrase across those unions
 * with the given slop. Merging groups terms over shared bit sets: short postings are loaded into
 * memory, longer ones stay streamed and are grouped by frequency. A budget on expanded terms
 * covers the whole phrase, not each pattern.
 */
#include "tessivo/query/regex_phrase_query.h"

#include <algorithm>
#include <array>

#include "base/internal_fault.h"
#include "tessivo/fst/regex.h"
#include "tessivo/query/automaton_query.h"
#include "tessivo/query/range_query.h"
#include "tessivo/query/term_query.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

// Terms of fewer documents are read into memory; a group holds at most
// kGroupSize terms over one bit set of their documents.
constexpr uint32_t kLoadedBelow = 100;
constexpr size_t kGroupSize = 512;

template <typename T>
struct Group {
  // Holds the documents of every term in members, so a term's documents must be added here when it
  // joins the group.
  BitSet docs;
  std::vector<T> members;
};

// The frequency class of a streamed term by its share of the segment's
// documents, in percent: below 0.1, below 1, below 10, the rest.
size_t frequency_class(uint32_t doc_freq, uint32_t max_doc) {
  // 150 documents of 100000 are 0.15 percent, class 1. The division is sound because callers pass
  // a doc_freq of at least kLoadedBelow and at most max_doc, so max_doc is not zero.
  const float p = static_cast<float>(doc_freq) / static_cast<float>(max_doc) * 100.0f;
  if (p < 0.1f) return 0;
  if (p < 1.0f) return 1;
  if (p < 10.0f) return 2;
  return 3;
}

// Groups without members are dropped: each list starts with an empty group, and a group that fills
// up leaves a fresh one behind it, which may never receive a term.
template <typename T>
std::unique_ptr<Postings> union_of_groups(std::vector<Group<T>> groups) {
  std::vector<BitSetPostingUnion<T>> unions;
  for (Group<T>& g : groups)
    if (!g.members.empty()) unions.emplace_back(std::move(g.docs), std::move(g.members));
  return boxed_postings(SimpleUnion<BitSetPostingUnion<T>>(std::move(unions)));
}

// The union of one phrase position over its terms' dictionary entries.
Result<PhraseUnion> union_of_terms(const InvertedIndexReader& inverted,
                                   const std::vector<TermInfo>& infos,
                                   const SegmentReader& reader) {
  const uint32_t max_doc = reader.max_doc();
  std::vector<Group<postings::LoadedPostings>> rare;
  std::array<std::vector<Group<postings::SegmentPostings>>, 4> frequent;
  rare.push_back({BitSet::with_max_value(max_doc), {}});
  for (auto& c : frequent) c.push_back({BitSet::with_max_value(max_doc), {}});
  for (const TermInfo& info : infos) {
    // No term can occur in more documents than the segment has, so a larger count means damage and
    // is refused before its postings are read.
    if (info.doc_freq > max_doc) return std::unexpected(damaged_index_data(reader));
    // The postings are opened with positions for the phrase match; add_term_docs reads the same
    // term a second time, for its document ids alone.
    auto p = inverted.read_postings_from_terminfo(info, IndexRecordOption::WithFreqsAndPositions);
    if (!p) return std::unexpected(std::move(p.error()));
    if (info.doc_freq < kLoadedBelow) {
      // The group being filled is always the first.
      if (auto ok = add_term_docs(inverted, info, rare.front().docs); !ok)
        return std::unexpected(std::move(ok.error()));
      rare.front().members.emplace_back(*p);
      // Tested after the member has been built from these postings, since damage in the positions
      // shows up when they are read.
      if (p->positions_damaged()) return std::unexpected(damaged_index_data(reader));
      if (rare.front().members.size() == kGroupSize) {
        rare.push_back({BitSet::with_max_value(max_doc), {}});
        // The full group moves to the back and the empty one to the front, where the next term is
        // added. With 513 rare terms, the front ends up with 1 member and the back with 512.
        std::swap(rare.front(), rare.back());
      }
    } else {
      // Terms of similar frequency share a group, so a common term does not fill the bit set that
      // much rarer ones depend on.
      auto& groups = frequent[frequency_class(info.doc_freq, max_doc)];
      if (auto ok = add_term_docs(inverted, info, groups.front().docs); !ok)
        return std::unexpected(std::move(ok.error()));
      groups.front().members.push_back(std::move(*p));
      if (groups.front().members.size() == kGroupSize) {
        groups.push_back({BitSet::with_max_value(max_doc), {}});
        std::swap(groups.front(), groups.back());
      }
    }
  }
  // The class matters just while groups are being filled; from here the streamed groups form one
  // list.
  std::vector<Group<postings::SegmentPostings>> streamed;
  for (auto& c : frequent)
    for (auto& g : c) streamed.push_back(std::move(g));
  // Loaded and streamed postings are different types, so each kind gets its own union and the two
  // meet behind the Postings interface.
  std::vector<std::unique_ptr<Postings>> parts;
  parts.push_back(union_of_groups(std::move(rare)));
  parts.push_back(union_of_groups(std::move(streamed)));
  return PhraseUnion(std::move(parts));
}

}  // namespace

// Only '*' is a wildcard. Other regex metacharacters, '?' among them, are escaped to match
// themselves: "ab*c.d" becomes "ab.*c\.d".
std::string wildcard_query_to_regex_str(std::string_view word) {
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  for (char c : word) {
    if (c == '*')
      out += ".*";
    else {
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// Returns a null pointer without an error when some pattern matches no term in the segment,
// because a phrase with an empty position cannot match. Later patterns are then not even compiled,
// so an invalid one among them goes unreported for that segment.
Result<std::unique_ptr<RegexPhraseScorer>> RegexPhraseWeight::phrase_scorer(
    const SegmentReader& reader, float boost) const {
  auto inverted = reader.inverted_index(field_);
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  std::vector<std::pair<uint32_t, PhraseUnion>> unions;
  uint64_t total = 0;
  for (const auto& [offset, pattern] : patterns_) {
    auto regex = fst::Regex::with_size_limit(fst::Regex::kDefaultSizeLimit, pattern);
    if (!regex)
      return std::unexpected(
          TessivoError::invalid_argument("Invalid regex: " + regex.error().to_string()));
    auto stream = (*inverted)
                      ->termdict()
                      .search(SharedAutomaton<fst::Regex>{
                          std::make_shared<const fst::Regex>(std::move(*regex))})
                      .into_stream();
    std::vector<TermInfo> infos;
    while (stream.advance()) infos.push_back(stream.value());
    // advance() also returns false on a failure, so the error is checked before an empty list is
    // taken to mean no match.
    if (stream.error()) return std::unexpected(TessivoError(*stream.error()));
    if (infos.empty()) return std::unique_ptr<RegexPhraseScorer>();
    // The total runs over all patterns: with a limit of 100, 60 terms and then 41 fail at 101,
    // while exactly 100 pass. The check comes before union_of_terms so that postings of an
    // oversized expansion are not read.
    total += infos.size();
    if (total > max_expansions_)
      return std::unexpected(TessivoError::invalid_argument(
          "Phrase query exceeded max expansions " + std::to_string(total)));
    auto u = union_of_terms(**inverted, infos, reader);
    if (!u) return std::unexpected(std::move(u.error()));
    unions.emplace_back(offset, std::move(*u));
  }
  auto norms = phrase_fieldnorms(reader, field_, weight_.has_value());
  if (!norms) return std::unexpected(std::move(norms.error()));
  std::optional<Bm25Weight> boosted;
  if (weight_) boosted = weight_->boost_by(boost);
  // Norms may cover fewer documents than the segment claims; the smaller count keeps the scorer
  // from looking up a norm that does not exist.
  const uint32_t max_doc = std::min(reader.max_doc(), norms->doc_count());
  return std::make_unique<RegexPhraseScorer>(std::move(unions), std::move(boosted),
                                             std::move(*norms), slop_, max_doc);
}

Result<std::unique_ptr<Scorer>> RegexPhraseWeight::scorer(const SegmentReader& reader,
                                                          float boost) const {
  return owned_phrase_scorer(phrase_scorer(reader, boost), reader);
}

Result<Explanation> RegexPhraseWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  return explain_phrase(phrase_scorer(reader, 1.0f), weight_, doc);
}

// Offsets follow the order of the list, so {"a.*", "b"} becomes (0, "a.*"), (1, "b"), two adjacent
// positions.
RegexPhraseQuery::RegexPhraseQuery(Field field, std::vector<std::string> patterns) : field_(field) {
  for (size_t i = 0; i < patterns.size(); ++i)
    patterns_.emplace_back(static_cast<uint32_t>(i), std::move(patterns[i]));
  PW_ASSERT_MSG(patterns_.size() > 1,
                "A phrase query is required to have strictly more than one term.");
}

RegexPhraseQuery::RegexPhraseQuery(Field field,
                                   std::vector<std::pair<uint32_t, std::string>> patterns,
                                   uint32_t slop)
    : field_(field), patterns_(std::move(patterns)), slop_(slop) {
  PW_ASSERT_MSG(patterns_.size() > 1,
                "A phrase query is required to have strictly more than one term.");
  // Callers may give offsets in any order, with gaps or repeats. Sorting puts them in phrase
  // order, and a stable sort keeps patterns at the same offset as they were given.
  std::stable_sort(patterns_.begin(), patterns_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The pattern's text is taken literally as a term. These terms feed the BM25 statistics in
// weight() and play no part in matching.
std::vector<Term> RegexPhraseQuery::phrase_terms() const {
  std::vector<Term> out;
  out.reserve(patterns_.size());
  for (const auto& [offset, pattern] : patterns_)
    out.push_back(Term::from_field_text(field_, pattern));
  return out;
}

std::string RegexPhraseQuery::debug_string() const {
  std::string out = "RegexPhraseQuery { field: " + field_.debug_string() + ", phrase_terms: [";
  for (size_t i = 0; i < patterns_.size(); ++i)
    out += (i ? ", (" : "(") + std::to_string(patterns_[i].first) + ", \"" + patterns_[i].second +
           "\")";
  return out + "], slop: " + std::to_string(slop_) +
         ", max_expansions: " + std::to_string(max_expansions_) + " }";
}

// The schema is checked first, so a field that is not text or lacks positions fails here with a
// schema error instead of once per segment. Both frequencies and positions are required.
Result<std::unique_ptr<Weight>> RegexPhraseQuery::weight(const EnableScoring& scoring) const {
  const Schema& schema = scoring.schema();
  const FieldType& type = schema.field_entry(field_).field_type();
  if (!type.text_options())
    return std::unexpected(TessivoError::schema_error(
        "RegexPhraseQuery can only be used with a field of type text currently, but got " +
        std::string(type_name(type.value_type()))));
  const auto option = type.index_record_option();
  if (!option || *option != IndexRecordOption::WithFreqsAndPositions)
    return std::unexpected(TessivoError::schema_error("Applied phrase query on field " +
                                                      field_debug_name(schema, field_) +
                                                      ", which does not have positions indexed"));
  auto weight = bm25_when_scoring(scoring, phrase_terms());
  if (!weight) return std::unexpected(std::move(weight.error()));
  return std::unique_ptr<Weight>(std::make_unique<RegexPhraseWeight>(
      field_, patterns_, std::move(*weight), slop_, max_expansions_));
}

}  // namespace tessivo
