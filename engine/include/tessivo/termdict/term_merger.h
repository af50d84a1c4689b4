// Walks the dictionaries of several segments of one field at once: every
// distinct term once, in byte order, with the (segment index, ordinal) pairs
// of the segments that hold it, in increasing segment index. A damaged input
// ends the walk with an error that the merge must check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/common/io_error.h"
#include "tessivo/fst/set_ops.h"
#include "tessivo/termdict/term_streamer.h"

namespace tessivo {

class TermMerger {
 public:
  // Takes fresh (not yet advanced) streamers; streamer i is segment i.
  explicit TermMerger(std::vector<TermStreamer<fst::AlwaysMatch>> streamers);

  // Moves to the next term; false at the end or on damage (see error()).
  bool advance();
  std::span<const uint8_t> key() const { return key_; }
  // (segment index, ordinal in that segment), increasing segment index.
  std::span<const fst::IndexedValue> segment_ordinals() const { return pairs_; }
  const TermDictionary& dictionary(size_t segment) const { return dicts_[segment]; }
  // Set when an input was damaged; the merged dictionary must not be used.
  const std::optional<IoError>& error() const { return error_; }

 private:
  static std::vector<std::unique_ptr<fst::OutputStream>> streams_of(
      std::vector<TermStreamer<fst::AlwaysMatch>>& streamers, std::vector<TermDictionary>& dicts);

  std::vector<TermDictionary> dicts_;
  fst::SetStream union_;
  std::vector<uint8_t> key_;
  std::vector<fst::IndexedValue> pairs_;
  std::optional<IoError> error_;
};

}  // namespace tessivo
