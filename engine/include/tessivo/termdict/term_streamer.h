// Term streams over one field's dictionary: each step gives the term's bytes,
// its ordinal and its `TermInfo`. A builder narrows the walk with bounds and
// an automaton. A stream that meets damaged bytes ends and says so through
// error(), so that a merge never mistakes damage for the end of a dictionary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tessivo/common/io_error.h"
#include "tessivo/fst/automaton.h"
#include "tessivo/fst/stream.h"
#include "tessivo/termdict/term_dictionary.h"

namespace tessivo {

// The I/O error that reports a damaged FST node.
inline IoError fst_stream_error(const fst::Error& e) {
  return IoError::custom(IoErrorKind::InvalidData, e.to_string());
}

template <fst::Automaton A>
class TermStreamer {
 public:
  TermStreamer(TermDictionary dict, fst::StreamWithState<A> stream)
      : dict_(std::move(dict)), stream_(std::move(stream)) {
    key_.reserve(100);
  }

  // Moves to the next term; false at the end or on damage (see error()).
  // After false, key, ordinal and TermInfo stay those of the last term.
  bool advance() {
    if (error_) return false;
    auto item = stream_.next();
    if (!item) {
      if (stream_.error()) error_ = fst_stream_error(*stream_.error());
      return false;
    }
    auto info = dict_.term_info_from_ord(item->output);
    if (!info) {
      error_ = info.error();
      return false;
    }
    key_.assign(item->key.begin(), item->key.end());
    ord_ = item->output;
    info_ = *info;
    return true;
  }

  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ord() const { return ord_; }
  const TermInfo& value() const { return info_; }
  const std::optional<IoError>& error() const { return error_; }
  const TermDictionary& dictionary() const { return dict_; }

  // Hands over the underlying FST stream (for the term merger).
  fst::StreamWithState<A> into_fst_stream() && { return std::move(stream_); }

 private:
  TermDictionary dict_;
  fst::StreamWithState<A> stream_;
  std::vector<uint8_t> key_;
  uint64_t ord_ = 0;
  TermInfo info_;
  std::optional<IoError> error_;
};

template <fst::Automaton A>
class TermStreamerBuilder {
 public:
  TermStreamerBuilder(TermDictionary dict, A automaton)
      : dict_(std::move(dict)), inner_(dict_.fst(), std::move(automaton)) {}

  TermStreamerBuilder ge(std::span<const uint8_t> k) && { return with(std::move(inner_).ge(k)); }
  TermStreamerBuilder gt(std::span<const uint8_t> k) && { return with(std::move(inner_).gt(k)); }
  TermStreamerBuilder le(std::span<const uint8_t> k) && { return with(std::move(inner_).le(k)); }
  TermStreamerBuilder lt(std::span<const uint8_t> k) && { return with(std::move(inner_).lt(k)); }
  TermStreamerBuilder ge(std::string_view k) && { return with(std::move(inner_).ge(k)); }
  TermStreamerBuilder gt(std::string_view k) && { return with(std::move(inner_).gt(k)); }
  TermStreamerBuilder le(std::string_view k) && { return with(std::move(inner_).le(k)); }
  TermStreamerBuilder lt(std::string_view k) && { return with(std::move(inner_).lt(k)); }
  TermStreamerBuilder descending() && { return with(std::move(inner_).descending()); }

  TermStreamer<A> into_stream() && {
    return TermStreamer<A>(std::move(dict_), std::move(inner_).into_stream());
  }

 private:
  TermStreamerBuilder with(fst::StreamBuilder<A> inner) {
    inner_ = std::move(inner);
    return std::move(*this);
  }

  TermDictionary dict_;
  fst::StreamBuilder<A> inner_;
};

inline TermStreamerBuilder<fst::AlwaysMatch> TermDictionary::range() const {
  return TermStreamerBuilder<fst::AlwaysMatch>(*this, fst::AlwaysMatch{});
}
inline TermStreamer<fst::AlwaysMatch> TermDictionary::stream() const {
  return range().into_stream();
}
template <fst::Automaton A>
TermStreamerBuilder<A> TermDictionary::search(A automaton) const {
  return TermStreamerBuilder<A>(*this, std::move(automaton));
}

}  // namespace tessivo
