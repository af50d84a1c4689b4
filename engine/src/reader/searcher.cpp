/*
 * Presents the segments of one index generation as a single searchable view. Creation opens one
 * document store per segment reader, in the same order, so a segment ordinal selects both the
 * reader and its store. The counts and statistics are sums over the segments, and the first
 * segment that fails ends the call with its error. The helpers around it decide whether a query
 * gets scoring statistics, carry document addresses to and from JSON, and record which segments a
 * generation holds.
 */
#include "tessivo/reader/searcher.h"

#include <array>

#include "base/internal_fault.h"
#include "index/messages.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {

EnableScoring EnableScoring::enabled_from_statistics_provider(
    const Bm25StatisticsProvider& provider, const Searcher& searcher) {
  // Pointers to the arguments are passed on, not copies, so the provider and the searcher must
  // outlive the use of the result.
  return EnableScoring(&searcher.schema(), &searcher, &provider);
}

EnableScoring EnableScoring::enabled_from_searcher(const Searcher& searcher) {
  // The searcher fills both roles: it supplies the statistics and is the searcher they are applied
  // to.
  return enabled_from_statistics_provider(searcher, searcher);
}

EnableScoring EnableScoring::disabled_from_searcher(const Searcher& searcher) {
  // The null provider is what sets this apart from the enabled form; schema and searcher are still
  // passed.
  return EnableScoring(&searcher.schema(), &searcher, nullptr);
}

pw::json::Value DocAddress::to_json() const {
  pw::json::Value v = jsonw::object();
  jsonw::add(v, "segment_ord", jsonw::u64(segment_ord));
  jsonw::add(v, "doc_id", jsonw::u64(doc_id));
  return v;
}

std::expected<DocAddress, pw::json::Error> DocAddress::from_json(const pw::json::Value& value) {
  // The slots read below follow this order, slot 0 being the segment and slot 1 the document.
  // Reordering the entries without the reads would swap the two numbers.
  static constexpr std::array<pw::json::FieldSpec, 2> kFields = {
      pw::json::FieldSpec{"segment_ord", true}, pw::json::FieldSpec{"doc_id", true}};
  if (value.kind != pw::json::Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(value, "struct DocAddress"));
  auto slots = pw::json::read_record(value, "struct DocAddress", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  auto ord = pw::json::read_u32(*(*slots)[0]);
  if (!ord) return std::unexpected(std::move(ord.error()));
  auto doc = pw::json::read_u32(*(*slots)[1]);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return DocAddress{*ord, *doc};
}

SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<SegmentReader>& readers, uint64_t generation_id) {
  SearcherGeneration g;
  g.generation_id = generation_id;
  // The delete opstamp is part of the record, so the same segment with newer deletes makes a
  // different generation content even though its id is unchanged.
  for (const SegmentReader& r : readers) g.segments[r.segment_id()] = r.delete_opstamp();
  return g;
}

IoResult<Searcher> Searcher::create(Schema schema, Index index, std::vector<SegmentReader> readers,
                                    TrackedGeneration generation,
                                    size_t doc_store_cache_num_blocks) {
  // The tracked generation must describe exactly these readers. Only the segment maps are
  // compared, so the id 0 given to the temporary has no effect.
  PW_ASSERT_MSG(
      SearcherGeneration::from_segment_readers(readers, 0).segments == generation->segments,
      std::string(messages::kGenerationMismatch));
  std::vector<StoreReader> stores;
  stores.reserve(readers.size());
  for (const SegmentReader& r : readers) {
    auto store = r.get_store_reader(doc_store_cache_num_blocks);
    if (!store) return std::unexpected(std::move(store.error()));
    stores.push_back(std::move(*store));
  }
  // The readers are moved only here, after the loop above has used them to open the stores.
  return Searcher(
      std::make_shared<const Inner>(Inner{std::move(schema), std::move(index), std::move(readers),
                                          std::move(stores), std::move(generation)}));
}

const SegmentReader& Searcher::segment_reader(uint32_t ord) const {
  // The ordinal is the position in the reader list, not a segment id; with 3 segments, 0 to 2 are
  // valid.
  PW_ASSERT(ord < inner_->segment_readers.size());
  return inner_->segment_readers[ord];
}

uint64_t Searcher::num_docs() const {
  uint64_t total = 0;
  for (const SegmentReader& r : inner_->segment_readers) total += r.num_docs();
  return total;
}

// The document id is local to its segment, so it means nothing without the ordinal beside it.
Result<CompactDoc> Searcher::doc(DocAddress address) const {
  PW_ASSERT(address.segment_ord < inner_->store_readers.size());
  return inner_->store_readers[address.segment_ord].get(address.doc_id);
}

Result<void> Searcher::check_mapped_reads() const {
  for (const SegmentReader& r : inner_->segment_readers)
    if (auto sound = r.check_mapped_reads(); !sound) [[unlikely]]
      return sound;
  return {};
}

CacheStats Searcher::doc_store_cache_stats() const {
  CacheStats total;
  for (const StoreReader& s : inner_->store_readers) total += s.cache_stats();
  return total;
}

Result<uint64_t> Searcher::total_num_tokens(Field field) const {
  uint64_t total = 0;
  for (const SegmentReader& r : inner_->segment_readers) {
    auto inverted = r.inverted_index(field);
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    total += (*inverted)->total_num_tokens();
  }
  return total;
}

Result<uint64_t> Searcher::total_num_docs() const {
  uint64_t total = 0;
  // Adds max_doc, which still includes deleted documents, where num_docs() adds up the living
  // ones. A segment of 10 documents with 3 deleted gives 10 here and 7 there.
  for (const SegmentReader& r : inner_->segment_readers) total += r.max_doc();
  return total;
}

Result<uint64_t> Searcher::doc_freq(const Term& term) const {
  uint64_t total = 0;
  for (const SegmentReader& r : inner_->segment_readers) {
    auto inverted = r.inverted_index(term.field());
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    auto freq = (*inverted)->doc_freq(term);
    if (!freq) return std::unexpected(TessivoError(std::move(freq.error())));
    // The sum is 64 bits wide, since the 32-bit counts of several segments together can exceed 32
    // bits. A segment that lacks the term adds 0.
    total += *freq;
  }
  return total;
}

std::string Searcher::debug_string() const {
  std::string out = "Searcher([";
  for (size_t i = 0; i < inner_->segment_readers.size(); ++i) {
    if (i) out += ", ";
    out += inner_->segment_readers[i].segment_id().debug_string();
  }
  return out + "])";
}

}  // namespace tessivo
