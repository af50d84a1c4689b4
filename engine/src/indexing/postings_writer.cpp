/*
 * Collects postings in memory and writes them out in sorted order. Each term in the term map owns
 * a small recorder, whose postings are appended as VInts to a stream in an arena; record() updates
 * it for every occurrence. At the end serialize_postings sorts the terms by field, JSON path and
 * value, and hands each field's run to that field's writer, which has the recorders decode their
 * streams into the field serializer. Document ids must never decrease between calls for a term,
 * because they are stored as unsigned differences.
 */
#include "tessivo/indexing/postings_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "indexing/messages.h"
#include "tessivo/common/log.h"

namespace tessivo::indexing {

using arena::Addr;
using arena::ExpUnrolledLinkedListWriter;
using arena::IndexingContext;
using arena::MemoryArena;

namespace {

// Decodes the VInts of a stream the recorders wrote themselves.
class VIntReader {
 public:
  explicit VIntReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return pos_ >= bytes_.size(); }
  // Reads seven bits per byte, lowest group first, until a byte with 0x80 set, which marks the end
  // and not a continuation. The bytes 0x2C 0x82 give 44 + (2 << 7) = 300.
  uint32_t next() {
    uint32_t v = 0;
    for (uint32_t shift = 0; pos_ < bytes_.size(); shift += 7) {
      const uint8_t b = bytes_[pos_++];
      // Shifting a 32-bit value by 32 or more is undefined, so the bits of any further bytes are
      // dropped.
      if (shift < 32) v |= uint32_t(b & 0x7F) << shift;
      if (b & 0x80) break;
    }
    return v;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Up to three VInts (of a u32: at most 5 bytes each, the last byte of each
// carrying 0x80), appended to a stream in one go.
class VIntBatch {
 public:
  // There is no bounds check, so one batch may take at most three values, which fill the 15 bytes
  // in the worst case.
  VIntBatch& add(uint32_t v) {
    while (v >= 0x80) {
      buf_[len_++] = uint8_t(v & 0x7F);
      v >>= 7;
    }
    buf_[len_++] = uint8_t(v | 0x80);
    return *this;
  }
  void append_to(arena::ExpUnrolledLinkedList& stream, MemoryArena& arena) const {
    stream.extend_from_slice(arena, std::span<const uint8_t>(buf_, len_));
  }

 private:
  uint8_t buf_[15];
  size_t len_ = 0;
};

// Copies the stream into the lender's buffer and reads it from there.
VIntReader read_stream(const arena::ExpUnrolledLinkedList& stream, const MemoryArena& arena,
                       BufferLender& lender) {
  // Clearing keeps the capacity, so one buffer serves many terms. The returned reader points into
  // it and is only valid until the next read with the same lender.
  lender.bytes.clear();
  stream.read_to_end(arena, lender.bytes);
  return VIntReader(lender.bytes);
}

}  // namespace

// Works on a copy of the recorder and returns the updated one, which the term map then stores.
// After document 3, another hit in document 3 appends nothing, and a hit in document 7 appends the
// difference 4.
DocIdRecorder DocIdRecorder::record(std::optional<DocIdRecorder> existing, uint32_t doc, uint32_t,
                                    MemoryArena& arena) {
  DocIdRecorder r = existing.value_or(DocIdRecorder{});
  // The test for a missing recorder makes sure the first document is written even if its id equals
  // last_doc in a fresh recorder.
  if (!existing || doc != r.last_doc) {
    VIntBatch().add(doc - r.last_doc).append_to(r.stream, arena);
    r.last_doc = doc;
  }
  return r;
}

// Adds the differences up again from 0. Every document is passed on with frequency 0 and no
// positions, as neither was recorded.
IoResult<void> DocIdRecorder::serialize(const MemoryArena& arena, BufferLender& lender,
                                        postings::FieldSerializer& out) const {
  VIntReader in = read_stream(stream, arena, lender);
  uint32_t doc = 0;
  while (!in.empty()) {
    doc += in.next();
    out.write_doc(doc, 0, {});
  }
  return {};
}

// A document's frequency is known only once the next document arrives, so the stream lags behind:
// the count of the latest document stays in last_doc_tf. Hits in documents 2, 2 and 5 leave the
// stream 2, 2, 3 (first id, its count, difference to 5) and last_doc_tf at 1.
TermFrequencyRecorder TermFrequencyRecorder::record(std::optional<TermFrequencyRecorder> existing,
                                                    uint32_t doc, uint32_t, MemoryArena& arena) {
  if (!existing) {
    TermFrequencyRecorder r;
    VIntBatch().add(doc).append_to(r.stream, arena);
    r.last_doc = doc;
    r.last_doc_tf = 1;
    r.docs_seen = 1;
    return r;
  }
  TermFrequencyRecorder r = *existing;
  if (doc == r.last_doc) {
    ++r.last_doc_tf;
    return r;
  }
  // The finished count of the previous document has to go in front of the new difference, as
  // serialize reads the two in turn.
  VIntBatch().add(r.last_doc_tf).add(doc - r.last_doc).append_to(r.stream, arena);
  ++r.docs_seen;
  r.last_doc = doc;
  r.last_doc_tf = 1;
  return r;
}

IoResult<void> TermFrequencyRecorder::serialize(const MemoryArena& arena, BufferLender& lender,
                                                postings::FieldSerializer& out) const {
  VIntReader in = read_stream(stream, arena, lender);
  uint32_t doc = 0;
  while (!in.empty()) {
    doc += in.next();
    // The stream stops right after the last document's difference, so that document takes its
    // count from last_doc_tf.
    const uint32_t tf = in.empty() ? last_doc_tf : in.next();
    out.write_doc(doc, tf, {});
  }
  return {};
}

// Stores each position plus one, which leaves 0 free as the mark between documents. Positions 0
// and 2 in document 4 and position 1 in document 6 give the stream 4, 1, 3, 0, 2, 2.
TfAndPositionRecorder TfAndPositionRecorder::record(std::optional<TfAndPositionRecorder> existing,
                                                    uint32_t doc, uint32_t pos,
                                                    MemoryArena& arena) {
  TfAndPositionRecorder r;
  VIntBatch bytes;
  if (!existing) {
    bytes.add(doc);
    r.last_doc = doc;
    r.docs_seen = 1;
  } else {
    r = *existing;
    if (doc != r.last_doc) {
      // The 0 closes the previous document's positions, and the difference to the new document
      // follows it.
      bytes.add(0).add(doc - r.last_doc);
      ++r.docs_seen;
      r.last_doc = doc;
    }
  }
  bytes.add(pos + 1).append_to(r.stream, arena);
  return r;
}

IoResult<void> TfAndPositionRecorder::serialize(const MemoryArena& arena, BufferLender& lender,
                                                postings::FieldSerializer& out) const {
  VIntReader in = read_stream(stream, arena, lender);
  uint32_t doc = 0;
  while (!in.empty()) {
    doc += in.next();
    lender.deltas.clear();
    // Starting from 1 undoes the plus one for the first position; in later differences it cancels
    // out. The stored values 1 and 3 become the deltas 0 and 2.
    uint32_t previous = 1;
    while (!in.empty()) {
      const uint32_t v = in.next();
      // Either this mark or the end of the stream finishes a document; the last document has no
      // mark.
      if (v == 0) break;
      lender.deltas.push_back(v - previous);
      previous = v;
    }
    // The frequency is not stored: it equals the number of positions read.
    out.write_doc(doc, static_cast<uint32_t>(lender.deltas.size()), lender.deltas);
  }
  return {};
}

template <typename Recorder>
void SpecializedPostingsWriter<Recorder>::record(uint32_t doc, uint32_t position,
                                                 const IndexingTerm& term, IndexingContext& ctx) {
  // Counts every occurrence, repeated ones included; serialize_postings passes the sum on when it
  // opens the field.
  ++total_num_tokens_;
  // The term map keeps keys of at most 65,535 bytes; longer byte values are
  // cut there.
  auto key = term.key();
  if (key.size() > arena::kMaxKeyLen) key = key.first(arena::kMaxKeyLen);
  // Streams grow in this arena, while the recorders themselves are kept in the term map's own
  // arena, from which serialize_one_term reads them.
  MemoryArena& stream_arena = ctx.arena;
  ctx.term_index.mutate_or_create<Recorder>(key, [&](std::optional<Recorder> existing) {
    return Recorder::record(existing, doc, position, stream_arena);
  });
}

// Records every token of one text behind the prefix already in the term, which is the field id
// and, for JSON, the path id and type code. pos carries positions and counts from one value of a
// field to the next. On return the term holds just the prefix again, ready for the next value.
template <typename Recorder>
void SpecializedPostingsWriter<Recorder>::index_text(uint32_t doc, TokenStream& stream,
                                                     IndexingTerm& term, IndexingContext& ctx,
                                                     IndexingPosition& pos) {
  const size_t prefix = term.len();
  // A token must fit the term map's key limit behind the prefix (which only
  // JSON prefixes can make tighter than kMaxTokenLen).
  const size_t limit = std::min(kMaxTokenLen, arena::kMaxKeyLen - std::min(prefix, size_t{65535}));
  uint32_t end = pos.next_position;
  uint32_t count = 0;
  while (stream.advance()) {
    const Token& token = stream.token();
    if (token.text.size() > limit) {
      TESSIVO_LOG(Warning, messages::kPostingsWriterTarget, fmt::runtime(messages::kTokenTooLong),
                  token.text.size(), limit);
      // A dropped token does not shift its neighbours, because positions come from the tokenizer;
      // it is left out of the token count, though.
      continue;
    }
    // Removes the previous token and leaves the prefix in place.
    term.truncate(prefix);
    term.append_bytes(token.text);
    const uint32_t start = pos.next_position + static_cast<uint32_t>(token.position);
    // Tokens may overlap or span several positions, so the furthest end is kept and not simply
    // that of the last token.
    end = std::max(end, start + static_cast<uint32_t>(token.position_length));
    record(doc, start, term, ctx);
    ++count;
  }
  // The extra one leaves a gap, so a phrase cannot match across two values. From 0, two tokens of
  // length 1 at 0 and 1 give end 2, and the next value starts at 3. A text without tokens still
  // moves the start by one.
  pos.next_position = end + 1;
  pos.token_count += count;
  term.truncate(prefix);
}

template <typename Recorder>
IoResult<void> SpecializedPostingsWriter<Recorder>::serialize_one_term(
    std::span<const uint8_t> term, Addr recorder, BufferLender& lender, const IndexingContext& ctx,
    postings::FieldSerializer& out) {
  // The arena holds plain bytes, so Recorder must be the very type the term was recorded with.
  const Recorder r = ctx.term_index.arena().read<Recorder>(recorder);
  if (auto s = out.new_term(term, r.doc_freq(), Recorder::kHasFreqs); !s) return s;
  if (auto s = r.serialize(ctx.arena, lender, out); !s) return s;
  return out.close_term();
}

template <typename Recorder>
IoResult<void> SpecializedPostingsWriter<Recorder>::serialize(std::span<const TermAddr> terms,
                                                              std::span<const std::string>,
                                                              const IndexingContext& ctx,
                                                              postings::FieldSerializer& out) {
  // One lender for the whole run lets its buffers be reused from term to term.
  BufferLender lender;
  for (const TermAddr& t : terms)
    if (auto r = serialize_one_term(t.term, t.recorder, lender, ctx, out); !r) return r;
  return {};
}

// Writes JSON terms with the path spelled out: path text, a zero byte, the type code, the value.
// The path id used while indexing means nothing outside this context and is left out of the
// output.
template <typename Recorder>
IoResult<void> JsonPostingsWriter<Recorder>::serialize(std::span<const TermAddr> terms,
                                                       std::span<const std::string> json_paths,
                                                       const IndexingContext& ctx,
                                                       postings::FieldSerializer& out) {
  BufferLender lender;
  std::vector<uint8_t> term;
  term.reserve(48);
  std::optional<uint32_t> current_path;
  size_t path_end = 0;
  for (const TermAddr& t : terms) {
    // Terms arrive sorted by path, so the path bytes are rebuilt only when the path changes. The
    // optional starts empty and differs from every id, so the first term builds them as well.
    if (current_path != t.ordered_path_id) {
      current_path = t.ordered_path_id;
      term.clear();
      // A NUL in the path would read as its end, so it is written as the digit 0.
      for (char c : json_paths[t.ordered_path_id]) term.push_back(c == '\0' ? '0' : uint8_t(c));
      term.push_back(0);
      path_end = term.size();
    } else {
      // Same path as before: keeps its text and the closing zero, and drops the old value.
      term.resize(path_end);
    }
    term.insert(term.end(), t.term.begin(), t.term.end());
    // With field and path id already cut off, the first byte left is the type code.
    const std::optional<Type> type = t.term.empty() ? std::nullopt : type_from_code(t.term[0]);
    if (!type) return io_fail(IoErrorKind::InvalidData, messages::kInvalidJsonTypeCode);
    // Only text inside JSON follows the field's record option. Every other type is read back
    // through DocIdRecorder, so such terms have to be recorded with it too.
    auto r = *type == Type::Str ? SpecializedPostingsWriter<Recorder>::serialize_one_term(
                                      term, t.recorder, lender, ctx, out)
                                : SpecializedPostingsWriter<DocIdRecorder>::serialize_one_term(
                                      term, t.recorder, lender, ctx, out);
    if (!r) return r;
  }
  return {};
}

// The template bodies live in this file, so a new recorder type needs its own lines here before
// other files can link against it.
template class SpecializedPostingsWriter<DocIdRecorder>;
template class SpecializedPostingsWriter<TermFrequencyRecorder>;
template class SpecializedPostingsWriter<TfAndPositionRecorder>;
template class JsonPostingsWriter<DocIdRecorder>;
template class JsonPostingsWriter<TermFrequencyRecorder>;
template class JsonPostingsWriter<TfAndPositionRecorder>;

// Picks the writer from field kind and record option. Kinds other than text and JSON, and fields
// with no option set, fall back to recording document ids only.
std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const FieldEntry& entry) {
  const FieldType& type = entry.field_type();
  std::optional<IndexRecordOption> option;
  if (type.kind() == FieldKind::Str || type.kind() == FieldKind::JsonObject)
    option = type.index_record_option();
  const IndexRecordOption record = option.value_or(IndexRecordOption::Basic);
  if (type.kind() == FieldKind::JsonObject) {
    switch (record) {
      case IndexRecordOption::Basic:
        return std::make_unique<JsonPostingsWriter<DocIdRecorder>>();
      case IndexRecordOption::WithFreqs:
        return std::make_unique<JsonPostingsWriter<TermFrequencyRecorder>>();
      case IndexRecordOption::WithFreqsAndPositions:
        return std::make_unique<JsonPostingsWriter<TfAndPositionRecorder>>();
    }
  }
  switch (record) {
    case IndexRecordOption::Basic:
      break;
    case IndexRecordOption::WithFreqs:
      return std::make_unique<SpecializedPostingsWriter<TermFrequencyRecorder>>();
    case IndexRecordOption::WithFreqsAndPositions:
      return std::make_unique<SpecializedPostingsWriter<TfAndPositionRecorder>>();
  }
  return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
}

// Makes a writer for every field, indexed or not, so that a field id can serve directly as the
// position in writers_. The schema has to list its entries in id order for this to hold.
PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const Schema& schema) {
  PerFieldPostingsWriter w;
  for (const FieldEntry& entry : schema.entries())
    w.writers_.push_back(posting_writer_from_field_entry(entry));
  return w;
}

PostingsWriter& PerFieldPostingsWriter::get_for_field(Field field) {
  PW_ASSERT(field.id < writers_.size());
  return *writers_[field.id];
}

const PostingsWriter& PerFieldPostingsWriter::get_for_field(Field field) const {
  PW_ASSERT(field.id < writers_.size());
  return *writers_[field.id];
}

// Writes all postings in three steps: gather the terms with path ids replaced by ranks, sort them,
// then write field by field. The gathered terms borrow their bytes from the term map, so ctx must
// stay unchanged until the last field is written.
Result<void> serialize_postings(const IndexingContext& ctx, const Schema& schema,
                                PerFieldPostingsWriter& writers, const FieldNormReaders& fieldnorms,
                                postings::InvertedIndexSerializer& serializer) {
  // JSON paths get their rank in byte order.
  const auto& paths = ctx.path_to_unordered_id;
  // While indexing, paths got ids as they turned up. Here each id is mapped to its rank, so
  // comparing two ranks gives the same answer as comparing the path texts.
  const std::vector<uint32_t> ordered_of = paths.unordered_id_to_ordered_id();
  std::vector<std::string> path_texts(paths.len());
  // Stored by rank, as the JSON writer looks texts up by ordered_path_id.
  for (uint32_t u = 0; u < paths.len(); ++u) path_texts[ordered_of[u]] = paths.path(u);

  std::vector<bool> is_json(schema.field_count());
  for (const auto& [field, entry] : schema.fields())
    is_json[field.id] = entry->field_type().kind() == FieldKind::JsonObject;

  std::vector<TermAddr> terms;
  terms.reserve(ctx.term_index.len());
  ctx.term_index.for_each([&](std::span<const uint8_t> key, Addr addr) {
    PW_ASSERT(key.size() >= 4);
    TermAddr t;
    t.field = pw::load_be<uint32_t>(key.data());
    t.recorder = addr;
    PW_ASSERT(t.field < is_json.size());
    // A JSON key is 4 bytes of field id, 4 bytes of path id, then type code and value; any other
    // key has the value right after the field id.
    if (is_json[t.field]) {
      PW_ASSERT(key.size() >= 8);
      const uint32_t unordered = pw::load_be<uint32_t>(key.data() + 4);
      PW_ASSERT(unordered < ordered_of.size());
      t.ordered_path_id = ordered_of[unordered];
      t.term = key.subspan(8);
    } else {
      t.term = key.subspan(4);
    }
    terms.push_back(t);
  });
  // Field, then path rank, then bytes is the order the finished terms have, since a JSON term
  // starts with its path text. It also makes the terms of one field contiguous, which the loop
  // below needs.
  std::sort(terms.begin(), terms.end(), [](const TermAddr& a, const TermAddr& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });

  // Each round handles one run of terms that share a field. A field without any term forms no run
  // and is not opened in the serializer.
  for (size_t begin = 0; begin < terms.size();) {
    size_t end = begin;
    while (end < terms.size() && terms[end].field == terms[begin].field) ++end;
    const Field field{terms[begin].field};
    std::optional<FieldNormReader> norms;
    // Two layers: nothing means there are no norms for this field, which is fine, while a reader
    // that failed to open stops the whole write.
    if (auto reader = fieldnorms.get_field(field)) {
      if (!*reader) return std::unexpected(std::move(reader->error()));
      norms = std::move(**reader);
    }
    PostingsWriter& writer = writers.get_for_field(field);
    auto field_serializer =
        serializer.new_field(field, writer.total_num_tokens(), norms ? &*norms : nullptr);
    if (!field_serializer)
      return std::unexpected(TessivoError(std::move(field_serializer.error())));
    const std::span<const TermAddr> run(terms.data() + begin, end - begin);
    if (auto r = writer.serialize(run, path_texts, ctx, *field_serializer); !r)
      return std::unexpected(TessivoError(std::move(r.error())));
    // The field is closed before the next one is opened on the same serializer.
    if (auto r = field_serializer->close(); !r)
      return std::unexpected(TessivoError(std::move(r.error())));
    begin = end;
  }
  return {};
}

}  // namespace tessivo::indexing
