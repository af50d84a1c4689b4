// Golden records assembled with Python's struct module: bytes([3]) +
// struct.pack('<QQ', id, txn) + root flag + struct.pack('<QQQQ', root, lo, hi,
// length).
#include "tree_store/page_store/savepoint.h"

#include <gtest/gtest.h>

#include "base/internal_fault.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::from_hex;
using testing::to_hex;

// Fifty bytes: version at 0, id at 1, transaction at 9, root flag at 17, root at 18, checksum at
// 26, length at 42. The root 0x300007 is region 3 shifted left by 20 bits, plus index 7.
constexpr char kWithRoot[] =
    "0311000000000000001700000000000000010700300000000000010000000000000002000000000000000500000000"
    "000000";
// Without a root the flag and the 32 bytes after it are zero, so the record keeps its fixed
// length.
constexpr char kWithoutRoot[] =
    "0301000000000000000200000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000";

TEST(SerializedSavepoint, GoldenRecords) {
  SavepointRecord with_root{3, 17, 23, BtreeHeader{PageNumber(3, 7, 0), (u128(2) << 64) | 1, 5}};
  auto bytes = SerializedSavepoint::encode(with_root);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end())), kWithRoot);
  EXPECT_EQ(SerializedSavepoint(bytes).parse().value(), with_root);

  SavepointRecord without{3, 1, 2, std::nullopt};
  auto plain = SerializedSavepoint::encode(without);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(plain.begin(), plain.end())), kWithoutRoot);
  auto ids = SerializedSavepoint(plain).get_ids();
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->savepoint_id, 1u);
  EXPECT_EQ(ids->transaction_id, 2u);
  EXPECT_FALSE(SerializedSavepoint(plain).get_user_root().value().has_value());
  EXPECT_EQ(SerializedSavepoint::type_name().name(), "velk::SerializedSavepoint");
  // Encoding any version but 3 is treated as a programming error and throws, whereas parsing such
  // a version returns an error.
  EXPECT_THROW(SerializedSavepoint::encode(SavepointRecord{2, 1, 1, std::nullopt}),
               pw::InternalFault);
}

TEST(SerializedSavepoint, DamagedRecords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto good = from_hex(kWithRoot);
  // Changes one byte in a copy, so the cases don't affect each other.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> short_record(good.begin(), good.end() - 1);
  std::vector<uint8_t> long_record = good;
  long_record.push_back(0);
  std::vector<Case> cases = {
      {"49 bytes", short_record, "DB corrupted: Corrupted savepoint record"},
      {"51 bytes", long_record, "DB corrupted: Corrupted savepoint record"},
      {"empty", {}, "DB corrupted: Corrupted savepoint record"},
      {"version 2", with(0, 2), "DB corrupted: Unsupported savepoint version: 2"},
      {"root flag 2", with(17, 2), "DB corrupted: Corrupted savepoint record"},
  };
  for (const auto& c : cases) {
    auto r = SerializedSavepoint(c.bytes).parse();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    // The ids lie before the root flag, yet get_ids also refuses a record whose flag is bad.
    EXPECT_FALSE(SerializedSavepoint(c.bytes).get_ids().has_value()) << c.name;
  }
  // A root page number is unpacked with its order's index mask.
  auto odd = with(25, 0x10);  // order 2 in bits 59-63 of the root
  // Byte 25 is the top byte of the little-endian root and holds bits 56 to 63. Setting 0x10 there
  // sets bit 60, and shifting right by 59 gives order 2.
  auto root = SerializedSavepoint(odd).get_user_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->root.page_order, 2);
}

}  // namespace
}  // namespace velk
