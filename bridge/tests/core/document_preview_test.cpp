// The exported document preview on the process's own services: documents
// written by libzip come back as the core's preview lines, and its failures
// as IndexError with the core's text, both in the interface's encoding.
#include <gtest/gtest.h>

#include "bridge/ffi_abi.h"
#include "core_side/operations.h"
#include "core_test_support.h"
#include "extract/zip_fixture.h"
#include "services/core_extract.h"

namespace pw::bridge {
namespace {

using core::extract::testing::make_zip;
using testing::arg_text;
using testing::arg_value;
using testing::error_message;
using testing::take;
using testing::to_hex;

// Calls the exported preview as a foreign caller would: arguments go in as encoded core buffers,
// and a status tells whether the result buffer or the error buffer holds the answer. The preview
// helper folds both into one Outcome, so a test checks the code first and then reads the bytes as
// encoded lines or as hex of an encoded error. No services are installed here, so the calls run on
// those the process already has.
struct Outcome {
  int8_t code = 0;
  std::vector<uint8_t> bytes;  // the result, or the encoded IndexError
};

Outcome preview(std::string_view ext, std::string_view bytes, std::optional<uint32_t> entry) {
  CallStatus status{};
  ByteBuffer out = parrowind_ffi_fn_func_document_preview(
      arg_text(std::string(ext)), arg_value(Bytes(bytes.begin(), bytes.end())),
      arg_value(Opt<U32>(entry)), &status);
  // A failed call returns an empty result buffer, so the error buffer is the one to take over.
  if (status.code != 0) return {status.code, take(status.errorBuf)};
  return {0, take(out)};
}

TEST(DocumentPreviewExport, LinesOfTheCoresPreview) {
  const std::string zip = make_zip({{.name = "a.txt", .data = "hello\nworld"},
                                    {.name = "b/", .data = "", .folder = true},
                                    {.name = "b/c.txt", .data = "c"}});
  const std::string docx =
      make_zip({{.name = "word/document.xml",
                 .data = "<w:document><w:body><w:p><w:r><w:t> 季度报告 </w:t></w:r></w:p>"
                         "<w:p><w:r><w:t>第二段</w:t></w:r></w:p></w:body></w:document>"}});
  // U+3000 is the ideographic space and counts as blank. The slide still yields one empty line,
  // unlike the archive without members, which yields an empty list.
  const std::string pptx = make_zip({{.name = "ppt/slides/slide1.xml", .data = "<p>\u3000</p>"}});
  struct Case {
    const char* name;
    std::string ext, bytes;
    std::optional<uint32_t> entry;
    List<Text> lines;
  };
  // Without an entry a zip gives its member names, folders with their slash; with entry 0 it gives
  // the text of a.txt as one element, newline included. In the Word line the leading space is
  // dropped, and the two inner spaces are the run's own trailing one and the one between
  // paragraphs.
  const Case cases[] = {
      {"member list", "zip", zip, std::nullopt, {"a.txt", "b/", "b/c.txt"}},
      {"member text", "zip", zip, 0, {"hello\nworld"}},
      {"word line", "docx", docx, std::nullopt, {"季度报告  第二段"}},
      {"blank slides", "pptx", pptx, std::nullopt, {""}},
      {"no members", "zip", make_zip({}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Outcome out = preview(c.ext, c.bytes, c.entry);
    ASSERT_EQ(out.code, 0) << c.name;
    EXPECT_EQ(decode_value<List<Text>>(out.bytes).value(), c.lines) << c.name;
  }
}

TEST(DocumentPreviewExport, WorkbookSheetNamesInTheInterfaceEncoding) {
  const std::string xlsx =
      make_zip({{.name = "xl/workbook.xml",
                 .data = "<x:workbook xmlns:x=\"urn:x\"><x:sheets><x:sheet name=\"Q1\"/>"
                         "<x:sheet name=\"R&amp;D\"></x:sheet></x:sheets></x:workbook>"}});
  Outcome out = preview("xlsx", xlsx, 7);  // the entry is ignored
  ASSERT_EQ(out.code, 0);
  // struct.pack('>i', 2) + text("Q1") + text("R&D"), text(t) = struct.pack('>i', len) + t
  EXPECT_EQ(to_hex(out.bytes), "0000000200000002513100000003522644");
}

TEST(DocumentPreviewExport, FailuresCarryTheCoresText) {
  const std::string zip = make_zip({{.name = "a.txt", .data = "a"}});
  // One byte more than 16 MiB (16 * 1024 * 1024 = 16,777,216), starting with the bytes of a real
  // archive and zero after them.
  std::string over(16'777'217, '\0');
  std::copy(zip.begin(), zip.end(), over.begin());
  // struct.pack('>i', 1) + text("格式无效或超出提取上限")
  const std::string refused =
      "0000000100000021e6a0bce5bc8fe697a0e69588e68896e8b685e587bae68f90e58f96e4b88ae99990";
  struct Case {
    const char* name;
    std::string ext;
    // A view, so zip and over must outlive the table; it spares a copy of the large string per
    // case.
    std::string_view bytes;
    std::optional<uint32_t> entry;
    std::string error;  // hex of the encoded IndexError
  };
  const Case cases[] = {
      {"16,777,217 bytes", "zip", over, std::nullopt, refused},
      {"16,777,217 bytes of Word", "docx", over, std::nullopt, refused},
      {"upper-case extension", "ZIP", zip, std::nullopt, refused},
      {"an archive named as text", "txt", zip, std::nullopt, refused},
      // struct.pack('>i', 1) + text("ZIP 读取失败：没有这个成员")
      {"member past the end", "zip", zip, 1,
       "00000001000000255a495020e8afbbe58f96e5a4b1e8b4a5efbc9a"
       "e6b2a1e69c89e8bf99e4b8aae68890e59198"},
  };
  for (const auto& c : cases) {
    Outcome out = preview(c.ext, c.bytes, c.entry);
    ASSERT_EQ(out.code, 1) << c.name;
    EXPECT_EQ(to_hex(out.bytes), c.error) << c.name;
  }
}

TEST(DocumentPreviewExport, CancellationKeepsItsKind) {
  using core::extract::ExtractError;
  const auto cancelled = services::from_extract_error(ExtractError::cancelled());
  EXPECT_EQ(cancelled.kind, services::Failure::Kind::Cancelled);
  EXPECT_EQ(cancelled.message, "任务已取消");
  // NotFound arrives as kind Other with its text unchanged, whereas cancellation keeps a kind of
  // its own that callers can test for.
  const auto missing =
      services::from_extract_error({core::extract::ErrorKind::NotFound, "pdftotext"});
  EXPECT_EQ(missing.kind, services::Failure::Kind::Other);
  EXPECT_EQ(missing.message, "pdftotext");
}

}  // namespace
}  // namespace pw::bridge
