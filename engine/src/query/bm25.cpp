#include "tessivo/query/bm25.h"

#include <array>
#include <bit>
#include <cmath>

#include "base/internal_fault.h"
#include "tessivo/fieldnorm/fieldnorm_code.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

float idf_unchecked(uint64_t n, uint64_t N) {
  const float x = (static_cast<float>(N - n) + 0.5f) / (static_cast<float>(n) + 0.5f);
  return std::log(1.0f + x);
}

Explanation one_term_idf_explain(uint64_t n, uint64_t N) {
  Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", bm25_idf(n, N));
  e.add_const("n, number of docs containing this term", static_cast<float>(n));
  e.add_const("N, total number of docs", static_cast<float>(N));
  return e;
}

TessivoError damaged_statistics(uint64_t n, uint64_t N) {
  return TessivoError(DataCorruption::comment_only("Damaged statistics: " + std::to_string(n) +
                                                   " documents hold a term of " +
                                                   std::to_string(N) + " documents"));
}

}  // namespace

float bm25_idf(uint64_t doc_freq, uint64_t doc_count) {
  PW_ASSERT_MSG(doc_count >= doc_freq,
                std::to_string(doc_count) + " >= " + std::to_string(doc_freq));
  return idf_unchecked(doc_freq, doc_count);
}

namespace {

// The length factors of an average, shared by the weights built for it. The
// last table made on this thread is kept: the weights of one search, and of
// searches over the same index, mostly have one average.
std::shared_ptr<const std::array<float, 256>> length_factors(float average_fieldnorm) {
  thread_local uint32_t last_bits = 0;
  thread_local std::shared_ptr<const std::array<float, 256>> last;
  const uint32_t bits = std::bit_cast<uint32_t>(average_fieldnorm);
  if (last && bits == last_bits) return last;
  auto table = std::make_shared<std::array<float, 256>>();
  for (size_t id = 0; id < 256; ++id) {
    const float length = static_cast<float>(count_of_fieldnorm_id(static_cast<uint8_t>(id)));
    (*table)[id] = ((length * kBm25B) / average_fieldnorm + 0.25f) * kBm25K1;
  }
  last = std::move(table);
  last_bits = bits;
  return last;
}

// The searcher's statistics with the terms' document frequencies already
// summed over its segments.
class SummedStatistics final : public Bm25StatisticsProvider {
 public:
  SummedStatistics(const Searcher& searcher, std::span<const Term> terms,
                   std::span<const uint64_t> doc_freqs, uint64_t tokens)
      : searcher_(searcher), terms_(terms), doc_freqs_(doc_freqs), tokens_(tokens) {}
  // Asked only for the terms' field.
  Result<uint64_t> total_num_tokens(Field field) const override {
    if (!terms_.empty() && field == terms_[0].field()) return tokens_;
    return searcher_.total_num_tokens(field);
  }
  Result<uint64_t> total_num_docs() const override { return searcher_.total_num_docs(); }
  // Asked only for the terms it was made with.
  Result<uint64_t> doc_freq(const Term& term) const override {
    for (size_t i = 0; i < terms_.size(); ++i)
      if (terms_[i] == term) return doc_freqs_[i];
    return searcher_.doc_freq(term);
  }

 private:
  const Searcher& searcher_;
  std::span<const Term> terms_;
  std::span<const uint64_t> doc_freqs_;
  uint64_t tokens_;
};

// `n` values, on the stack up to N of them, on the heap beyond.
template <typename T, size_t N>
class FewOrMany {
 public:
  explicit FewOrMany(size_t n) : n_(n) {
    if (n > N) many_.resize(n);
  }
  std::span<T> span() { return n_ > N ? std::span<T>(many_) : std::span<T>(few_.data(), n_); }

 private:
  size_t n_;
  std::array<T, N> few_{};
  std::vector<T> many_;
};

// Asks for the first bytes of a term's postings in memory now, where the
// field's are resident: the walk over the segments that follows the
// lookups reads them one segment after another, and each would wait for its
// own otherwise.
void prefetch_postings(const InvertedIndexReader& inverted, const TermInfo& info) {
  if (auto postings = inverted.resident_postings();
      postings && info.postings_start < postings->size())
    __builtin_prefetch(postings->data() + info.postings_start);
}

}  // namespace

const SegmentTermInfo* find_term_info(const SegmentTermInfos& infos, const SegmentId& segment) {
  for (const SegmentTermInfo& entry : infos)
    if (entry.segment == segment) return &entry;
  return nullptr;
}

Bm25Weight::Bm25Weight(std::optional<Explanation> idf_explain, float average_fieldnorm)
    : Bm25Weight(idf_explain ? IdfForm::Given : IdfForm::None,
                 idf_explain ? idf_explain->value() : 0.0f, average_fieldnorm) {
  if (idf_explain) given_idf_ = std::make_shared<const Explanation>(std::move(*idf_explain));
}

Bm25Weight::Bm25Weight(IdfForm form, float idf, float average_fieldnorm)
    : idf_form_(form),
      idf_(idf),
      weight_(idf * 2.2f),
      cache_(length_factors(average_fieldnorm)),
      average_fieldnorm_(average_fieldnorm) {}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                    float average_fieldnorm) {
  Bm25Weight w(IdfForm::OneTerm, bm25_idf(doc_freq, total_num_docs), average_fieldnorm);
  w.doc_freq_ = doc_freq;
  w.doc_count_ = total_num_docs;
  return w;
}

Bm25Weight Bm25Weight::for_one_term_without_explain(uint64_t doc_freq, uint64_t total_num_docs,
                                                    float average_fieldnorm) {
  return Bm25Weight(IdfForm::None, bm25_idf(doc_freq, total_num_docs), average_fieldnorm);
}

std::optional<Explanation> Bm25Weight::idf_explain() const {
  switch (idf_form_) {
    case IdfForm::None:
      return std::nullopt;
    case IdfForm::OneTerm:
      return one_term_idf_explain(doc_freq_, doc_count_);
    case IdfForm::Sum:
      return Explanation("idf", idf_);
    case IdfForm::Given:
      return *given_idf_;
  }
  return std::nullopt;
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics,
                                         std::span<const Term> terms) {
  PW_ASSERT_MSG(!terms.empty(), "Bm25 requires at least one term");
  const Field field = terms[0].field();
  for (const Term& t : terms)
    PW_ASSERT_MSG(t.field() == field, "All terms must belong to the same field.");
  auto tokens = statistics.total_num_tokens(field);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto docs = statistics.total_num_docs();
  if (!docs) return std::unexpected(std::move(docs.error()));
  const float average = static_cast<float>(*tokens) / static_cast<float>(*docs);
  if (terms.size() == 1) {
    auto n = statistics.doc_freq(terms[0]);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > *docs) return std::unexpected(damaged_statistics(*n, *docs));
    return for_one_term(*n, *docs, average);
  }
  float idf = 0.0f;
  for (const Term& t : terms) {
    auto n = statistics.doc_freq(t);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > *docs) return std::unexpected(damaged_statistics(*n, *docs));
    idf += idf_unchecked(*n, *docs);
  }
  return Bm25Weight(IdfForm::Sum, idf, average);
}

Result<Bm25Weight> Bm25Weight::for_terms_of_searcher(const Searcher& searcher,
                                                     std::span<const Term> terms,
                                                     std::vector<SegmentTermInfos>& infos) {
  infos.assign(terms.size(), {});
  return for_terms_of_searcher(searcher, terms, std::span(infos));
}

Result<Bm25Weight> Bm25Weight::for_terms_of_searcher(const Searcher& searcher,
                                                     std::span<const Term> terms,
                                                     std::span<SegmentTermInfos> infos) {
  PW_ASSERT_MSG(!terms.empty(), "Bm25 requires at least one term");
  PW_ASSERT_MSG(infos.size() == terms.size(), "one list of entries per term");
  const Field field = terms[0].field();
  for (const Term& t : terms)
    PW_ASSERT_MSG(t.field() == field, "All terms must belong to the same field.");
  const std::vector<SegmentReader>& readers = searcher.segment_readers();
  for (SegmentTermInfos& list : infos) {
    list.clear();
    list.reserve(readers.size());
  }
  // The sums, the segments' readers and the lookups' answers on the stack
  // for the few terms and segments of most queries.
  FewOrMany<uint64_t, 8> freqs(terms.size());
  const std::span<uint64_t> doc_freqs = freqs.span();
  // The terms share one field: its reader is looked up once per segment,
  // and its token counts summed on the way.
  uint64_t tokens = 0;
  FewOrMany<std::shared_ptr<const InvertedIndexReader>, 16> held(readers.size());
  FewOrMany<const TermDictionary*, 16> held_dicts(readers.size());
  const std::span<std::shared_ptr<const InvertedIndexReader>> inverted = held.span();
  const std::span<const TermDictionary*> dict_of = held_dicts.span();
  std::optional<TessivoError> unopened;
  size_t opened = 0;
  for (const SegmentReader& r : readers) {
    auto reader = r.inverted_index(field);
    if (!reader) {
      unopened = std::move(reader.error());
      break;
    }
    tokens += (*reader)->total_num_tokens();
    dict_of[opened] = &(*reader)->termdict();
    inverted[opened++] = std::move(*reader);
  }
  const std::span<const TermDictionary* const> dicts = dict_of.first(opened);
  // Each term is looked up in every segment opened, side by side. The first
  // failure in the order of segments, and within one of terms, is the one
  // reported: a lookup's before the next segment's reader's.
  FewOrMany<IoResult<std::optional<TermInfo>>, 32> answers(opened * terms.size());
  const std::span<IoResult<std::optional<TermInfo>>> found = answers.span();
  for (size_t i = 0; i < terms.size(); ++i)
    TermDictionary::get_in_each(dicts, terms[i].serialized_value_bytes(),
                                found.subspan(i * opened, opened));
  for (size_t s = 0; s < opened; ++s) {
    for (size_t i = 0; i < terms.size(); ++i) {
      auto& info = found[i * opened + s];
      if (!info) return std::unexpected(TessivoError(std::move(info.error())));
      if (*info) {
        doc_freqs[i] += (*info)->doc_freq;
        prefetch_postings(*inverted[s], **info);
      }
      // The last term's entry takes the segment's handle on the reader.
      infos[i].push_back(
          SegmentTermInfo{readers[s].segment_id(), *info,
                          i + 1 == terms.size() ? std::move(inverted[s]) : inverted[s]});
    }
  }
  if (unopened) return std::unexpected(std::move(*unopened));
  return for_terms(SummedStatistics(searcher, terms, doc_freqs, tokens), terms);
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight w = *this;
  if (boost != 1.0f) w.weight_ = weight_ * boost;
  return w;
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const float tf = static_cast<float>(term_freq);
  const float norm = tf / ((*cache_)[fieldnorm_id] + tf);
  Explanation top("TermQuery, product of...", weight_ * norm);
  top.add_const("(K1+1)", 2.2f);
  if (auto idf = idf_explain()) top.add_detail(std::move(*idf));
  Explanation tf_node("freq / (freq + k1 * (1 - b + b * dl / avgdl))", norm);
  tf_node.add_const("freq, occurrences of term within document", tf);
  tf_node.add_const("k1, term saturation parameter", kBm25K1);
  tf_node.add_const("b, length normalization parameter", kBm25B);
  tf_node.add_const("dl, length of field", static_cast<float>(count_of_fieldnorm_id(fieldnorm_id)));
  tf_node.add_const("avgdl, average length of field", average_fieldnorm_);
  top.add_detail(std::move(tf_node));
  return top;
}

}  // namespace tessivo
