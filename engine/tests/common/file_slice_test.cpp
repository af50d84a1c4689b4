/*
 * Checks byte views and file slices: how ranges are cut, which bounds are enforced, and who keeps
 * the data alive. OwnedBytes is a view with shared ownership of its buffer, and FileSlice is a
 * range over a handle, which may be such a buffer, a file or another slice. Bad ranges on a slice
 * raise an InternalFault, whereas failures of the file handle come back as error values.
 */
#include "tessivo/common/file_slice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/internal_fault.h"

namespace tessivo {
namespace {

// Each byte equals its own index, up to 255, so a value read through any view tells its offset in
// the original buffer.
OwnedBytes numbers(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return OwnedBytes(std::move(v));
}

// Gives the message of the fault raised by f, or an empty string if f returns normally. Other
// exceptions pass through and fail the test.
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const pw::InternalFault& e) {
    return e.message();
  }
  return "";
}

TEST(OwnedBytes, SplitsShareTheOwnerAndCheckBounds) {
  OwnedBytes b = numbers(5);
  auto [left, right] = b.split(2);
  EXPECT_EQ(left.len(), 2u);
  EXPECT_EQ(right[0], 2);
  EXPECT_EQ(right.data(), b.data() + 2);  // no copy
  EXPECT_EQ(b.split(0).first.len(), 0u);
  // Splitting exactly at the length is allowed and leaves an empty right side; one further is a
  // fault.
  EXPECT_EQ(b.split(5).first, b);
  EXPECT_EQ(fault_of([&] { (void)b.split(6); }), "mid > len");
  OwnedBytes c = b;
  // split_off shortens c to its first three bytes and hands back the rest.
  OwnedBytes tail = c.split_off(3);
  EXPECT_EQ(c.len(), 3u);
  EXPECT_EQ(tail.len(), 2u);
  EXPECT_EQ(tail[0], 3);
  uint8_t out[4];
  // read copies what is left, here 3 bytes into a buffer of 4, and moves the view past them, so c
  // ends up empty.
  EXPECT_EQ(c.read(out), 3u);
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(numbers(3).slice(1, 3).debug_string(), "OwnedBytes([1, 2], len=2)");
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(OwnedBytes::from_static(three).debug_string(), "OwnedBytes([1, 2, 3], len=3)");
  // The debug text lists at most ten bytes but still gives the full length.
  EXPECT_EQ(numbers(12).debug_string(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=12)");
}

TEST(OwnedBytes, ViewsKeepTheBufferAlive) {
  OwnedBytes tail;
  {
    OwnedBytes b = numbers(100);
    tail = b.slice(90, 100);
  }
  EXPECT_EQ(tail[9], 99);  // ASan would catch a freed buffer
}

TEST(FileSlice, SlicesAreRelativeAndChecked) {
  FileSlice s(numbers(10));
  // mid covers bytes 2 to 7 of the buffer, so position i in it holds the value i + 2.
  FileSlice mid = s.slice(2, 8);
  EXPECT_EQ(mid.len(), 6u);
  EXPECT_EQ(mid.slice_from(1).read_bytes().value()[0], 3);
  EXPECT_EQ(mid.slice_to(2).read_bytes().value().len(), 2u);
  EXPECT_EQ(mid.slice_from_end(6).len(), 6u);
  EXPECT_EQ(mid.slice_from_end(0).len(), 0u);
  auto [a, b] = mid.split_from_end(2);
  EXPECT_EQ(a.len(), 4u);
  EXPECT_EQ(b.read_bytes().value()[0], 6);
  // Excluding 0 and including 1 means the half-open range 1..2, whose one byte is 3.
  EXPECT_EQ(mid.slice(RangeBound::excluded(0), RangeBound::included(1)).read_bytes().value()[0], 3);
  EXPECT_EQ(mid.read_bytes_slice(6, 6).value().len(), 0u);
  // The limit is the slice's own length of 6, although the buffer behind it has bytes beyond that
  // point.
  EXPECT_EQ(fault_of([&] { (void)mid.read_bytes_slice(0, 7); }),
            "end of requested range exceeds the fileslice length (7 > 6)");
  EXPECT_EQ(fault_of([&] { (void)mid.slice(0, 7); }), "assertion failed: end <= orig_range.end");
  // An empty range is no excuse for a start past the end: 7..7 fails on its start, whereas 6..6 is
  // accepted above.
  EXPECT_EQ(fault_of([&] { (void)mid.slice(7, 7); }), "assertion failed: start <= orig_range.end");
  EXPECT_EQ(fault_of([&] { (void)mid.slice(3, 2); }), "assertion failed: end >= start");
  EXPECT_EQ(fault_of([&] { (void)mid.read_bytes_slice_async(0, 7); }),
            "`to` exceeds the fileslice length");
  // A slice backing another slice.
  FileSlice nested(mid.as_handle());
  // Offsets add up through both levels: 1 in nested is 1 in mid, which is byte 3 of the buffer.
  EXPECT_EQ(nested.slice(1, 2).read_bytes().value()[0], 3);
  EXPECT_EQ(mid.read_bytes_slice_async(0, 1).get().value()[0], 2);
  EXPECT_EQ(FileSlice::empty().len(), 0u);
  // The debug text shows the whole backing buffer followed by the absolute range.
  EXPECT_EQ(s.slice(3, 5).debug_string(),
            "FileSlice(OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=10), 3..5)");
}

// Bytes in memory are seen in place: the slice's own range, through a slice
// backing another one too, and the same bytes read_bytes gives.
TEST(FileSlice, BytesInMemoryAreResidentOverTheSlicesRange) {
  FileSlice s(numbers(10));
  const auto whole = s.resident_bytes();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 10u);
  FileSlice mid = s.slice(2, 8);
  const auto part = mid.resident_bytes();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->data(), whole->data() + 2);
  EXPECT_EQ(part->size(), 6u);
  const OwnedBytes read = mid.read_bytes().value();
  EXPECT_EQ(read.data(), part->data());
  FileSlice nested(mid.as_handle());
  const auto inner = nested.slice(1, 3).resident_bytes();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->data(), whole->data() + 3);
  EXPECT_EQ(inner->size(), 2u);
  // An empty range in memory still gives a span, of size zero; having no value is reserved for
  // data that does not lie in memory.
  const auto none = mid.slice(6, 6).resident_bytes();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(FileSlice, WrapFileReadsClampedRangesOnly) {
  // The process id keeps test processes running at the same time out of each other's directories,
  // since an unseeded rand() repeats its sequence.
  auto dir = std::filesystem::temp_directory_path() /
             ("wrapfile-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "forty").string();
  // The temporary stream closes at the end of this statement, so all 40 bytes are written before
  // the file is opened for reading.
  std::ofstream(path) << std::string(40, 'x');
  auto slice = FileSlice::open(path);
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(slice->len(), 40u);
  auto handle = slice->handle();
  // The handle cuts the end back to the file length, so 0..100 yields 40 bytes. A start at 40
  // leaves nothing to read and is an error, not an empty result.
  EXPECT_EQ(handle->read_bytes(0, 100).value().len(), 40u);
  auto bad = handle->read_bytes(40, 50);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message, "Invalid range");
  EXPECT_EQ(handle->read_bytes_async(0, 1).get().error().message, "Async read is not supported.");
  // Reads of a file go through read_bytes: nothing lies in memory.
  EXPECT_FALSE(slice->resident_bytes().has_value());
  // Backing one slice with another does not change this: the inner handle still leads to a file.
  EXPECT_FALSE(FileSlice(slice->slice(2, 5).as_handle()).resident_bytes().has_value());
  auto missing = FileSlice::open((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessivo
