// The term dictionary of one indexed field of a segment: an FST from each term
// to its ordinal (its position in byte order) and a term information store
// from ordinal to `TermInfo`. Looking a term up is an FST walk plus a
// constant-time store lookup; enumerating terms is an FST stream.
//
// Section layout (little-endian):
//
//   part  width     content
//   1     variable  FST bytes (keys: terms; outputs: ordinals)
//   2     variable  term information store (term_info_store.h)
//   3     8         byte length of part 2
//   4     4         FST dictionary version, 1
//   5     4         dictionary type, 1 (FST); 2 (sorted string table) is refused
//
// Parts 1 to 4 are the FST-level section; the empty dictionary shared by the
// process holds only those (63 bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/common/file_slice.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"
#include "tessivo/fst/automaton.h"
#include "tessivo/fst/builder.h"
#include "tessivo/fst/error.h"
#include "tessivo/fst/fst.h"
#include "tessivo/fst/write_sink.h"
#include "tessivo/termdict/term_info.h"
#include "tessivo/termdict/term_info_store.h"

namespace tessivo {

template <fst::Automaton A>
class TermStreamerBuilder;
template <fst::Automaton A>
class TermStreamer;

enum class DictionaryType : uint32_t { Fst = 1, SSTable = 2 };
// "Fst" or "SSTable".
const char* dictionary_type_name(DictionaryType t);

// An FST error turned into an I/O error of kind Other showing its text.
IoError convert_fst_error(const fst::Error& e);

// An opened dictionary. Copies share the bytes; immutable and readable from
// any number of threads.
class TermDictionary {
 public:
  // Opens a whole section (with its dictionary-type word).
  static IoResult<TermDictionary> open(const FileSlice& slice);
  // Opens an FST-level section (parts 1 to 4).
  static IoResult<TermDictionary> open_fst_level(const FileSlice& slice);
  // A dictionary without terms, over the process-wide empty section.
  static TermDictionary empty();
  // The FST-level bytes of the empty dictionary, built once per process.
  static const FileSlice& empty_term_dict_file();

  uint64_t num_terms() const { return inner_->store.num_terms(); }
  const fst::Fst& fst() const { return inner_->fst; }
  const TermInfoStore& store() const { return inner_->store; }

  // The TermInfo of key, nothing when the key is absent; a damaged store is
  // reported as InvalidData.
  IoResult<std::optional<TermInfo>> get(std::span<const uint8_t> key) const;
  // get of the same key in each of `dicts`, into `out` (as many), with the
  // lookups of all taken side by side (fst::Fst::get_in_each).
  static void get_in_each(std::span<const TermDictionary* const> dicts,
                          std::span<const uint8_t> key,
                          std::span<IoResult<std::optional<TermInfo>>> out);
  // The ordinal of key, nothing when it is absent.
  std::optional<uint64_t> term_ord(std::span<const uint8_t> key) const {
    return inner_->fst.get(key);
  }
  // The TermInfo of an ordinal below num_terms().
  IoResult<TermInfo> term_info_from_ord(uint64_t ord) const { return inner_->store.get(ord); }
  // Fills bytes with the term of ord and answers true, or answers false when
  // no term has that ordinal (bytes may then hold a partial path).
  IoResult<bool> ord_to_term(uint64_t ord, std::vector<uint8_t>& bytes) const;

  // Streams (term_streamer.h): every term, in byte order, or those an
  // automaton accepts; bounds and direction are set on the builder.
  TermStreamerBuilder<fst::AlwaysMatch> range() const;
  TermStreamer<fst::AlwaysMatch> stream() const;
  template <fst::Automaton A>
  TermStreamerBuilder<A> search(A automaton) const;

 private:
  struct Inner {
    fst::Fst fst;
    TermInfoStore store;
  };
  explicit TermDictionary(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

// Writes one field's section: add_key then add_term_info for every term in
// strictly increasing byte order, then finish once. The writer must outlive
// the builder.
class TermDictionaryBuilder {
 public:
  explicit TermDictionaryBuilder(Write& out);
  TermDictionaryBuilder(const TermDictionaryBuilder&) = delete;
  TermDictionaryBuilder& operator=(const TermDictionaryBuilder&) = delete;

  // Gives key the next ordinal. A key not above the previous one fails (kind
  // Other, the FST's text) and the ordinal does not move.
  IoResult<void> add_key(std::span<const uint8_t> key);
  // The TermInfo of the key last added.
  IoResult<void> add_term_info(const TermInfo& info);
  // Writes the FST's trailer, the store and the footers.
  IoResult<void> finish();
  // Finishes without the dictionary-type word (the FST-level section).
  IoResult<void> finish_fst_level();

 private:
  IoError convert(const fst::Error& e) const;

  Write& out_;
  fst::WriteSink sink_;
  fst::Builder fst_builder_;
  TermInfoStoreWriter store_writer_;
  uint64_t next_ord_ = 0;
};

}  // namespace tessivo
