// Opening, lookups and writing of a field's term dictionary; the section
// layout is drawn in tessivo/termdict/term_dictionary.h.
#include "tessivo/termdict/term_dictionary.h"

#include <algorithm>
#include <array>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "termdict/messages.h"

namespace tessivo {
namespace {

namespace msg = termdict_messages;
// Written into the footer by finish_fst_level() and compared by open_fst_level(); the two must
// change together.
constexpr uint32_t kFstDictVersion = 1;

}  // namespace

const char* dictionary_type_name(DictionaryType t) {
  return t == DictionaryType::Fst ? "Fst" : "SSTable";
}

IoError convert_fst_error(const fst::Error& e) {
  return IoError::custom(IoErrorKind::Other, e.to_string());
}

// The last 4 bytes name the dictionary type, and the rest goes to open_fst_level(). A known but
// unsupported type gets another message than an unknown number.
IoResult<TermDictionary> TermDictionary::open(const FileSlice& slice) {
  if (slice.len() < 4) return io_fail(IoErrorKind::UnexpectedEof, msg::kEof);
  auto [rest, type_slice] = slice.split_from_end(4);
  auto type_bytes = type_slice.read_bytes();
  if (!type_bytes) return std::unexpected(type_bytes.error());
  const uint32_t type = pw::load_le<uint32_t>(type_bytes->data());
  if (type == uint32_t(DictionaryType::Fst)) return open_fst_level(rest);
  if (type == uint32_t(DictionaryType::SSTable)) {
    return io_fail(IoErrorKind::Other, msg::fill(msg::kUnsupportedDictType,
                                                 {dictionary_type_name(DictionaryType::Fst),
                                                  dictionary_type_name(DictionaryType::SSTable)}));
  }
  return io_fail(IoErrorKind::Other, msg::fill(msg::kUnknownDictType, {std::to_string(type)}));
}

// Reads the sections from the end: a 12-byte footer with the store's length and the version,
// before it the term info store, before that the FST. The FST's length is not stored: in a body of
// 1000 bytes with a store of 300, it is the first 700.
IoResult<TermDictionary> TermDictionary::open_fst_level(const FileSlice& slice) {
  if (slice.len() < 12) return io_fail(IoErrorKind::UnexpectedEof, msg::kEof);
  auto [body, footer_slice] = slice.split_from_end(12);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  const uint64_t store_len = pw::load_le<uint64_t>(footer->data());
  const uint32_t version = pw::load_le<uint32_t>(footer->data() + 8);
  if (version != kFstDictVersion) {
    return io_fail(IoErrorKind::Other,
                   msg::fill(msg::kUnsupportedFstVersion,
                             {std::to_string(kFstDictVersion), std::to_string(version)}));
  }
  // The length comes from the file and must be within the body before it is used to split it.
  if (store_len > body.len()) {
    return io_fail(
        IoErrorKind::InvalidData,
        msg::fill(msg::kStoreTooLong, {std::to_string(store_len), std::to_string(body.len())}));
  }
  auto [fst_slice, store_slice] = body.split_from_end(size_t(store_len));
  auto fst_bytes = fst_slice.read_bytes();
  if (!fst_bytes) return std::unexpected(fst_bytes.error());
  // The bytes move into shared ownership before the slice is taken. The FST receives the owner
  // along with the slice, as it has to outlive this call.
  auto owner = std::make_shared<const OwnedBytes>(std::move(*fst_bytes));
  auto fst = fst::Fst::open(owner->as_slice(), owner);
  if (!fst) {
    return io_fail(IoErrorKind::InvalidData,
                   msg::fill(msg::kFstCorrupted, {fst.error().debug_string()}));
  }
  auto store = TermInfoStore::open(store_slice);
  if (!store) return std::unexpected(store.error());
  return TermDictionary(std::make_shared<const Inner>(Inner{std::move(*fst), std::move(*store)}));
}

// Runs the real builder without any key, once, on first use. It stops at finish_fst_level(), so
// the type tag is absent and the result must be opened with open_fst_level(), not open().
const FileSlice& TermDictionary::empty_term_dict_file() {
  static const FileSlice file = [] {
    std::vector<uint8_t> bytes;
    VecWriter out(bytes);
    TermDictionaryBuilder builder(out);
    auto r = builder.finish_fst_level();
    if (!r)
      pw::internal_fault("building the empty term dictionary failed: {}", r.error().to_string());
    return FileSlice(std::move(bytes));
  }();
  return file;
}

TermDictionary TermDictionary::empty() {
  auto dict = open_fst_level(empty_term_dict_file());
  if (!dict)
    pw::internal_fault("opening the empty term dictionary failed: {}", dict.error().to_string());
  return *dict;
}

// The FST maps the key to its ordinal, and the store maps the ordinal to the term's info. An
// absent key is an empty optional; errors come from the store.
IoResult<std::optional<TermInfo>> TermDictionary::get(std::span<const uint8_t> key) const {
  const auto ord = inner_->fst.get(key);
  if (!ord) return std::optional<TermInfo>();
  auto info = inner_->store.get(*ord);
  if (!info) return std::unexpected(info.error());
  return std::optional<TermInfo>(*info);
}

// Looks one key up in several dictionaries; out[i] receives the answer of dicts[i]. An error stays
// in its own slot and does not stop the others.
void TermDictionary::get_in_each(std::span<const TermDictionary* const> dicts,
                                 std::span<const uint8_t> key,
                                 std::span<IoResult<std::optional<TermInfo>>> out) {
  PW_ASSERT(out.size() == dicts.size());
  // As many at a time as the FSTs step side by side.
  constexpr size_t kSide = fst::Fst::kSideBySide;
  std::array<const fst::Fst*, kSide> fsts;
  std::array<std::optional<fst::Output>, kSide> ords;
  for (size_t from = 0; from < dicts.size(); from += kSide) {
    // The last group may be smaller: if kSide were 4, 10 dictionaries would go as 4, 4 and 2.
    const size_t n = std::min(kSide, dicts.size() - from);
    for (size_t i = 0; i < n; ++i) fsts[i] = &dicts[from + i]->inner_->fst;
    fst::Fst::get_in_each(std::span(fsts.data(), n), key, std::span(ords.data(), n));
    for (size_t i = 0; i < n; ++i) {
      if (!ords[i]) {
        out[from + i] = std::optional<TermInfo>();
        continue;
      }
      auto info = dicts[from + i]->inner_->store.get(*ords[i]);
      if (info)
        out[from + i] = std::optional<TermInfo>(*info);
      else
        out[from + i] = std::unexpected(std::move(info.error()));
    }
  }
}

// Rebuilds a key from its ordinal, which is the sum of the outputs along its path. With a = 0, b =
// 1 and bc = 2, ordinal 2 takes b with output 1, leaving 1, then c with output 1, leaving 0 at a
// final node. When the result is false, bytes may hold the part already walked.
IoResult<bool> TermDictionary::ord_to_term(uint64_t ord, std::vector<uint8_t>& bytes) const {
  bytes.clear();
  const fst::Fst& f = inner_->fst;
  fst::Node node;
  if (!f.node(f.root_addr(), node)) return false;
  uint64_t rem = ord;
  for (;;) {
    // A key that ends at a node precedes all longer keys through it, so it has the lowest ordinal
    // there and nothing may remain.
    if (rem == 0 && node.is_final) return true;
    // The last transition whose output is at most rem.
    std::optional<fst::Transition> chosen;
    for (uint32_t i = 0; i < node.ntrans; ++i) {
      const fst::Transition t = node.transition(i);
      // Outputs rise from one transition to the next because ordinals rise with the sorted keys,
      // so later ones cannot fit either.
      if (t.output > rem) break;
      chosen = t;
    }
    if (!chosen) return false;
    rem -= chosen->output;
    bytes.push_back(chosen->input);
    // Damaged bytes end the walk: the ordinal is reported absent.
    if (!f.node(chosen->addr, node)) return false;
  }
}

TermDictionaryBuilder::TermDictionaryBuilder(Write& out)
    : out_(out), sink_(out), fst_builder_(sink_, 0) {}

IoError TermDictionaryBuilder::convert(const fst::Error& e) const {
  // A failure of the section writer keeps its own kind and text.
  return sink_.to_io_error(e);
}

// A key's ordinal is the number of keys inserted before it; a failed insert uses none up.
IoResult<void> TermDictionaryBuilder::add_key(std::span<const uint8_t> key) {
  if (auto r = fst_builder_.insert(key, next_ord_); !r) return std::unexpected(convert(r.error()));
  ++next_ord_;
  return {};
}

// Nothing but order ties an info to its key: the infos must be added in the order of the keys, one
// for each.
IoResult<void> TermDictionaryBuilder::add_term_info(const TermInfo& info) {
  return store_writer_.write_term_info(info);
}

// Writes the FST, the store and the footer in the order open_fst_level() expects.
IoResult<void> TermDictionaryBuilder::finish_fst_level() {
  if (auto r = fst_builder_.finish(); !r) return std::unexpected(convert(r.error()));
  // Wraps out_ only after the FST is finished, so that the count is the store's length alone.
  CountingWriter<Write> counting(out_);
  if (auto r = store_writer_.serialize(counting); !r) return r;
  std::vector<uint8_t> footer;
  pw::ByteWriter w(footer);
  w.le<uint64_t>(counting.written_bytes());
  w.le<uint32_t>(kFstDictVersion);
  return out_.write_all(footer);
}

// Adds the type tag that open() reads first.
IoResult<void> TermDictionaryBuilder::finish() {
  if (auto r = finish_fst_level(); !r) return r;
  std::vector<uint8_t> type;
  pw::ByteWriter(type).le<uint32_t>(uint32_t(DictionaryType::Fst));
  return out_.write_all(type);
}

}  // namespace tessivo
