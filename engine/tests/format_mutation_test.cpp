// Damaged copies of files our own writers produce, read in full: truncations
// and byte changes from a fixed seed, each read in a forked child so that a
// crash, a sanitizer report, an uncaught fault or a hang fails the case
// without taking the other cases down. A damaged file may read as an error or
// (where the format has no checksum) as other data; it never brings the
// process down.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/test_support.h"
#include "postings/postings_test_support.h"
#include "tessivo/common/alive_bitset.h"
#include "tessivo/common/writer.h"
#include "tessivo/directory/managed_directory.h"
#include "tessivo/directory/ram_directory.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/sstable/dictionary.h"
#include "tessivo/sstable/writer.h"
#include "tessivo/store/store_reader.h"
#include "tessivo/store/store_writer.h"
#include "tessivo/termdict/term_dictionary.h"
#include "tessivo/termdict/term_streamer.h"

namespace tessivo {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixed, and used afresh for every format, so a failing case can be run again from its number and
// does not change when other formats do.
constexpr uint32_t kSeed = 0x7e551f0;
constexpr int kCasesPerFormat = 300;

// How a child ends: every read went through without an error, or some read
// reported the damage. Anything else (a signal, another code) is a defect.
constexpr int kClean = 0;
// Kept apart from 100 and 101, which a child uses for an escaped exception and a failed check.
constexpr int kReportedDamage = 3;

// read_all runs after the function that built it has returned, both in the test process and in
// children, so it holds copies of what it needs and captures nothing by reference.
struct Format {
  std::string name;
  Bytes intact;
  // Opens and reads everything; false when any step reported an error.
  std::function<bool(const Bytes&)> read_all;
};

std::span<const uint8_t> key_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The number is padded to five digits so that byte order follows i and the keys come out
// ascending, as the builders take them; i = 1 gives "k00007/1". The position of a key is therefore
// also its ordinal.
std::vector<std::string> numbered_keys(size_t count) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back(fmt::format("k{:05d}/{}", i * 7, i % 13));
  return keys;
}

// The names on the list have no files behind them. Whatever survives damage must still be a plain,
// unhidden file name, because garbage collection works from this list; the callback claims no file
// as living.
Format managed_list() {
  const std::string text = "[\"meta.json\",\"0a1b.idx\",\"0a1b.store\",\"0a1b.7.del\"]\n";
  return {".managed.json", Bytes(text.begin(), text.end()), [](const Bytes& bytes) {
            RamDirectory ram = RamDirectory::create();
            if (!ram.atomic_write(kManagedFilepath, bytes)) return false;
            auto managed = ManagedDirectory::wrap(ram.box_clone());
            if (!managed) return false;
            for (const std::string& path : managed->list_managed_files())
              if (!is_plain_file_name(path) || path[0] == '.') ADD_FAILURE() << path;
            return managed->garbage_collect([] { return std::set<std::string>{}; }).has_value();
          }};
}

Format delete_bitset() {
  // Static, so that the lambda can use it without a capture although EXPECT_LT binds it by
  // reference.
  static constexpr uint32_t kMaxDoc = 300;
  BitSet set = BitSet::with_max_value_and_full(kMaxDoc);
  for (uint32_t d = 0; d < kMaxDoc; d += 3) set.remove(d);
  return {".del", set.to_bytes(), [](const Bytes& bytes) {
            auto alive = AliveBitSet::open(OwnedBytes(bytes), kMaxDoc);
            if (!alive) return false;
            uint64_t seen = 0;
            alive->for_each_alive([&](uint32_t d) {
              EXPECT_LT(d, kMaxDoc);
              ++seen;
            });
            // Changed bits may read as other documents, but the walk and the reported count must
            // agree.
            EXPECT_EQ(seen, alive->num_alive_docs());
            for (uint32_t d = 0; d < kMaxDoc; ++d) (void)alive->is_alive(d);
            return true;
          }};
}

// The table has keys without values, hence the empty second argument to insert. Reading goes two
// ways: a full scan, then single lookups by key and by ordinal.
Format sorted_table() {
  const auto keys = numbered_keys(1500);
  Bytes out;
  VecWriter sink(out);
  sstable::VoidWriter writer(sink);
  for (const std::string& k : keys) EXPECT_TRUE(writer.insert(key_of(k), {}).has_value());
  EXPECT_TRUE(writer.finish().has_value());
  return {"sorted string table", out, [keys](const Bytes& bytes) {
            auto dict = sstable::VoidDictionary::from_bytes(bytes);
            if (!dict) return false;
            bool clean = true;
            auto stream = dict->stream({}, {});
            if (!stream) return false;
            while (stream->advance()) (void)stream->key();
            // advance() returns false at the end and on damage alike, so the stream has to be
            // asked which it was.
            clean &= !stream->error().has_value();
            for (size_t i = 0; i < keys.size(); i += 37) {
              clean &= dict->term_ord(key_of(keys[i])).has_value();
              std::vector<uint8_t> term;
              clean &= dict->ord_to_term(i, term).has_value();
            }
            return clean;
          }};
}

Format term_dictionary() {
  const auto keys = numbered_keys(1200);
  Bytes out;
  VecWriter sink(out);
  TermDictionaryBuilder builder(sink);
  // Each key is followed by its TermInfo, with ranges that join without gaps: i = 7 gets document
  // frequency 3, postings 63 to 72 and positions 28 to 32.
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(builder.add_key(key_of(keys[i])).has_value());
    EXPECT_TRUE(
        builder.add_term_info(TermInfo{uint32_t(i % 5 + 1), i * 9, i * 9 + 9, i * 4, i * 4 + 4})
            .has_value());
  }
  EXPECT_TRUE(builder.finish().has_value());
  return {"term dictionary", out, [keys](const Bytes& bytes) {
            auto dict = TermDictionary::open(FileSlice(bytes));
            if (!dict) return false;
            bool clean = true;
            auto stream = dict->stream();
            while (stream.advance()) (void)stream.value();
            clean &= !stream.error().has_value();
            for (size_t i = 0; i < keys.size(); i += 29) {
              // has_value() tests for an error here, not for the key: damage may make a key
              // vanish, and that counts as a clean answer.
              clean &= dict->get(key_of(keys[i])).has_value();
              std::vector<uint8_t> term;
              clean &= dict->ord_to_term(i, term).has_value();
            }
            return clean;
          }};
}

Format document_store() {
  auto out = std::make_shared<Bytes>();
  auto writer = StoreWriter::create(std::make_unique<testing_support::SharedVecFile>(out),
                                    Compressor::Lz4, 512, false);
  EXPECT_TRUE(writer.has_value());
  for (size_t i = 0; i < 120; ++i) {
    Bytes doc(i % 40 + 1);
    for (size_t k = 0; k < doc.size(); ++k) doc[k] = uint8_t('a' + (i + k) % 7);
    EXPECT_TRUE(writer->store_bytes(doc).has_value());
  }
  EXPECT_TRUE(writer->close().has_value());
  return {"document store", *out, [](const Bytes& bytes) {
            auto store = StoreReader::open(FileSlice(bytes), 4);
            if (!store) return false;
            bool clean = true;
            // Walks the documents in sequence; the loop after it fetches every third one by id, so
            // both ways of reading meet the damage.
            store->iter_raw(nullptr, [&](uint32_t, std::expected<OwnedBytes, TessivoError> doc) {
              clean &= doc.has_value();
            });
            for (uint32_t d = 0; d < 120; d += 3) clean &= store->get_document_bytes(d).has_value();
            return clean;
          }};
}

// The field norms' composite file behind the directory's footer.
Format footed_field_norms() {
  constexpr uint32_t kDocs = 70;
  RamDirectory ram = RamDirectory::create();
  // The clone shares its files with ram. Writing through the managed directory adds the footer,
  // and reading back through ram returns the file with the footer still on it.
  auto managed = ManagedDirectory::wrap(ram.box_clone()).value();
  {
    FieldNormsSerializer serializer(managed.open_write("norms").value());
    for (uint32_t f : {0u, 2u, 3u}) {
      Bytes norms(kDocs);
      // Wraps at 256: field 3, document 69 gives 276, stored as 20.
      for (uint32_t d = 0; d < kDocs; ++d) norms[d] = uint8_t(d * (f + 1));
      EXPECT_TRUE(serializer.serialize_field(Field{f}, norms).has_value());
    }
    EXPECT_TRUE(std::move(serializer).close().has_value());
  }
  return {"footer and composite file", ram.atomic_read("norms").value(), [](const Bytes& bytes) {
            RamDirectory ram = RamDirectory::create();
            if (!ram.atomic_write("norms", bytes)) return false;
            auto managed = ManagedDirectory::wrap(ram.box_clone());
            if (!managed) return false;
            // A mismatch and a failure to check both end the read here, so the composite file is
            // parsed only when the checksum holds.
            if (!managed->validate_checksum("norms").value_or(false)) return false;
            auto slice = managed->open_read("norms");
            if (!slice) return false;
            auto readers = FieldNormReaders::open(*slice);
            if (!readers) return false;
            bool clean = true;
            // Fields 1 and 4 were not written: an empty optional is no damage, an error inside it
            // is.
            for (uint32_t f = 0; f < 5; ++f) {
              auto reader = readers->get_field(Field{f});
              if (!reader) continue;
              if (!*reader) {
                clean = false;
                continue;
              }
              for (uint32_t d = 0; d < (*reader)->doc_count(); ++d) (void)(*reader)->id_of_doc(d);
            }
            return clean;
          }};
}

// The postings and the positions of one term, each damaged while the other
// stays intact, read through every cursor.
Format term_postings(bool damage_positions) {
  std::mt19937 rng(kSeed);
  postings::testing::FieldSpec field;
  postings::testing::TermSpec term{"t", {}, {}, {}};
  for (uint32_t doc = 0; term.docs.size() < 300; doc += 1 + rng() % 9) {
    term.docs.push_back(doc);
    std::vector<uint32_t> positions;
    // The limit is drawn again on each round, but is never below 1 nor above 4, so every document
    // has one to four ascending positions.
    for (uint32_t p = rng() % 5; positions.size() < 1 + rng() % 4; p += 1 + rng() % 30)
      positions.push_back(p);
    term.positions.push_back(positions);
  }
  field.terms = {term};
  const auto index = postings::testing::write_index({field});
  const std::shared_ptr<postings::testing::OpenedField> opened =
      postings::testing::open_field(index, 0, field.option);
  const TermInfo info = opened->termdict.get(postings::testing::bytes_of("t")).value().value();
  const Bytes postings = postings::testing::read_all(
      opened->postings_section.slice_from(8).slice(info.postings_start, info.postings_end));
  const Bytes positions = postings::testing::read_all(
      opened->positions_section.slice(info.positions_start, info.positions_end));
  auto read_all = [=](const Bytes& damaged) {
    const Bytes& p = damage_positions ? postings : damaged;
    const Bytes& q = damage_positions ? damaged : positions;
    const postings::FieldPostings reader(opened->termdict, FileSlice(p), FileSlice(q),
                                         IndexRecordOption::WithFreqsAndPositions);
    // The slices hold this one term, so its ranges start at 0 and take the length at hand. The
    // document frequency stays at 300, so a shortened copy offers less data than it announces.
    const TermInfo whole{info.doc_freq, 0, p.size(), 0, q.size()};
    auto cursor =
        reader.read_postings_from_terminfo(whole, IndexRecordOption::WithFreqsAndPositions);
    if (!cursor) return false;
    std::vector<uint32_t> out;
    for (uint32_t d = cursor->doc(); d != postings::kTerminated; d = cursor->advance())
      cursor->positions(out);
    // The first cursor is at its end and seeking goes forward, so the jumps need a new one.
    auto again =
        reader.read_postings_from_terminfo(whole, IndexRecordOption::WithFreqsAndPositions);
    if (!again) return false;
    for (uint32_t target = 0; target < postings::kTerminated; target += 97)
      if (again->seek(target) == postings::kTerminated) break;
    // An empty block marks the end; a cursor that never got there on damaged input would be
    // stopped by the child's alarm.
    auto block = reader.read_block_postings_from_terminfo(whole, IndexRecordOption::WithFreqs);
    if (!block) return false;
    while (!block->docs().empty()) block->advance();
    // Bad positions do not stop the cursor; it remembers them in a flag, which is read after the
    // last document.
    return !cursor->positions_damaged();
  };
  return {damage_positions ? "term positions" : "term postings",
          damage_positions ? positions : postings, read_all};
}

// One damaged copy: a truncation, or one to four changed bytes, half of them
// within the last 64 bytes, where footers and indexes live.
Bytes mutate(const Bytes& intact, std::mt19937& rng, std::string& how) {
  Bytes bytes = intact;
  // A number from 0 to n - 1; n must not be 0, since n - 1 would wrap.
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // One case in four is a cut, to any length from 0 to one byte less than the original.
  if (below(4) == 0) {
    bytes.resize(below(intact.size()));
    how = fmt::format("cut to {} bytes", bytes.size());
    return bytes;
  }
  const size_t changes = 1 + below(4);
  for (size_t c = 0; c < changes; ++c) {
    // With 1000 bytes the second choice lands in 936 to 999; in a file shorter than 64 bytes it
    // covers the whole file.
    size_t at = below(2) == 0 ? below(bytes.size())
                              : bytes.size() - 1 - below(std::min<size_t>(64, bytes.size()));
    uint8_t before = bytes[at];
    // A new value may equal the old one, so a copy can come out unchanged; a clean read is
    // therefore a valid result.
    switch (below(4)) {
      case 0:
        bytes[at] ^= uint8_t(1u << below(8));
        break;
      case 1:
        bytes[at] = 0x00;
        break;
      case 2:
        bytes[at] = 0xFF;
        break;
      default:
        bytes[at] = uint8_t(below(256));
        break;
    }
    how += fmt::format("[{}] {:02x}->{:02x} ", at, before, bytes[at]);
  }
  return bytes;
}

// Runs read_all(bytes) in a child; the child's wait status.
int status_of_child_read(const Format& format, const Bytes& bytes) {
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips the exit handlers and stream buffers it inherited,
  // so the test process's output and cleanup are not repeated.
  if (pid == 0) {
    ::alarm(120);  // a hang ends as a signal, not as a stuck test
    bool clean = false;
    try {
      clean = format.read_all(bytes);
    } catch (...) {
      ::_exit(100);
    }
    ::_exit(::testing::Test::HasFailure() ? 101 : clean ? kClean : kReportedDamage);
  }
  // -1 does not count as a normal exit under WIFEXITED, so a failed fork or wait fails the case.
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(FormatMutation, DamagedFilesNeverCrashTheReader) {
  const Format formats[] = {managed_list(),       delete_bitset(),    sorted_table(),
                            term_dictionary(),    document_store(),   footed_field_norms(),
                            term_postings(false), term_postings(true)};
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    // Read in the test process first: if the intact file reported damage, the count below would
    // prove nothing.
    ASSERT_TRUE(format.read_all(format.intact)) << "the intact file must read cleanly";
    std::mt19937 rng(kSeed);
    int reported = 0;
    for (int i = 0; i < kCasesPerFormat; ++i) {
      std::string how;
      const Bytes damaged = mutate(format.intact, rng, how);
      const int status = status_of_child_read(format, damaged);
      const bool ended_well = WIFEXITED(status) && (WEXITSTATUS(status) == kClean ||
                                                    WEXITSTATUS(status) == kReportedDamage);
      ASSERT_TRUE(ended_well) << "seed " << kSeed << ", case " << i << " (" << how
                              << "): wait status " << status;
      // More than 75 of the 300 copies must be reported for the format to pass.
      reported += WEXITSTATUS(status) == kReportedDamage;
    }
    // Most damage is noticed: checksums, lengths and offsets all guard it.
    EXPECT_GT(reported, kCasesPerFormat / 4);
  }
}

}  // namespace
}  // namespace tessivo
