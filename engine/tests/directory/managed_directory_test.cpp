/*
 * Tests the layer that records which files it created, adds and checks their footers, and deletes
 * the recorded files no longer in use. Most tests wrap a spy around a RAM directory and look at
 * that same storage from below, so they see the raw list and the footers the managed view hides.
 * Others use a real folder, where locks held by other processes, bytes changed on disk and threads
 * come into play. In both, the list in .managed.json must agree with the set in memory, since a
 * new wrap starts from that file alone.
 */
#include "tessivo/directory/managed_directory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tessivo/directory/footer.h"
#include "tessivo/directory/mmap_directory.h"
#include "tessivo/directory/ram_directory.h"
#include "test_support.h"

namespace tessivo {
namespace {

using testing_support::read_all;
using testing_support::TempFolder;
using testing_support::write_file;

// Forwards to an in-memory directory, counts syncs and atomic writes and can
// be told to fail deletions of one path.
class SpyDirectory final : public testing_support::ForwardingDirectory {
 public:
  // Held through a shared_ptr because box_clone copies the spy: clones count into the same
  // numbers, and a test can set fail_delete after the spy has been moved into the managed
  // directory.
  struct Counters {
    int syncs = 0;
    int atomic_writes = 0;
    std::string fail_delete;
  };
  SpyDirectory(RamDirectory inner, std::shared_ptr<Counters> counters)
      : ForwardingDirectory(std::move(inner)), counters_(std::move(counters)) {}
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<SpyDirectory>(inner(), counters_);
  }
  std::string debug_string() const override { return "SpyDirectory"; }
  // The chosen path fails before the inner directory is asked, so its file stays in place, as
  // after a real permission error.
  std::expected<void, DeleteError> delete_file(const std::string& p) const override {
    if (p == counters_->fail_delete)
      return std::unexpected(DeleteError::wrap_io_error(IoError::from_errno(EACCES), p));
    return inner().delete_file(p);
  }
  IoResult<void> atomic_write(const std::string& p, std::span<const uint8_t> d) const override {
    ++counters_->atomic_writes;
    return inner().atomic_write(p, d);
  }
  // Only counts and reports success; the inner directory is not asked to sync.
  IoResult<void> sync_directory() const override {
    ++counters_->syncs;
    return {};
  }

 private:
  std::shared_ptr<Counters> counters_;
};

// The member order matters: `managed` is built from `ram` and `counters`, and members are
// initialised in the order of their declaration. `ram` shares its storage with the spy's inner
// directory, so a test can read or change files beneath the managed layer.
struct Fixture {
  RamDirectory ram = RamDirectory::create();
  std::shared_ptr<SpyDirectory::Counters> counters = std::make_shared<SpyDirectory::Counters>();
  ManagedDirectory managed =
      ManagedDirectory::wrap(std::make_unique<SpyDirectory>(ram, counters)).value();
  // Reads through `ram`, so the list comes back as stored, without the managed layer or the spy's
  // counters taking part.
  std::string managed_json() const {
    auto bytes = ram.atomic_read(kManagedFilepath);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  }
};

TEST(ManagedDirectory, RecordsCreatedFiles) {
  Fixture f;
  write_file(f.managed, "a.idx", "body");
  EXPECT_EQ(f.managed_json(), "[\"a.idx\"]\n");
  // The first recorded file brings one directory sync. The second, below, rewrites the list
  // without another.
  EXPECT_EQ(f.counters->syncs, 1);
  write_file(f.managed, "b.pos", "x");
  EXPECT_EQ(f.managed_json(), "[\"a.idx\",\"b.pos\"]\n");
  EXPECT_EQ(f.counters->syncs, 1);
  write_file(f.managed, ".hidden", "x");
  ASSERT_TRUE(f.managed.atomic_write(".hidden2", pw::as_bytes("x")));
  ASSERT_TRUE(f.managed.atomic_write("meta.json", pw::as_bytes("{}")));
  EXPECT_EQ(f.managed.list_managed_files(), (std::set<std::string>{"a.idx", "b.pos", "meta.json"}));
  // meta.json has no footer; managed files do.
  EXPECT_EQ(f.managed.atomic_read("meta.json").value().size(), 2u);
  // 4 bytes of body and 8 of closing words are not enough: the footer JSON has to be there too.
  EXPECT_GT(f.ram.open_read("a.idx").value().len(), 4u + 8u);
  EXPECT_EQ(read_all(f.managed.open_read("a.idx").value()), "body");
  EXPECT_EQ(read_all(FileSlice(f.managed.get_file_handle("a.idx").value())), "body");
  // A clone shares the managed set.
  ManagedDirectory clone = f.managed;
  write_file(clone, "c.store", "y");
  EXPECT_TRUE(f.managed.list_managed_files().count("c.store"));
  // A new wrap reads the set back.
  auto reopened = ManagedDirectory::wrap(f.ram.box_clone());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->list_managed_files(), f.managed.list_managed_files());
}

// Makes a complete file whose footer claims version `v`. The proxy writes a normal footer, then
// the version JSON is replaced and the length word recomputed. The body must not contain that
// version JSON itself, because find takes the first match. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string with_footer(std::string_view body, Version v) {
  std::vector<uint8_t> out;
  auto proxy = std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out));
  EXPECT_TRUE(proxy->write_all(body));
  EXPECT_TRUE(proxy->terminate());
  std::string file(out.begin(), out.end());
  // Rewrite the version inside the JSON; the CRC stays valid for the body.
  std::string from = version().to_json(), to = v.to_json();
  size_t at = file.find(from);
  // Taken before the replacement, while file.size() still matches the old JSON: what is left
  // without the body and the 8 closing bytes is the JSON length.
  size_t old_len = file.size() - body.size() - 8;
  file.replace(at, from.size(), to);
  size_t new_len = old_len + to.size() - from.size();
  std::string words(8, '\0');
  pw::store_le<uint32_t>(reinterpret_cast<uint8_t*>(words.data()), static_cast<uint32_t>(new_len));
  pw::store_le<uint32_t>(reinterpret_cast<uint8_t*>(words.data()) + 4, 1337);
  // The two words are still the last 8 bytes, although the file may have changed length. Without
  // the new length word, a version with more or fewer digits would make the reader start in the
  // wrong place.
  file.replace(file.size() - 8, 8, words);
  return file;
}

TEST(ManagedDirectory, OpenReadChecksFooters) {
  Fixture f;
  struct Case {
    const char* path;
    std::string content;
    std::optional<OpenReadError::Kind> error;
  };
  // No error means the file must open. Formats 4 and 7 are the ends of the accepted range, 3 and 8
  // their neighbours outside it. The plain text is longer than 8 bytes, so its last bytes are read
  // as a length and a magic number that does not match.
  const Case cases[] = {
      {"v7", with_footer("body", Version{0, 26, 2, 7}), std::nullopt},
      {"v4", with_footer("body", Version{0, 20, 0, 4}), std::nullopt},
      {"v3", with_footer("body", Version{0, 14, 0, 3}), OpenReadError::Kind::IncompatibleIndex},
      {"v8", with_footer("body", Version{0, 30, 0, 8}), OpenReadError::Kind::IncompatibleIndex},
      {"plain", "no footer here", OpenReadError::Kind::IoError},
  };
  for (const Case& c : cases) {
    // Written beneath the managed layer, which would otherwise add a second footer of its own
    // after the prepared one.
    write_file(f.ram, c.path, c.content);
    auto r = f.managed.open_read(c.path);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(read_all(*r), "body");
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().kind, *c.error) << c.path;
      if (*c.error == OpenReadError::Kind::IoError) {
        EXPECT_EQ(r.error().filepath, c.path);
      }
    }
  }
}

TEST(ManagedDirectory, GarbageCollection) {
  Fixture f;
  for (const char* p : {"a", "b", "c", "d"}) write_file(f.managed, p, p);
  // Creating the four files has already raised both counters, so the checks below compare with
  // these values and not with zero.
  int writes = f.counters->atomic_writes, syncs = f.counters->syncs;
  // The callback returns the files still in use. All four are named, so there is nothing to delete
  // and the list must not be rewritten.
  auto none = f.managed.garbage_collect([] { return std::set<std::string>{"a", "b", "c", "d"}; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->deleted.empty());
  EXPECT_EQ(f.counters->atomic_writes, writes);  // no rewrite, no sync
  EXPECT_EQ(f.counters->syncs, syncs);
  // Removed beneath the managed layer, so "b" is still listed. Collection has to count a file that
  // is already gone as deleted, or its name would stay in the list for good.
  ASSERT_TRUE(f.ram.delete_file("b").has_value());  // already gone
  f.counters->fail_delete = "c";
  auto r = f.managed.garbage_collect([] { return std::set<std::string>{"a"}; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(r->failed, (std::vector<std::string>{"c"}));
  // "c" could not be deleted and stays listed, so a later collection can try it again. Dropping it
  // here would leave a file on disk that no list knows about.
  EXPECT_EQ(f.managed.list_managed_files(), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(f.managed_json(), "[\"a\",\"c\"]\n");
  EXPECT_FALSE(f.ram.exists("d").value());
  EXPECT_TRUE(f.ram.exists("a").value());
  // The meta lock is free again afterwards.
  EXPECT_TRUE(f.managed.acquire_lock(META_LOCK()).has_value());
}

TEST(ManagedDirectory, DamagedOrHostileManagedFileIsRefused) {
  struct Case {
    std::string content;
    std::string comment;
  };
  // The first three are broken JSON or JSON of the wrong type, and their messages carry the
  // position: the unfinished list has 5 characters, hence column 5. The rest parse well, but hold
  // names that could lead out of the folder or into a subfolder.
  const Case cases[] = {
      {"[\"a\",",
       "Managed file cannot be deserialized: Error(\"EOF while parsing a value\", line: 1, column: "
       "5). "},
      {"{}",
       "Managed file cannot be deserialized: Error(\"invalid type: map, expected a sequence\", "
       "line: 1, column: 2). "},
      {"[1]",
       "Managed file cannot be deserialized: Error(\"invalid type: integer `1`, expected a "
       "string\", line: 1, column: 2). "},
      {"[\"../escape\"]", "Managed file lists \"../escape\", which is not a plain file name"},
      {"[\"/etc/passwd\"]", "Managed file lists \"/etc/passwd\", which is not a plain file name"},
      {"[\"..\"]", "Managed file lists \"..\", which is not a plain file name"},
      {"[\"a/b\"]", "Managed file lists \"a/b\", which is not a plain file name"},
  };
  for (const Case& c : cases) {
    RamDirectory ram = RamDirectory::create();
    ASSERT_TRUE(ram.atomic_write(kManagedFilepath, pw::as_bytes(c.content)));
    auto r = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_FALSE(r.has_value()) << c.content;
    ASSERT_EQ(r.error().kind(), TessivoError::Kind::DataCorruption);
    EXPECT_EQ(r.error().data_corruption().comment, c.comment);
    EXPECT_EQ(r.error().data_corruption().filepath, std::optional<std::string>(".managed.json"));
  }
  // Invalid UTF-8 is replaced, not refused; repeated entries collapse.
  RamDirectory ram = RamDirectory::create();
  // The byte FF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The two "b"
  // entries become one, which leaves two names.
  ASSERT_TRUE(ram.atomic_write(kManagedFilepath, pw::as_bytes("[\"a\xFF\",\"b\",\"b\"]\n")));
  auto ok = ManagedDirectory::wrap(ram.box_clone());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->list_managed_files(), (std::set<std::string>{"a\xEF\xBF\xBD", "b"}));
  // Paths beginning with "." are never managed; other non-plain names are refused.
  EXPECT_TRUE(ok->register_file_as_managed("../x").has_value());
  EXPECT_FALSE(ok->register_file_as_managed("a/b").has_value());
  EXPECT_FALSE(ok->register_file_as_managed("/abs").has_value());
  EXPECT_EQ(ok->list_managed_files().size(), 2u);
}

// Whether a forked child, taking the writer lock of the folder afresh, finds
// it busy.
bool writer_lock_busy_in_child(const std::string& folder) {
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips the exit handlers and stream buffers copied from
  // the test process; with exit, output could appear twice.
  if (pid == 0) {
    auto dir = MmapDirectory::open(folder);
    bool busy = dir && !dir->acquire_lock(INDEX_WRITER_LOCK()).has_value();
    ::_exit(busy ? 0 : 1);
  }
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A damaged list naming the writer's lock must not let garbage collection
// delete it while a writer holds it.
TEST(ManagedDirectory, NamesBeginningWithADotAreNeverManaged) {
  TempFolder folder;
  auto raw = MmapDirectory::open(folder.path()).value();
  auto lock = raw.acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_TRUE(lock.has_value());
  const std::string lock_file = folder.file(".tessivo-writer.lock");
  ASSERT_TRUE(std::filesystem::exists(lock_file));
  // Checked once before any list is written, so that a later "not busy" can only come from the
  // collection.
  ASSERT_TRUE(writer_lock_busy_in_child(folder.path()));

  for (const char* listed :
       {"[\".tessivo-writer.lock\"]\n", "[\".tessivo-writer.lock\",\".managed.json\",\"old\"]\n"}) {
    SCOPED_TRACE(listed);
    // The unnamed stream is destroyed at the end of the statement, so the list is on disk before
    // wrap reads it.
    std::ofstream(folder.file(".managed.json"), std::ios::binary | std::ios::trunc) << listed;
    std::ofstream(folder.file("old")) << "x";
    auto managed = ManagedDirectory::wrap(raw.box_clone());
    ASSERT_TRUE(managed.has_value());
    EXPECT_EQ(managed->list_managed_files().count(".tessivo-writer.lock"), 0u);
    // Nothing is reported as in use, so every managed name is up for deletion. Only names kept out
    // of the managed set can survive this.
    auto gc = managed->garbage_collect([] { return std::set<std::string>{}; });
    ASSERT_TRUE(gc.has_value());
    for (const std::string& gone : gc->deleted) EXPECT_NE(gone[0], '.') << gone;
    EXPECT_TRUE(std::filesystem::exists(lock_file));
    // The file's presence alone is not enough: a lock file deleted and created again would also
    // exist, but the child could then take the lock.
    EXPECT_TRUE(writer_lock_busy_in_child(folder.path()));
  }
  // The second list's plain entry was collected, and the list rewritten without
  // the names it must not hold.
  EXPECT_FALSE(std::filesystem::exists(folder.file("old")));
  std::ifstream in(folder.file(".managed.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]\n");
}

TEST(ManagedDirectory, ValidateChecksumOnDisk) {
  auto mmap = MmapDirectory::create_from_tempdir().value();
  auto managed = ManagedDirectory::wrap(mmap.box_clone()).value();
  write_file(managed, "seg.store", "stored document bytes");
  write_file(managed, "seg.term", "term dictionary bytes");
  EXPECT_TRUE(managed.validate_checksum("seg.store").value());
  {
    // Opened for reading and writing, so the file is not truncated. One body byte changes ("term"
    // becomes "terX") while the length and footer stay as they were, leaving the CRC as the only
    // thing to notice it. The scope closes the stream, which flushes the byte before the check.
    std::fstream file(mmap.root() + "/seg.term", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(3);
    file.put('X');
  }
  // A wrong checksum is a normal result of false; only a file that cannot be opened, as below,
  // gives an error.
  EXPECT_FALSE(managed.validate_checksum("seg.term").value());
  EXPECT_EQ(managed.validate_checksum("missing").error().kind,
            OpenReadError::Kind::FileDoesNotExist);
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

// Many threads create files through clones of one managed directory over a
// real folder and read them back through the shared map cache.
TEST(ManagedDirectory, ConcurrentWritersAndReaders) {
  auto mmap = MmapDirectory::create_from_tempdir().value();
  auto managed = ManagedDirectory::wrap(mmap.box_clone()).value();
  constexpr int kThreads = 6, kFiles = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The clone is made in the main thread while the capture is set up, so each thread owns its
    // handle, and `t` is copied because the loop goes on changing it.
    threads.emplace_back([&, t, dir = managed.box_clone()] {
      for (int i = 0; i < kFiles; ++i) {
        std::string name = "f" + std::to_string(t) + "_" + std::to_string(i);
        write_file(*dir, name, name);
        // Reads all the thread's files so far, not just the newest, so that map lookups keep
        // running while other threads add files.
        for (int back = 0; back <= i; ++back) {
          std::string earlier = "f" + std::to_string(t) + "_" + std::to_string(back);
          EXPECT_EQ(read_all(dir->open_read(earlier).value()), earlier);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Names hold the thread and file number, so none repeat and 6 * 10 = 60 must be listed. Fewer
  // would mean that one thread's update overwrote another's.
  EXPECT_EQ(managed.list_managed_files().size(), size_t{kThreads * kFiles});
  auto reopened = ManagedDirectory::wrap(mmap.box_clone()).value();
  EXPECT_EQ(reopened.list_managed_files(), managed.list_managed_files());
}

}  // namespace
}  // namespace tessivo
