/*
 * Opens segments written by the fixture and checks the data a SegmentReader gives back, and the
 * errors it reports when files are damaged, missing or at odds with the schema. Most tests skip
 * the commit: write_segment returns a meta, the index turns it into a segment, and the reader
 * opens that directly. Per-field readers are then fetched from the segment reader, which caches
 * those of indexed fields and shares them between copies and threads. The damage test pairs
 * replace_file, which swaps a component's bytes, with read_everything, which exercises the reader
 * afterwards. The last test builds InvertedIndexReader from raw bytes, without a segment.
 */
#include "tessivo/reader/segment_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "segment_fixture.h"
#include "tessivo/common/log.h"
#include "tessivo/space_usage/space_usage.h"
#include "tessivo/termdict/term_streamer.h"

namespace tessivo {
namespace {

using testing_support::DocSpec;
using testing_support::SegmentSpec;
using testing_support::write_segment;

// Six body tokens in total, 2 + 1 + 3. "apple" appears twice in document 2, which separates token
// counts from document counts in the checks below.
const std::vector<DocSpec> kDocs = {
    {"docs/a.txt", {"apple", "pie"}, "apple pie"},
    {"docs/b.txt", {"banana"}, "banana"},
    {"notes/c.md", {"apple", "tart", "apple"}, "apple tart apple"},
};

Segment segment_of(const Index& index, const SegmentMeta& meta) { return index.segment(meta); }

TEST(SegmentReader, OpensAHandAssembledSegment) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  const Schema& s = index.schema();
  const Field relative = s.get_field("relative").value();
  const Field body = s.get_field("body").value();
  const Field excerpt = s.get_field("excerpt").value();
  SegmentMeta meta = write_segment(index, {kDocs});
  auto reader = SegmentReader::open(segment_of(index, meta));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(reader->max_doc(), 3u);
  EXPECT_EQ(reader->num_docs(), 3u);
  EXPECT_FALSE(reader->has_deletes());
  EXPECT_FALSE(reader->delete_opstamp().has_value());
  EXPECT_EQ(reader->segment_id(), meta.id());
  EXPECT_EQ(reader->debug_string(), "SegmentReader(" + meta.id().debug_string() + ")");

  auto inverted = reader->inverted_index(body);
  ASSERT_TRUE(inverted.has_value()) << inverted.error().to_string();
  // This number comes from the 8-byte count at the head of the field's postings section, which is
  // all the fixture writes there.
  EXPECT_EQ((*inverted)->total_num_tokens(), 6u);
  EXPECT_EQ((*inverted)->record_option(), IndexRecordOption::WithFreqsAndPositions);
  struct Case {
    std::string term;
    uint32_t doc_freq;
  };
  // "apple" gives 2, not 3, because documents are counted rather than occurrences. The absent
  // "kiwi" is no error: its lookup succeeds and holds an empty optional.
  for (const Case& c : std::vector<Case>{{"apple", 2}, {"banana", 1}, {"tart", 1}, {"kiwi", 0}}) {
    EXPECT_EQ((*inverted)->doc_freq(Term::from_field_text(body, c.term)), c.doc_freq) << c.term;
    auto info = (*inverted)->get_term_info(Term::from_field_text(body, c.term));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->has_value(), c.doc_freq > 0) << c.term;
  }
  // Cached: the same shared reader comes back.
  EXPECT_EQ(reader->inverted_index(body)->get(), inverted->get());
  // A copy shares the cache.
  SegmentReader copy = *reader;
  EXPECT_EQ(copy.inverted_index(body)->get(), inverted->get());

  auto raw = reader->inverted_index(relative);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)->doc_freq(Term::from_field_text(relative, "notes/c.md")), 1u);
  // The recorded detail follows the field's options in the schema: the raw "relative" field has
  // document ids only, while "body" also has frequencies and positions.
  EXPECT_EQ((*raw)->record_option(), IndexRecordOption::Basic);

  // Not indexed: an empty, uncached reader at Basic, and a warning.
  std::vector<std::string> warnings;
  LogSink previous = set_log_sink([&](LogLevel level, std::string_view, std::string_view text) {
    if (level == LogLevel::Warning) warnings.emplace_back(text);
  });
  auto stored_only = reader->inverted_index(excerpt);
  // The sink captures the local warnings by reference, so the previous one is put back at once,
  // before a failing ASSERT could leave the test with the sink still installed.
  set_log_sink(previous);
  EXPECT_EQ(warnings, std::vector<std::string>{"Field \"excerpt\" does not seem indexed."});
  ASSERT_TRUE(stored_only.has_value());
  EXPECT_EQ((*stored_only)->record_option(), IndexRecordOption::Basic);
  EXPECT_EQ((*stored_only)->total_num_tokens(), 0u);
  EXPECT_EQ((*stored_only)->termdict().num_terms(), 0u);

  auto norms = reader->get_fieldnorms_reader(body);
  ASSERT_TRUE(norms.has_value());
  EXPECT_EQ(norms->token_count_of_doc(0), 2u);
  // Norms count repeated tokens, so "apple tart apple" has length 3.
  EXPECT_EQ(norms->token_count_of_doc(2), 3u);
  // "excerpt" is only stored. Unlike the inverted index, which falls back to an empty reader,
  // missing norms are an error.
  auto no_norms = reader->get_fieldnorms_reader(excerpt);
  ASSERT_FALSE(no_norms.has_value());
  EXPECT_EQ(no_norms.error().text(),
            "Field norm not found for field \"excerpt\". Was the field set to record norm during "
            "indexing?");

  auto store = reader->get_store_reader(10);
  ASSERT_TRUE(store.has_value());
  auto doc = store->get(2);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->get_first(excerpt)->as_str(), "apple tart apple");

  std::vector<uint32_t> alive;
  // The fixture wrote no delete file here, so the iterator yields each id below max_doc.
  for (auto ids = reader->doc_ids_alive(); auto d = ids.next();) alive.push_back(*d);
  EXPECT_EQ(alive, (std::vector<uint32_t>{0, 1, 2}));

  // The fast string column maps each document to its path.
  auto column = reader->fast_fields().str("relative");
  ASSERT_TRUE(column.has_value()) << column.error().to_string();
  ASSERT_TRUE(column->has_value());
  const columnar::StrColumn& paths = **column;
  for (uint32_t d = 0; d < 3; ++d) {
    // Two steps: the document gives an ordinal, and the column's dictionary turns the ordinal into
    // the string. ord_to_str reports an unknown ordinal as false, which value_or merges with
    // errors.
    auto ord = paths.ords().first(d);
    ASSERT_TRUE(ord.has_value());
    std::string path;
    ASSERT_TRUE(paths.ord_to_str(*ord, path).value_or(false));
    EXPECT_EQ(path, kDocs[d].relative);
  }
}

// Searches open a field's reader from many threads at once: each gets the
// one reader the segment keeps, and it reads the same as a lone search's.
TEST(SegmentReader, AFieldOpenedByManyThreadsAtOnceHasOneReader) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  const Field body = index.schema().get_field("body").value();
  const Field relative = index.schema().get_field("relative").value();
  SegmentMeta meta = write_segment(index, {kDocs});
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Each attempt opens a new reader with an empty cache, so the threads compete for the first
    // opening of both fields again; one attempt could easily miss a bad interleaving.
    auto reader = SegmentReader::open(segment_of(index, meta));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    constexpr int kThreads = 8;
    // Each thread writes only its own elements, 2t and 2t + 1 here and t in freqs, so the vectors
    // need no lock. They are read after the joins.
    std::vector<const InvertedIndexReader*> seen(kThreads * 2);
    std::vector<uint32_t> freqs(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until all eight threads have arrived, so that their calls start as close together
        // as possible.
        while (ready.load() < kThreads) {
        }
        auto inverted = reader->inverted_index(body);
        auto paths = reader->inverted_index(relative);
        // A failed open leaves this thread's slots null, which the comparison with the kept
        // readers then reports under its number. Assertions are left to the main thread.
        if (!inverted || !paths) return;
        seen[2 * t] = inverted->get();
        seen[2 * t + 1] = paths->get();
        // "apple" is in two documents and the path in one, hence the 3 expected below.
        freqs[t] = (*inverted)->doc_freq(Term::from_field_text(body, "apple")).value_or(0) +
                   (*paths)->doc_freq(Term::from_field_text(relative, "notes/c.md")).value_or(0);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Fetched after all threads are done: the readers they saw must be the ones still in the
    // cache, not duplicates that lost the race.
    const InvertedIndexReader* kept = reader->inverted_index(body)->get();
    const InvertedIndexReader* kept_paths = reader->inverted_index(relative)->get();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[2 * t], kept) << "thread " << t;
      EXPECT_EQ(seen[2 * t + 1], kept_paths) << "thread " << t;
      EXPECT_EQ(freqs[t], 3u) << "thread " << t;
    }
  }
}

TEST(SegmentReader, DeletionsLowerNumDocsButNotMaxDoc) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  // Document 1 is deleted. max_doc stays 3 because ids are not renumbered, and num_docs becomes 3
  // - 1 = 2.
  SegmentMeta meta = write_segment(index, {kDocs, {1}});
  auto reader = SegmentReader::open(segment_of(index, meta));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(reader->max_doc(), 3u);
  EXPECT_EQ(reader->num_docs(), 2u);
  EXPECT_EQ(reader->num_deleted_docs(), 1u);
  EXPECT_EQ(reader->delete_opstamp(), std::optional<uint64_t>(9));
  EXPECT_TRUE(reader->is_deleted(1));
  EXPECT_FALSE(reader->is_deleted(2));
  std::vector<uint32_t> alive;
  for (auto ids = reader->doc_ids_alive(); auto d = ids.next();) alive.push_back(*d);
  EXPECT_EQ(alive, (std::vector<uint32_t>{0, 2}));

  // A custom set intersects with the segment's own deletes.
  BitSet custom = BitSet::with_max_value_and_full(3);
  // The custom set drops document 0 and the segment's own deletes drop 1, which leaves only
  // document 2 alive.
  custom.remove(0);
  auto both =
      SegmentReader::open_with_custom_alive_set(segment_of(index, meta), AliveBitSet::from(custom));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->num_docs(), 1u);
  EXPECT_TRUE(both->is_deleted(0));
  // A custom set of another size does not belong to this segment.
  auto wrong = SegmentReader::open_with_custom_alive_set(
      segment_of(index, meta), AliveBitSet::from(BitSet::with_max_value_and_full(4)));
  // The set spans 4 documents and the segment has 3; the open is refused instead of cutting the
  // set to size.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), TessivoError::Kind::DataCorruption);

  // Deletes recorded with a count of 0 need no delete file.
  SegmentMeta zero = index.new_segment_meta(meta.id(), 3).with_delete_meta(0, 4);
  auto no_file = SegmentReader::open(segment_of(index, zero));
  ASSERT_TRUE(no_file.has_value()) << no_file.error().to_string();
  // The meta reuses the segment's id but records zero deletes, so document 1 counts as alive
  // again.
  EXPECT_EQ(no_file->num_docs(), 3u);
}

TEST(SegmentReader, DamagedOrMissingFilesAreErrorsNotCrashes) {
  struct Case {
    std::string name;
    SegmentSpec spec;
    TessivoError::Kind kind;
  };
  // The first case writes a delete file for 3 + 64 = 67 documents, the second fills the norms up
  // to 2 of 3 documents. Both sizes disagree with the meta's max_doc.
  const std::vector<Case> cases = {
      {"delete file of the wrong size", SegmentSpec(kDocs, {1}).with_del_max_value_delta(64),
       TessivoError::Kind::DataCorruption},
      {"field norms shorter than max_doc", SegmentSpec(kDocs).with_fieldnorm_shortfall(1),
       TessivoError::Kind::DataCorruption},
  };
  for (const Case& c : cases) {
    Index index = Index::create_in_ram(testing_support::content_schema());
    SegmentMeta meta = write_segment(index, c.spec);
    auto reader = SegmentReader::open(segment_of(index, meta));
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_EQ(reader.error().kind(), c.kind) << c.name << ": " << reader.error().to_string();
    // The error has to name the file, so that a damaged component can be found.
    EXPECT_TRUE(reader.error().data_corruption().filepath.has_value()) << c.name;
  }

  // Missing mandatory components fail with OpenReadError; deletes recorded
  // without their file likewise.
  for (SegmentComponent missing :
       {SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Postings,
        SegmentComponent::FastFields, SegmentComponent::FieldNorms, SegmentComponent::Delete}) {
    Index index = Index::create_in_ram(testing_support::content_schema());
    // Document 0 is deleted so that a delete file exists and can be removed in its turn. Positions
    // are not in the list because a segment opens without them.
    SegmentMeta meta = write_segment(index, {kDocs, {0}});
    ASSERT_TRUE(index.directory().delete_file(meta.relative_path(missing)).has_value());
    auto reader = SegmentReader::open(segment_of(index, meta));
    ASSERT_FALSE(reader.has_value()) << meta.relative_path(missing);
    EXPECT_EQ(reader.error().kind(), TessivoError::Kind::OpenReadError);
  }

  // A segment without positions opens; its positional field then fails.
  Index index = Index::create_in_ram(testing_support::content_schema());
  SegmentMeta meta = write_segment(index, SegmentSpec(kDocs).without_positions_file());
  auto reader = SegmentReader::open(segment_of(index, meta));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // The absence shows only now, when a field that records positions is asked for.
  auto body = reader->inverted_index(index.schema().get_field("body").value());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().data_corruption().comment,
            "Failed to open field \"body\"'s positions in the composite file. Has the schema been "
            "modified?");

  // A file whose table is garbage is an I/O error.
  Index garbage = Index::create_in_ram(testing_support::content_schema());
  SegmentMeta g = write_segment(garbage, {kDocs});
  const std::string terms = g.relative_path(SegmentComponent::Terms);
  // The old file is removed first, and the garbage is then written under the same path, so the
  // meta still points to it.
  ASSERT_TRUE(garbage.directory().delete_file(terms).has_value());
  testing_support::check([&]() -> IoResult<void> {
    auto w = garbage.directory().open_write(terms);
    if (auto r = (*w)->write_all(std::string_view("\xff\xff\xff\xff\xff\xff\xff")); !r) return r;
    return (*w)->terminate();
  }());
  auto damaged = SegmentReader::open(garbage.segment(g));
  ASSERT_FALSE(damaged.has_value());
  // An unreadable table is reported as an I/O error, unlike the size mismatches above, which are
  // data corruption.
  EXPECT_EQ(damaged.error().kind(), TessivoError::Kind::IoError);
}

// Reads everything a segment reader offers; false when some read reported
// an error.
bool read_everything(const SegmentReader& reader) {
  // Failures are gathered with &=, which does not short-circuit, so reading goes on after an error
  // and later code also meets the damaged data.
  bool clean = true;
  const Schema& schema = reader.schema();
  // Only the indexed fields have dictionaries and norms worth reading; "excerpt" is reached
  // through the store.
  for (const std::string name : {"relative", "body"}) {
    const Field field = schema.get_field(name).value();
    auto inverted = reader.inverted_index(field);
    if (!inverted) {
      clean = false;
      continue;
    }
    const TermDictionary& terms = (*inverted)->termdict();
    for (auto stream = terms.stream(); stream.advance();) {
      const auto key = stream.key();
      const std::string text(key.begin(), key.end());
      auto info = (*inverted)->get_term_info(Term::from_field_text(field, text));
      // Only a reported error counts here. A lookup that succeeds without finding the streamed key
      // passes.
      clean &= info.has_value();
    }
    std::vector<uint8_t> term;
    // The cap bounds the loop, because a damaged dictionary may claim an enormous number of terms.
    for (uint64_t ord = 0; ord < std::min<uint64_t>(terms.num_terms(), 1000); ++ord) {
      // False for an unknown ordinal and an error are treated alike: each ordinal below num_terms
      // should resolve.
      clean &= terms.ord_to_term(ord, term).value_or(false);
      clean &= terms.term_info_from_ord(ord).has_value();
    }
    if (auto norms = reader.get_fieldnorms_reader(field)) {
      // The lengths are discarded. The point is to touch the norm of each document up to max_doc.
      for (uint32_t d = 0; d < reader.max_doc(); ++d) (void)norms->token_count_of_doc(d);
    } else {
      clean = false;
    }
  }
  if (auto store = reader.get_store_reader(2)) {
    for (auto ids = reader.doc_ids_alive(); auto d = ids.next();)
      clean &= store->get(*d).has_value();
  } else {
    clean = false;
  }
  auto paths = reader.fast_fields().str("relative");
  // Both the result and the optional inside it must hold. The fixture writes this column for each
  // document, so a missing column counts as an error too.
  if (paths && *paths) {
    std::string path;
    for (uint32_t d = 0; d < reader.max_doc(); ++d) {
      // Walks all ordinals of the document rather than just the first, since a damaged column may
      // list none or several.
      for (auto ords = (**paths).term_ords(d); auto ord = ords.next();)
        clean &= (**paths).ord_to_str(*ord, path).value_or(false);
    }
  } else {
    clean = false;
  }
  clean &= reader.space_usage().has_value();
  clean &= reader.fields_metadata().has_value();
  return clean;
}

// Writes bytes as the file's new content, behind a fresh directory footer.
void replace_file(const Index& index, const std::string& path, std::span<const uint8_t> bytes) {
  // A failing ASSERT returns from this helper only, not from the test, which is why callers wrap
  // it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(index.directory().delete_file(path).has_value());
  auto w = index.directory().open_write(path);
  ASSERT_TRUE(w.has_value());
  testing_support::check((*w)->write_all(bytes));
  testing_support::check((*w)->terminate());
}

TEST(SegmentReader, DamagedComponentFilesNeverCrashTheReader) {
  std::vector<DocSpec> docs;
  // Documents get one to five words out of 23, so terms are shared between them. Document 9 has 1
  // + 9 % 5 = 5 words, starting at 63 % 23 = 17: "w17" to "w21", under "dir1/file9.txt".
  for (uint32_t d = 0; d < 60; ++d) {
    std::vector<std::string> words;
    for (uint32_t w = 0; w < 1 + d % 5; ++w)
      words.push_back("w" + std::to_string((d * 7 + w) % 23));
    docs.push_back({"dir" + std::to_string(d % 4) + "/file" + std::to_string(d) + ".txt", words,
                    "excerpt of document " + std::to_string(d)});
  }
  Index index = Index::create_in_ram(testing_support::content_schema());
  // The deletions make the fixture write a delete file, which the loop below needs as one of its
  // components.
  const SegmentMeta meta = write_segment(index, {docs, {3, 17, 40}});
  {
    auto intact = SegmentReader::open(segment_of(index, meta));
    ASSERT_TRUE(intact.has_value()) << intact.error().to_string();
    // The intact segment must read without errors first; otherwise the failures counted below
    // would say nothing about the damage.
    ASSERT_TRUE(read_everything(*intact));
  }
  const uint32_t seed = 2612;
  // With a fixed seed the generator repeats its sequence, so the seed and round in a failure
  // message are enough to reproduce the damage.
  std::mt19937 rng(seed);
  for (const SegmentComponent component :
       {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions,
        SegmentComponent::FieldNorms, SegmentComponent::FastFields, SegmentComponent::Store,
        SegmentComponent::Delete}) {
    const std::string path = meta.relative_path(component);
    const auto intact = index.directory().open_read(path).value().read_bytes().value();
    // An own copy, since the file is deleted and rewritten in each round while the good bytes are
    // needed throughout.
    const std::vector<uint8_t> good(intact.as_slice().begin(), intact.as_slice().end());
    ASSERT_FALSE(good.empty()) << path;
    int reported = 0;
    // More than 200 / 4 = 50 rounds must report an error. Not all can: a changed byte may land
    // where no check looks.
    const int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
      // A cut, or one to three changed bytes, half of them near the end where
      // the tables and footers lie.
      std::vector<uint8_t> bad = good;
      if (rng() % 4 == 0) {
        // The new length lies between 0 and size - 1, so at least one byte is lost and the file
        // may end up empty.
        bad.resize(rng() % good.size());
      } else {
        // n is drawn once, in the initialiser, and lies between 1 and 3.
        for (uint32_t c = 0, n = 1 + rng() % 3; c < n; ++c) {
          // The second choice stays within the last 32 bytes: for a file of 100 bytes it gives 68
          // to 99. The min keeps the index from dropping below zero in shorter files.
          const size_t at = rng() % 2 ? rng() % bad.size()
                                      : bad.size() - 1 - rng() % std::min<size_t>(32, bad.size());
          // The drawn byte may equal the old one, so a round can leave the file unchanged.
          bad[at] = uint8_t(rng());
        }
      }
      ASSERT_NO_FATAL_FAILURE(replace_file(index, path, bad));
      try {
        auto reader = SegmentReader::open(segment_of(index, meta));
        // Adds one per round, whether opening fails or a later read does. The || keeps a failed
        // reader from being dereferenced.
        reported += !reader || !read_everything(*reader);
      } catch (const std::exception& e) {
        // Errors are expected as results; an exception fails the test and names the file, seed and
        // round.
        FAIL() << path << ", seed " << seed << ", round " << round << ": " << e.what();
      }
    }
    // Lengths, offsets and tables notice most damage; the directory's footer
    // checksum is only checked on request (validate_checksum).
    EXPECT_GT(reported, rounds / 4) << path;
    // Puts the good bytes back, so the next component is tested with its own damage alone.
    ASSERT_NO_FATAL_FAILURE(replace_file(index, path, good));
  }
}

TEST(SegmentReader, FieldNormSectionOfAnUnknownFieldIsReported) {
  // A schema with fewer fields than the segment was written with.
  Index wide = Index::create_in_ram(testing_support::content_schema());
  SegmentMeta meta = write_segment(wide, {kDocs});
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  // The narrow index uses the directory of the wide one but knows only "relative". The norms the
  // segment holds for "body" then belong to no field of its schema.
  Index narrow =
      Index::open_from_metas(wide.directory(), IndexMeta::for_new_index(b.build(), IndexSettings{}),
                             SegmentMetaInventory());
  auto reader = SegmentReader::open(narrow.segment(meta));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), TessivoError::Kind::DataCorruption);
  EXPECT_TRUE(reader.error().data_corruption().comment.find("schema does not have") !=
              std::string::npos);
}

TEST(SegmentReader, FacetReadersOfFacetFieldsOnly) {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_text_field("excerpt", STORED_FLAG);
  b.add_field(FieldEntry::new_facet("tags", FacetOptions{}));
  b.add_field(FieldEntry::new_facet("kinds", FacetOptions{}));
  Index index = Index::create_in_ram(b.build());
  SegmentSpec spec(kDocs);
  // The fixture gives this value to each document. The facet goes in its encoded form, as a string
  // column under the field's name; "kinds" gets no column.
  spec.extra_str_columns = {{"tags", Facet::from_text("/fruit/apple").value().encoded_str()}};
  auto reader = SegmentReader::open(index.segment(write_segment(index, spec)));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();

  auto tags = reader->facet_reader("tags");
  ASSERT_TRUE(tags.has_value()) << tags.error().to_string();
  ASSERT_TRUE(tags->has_value());
  // Any document would do, as all carry the same facet. Its ordinal is decoded back into a path
  // below.
  auto ords = (*tags)->facet_ords(1);
  auto ord = ords.next();
  ASSERT_TRUE(ord.has_value());
  Facet facet;
  ASSERT_TRUE((*tags)->facet_from_ord(*ord, facet).has_value());
  EXPECT_EQ(facet.to_path_string(), "/fruit/apple");

  // No document of the segment carries this facet.
  auto kinds = reader->facet_reader("kinds");
  ASSERT_TRUE(kinds.has_value());
  // Three outcomes are kept apart: a facet field without data succeeds with an empty optional, a
  // field of another type is an error, and an unknown name is FieldNotFound.
  EXPECT_FALSE(kinds->has_value());
  auto text = reader->facet_reader("relative");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "`relative` is not a facet field.`");
  auto missing = reader->facet_reader("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::FieldNotFound);
}

TEST(InvertedIndexReader, EmptyReadersAndDamagedRanges) {
  // Needs no files: the counts are zero and the record option is the one passed in.
  InvertedIndexReader empty = InvertedIndexReader::empty(IndexRecordOption::WithFreqs);
  EXPECT_EQ(empty.total_num_tokens(), 0u);
  EXPECT_EQ(empty.record_option(), IndexRecordOption::WithFreqs);
  EXPECT_EQ(empty.doc_freq(Term::from_field_text(Field{0}, "x")), 0u);

  auto short_section =
      InvertedIndexReader::create(TermDictionary::empty(), FileSlice(std::vector<uint8_t>{1, 2, 3}),
                                  FileSlice(), IndexRecordOption::Basic);
  // Three bytes cannot hold the 8-byte token count, so creation fails with an error instead of
  // reading past the end.
  ASSERT_FALSE(short_section.has_value());
  EXPECT_EQ(short_section.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_section.error().message, "failed to fill whole buffer");

  // Exactly 8 bytes: a token count (0x0102 = 258) and no postings.
  auto reader = InvertedIndexReader::create(
      TermDictionary::empty(), FileSlice(std::vector<uint8_t>{2, 1, 0, 0, 0, 0, 0, 0, 7, 7}),
      FileSlice(std::vector<uint8_t>(4, 0)), IndexRecordOption::Basic);
  ASSERT_TRUE(reader.has_value());
  // The count is little-endian: 2 + 1 * 256 = 258.
  EXPECT_EQ(reader->total_num_tokens(), 258u);
  // Ten bytes were given; the first eight are the count, and the two left over are the postings
  // that term ranges refer to.
  EXPECT_EQ(reader->postings_file_slice().len(), 2u);
  // The last four numbers are two ranges: postings 0 to 2, two bytes, and positions 1 to 4, three
  // bytes. Both end exactly where their data ends, which is still allowed.
  TermInfo inside{1, 0, 2, 1, 4};
  EXPECT_EQ(reader->postings_slice(inside)->len(), 2u);
  EXPECT_EQ(reader->positions_slice(inside)->len(), 3u);
  // Postings 1 to 3 pass the end at 2, and positions 4 to 9 pass the end at 4. Ranges from a
  // damaged dictionary thus give an error rather than a read out of bounds.
  TermInfo outside{1, 1, 3, 4, 9};
  EXPECT_EQ(reader->postings_slice(outside).error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(reader->positions_slice(outside).error().kind, IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace tessivo
