/*
 * Walks the term dictionaries of several segments together, giving each key once along with the
 * value from every stream that holds it. The constructor turns the streamers into a union, and
 * advance copies the next key and its values into key_ and pairs_.
 */
#include "tessivo/termdict/term_merger.h"

#include <algorithm>

namespace tessivo {

std::vector<std::unique_ptr<fst::OutputStream>> TermMerger::streams_of(
    std::vector<TermStreamer<fst::AlwaysMatch>>& streamers, std::vector<TermDictionary>& dicts) {
  std::vector<std::unique_ptr<fst::OutputStream>> out;
  out.reserve(streamers.size());
  for (auto& s : streamers) {
    // This fills dicts_ while union_ is still being constructed, so dicts_ must be declared before
    // union_. The dictionary is taken before s is moved from.
    dicts.push_back(s.dictionary());
    out.push_back(
        std::make_unique<fst::FstOutputStream<fst::AlwaysMatch>>(std::move(s).into_fst_stream()));
  }
  return out;
}

TermMerger::TermMerger(std::vector<TermStreamer<fst::AlwaysMatch>> streamers)
    : union_(fst::SetOp::Union, streams_of(streamers, dicts_)) {}

bool TermMerger::advance() {
  // An error also ends the walk with false, so callers must check error() after their loop.
  if (error_) return false;
  auto item = union_.next();
  if (!item) {
    if (union_.error()) error_ = fst_stream_error(*union_.error());
    return false;
  }
  key_.assign(item->key.begin(), item->key.end());
  pairs_.assign(item->values.begin(), item->values.end());
  if (pairs_.size() > 1) {
    // Ascending index order lets a merge that numbers documents segment by segment write each
    // term's new doc ids in rising order.
    std::stable_sort(
        pairs_.begin(), pairs_.end(),
        [](const fst::IndexedValue& a, const fst::IndexedValue& b) { return a.index < b.index; });
  }
  return true;
}

}  // namespace tessivo
