// The front end's reader and writer and the lifting of returned buffers:
// every BridgeInternalError case of the reader, lenient bools, golden bytes of
// the writer, and whole-buffer lifts that must use every byte.
#include "bindings/wire_io.h"

#include <gtest/gtest.h>

#include <functional>

#include "bindings/core_call.h"

namespace pw::bindings {
namespace {

using Kind = BridgeInternalError::Kind;

// Writes two lowercase digits per byte, high half first, so 0x2f becomes "2f".
std::string hex(std::span<const uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) (out += d[b >> 4]) += d[b & 15];
  return out;
}
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  // Takes two digits at a time. The bound i + 1 < size drops an unpaired last digit, so "012"
  // gives the single byte 1.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The kind of error a read throws, or nothing.
template <typename T>
std::optional<Kind> read_error(std::vector<uint8_t> bytes, size_t* offset_after = nullptr) {
  // The bytes are a by-value parameter, so they stay alive for as long as the reader uses them.
  WireReader r(bytes);
  try {
    r.read<T>();
  } catch (const BridgeInternalError& e) {
    // The offset is reported on failure too, which lets a caller see where the cursor stopped.
    if (offset_after) *offset_after = r.offset();
    return e.kind();
  }
  if (offset_after) *offset_after = r.offset();
  return std::nullopt;
}

TEST(WireReader, ErrorCasesTable) {
  struct Case {
    const char* name;
    std::optional<Kind> got;
    std::optional<Kind> expected;
  };
  // The reads run while this array is being built, and the loop below only compares results.
  // Integers are big-endian, so {0, 0, 0, 7} is 7, one past the highest accepted FileKind, 6. An
  // expected nullopt means the read succeeded.
  const Case cases[] = {
      {"FileKind 0", read_error<FileKind>({0, 0, 0, 0}), Kind::unexpectedEnumCase},
      {"FileKind 7", read_error<FileKind>({0, 0, 0, 7}), Kind::unexpectedEnumCase},
      {"FileKind 6", read_error<FileKind>({0, 0, 0, 6}), std::nullopt},
      {"FileKind -1", read_error<FileKind>({0xff, 0xff, 0xff, 0xff}), Kind::unexpectedEnumCase},
      {"SortField 9", read_error<SortField>({0, 0, 0, 9}), Kind::unexpectedEnumCase},
      {"SortField 8", read_error<SortField>({0, 0, 0, 8}), std::nullopt},
      {"IndexError tag 2", read_error<IndexError>({0, 0, 0, 2, 0, 0, 0, 0}),
       Kind::unexpectedEnumCase},
      {"optional tag 2", read_error<Opt<U64>>({2}), Kind::unexpectedOptionalTag},
      {"u64 from 7 bytes", read_error<U64>({1, 2, 3, 4, 5, 6, 7}), Kind::bufferOverflow},
      {"text longer than the buffer", read_error<Text>({0, 0, 0, 9, 'a'}), Kind::bufferOverflow},
      {"empty buffer", read_error<bool>({}), Kind::bufferOverflow},
      {"null handle", read_error<std::shared_ptr<Catalog>>({0, 0, 0, 0, 0, 0, 0, 0}),
       Kind::unexpectedNullPointer},
      {"handle from 4 bytes", read_error<std::shared_ptr<SearchSession>>({0, 0, 0, 1}),
       Kind::bufferOverflow},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(WireReader, AFailedReadDoesNotMoveTheCursor) {
  std::vector<uint8_t> bytes{0, 0, 0, 1, 0xaa, 0xbb};
  // Six bytes: the first read takes four and leaves two. The eight-byte read then throws with the
  // offset still at 4, so the next single-byte read returns 0xaa.
  WireReader r(bytes);
  EXPECT_EQ(r.readInt<int32_t>(), 1);
  EXPECT_THROW(r.readInt<uint64_t>(), BridgeInternalError);
  EXPECT_EQ(r.offset(), 4u);
  EXPECT_EQ(r.readInt<uint8_t>(), 0xaa);
}

TEST(WireReader, AHandleBecomesAnObjectOwningItsReference) {
  Cancellation original;
  // The clone is a second reference to the same object, and the buffer carries it as an eight-byte
  // big-endian integer. The lifted object takes over that reference without adding one, while the
  // original keeps its own.
  void* reference = original.clonePointer();
  uint8_t bytes[8];
  store_be<uint64_t>(bytes, reinterpret_cast<uintptr_t>(reference));
  WireReader r(bytes);
  auto lifted = r.read<std::shared_ptr<Cancellation>>();
  EXPECT_EQ(lifted->pointer(), original.pointer());
  lifted->cancel();
  // Destroying `lifted` releases the reference the buffer carried.
}

TEST(WireReader, BoolsAreLenient) {
  // Any nonzero byte reads as true, so 2 is accepted here although the same byte is an error as an
  // optional's tag.
  for (uint8_t b : {0, 1, 2, 255}) {
    std::vector<uint8_t> bytes{b};
    WireReader r(bytes);
    EXPECT_EQ(r.read<bool>(), b != 0) << int(b);
  }
}

TEST(WireWriter, GoldenBytes) {
  // ScanRoot(["/a/node_modules"], [], 42, 7) and NasAccount("id", "https://n", "s", "t",
  // none, true), computed with python3:
  //   text(t) = struct.pack('>i', len(t.encode())) + t.encode()
  //   struct.pack('>i', 1) + text("/a/node_modules") + struct.pack('>i', 0)
  //   + struct.pack('>QQ', 42, 7)
  //   text("id") + text("https://n") + text("s") + text("t") + b'\x00' + b'\x01'
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  WireWriter root, account, flags;
  root.write(ScanRoot{{"/a/node_modules"}, {}, 42, 7});
  account.write(NasAccount{"id", "https://n", "s", "t", std::nullopt, true});
  // A present but empty list is the tag 01 followed by a zero count, five bytes in all. An absent
  // list would be the tag 00 alone, so the two stay distinct on the wire.
  flags.write(Opt<List<Text>>(List<Text>{}));
  flags.write(Opt<FileKind>(FileKind::Archive));
  flags.write(SortField::Relevance);
  flags.write(true);
  // In the ScanRoot text, 00000001 is the list count and 0000000f the 15 bytes of the path. Then
  // come the zero count of the empty list and the two integers, 2a being 42. Nothing pads or
  // separates the fields.
  const Case cases[] = {
      {"ScanRoot", root.bytes(),
       "000000010000000f2f612f6e6f64655f6d6f64756c657300000000000000000000002a0000000000000007"},
      {"NasAccount", account.bytes(),
       "0000000269640000000968747470733a2f2f6e0000000173000000017400"
       "01"},
      {"optional list, kind, sort, bool", flags.bytes(),
       "0100000000"
       "0100000006"
       "00000008"
       "01"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected) << c.name;
}

// A core buffer holding `bytes`, as the core returns results.
ByteBuffer core_buffer(std::span<const uint8_t> bytes) { return bufferFromBytes(bytes); }

TEST(LiftBuffer, WholeValueOrAnError) {
  // ScanStats(True, 1, 2, False, True, 3, 4, 5, 6): struct.pack('>?QQ??QQQQ', ...).
  auto stats = unhex(
      "0100000000000000010000000000000002000100000000000000030000000000000004000000000000000500"
      "00000000000006");
  // Three one-byte bools and six eight-byte integers: 3 + 48 = 51.
  ASSERT_EQ(stats.size(), 51u);
  EXPECT_EQ(liftBuffer<ScanStats>(core_buffer(stats)),
            (ScanStats{true, 1, 2, false, true, 3, 4, 5, 6}));

  auto longer = stats;
  // The record is complete after 51 bytes, so byte 52 is left over. The lift must reject it,
  // because leftover bytes mean the two sides disagree about the layout.
  longer.push_back(0);
  try {
    liftBuffer<ScanStats>(core_buffer(longer));
    // Reached only when the lift did not throw.
    FAIL();
  } catch (const BridgeInternalError& e) {
    EXPECT_EQ(e.kind(), Kind::incompleteData);
    EXPECT_STREQ(e.what(), "The buffer still has data after lifting its containing value");
  }
  auto shorter = stats;
  // With 50 bytes the last integer has seven of its eight, so the failure comes from the read
  // itself and not from the leftover check.
  shorter.pop_back();
  try {
    liftBuffer<ScanStats>(core_buffer(shorter));
    FAIL();
  } catch (const BridgeInternalError& e) {
    EXPECT_EQ(e.kind(), Kind::bufferOverflow);
    EXPECT_STREQ(e.what(), "Reading the requested value would read past the end of the buffer");
  }
  // The zero count uses up all four bytes, so an empty list passes the whole-buffer check.
  EXPECT_EQ(liftBuffer<List<Text>>(core_buffer(unhex("00000000"))), List<Text>{});
}

TEST(Records, EqualityAndHashingFollowTheFields) {
  SearchHit a{"s", "r", 1, 2, 3, FileKind::Image, std::nullopt, 0.0f};
  SearchHit negative_zero = a;
  // 0.0f and -0.0f compare equal but differ in their sign bit. A hash over the raw bits would give
  // equal records different hashes and break lookups in hash containers.
  negative_zero.score = -0.0f;
  EXPECT_EQ(a, negative_zero);
  EXPECT_EQ(RecordHash{}(a), RecordHash{}(negative_zero));

  SearchHit nan = a;
  // NaN is unequal to itself, so a record holding one does not equal even its own copy.
  nan.score = std::numeric_limits<float>::quiet_NaN();
  SearchHit nan_copy = nan;
  EXPECT_FALSE(nan == nan_copy);

  // An absent optional must differ from a present one whatever value it holds, here the Folder
  // kind and below an empty list.
  SearchOptions absent{}, folder{};
  folder.kind = FileKind::Folder;
  EXPECT_NE(absent, folder);
  SearchOptions no_favourites{}, empty_favourites{};
  empty_favourites.favorites = List<Text>{};
  EXPECT_NE(no_favourites, empty_favourites);
  EXPECT_NE(RecordHash{}(no_favourites), RecordHash{}(empty_favourites));

  EXPECT_EQ(IndexError("x"), IndexError("x"));
  EXPECT_EQ(IndexError("x").hash(), IndexError("x").hash());
  // The UTF-8 message comes back from what() unchanged.
  EXPECT_STREQ(IndexError("任务已取消").what(), "任务已取消");
}

}  // namespace
}  // namespace pw::bindings
