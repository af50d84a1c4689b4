/*
 * Writes composite files into a RAM directory, compares the exact bytes and reads sections back by
 * field and index. CompositeWrite ends the file with its table on close, so each written file is
 * opened only after that. The damaged cases bypass the writer and pass hand-made hex to
 * CompositeFile::open.
 */
#include "tessivo/directory/composite_file.h"

#include <gtest/gtest.h>

#include "base/internal_fault.h"
#include "tessivo/directory/ram_directory.h"
#include "test_support.h"

namespace tessivo {
namespace {

using testing_support::from_hex;
using testing_support::read_all;

std::vector<uint8_t> written(const RamDirectory& dir, const std::string& path) {
  return dir.atomic_read(path).value();
}

TEST(CompositeFile, EmptyFileIsFiveBytes) {
  RamDirectory dir = RamDirectory::create();
  CompositeWrite w(std::move(dir.open_write("c").value()));
  ASSERT_TRUE(std::move(w).close());
  // No sections: 0x80 is the VInt 0 as the count, and the u32 after it gives the table length, 1.
  EXPECT_EQ(written(dir, "c"), (std::vector<uint8_t>{0x80, 0x01, 0, 0, 0}));
  auto file = CompositeFile::open(FileSlice(written(dir, "c")));
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->offsets_index().empty());
  EXPECT_FALSE(file->open_read(0).has_value());
}

// Golden bytes computed with python3: sections "abc", "" and "xy" for
// (0, 0), (1, 0) and (7, 300), then the VInt/u32 table and its length.
TEST(CompositeFile, WritesTheGoldenLayoutAndReadsSectionsBack) {
  RamDirectory dir = RamDirectory::create();
  CompositeWrite w(std::move(dir.open_write("c").value()));
  ASSERT_TRUE(w.for_field(0).write_all(std::string_view("abc")));
  w.for_field(1);
  ASSERT_TRUE(w.for_field_with_idx(7, 300).write_all(std::string_view("xy")));
  // The repeat must throw without changing the table, since the golden bytes below count three
  // sections.
  EXPECT_THROW(w.for_field(1), pw::InternalFault);
  ASSERT_TRUE(std::move(w).close());
  // The table is 1 + 6 + 6 + 7 = 20 bytes (0x14): a count of 3, then an offset step, u32 field and
  // index for each section. Index 300 is 2c 82, or 44 + 2 * 128, the high bit marking a VInt's
  // last byte.
  EXPECT_EQ(written(dir, "c"),
            from_hex("61626378798380000000008083010000008080070000002c8214000000"));
  auto file = CompositeFile::open(FileSlice(written(dir, "c")));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_all(*file->open_read(0)), "abc");
  EXPECT_EQ(file->open_read(1)->len(), 0u);
  EXPECT_EQ(read_all(*file->open_read_with_idx(7, 300)), "xy");
  EXPECT_FALSE(file->open_read(7).has_value());
}

TEST(CompositeFile, DamagedTablesFailWithoutReadingOutOfRange) {
  struct Case {
    const char* name;
    std::string hex;
    std::string message;
  };
  // The last case claims 2^64 - 1 entries in a 10-byte table that the count alone fills, so
  // reading the first entry must fail.
  const Case cases[] = {
      {"shorter than 4 bytes", "0100", ""},
      {"table longer than body", "80ff000000", ""},
      {"cut inside a VInt", "0001000000", "Reach end of buffer while reading VInt"},
      {"cut inside a field id", "8180010004000000", "failed to fill whole buffer"},
      {"offset past the table", "8185000000008007000000", ""},
      {"huge count", "7f7f7f7f7f7f7f7f7f810a000000", "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    auto r = CompositeFile::open(FileSlice(from_hex(c.hex)));
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessivo
