/*
 * Checks the byte readers and writers against hand-written byte arrays, in both byte orders. Reads
 * advance one shared position in the reader, so the order of the expectations in a test matters.
 */
#include "base/byte_io.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(ByteIo, ReadsBothByteOrders) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  ByteReader le(bytes);
  EXPECT_EQ(le.le<uint16_t>(), 0x0201);
  EXPECT_EQ(le.le<uint32_t>(), 0x06050403u);
  EXPECT_EQ(le.position(), 6u);

  ByteReader be(bytes);
  EXPECT_EQ(be.be<uint64_t>(), 0x0102030405060708ull);
  // The ninth byte, 0xFF, is read as signed and gives -1, which also uses up the input.
  EXPECT_EQ(be.le<int8_t>(), -1);
  EXPECT_TRUE(be.at_end());
}

TEST(ByteIo, NeverReadsPastTheEnd) {
  const uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
  ByteReader r(bytes);
  EXPECT_EQ(r.le<uint32_t>(), std::nullopt);
  EXPECT_EQ(r.position(), 0u) << "a failed read must not move the reader";
  EXPECT_EQ(r.bytes(4), std::nullopt);
  EXPECT_FALSE(r.skip(4));
  // The refused reads and the refused skip left the position at 0, so this still starts at 0xAA.
  EXPECT_EQ(r.be<uint16_t>(), 0xAABB);
  EXPECT_EQ(r.be<uint16_t>(), std::nullopt);
  EXPECT_EQ(r.u8(), 0xCC);
  EXPECT_EQ(r.u8(), std::nullopt);

  ByteReader empty(std::span<const uint8_t>{});
  EXPECT_EQ(empty.u8(), std::nullopt);
  EXPECT_EQ(empty.bytes(0)->size(), 0u);
}

TEST(ByteIo, WriterProducesTheExpectedBytes) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.le<uint32_t>(0x11223344);
  w.be<uint16_t>(0xA1B2);
  // In two's complement -2 is 0xFE followed by seven 0xFF bytes when the low byte goes first.
  w.le<int64_t>(-2);
  w.u8(7);
  w.bytes(std::string_view("ok"));
  const std::vector<uint8_t> expected = {0x44, 0x33, 0x22, 0x11, 0xA1, 0xB2, 0xFE, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'o',  'k'};
  EXPECT_EQ(out, expected);

  uint8_t raw[8];
  store_be<uint64_t>(raw, 0x0102030405060708ull);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(load_le<uint64_t>(raw), 0x0807060504030201ull);
}

}  // namespace
}  // namespace pw
