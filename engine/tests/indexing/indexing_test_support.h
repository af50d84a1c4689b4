// Builds a segment through the segment writer, reopens it with the segment
// reader and reads every term's postings back, for the indexing tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tessivo/common/log.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_writer.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo::indexing::testing {

inline constexpr size_t kContentBudget = 20'000'000;

// One document of a term's postings as read back.
struct Posting {
  uint32_t doc = 0;
  uint32_t term_freq = 0;
  std::vector<uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};
using FieldPostingsMap = std::map<std::string, std::vector<Posting>>;  // term bytes -> postings

struct BuiltSegment {
  Index index;
  Segment segment;
  std::vector<uint64_t> opstamps;
};

// Writes the documents (opstamp = 100 + document number) into a new segment
// of an in-memory index with that schema.
inline BuiltSegment build_segment(const Schema& schema, std::vector<CompactDoc> docs,
                                  size_t budget = kContentBudget) {
  Index index = Index::create_in_ram(schema);
  Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(budget, segment);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  for (size_t i = 0; i < docs.size(); ++i) {
    auto added = writer->add_document({100 + i, std::move(docs[i])});
    EXPECT_TRUE(added.has_value()) << added.error().to_string();
  }
  const uint32_t max_doc = writer->max_doc();
  auto opstamps = std::move(*writer).finalize();
  EXPECT_TRUE(opstamps.has_value()) << opstamps.error().to_string();
  return {index, segment.with_max_doc(max_doc), opstamps.value_or(std::vector<uint64_t>{})};
}

inline SegmentReader open_reader(const BuiltSegment& built) {
  auto reader = SegmentReader::open(built.segment);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return std::move(*reader);
}

// Every term of the field with its documents, frequencies and positions,
// read through the inverted index reader's term-info road.
inline FieldPostingsMap read_field(const SegmentReader& reader, Field field) {
  FieldPostingsMap out;
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted.has_value());
  const TermDictionary& dict = (*inverted)->termdict();
  std::vector<uint8_t> key;
  for (uint64_t ord = 0; ord < dict.num_terms(); ++ord) {
    key.clear();
    EXPECT_TRUE(dict.ord_to_term(ord, key).value_or(false));
    auto info = dict.term_info_from_ord(ord);
    EXPECT_TRUE(info.has_value());
    auto postings =
        (*inverted)->read_postings_from_terminfo(*info, IndexRecordOption::WithFreqsAndPositions);
    EXPECT_TRUE(postings.has_value()) << postings.error().to_string();
    std::vector<Posting>& list = out[std::string(key.begin(), key.end())];
    for (uint32_t d = postings->doc(); d != postings::kTerminated; d = postings->advance()) {
      Posting p{d, postings->term_freq(), {}};
      postings->positions(p.positions);
      list.push_back(std::move(p));
    }
    EXPECT_EQ(list.size(), info->doc_freq);
  }
  return out;
}

// Collects the warnings logged while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    previous_ = set_log_sink([this](LogLevel level, std::string_view target, std::string_view m) {
      if (level == LogLevel::Warning) warnings.emplace_back(std::string(target), std::string(m));
    });
  }
  ~WarningCapture() { set_log_sink(previous_); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  std::vector<std::pair<std::string, std::string>> warnings;  // (target, text)

 private:
  LogSink previous_;
};

}  // namespace tessivo::indexing::testing
