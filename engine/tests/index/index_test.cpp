/*
 * Checks the index handle from creation to checksum validation, on real folders and in RAM.
 * Creating writes a meta.json that is compared byte for byte; opening reads it back and must turn
 * damaged content into a data corruption error instead of an exception. The segment queries read
 * that file again on each call, so a commit through one handle is visible through another. Writers
 * exclude one another through a lock that ends with the writer, which is why several tests depend
 * on scopes closing before the next step.
 */
#include "tessivo/index/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "directory/test_support.h"
#include "tessivo/directory/ram_directory.h"
#include "tessivo/writer/index_writer.h"

namespace tessivo {
namespace {

using testing_support::TempFolder;

// Must describe the same single field as the schema part of kFreshMetaJson, because the first test
// compares the written file with that text.
Schema excerpt_schema() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("excerpt", STORED_FLAG);
  return b.build();
}

// One field for each outcome of the tokenizer lookup: raw text, tokenized text, text that is only
// stored, and a number. It also differs from excerpt_schema(), so a create that wrongly overwrote
// the file would change its text.
Schema content_schema() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_text_field("excerpt", STORED_FLAG);
  b.add_field(FieldEntry::new_u64("size", NumericOptions{}));
  return b.build();
}

// Binary mode keeps the bytes as they are on disk, so the comparison covers line ends and the
// final newline.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written by hand from the file's description: two settings keys, an empty
// segment list, the schema, opstamp 0, no payload, one final newline.
constexpr const char* kFreshMetaJson = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "excerpt",
      "type": "text",
      "options": {
        "stored": true,
        "fast": false
      }
    }
  ],
  "opstamp": 0
}
)";

TEST(Index, CreateInDirWritesTheFreshMetaAndRefusesASecondCreate) {
  TempFolder folder;
  auto index = Index::create_in_dir(folder.path(), excerpt_schema());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_EQ(slurp(folder.file("meta.json")), kFreshMetaJson);

  // The time stamp would reveal a second create that rewrote the file, even with identical bytes.
  auto before = std::filesystem::last_write_time(folder.file("meta.json"));
  auto again = Index::create_in_dir(folder.path(), content_schema());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), TessivoError::Kind::IndexAlreadyExists);
  EXPECT_EQ(again.error().to_string(), "Index already exists");
  EXPECT_EQ(slurp(folder.file("meta.json")), kFreshMetaJson);
  EXPECT_EQ(std::filesystem::last_write_time(folder.file("meta.json")), before);

  auto opened = Index::open_in_dir(folder.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->schema(), excerpt_schema());
  EXPECT_EQ(opened->settings(), IndexSettings{});
  EXPECT_TRUE(opened->searchable_segment_metas()->empty());
}

TEST(Index, OpenAndCreateReportMissingFoldersAndMetaFiles) {
  TempFolder folder;
  // A folder that does not exist and a folder without meta.json are different errors:
  // OpenDirectoryError for the first, OpenReadError for the second.
  auto missing_folder = Index::open_in_dir(folder.file("nope"));
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().kind(), TessivoError::Kind::OpenDirectoryError);
  auto create_missing = Index::create_in_dir(folder.file("nope"), excerpt_schema());
  ASSERT_FALSE(create_missing.has_value());
  EXPECT_EQ(create_missing.error().kind(), TessivoError::Kind::OpenDirectoryError);
  // Creating an index does not create the folder for it.
  EXPECT_FALSE(std::filesystem::exists(folder.file("nope")));

  auto no_meta = Index::open_in_dir(folder.path());
  ASSERT_FALSE(no_meta.has_value());
  EXPECT_EQ(no_meta.error().kind(), TessivoError::Kind::OpenReadError);
}

TEST(Index, DamagedMetaFilesAreDataCorruptionWithTheFileText) {
  struct Case {
    std::string content;
    std::string comment_start;
  };
  const std::string fresh = kFreshMetaJson;
  const std::string truncated = fresh.substr(0, fresh.size() / 2);
  // Three stages of failure: JSON cut off in the middle, complete JSON without a required field,
  // and a byte 0xff, which cannot occur in UTF-8 and gets its own message.
  const std::vector<Case> cases = {
      {truncated, "Meta file cannot be deserialized. Error("},
      {"{\"segments\": [], \"schema\": []}",
       "Meta file cannot be deserialized. Error(\"missing "
       "field `opstamp`\""},
      {std::string("{\"x\": \"\xff\"}"), "Meta file does not contain valid utf8 file."},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    {
      // The inner block closes the stream, so the content is on disk before the index is opened.
      std::ofstream out(folder.file("meta.json"), std::ios::binary);
      out << c.content;
    }
    auto opened = Index::open_in_dir(folder.path());
    ASSERT_FALSE(opened.has_value()) << c.content;
    ASSERT_EQ(opened.error().kind(), TessivoError::Kind::DataCorruption) << c.content;
    const DataCorruption& d = opened.error().data_corruption();
    // The path is relative to the index directory, without the temporary folder in front.
    EXPECT_EQ(d.filepath, std::optional<std::string>("meta.json"));
    EXPECT_TRUE(d.comment.starts_with(c.comment_start)) << d.comment;
    // Parse failures end with the file's content in quoted, escaped form. The UTF-8 case has a
    // different message and skips this check.
    if (c.comment_start.starts_with("Meta file cannot")) {
      EXPECT_TRUE(d.comment.ends_with(". Content: " + pw::json::debug_quote(c.content)))
          << d.comment;
    }
  }
}

TEST(Index, DamagedMetaFilesNeverCrashTheOpen) {
  // A committed meta.json with two segments, one with deletes, and a payload.
  Index source = Index::create_in_ram(content_schema());
  IndexMeta metas = IndexMeta::for_new_index(content_schema(), IndexSettings{});
  metas.segments = {
      source.new_segment_meta(SegmentId::generate_random(), 10),
      source.new_segment_meta(SegmentId::generate_random(), 5).with_delete_meta(2, 17)};
  metas.opstamp = 18;
  metas.payload = "a/b \"c\"";
  const std::string good = metas.to_pretty_text();
  // A fixed seed repeats the same sequence of draws on each run, and the failure message gives
  // seed and round to find the case again.
  const uint32_t seed = 1426;
  std::mt19937 rng(seed);
  int refused = 0;
  const int rounds = 600;
  for (int round = 0; round < rounds; ++round) {
    std::string bad = good;
    // About one round in four cuts the text to between 0 and size - 1 bytes. Length 0 is an empty
    // file; at size - 1 only the final newline is gone and the JSON is still whole.
    if (rng() % 4 == 0) {
      bad.resize(rng() % good.size());
    } else {
      // Overwrites one to three bytes. The same position can come up twice and a new byte can
      // equal the old one, so some rounds leave the text readable.
      for (uint32_t c = 0, n = 1 + rng() % 3; c < n; ++c) bad[rng() % bad.size()] = char(rng());
    }
    RamDirectory ram = RamDirectory::create();
    ASSERT_TRUE(
        ram.atomic_write("meta.json", std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(bad.data()), bad.size()))
            .has_value());
    try {
      auto opened = Index::open(ram.box_clone());
      if (!opened) {
        ++refused;
        // The file exists in each round, so a refusal has to be about its content; OpenReadError
        // would mean that the cloned directory handle does not see what was written through `ram`.
        EXPECT_EQ(opened.error().kind(), TessivoError::Kind::DataCorruption)
            << "round " << round << ": " << opened.error().to_string();
        continue;
      }
      // What opens reads back as a whole meta.
      auto loaded = opened->load_metas();
      ASSERT_TRUE(loaded.has_value()) << "round " << round;
      (void)loaded->to_pretty_text();
      // The results are thrown away; what counts is that a damaged but accepted meta can be
      // written and its file names listed without an exception.
      for (const SegmentMeta& s : loaded->segments) (void)s.list_files();
    } catch (const std::exception& e) {
      FAIL() << "seed " << seed << ", round " << round << ": " << e.what();
    }
  }
  // Guards against damage too mild to test anything: more than 300 of the 600 rounds must be
  // refused, and the cuts alone account for only about 150.
  EXPECT_GT(refused, rounds / 2);
}

TEST(Index, OneWriterAtATimeAndTheWriterChecksItsBudget) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), excerpt_schema()).value();
  {
    // `first` holds the lock until the end of this block, and the request right after the block
    // must then succeed.
    auto first = index.writer_with_num_threads(1, 20'000'000);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->options().memory_budget_per_thread, 20'000'000u);
    EXPECT_EQ(first->options().num_merge_threads, 4u);
    // Another handle of the same folder, as another process would hold.
    Index other = Index::open_in_dir(folder.path()).value();
    // The lock refuses a second writer through the same handle as well as through another one on
    // the folder.
    for (const Index* i : {&index, &other}) {
      auto second = i->writer_with_num_threads(1, 20'000'000);
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().kind(), TessivoError::Kind::LockFailure);
      EXPECT_TRUE(second.error().to_string().find("Some(\"Failed to acquire index lock.") !=
                  std::string::npos)
          << second.error().to_string();
    }
  }
  EXPECT_TRUE(index.writer_with_num_threads(1, 20'000'000).has_value());

  struct Case {
    size_t threads;
    size_t budget;
    std::string message;  // empty: accepted
  };
  // The budget is a total that is divided among the threads. 20,000,000 over 2 threads is
  // 10,000,000 each, below the minimum of 15,000,000, whereas 45,000,002 over 3 gives exactly
  // 15,000,000 with the remainder dropped. At the upper end 4,293,967,295 itself is refused and
  // one byte less accepted. Zero threads has a message of its own.
  const std::vector<Case> cases = {
      {2, 20'000'000, "The memory arena in bytes per thread needs to be at least 15000000."},
      {1, 14'999'999, "The memory arena in bytes per thread needs to be at least 15000000."},
      {1, 4'293'967'295, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {1, 4'293'967'294, ""},
      {0, 20'000'000, "At least one worker thread is required, got 0"},
      {3, 45'000'002, ""},
  };
  for (const Case& c : cases) {
    // An accepted writer lives only for its round of the loop, which frees the lock for the next
    // case.
    auto writer = index.writer_with_num_threads(c.threads, c.budget);
    if (c.message.empty()) {
      EXPECT_TRUE(writer.has_value()) << c.threads << " " << c.budget;
      continue;
    }
    ASSERT_FALSE(writer.has_value()) << c.threads << " " << c.budget;
    EXPECT_EQ(writer.error().kind(), TessivoError::Kind::InvalidArgument);
    EXPECT_EQ(writer.error().text(), c.message);
    // A refused writer released the lock again.
    EXPECT_TRUE(index.writer_with_num_threads(1, 20'000'000).has_value());
  }
}

TEST(Index, TokenizerForFieldFollowsTheFieldsIndexing) {
  Index index = Index::create_in_ram(content_schema());
  const Schema& s = index.schema();
  auto raw = index.tokenizer_for_field(s.get_field("relative").value());
  ASSERT_TRUE(raw.has_value());
  // The raw tokenizer returns the whole input as one token, with spaces and capitals kept.
  auto stream = raw->token_stream("Hello World");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "Hello World");
  auto body = index.tokenizer_for_field(s.get_field("body").value());
  ASSERT_TRUE(body.has_value());
  auto words = body->token_stream("Hello World");
  ASSERT_TRUE(words.advance());
  // The same input is split into words and lowercased for this field; only the first word is
  // looked at.
  EXPECT_EQ(words.token().text, "hello");

  // A text field that is only stored is an invalid argument, while a field that is not text, such
  // as "size" below, is a schema error.
  auto stored_only = index.tokenizer_for_field(s.get_field("excerpt").value());
  ASSERT_FALSE(stored_only.has_value());
  EXPECT_EQ(stored_only.error().kind(), TessivoError::Kind::InvalidArgument);
  EXPECT_TRUE(stored_only.error().text().starts_with("No indexing options set for field "));
  auto number = index.tokenizer_for_field(s.get_field("size").value());
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().to_string(), "Schema error: '\"size\" is not a text field.'");

  // "body" had a tokenizer a moment ago. With an empty manager the same lookup fails, so it goes
  // to the current manager and is not settled when the index is created.
  index.set_tokenizers(TokenizerManager::empty());
  auto unknown = index.tokenizer_for_field(s.get_field("body").value());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text().starts_with("No Tokenizer found for field "));
}

TEST(Index, BuilderNeedsASchemaAndCreatesInEveryKindOfDirectory) {
  auto none = IndexBuilder().create_in_ram();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "An invalid argument was passed: 'no schema passed'");
  // The same omission has two errors: creating reports an invalid argument, asking for the schema
  // directly reports a missing builder argument.
  auto missing = IndexBuilder().get_expect_schema();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessivoError::Kind::IndexBuilderMissingArgument);

  // Both values differ from the defaults, so settings lost on the way into the index or its meta
  // file would show.
  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  settings.docstore_compression = Compressor::None;
  auto temp = IndexBuilder().schema(excerpt_schema()).settings(settings).create_from_tempdir();
  ASSERT_TRUE(temp.has_value()) << temp.error().to_string();
  EXPECT_EQ(temp->settings(), settings);
  auto metas = temp->load_metas();
  ASSERT_TRUE(metas.has_value());
  // Compares what was read back from the stored meta, while the check before it looks at the
  // settings held by the index object.
  EXPECT_EQ(metas->index_settings, settings);
  EXPECT_EQ(metas->opstamp, 0u);
  EXPECT_FALSE(metas->payload.has_value());

  Index ram = Index::create_in_ram(excerpt_schema());
  EXPECT_EQ(ram.debug_string().substr(0, 6), "Index(");
  EXPECT_TRUE(ram.searchable_segment_ids()->empty());
}

TEST(Index, SegmentsAreReadAfreshFromTheMetaFile) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), excerpt_schema()).value();
  Index other = Index::open_in_dir(folder.path()).value();

  // Another handle commits two segments, the second with deletes.
  SegmentMeta a = other.new_segment_meta(SegmentId::generate_random(), 10);
  SegmentMeta b = other.new_segment_meta(SegmentId::generate_random(), 5).with_delete_meta(2, 17);
  IndexMeta metas = IndexMeta::for_new_index(excerpt_schema(), IndexSettings{});
  metas.segments = {a, b};
  metas.opstamp = 18;
  metas.payload = "source/1 ünï";
  // Written straight through the directory of `other`; `index` is not told about it and has to
  // find the segments by reading the file.
  ASSERT_TRUE(save_metas(metas, other.directory()).has_value());

  auto seen = index.searchable_segment_metas();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 2u);
  // The two sides come from the inventories of different handles, so the comparison is made on the
  // inner data.
  EXPECT_EQ((*seen)[0].inner(), a.inner());
  EXPECT_EQ((*seen)[1].inner(), b.inner());
  auto ids = index.searchable_segment_ids().value();
  EXPECT_EQ(ids, (std::vector<SegmentId>{a.id(), b.id()}));
  auto segments = index.searchable_segments().value();
  // The name of a delete file contains the opstamp of the deletes, here 17, so newer deletes go to
  // a new file.
  EXPECT_EQ(segments[1].relative_path(SegmentComponent::Delete), b.id().uuid_string() + ".17.del");
  EXPECT_EQ(segments[0].debug_string(), "Segment(\"" + a.id().uuid_string() + "\")");
  EXPECT_EQ(index.load_metas()->payload, std::optional<std::string>("source/1 ünï"));

  // Read metas are registered in the reading index's inventory while held.
  auto live = index.list_all_segment_metas();
  // Two segments from each of the two loads. The loads for the ids and the payload kept no metas,
  // and `a` and `b` are registered with `other`, not with `index`.
  EXPECT_EQ(live.size(), 4u);  // two loads above still held by `seen` and `segments`
}

TEST(Index, ValidateChecksumNamesDamagedFilesOfSearchableSegments) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), excerpt_schema()).value();
  // Both segments get the same files and later the same damage; the one difference is that only
  // `named` is listed in the meta.
  Segment named = index.new_segment().with_max_doc(1);
  Segment unnamed = index.new_segment().with_max_doc(1);
  for (const Segment* s : {&named, &unnamed}) {
    for (SegmentComponent c : {SegmentComponent::Store, SegmentComponent::Terms}) {
      auto w = s->open_write(c);
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE((*w)->write_all(std::string_view("some bytes")).has_value());
      ASSERT_TRUE((*w)->terminate().has_value());
    }
  }
  IndexMeta metas = IndexMeta::for_new_index(excerpt_schema(), IndexSettings{});
  metas.segments = {named.meta()};
  ASSERT_TRUE(save_metas(metas, index.directory()).has_value());
  // Only two components were written per segment, and the result is still empty: a component
  // without a file does not count as damaged.
  EXPECT_TRUE(index.validate_checksum()->empty());

  // Flip one body byte of a named file and of an unnamed one.
  for (const Segment* s : {&named, &unnamed}) {
    // Opening for both reading and writing keeps the existing content; output mode alone would
    // empty the file.
    std::fstream f(folder.file(s->relative_path(SegmentComponent::Store)),
                   std::ios::in | std::ios::out | std::ios::binary);
    // Offset 2 is the "m" of "some bytes", which becomes "soXe bytes". The length stays the same,
    // so the checksum has to reveal the change. The stream closes at the end of each round, before
    // validation reads the file.
    f.seekp(2);
    f.put('X');
  }
  auto damaged = index.validate_checksum();
  ASSERT_TRUE(damaged.has_value());
  // The equally damaged file of `unnamed` is not reported, because validation covers the segments
  // listed in the meta.
  EXPECT_EQ(*damaged, std::set<std::string>{named.relative_path(SegmentComponent::Store)});
}

}  // namespace
}  // namespace tessivo
