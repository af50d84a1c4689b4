// Matching a parsed `Query` against one catalogue record, and the cheap tests
// that let a search skip whole runs of 64 records before looking at any of
// them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/query.h"

namespace pw::core {

// What the matcher reads of one record: its fields and its strings, all
// slices of the block's pool.
struct RecordView {
  uint64_t size = 0;  // the largest u64 marks a folder
  int64_t modified_seconds = 0;
  std::string_view relative;    // path relative to the catalogue root
  std::string_view normalized;  // normalised form of `relative`
  std::string_view pinyin;      // reading of the name; empty for ASCII names
  std::string_view initials;    // initials of the name; empty for ASCII names

  bool folder() const { return size == ~uint64_t{0}; }
  // The last "/"-separated component of the normalised path.
  std::string_view name() const;
};

// True when the record satisfies the query: one group whose entries all hold.
// `device` is the normalised device name of the record's catalogue, `hits` the
// content hits of that catalogue, one map per content term (a missing map
// counts as empty). A query without groups matches nothing.
bool matches(const Query& query, const RecordView& record, std::string_view device,
             std::span<const ContentHits> hits);

// The name test of a term against a record: the term occurs in the normalised
// path, or (for names that carry readings) in the initials or the pinyin
// reading, or can be spelled from the pinyin readings of consecutive
// characters of the name.
bool name_test(const SubstringFinder& finder, const RecordView& record);

// The reading test alone: `term` (1 to 127 ASCII letters and digits, else
// false) spelled by consecutive characters of `name`, either as whole
// readings (the last possibly cut short) or as one initial letter each. Every
// reading of a polyphonic character counts.
bool reading_test(std::string_view term, std::string_view name);

// The per-run test of a query's name term. A run that fails it holds no
// record that can satisfy the query.
class RunPrefilter {
 public:
  // Without a finder nothing is ever skipped.
  explicit RunPrefilter(const SubstringFinder* finder) : finder_(finder) {}

  bool active() const { return finder_ != nullptr; }
  // True when the run must be examined record by record. `run_text` is the
  // pool slice holding every string of the run, `run_mask` its reading mask.
  bool admits(std::string_view run_text, uint32_t run_mask) const {
    if (finder_ == nullptr || finder_->found_in(run_text)) return true;
    if (!finder_->mask_usable()) return false;
    return (finder_->letter_mask() & ~run_mask) == 0;
  }

 private:
  const SubstringFinder* finder_;
};

}  // namespace pw::core
