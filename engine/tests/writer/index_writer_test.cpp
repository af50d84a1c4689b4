#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "directory/test_support.h"
#include "tessivo/index/index.h"
#include "tessivo/writer/index_writer.h"
#include "tessivo/writer/task_pool.h"
#include "writer/writer_test_support.h"

namespace tessivo {
namespace {

using namespace writer_testing;
using testing_support::TempFolder;
namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> files_ending(const std::string& folder, const std::string& ending) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(ending)) out.insert(name);
  }
  return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

std::string name_of(int i) { return fmt::format("docs/file{:03}.txt", i); }

TEST(IndexWriter, ContentSequenceOnAFolderCommitsDeletesAndReopens) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), content_schema()).value();
  Opstamp first_commit = 0;
  {
    IndexWriter writer = open_writer(index);
    for (int i = 0; i < 130; ++i)
      update_file(writer, name_of(i), "alpha beta " + std::to_string(i));
    first_commit = commit_with_payload(writer, "run \"one\"");
    ASSERT_TRUE(std::move(writer).wait_merging_threads().has_value());
  }
  const std::string meta_text = [&] {
    auto bytes = read_file(folder.file("meta.json"));
    return std::string(bytes.begin(), bytes.end());
  }();
  EXPECT_NE(meta_text.find("\"payload\": \"run \\\"one\\\"\"\n}\n"), std::string::npos)
      << meta_text;
  auto meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 130u);
  EXPECT_FALSE(meta.segments[0].deletes().has_value());
  EXPECT_EQ(meta.opstamp, first_commit);
  EXPECT_TRUE(files_ending(folder.path(), ".del").empty());

  // A second writer replaces one file: the old segment gets a delete file
  // named after the commit, the new document a segment of its own.
  Opstamp second_commit = 0;
  {
    IndexWriter writer = open_writer(index);
    update_file(writer, name_of(5), "gamma");
    second_commit = commit_with_payload(writer, "two");
    ASSERT_TRUE(std::move(writer).wait_merging_threads().has_value());
  }
  meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 2u);
  EXPECT_EQ(meta.segments[0].max_doc(), 130u);  // largest first
  EXPECT_EQ(meta.segments[1].max_doc(), 1u);
  ASSERT_TRUE(meta.segments[0].deletes().has_value());
  EXPECT_EQ(meta.segments[0].deletes()->num_deleted_docs, 1u);
  EXPECT_EQ(meta.segments[0].deletes()->opstamp, second_commit);
  EXPECT_EQ(meta.payload, "two");
  const std::string del_name =
      meta.segments[0].id().uuid_string() + "." + std::to_string(second_commit) + ".del";
  EXPECT_EQ(files_ending(folder.path(), ".del"), std::set<std::string>{del_name});

  // The body by hand: max_doc 130, then three words with bit 5 of the first
  // cleared and only the two bits below 130 set in the last; a footer whose
  // CRC covers exactly those 28 bytes.
  const std::vector<uint8_t> del = read_file(folder.file(del_name));
  ASSERT_GT(del.size(), 36u);
  const uint32_t footer_json_len = le32(del, del.size() - 8);
  EXPECT_EQ(le32(del, del.size() - 4), 1337u);
  ASSERT_EQ(del.size() - footer_json_len - 8, 28u);
  const std::vector<uint8_t> body_expected = {
      0x82, 0x00, 0x00, 0x00,                          // 130
      0xdf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // all but document 5
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // 64 .. 127
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 128, 129
  };
  EXPECT_EQ(std::vector<uint8_t>(del.begin(), del.begin() + 28), body_expected);
  const std::string footer_json(del.begin() + 28, del.end() - 8);
  const uLong crc = crc32(0L, del.data(), 28);
  EXPECT_NE(footer_json.find("\"crc\":" + std::to_string(crc) + "}"), std::string::npos)
      << footer_json;

  // A commit without a new delete writes no delete file.
  {
    IndexWriter writer = open_writer(index);
    ASSERT_TRUE(writer.add_document(file_doc(index, "docs/new.txt", "delta")).has_value());
    commit_with_payload(writer, "three");
    ASSERT_TRUE(std::move(writer).wait_merging_threads().has_value());
  }
  EXPECT_EQ(files_ending(folder.path(), ".del"), std::set<std::string>{del_name});

  std::vector<std::string> expected;
  for (int i = 0; i < 130; ++i) expected.push_back(name_of(i));
  expected.push_back("docs/new.txt");
  std::ranges::sort(expected);
  Index reopened = Index::open_in_dir(folder.path()).value();
  EXPECT_EQ(surviving(reopened), expected);
  auto reopened_meta = reopened.load_metas().value();
  EXPECT_EQ(reopened_meta.payload, "three");
  for (const SegmentMeta& s : reopened_meta.segments)  // every listed file exists
    for (const std::string& f : s.list_files())
      if (!f.ends_with(".del") || s.has_deletes()) {
        EXPECT_TRUE(fs::exists(folder.file(f))) << f;
      }
}

TEST(IndexWriter, DeletesReachOnlyDocumentsAddedBeforeThem) {
  Index index = Index::create_in_ram(content_schema());
  IndexWriter writer = open_writer(index);
  // In one commit period: add a, delete a, add a again; add b then delete
  // b; delete c before c is added.
  ASSERT_TRUE(writer.add_document(file_doc(index, "a", "one")).has_value());
  ASSERT_TRUE(writer.delete_term(relative_term(index, "a")).has_value());
  ASSERT_TRUE(writer.add_document(file_doc(index, "a", "two")).has_value());
  ASSERT_TRUE(writer.add_document(file_doc(index, "b", "one")).has_value());
  ASSERT_TRUE(writer.delete_term(relative_term(index, "b")).has_value());
  ASSERT_TRUE(writer.delete_term(relative_term(index, "c")).has_value());
  ASSERT_TRUE(writer.add_document(file_doc(index, "c", "one")).has_value());
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(surviving(index), (std::vector<std::string>{"a", "c"}));
  // A delete after the commit reaches the committed segment.
  ASSERT_TRUE(writer.delete_term(relative_term(index, "c")).has_value());
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(surviving(index), (std::vector<std::string>{"a"}));
  // Deleting the last live document drops the segment from meta.json.
  ASSERT_TRUE(writer.delete_term(relative_term(index, "a")).has_value());
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_TRUE(index.load_metas().value().segments.empty());
}

TEST(IndexWriter, RefusesBadInputWithoutStampingOrDying) {
  SchemaBuilder b = Schema::builder();
  const Field relative = b.add_text_field("relative", RAW_TEXT | STORED_FLAG);
  const Field stored_only = b.add_text_field("note", STORED_FLAG);
  const Field count =
      b.add_field(FieldEntry("count", FieldType::u64(NumericOptions{.indexed = true})));
  Index index = Index::create_in_ram(b.build());
  IndexWriter writer = open_writer(index);

  auto deleted = writer.delete_term(Term::from_field_text(stored_only, "x"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), TessivoError::Kind::SchemaError);
  EXPECT_EQ(deleted.error().text(), "Field \"note\" is not indexed.");

  CompactDoc wrong;
  wrong.add_text(count, "not a number");
  auto refused = writer.add_document(std::move(wrong));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessivoError::Kind::InvalidArgument);

  // Neither took a stamp: the next operations are 0 and 1.
  CompactDoc good;
  good.add_text(relative, "kept");
  EXPECT_EQ(writer.add_document(std::move(good)).value_or(99), 0u);
  EXPECT_EQ(writer.delete_term(Term::from_field_text(relative, "none")).value_or(99), 1u);
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(index.searchable_segment_metas().value().at(0).max_doc(), 1u);
}

TEST(IndexWriter, OpstampsFollowTheCommittedOne) {
  Index index = Index::create_in_ram(content_schema());
  {
    IndexWriter writer = open_writer(index);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(writer.delete_term(relative_term(index, "x")));
    // Six deletes (0..5) and no segment: the commit takes 6.
    EXPECT_EQ(writer.commit().value_or(0), 6u);
  }
  // meta.json says 6; the commit's merge consideration took 7 in the old
  // writer, but a new writer starts from the file.
  ASSERT_EQ(index.load_metas()->opstamp, 6u);
  IndexWriter writer = open_writer(index);
  EXPECT_EQ(writer.add_document(file_doc(index, "a", "x")).value_or(0), 6u);
  EXPECT_EQ(writer.delete_term(relative_term(index, "b")).value_or(0), 7u);
  // One flushed segment: its merge consideration takes 8, the commit 9.
  auto prepared = writer.prepare_commit();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->opstamp(), 9u);
  EXPECT_EQ(std::move(*prepared).commit_future().wait().value_or(0), 9u);
  // Two commits in a row are two apart: the first one's merge consideration
  // takes the stamp between them.
  EXPECT_EQ(writer.commit().value_or(0), 11u);
}

// The names the system gives this process's threads.
std::vector<std::string> system_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(IndexWriter, ThreadsCarryTheirNames) {
  auto has = [](const std::string& name) {
    auto names = live_thread_names();
    return std::ranges::find(names, name) != names.end();
  };
  Index index = Index::create_in_ram(content_schema());
  {
    IndexWriter writer = open_writer(index);
    for (const char* name : {"thrd-tessivo-index0", "segment_updater", "merge_thread_0",
                             "merge_thread_1", "merge_thread_2", "merge_thread_3"})
      EXPECT_TRUE(has(name)) << name;
    EXPECT_FALSE(has("merge_thread_4"));
    // The system keeps 15 bytes of a name; a thread names itself once it runs.
    auto system_has = [](const std::string& name) {
      for (int tries = 0; tries < 2'000; ++tries) {
        if (std::ranges::count(system_thread_names(), name) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
    for (const char* name : {"thrd-tessivo-in", "segment_updater", "merge_thread_3"})
      EXPECT_TRUE(system_has(name)) << name;
    auto prepared = writer.prepare_commit();
    ASSERT_TRUE(prepared.has_value());
    EXPECT_TRUE(has("thrd-tessivo-index1"));
    EXPECT_FALSE(has("thrd-tessivo-index0"));  // joined by the commit
  }
  EXPECT_FALSE(has("thrd-tessivo-index1"));
}

TEST(IndexWriter, AKilledUpdaterRefusesCommits) {
  Index index = Index::create_in_ram(content_schema());
  std::optional<SegmentUpdater> updater;
  {
    IndexWriter writer = open_writer(index);
    updater = writer.segment_updater();
    ASSERT_TRUE(writer.add_document(file_doc(index, "a", "x")).has_value());
  }
  auto commit = updater->schedule_commit(5, "late");
  auto result = std::move(commit).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TessivoError::Kind::SystemError);
  EXPECT_EQ(result.error().text(), "Segment updater killed");
  EXPECT_EQ(index.load_metas()->opstamp, 0u);
  // The writer's lock went with it.
  EXPECT_TRUE(index.writer_with_num_threads(1, kContentBudget).has_value());
}

TEST(IndexWriter, ZeroThreadsWithATinyBudgetReportsTheBudget) {
  Index index = Index::create_in_ram(content_schema());
  auto lock = index.directory().acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_TRUE(lock.has_value());
  auto writer = IndexWriter::create(index, {10, 0, 4}, std::move(*lock));
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().text(),
            "The memory arena in bytes per thread needs to be at least 15000000.");
}

}  // namespace
}  // namespace tessivo
