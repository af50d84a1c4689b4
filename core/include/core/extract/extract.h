// Text extraction: the plain text of a file's bytes, chosen by its extension,
// for the content index; and the short document previews of the inspector.
// Every function here treats its input as hostile: any bytes give a text or
// an error, never a fault, and nothing is written anywhere. XML goes through
// our own pull reader, which never reads a document type definition and
// never expands an entity; ZIP archives are read from memory through libzip
// with the entry cap checked first and never more than the budget plus one
// byte inflated.
//
// PDF files and images go through external programs (pdftotext, pdfinfo,
// pdftoppm, tesseract), each run as a hardened child process
// (core/src/extract/convert.h); a missing program fails as not found, with
// the program's name as message.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::core::extract {

// Exact texts of extraction failures.
inline constexpr std::string_view kLimitMessage = "格式无效或超出提取上限";
inline constexpr std::string_view kCancelledMessage = "任务已取消";

// The most bytes of text, of plain-text input or of one document part
// (4 MiB).
inline constexpr uint64_t kLimit = 4'194'304;
// The most entries of a ZIP archive that are looked at.
inline constexpr uint64_t kMaxEntries = 8192;
// The largest file a preview is made of (16 MiB).
inline constexpr uint64_t kMaxPreviewInput = 16'777'216;
// The most characters of an Office preview line.
inline constexpr size_t kPreviewLineChars = 420;
// The most bytes of a ZIP member shown as text.
inline constexpr size_t kMemberPreviewBytes = 16'384;

// What an extraction failure is; the content index turns the kind into the
// file's issue message.
enum class ErrorKind : uint8_t {
  NotFound,          // a missing external program, or a missing file
  PermissionDenied,  // not allowed to read
  Interrupted,       // the cancellation flag was set ("任务已取消")
  Other,             // limits, malformed documents, invalid UTF-8
};

struct ExtractError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  static ExtractError limit() { return {ErrorKind::Other, std::string(kLimitMessage)}; }
  static ExtractError cancelled() {
    return {ErrorKind::Interrupted, std::string(kCancelledMessage)};
  }
  static ExtractError other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
  friend bool operator==(const ExtractError&, const ExtractError&) = default;
};

template <typename T>
using Extracted = std::expected<T, ExtractError>;

// The text of a file. `name` is its relative path; only its extension (after
// the last ".", ASCII letters folded to lower case) is used: html, htm and
// xml go through `markup`; docx, xlsx, pptx and zip through `archive`; png,
// jpg, jpeg, tif and tiff through `ocr`; pdf through pdftotext, and when its
// text is blank, the first (at most 8) of the pages pdfinfo counts rendered
// by pdftoppm and read by `ocr`, joined without separators, any failure
// failing the file; anything else is plain text, at most 4 MiB of valid UTF-8 returned as it
// is (a byte-order mark stays). Fails with "任务已取消" when `cancel` is set
// on entry, with "格式无效或超出提取上限" over a limit, and with kind other
// for malformed input.
Extracted<std::string> decode(std::string_view name, std::string_view bytes,
                              const std::atomic<bool>& cancel);

// A stand-in for `decode`, for tests that need extraction of their own.
using Decoder = std::function<Extracted<std::string>(std::string_view name, std::string_view bytes,
                                                     const std::atomic<bool>& cancel)>;

// What reading a file's text through `decode` costs, by the same extension
// rule: plain text, markup and office documents are read directly; a PDF
// may have its pages read by OCR; a picture always is.
enum class DecodeCost { text, pdf, picture };
DecodeCost decode_cost(std::string_view name);

// The text the OCR engine (tesseract, Simplified Chinese and English) reads
// in an image. Fails as not found when the engine lacks either language.
Extracted<std::string> ocr(std::string_view image, const std::atomic<bool>& cancel);

// The text nodes of an HTML or XML document, each followed by one space, and
// CDATA sections as they are; the text inside "style" and "script" elements
// (exact, case-sensitive names) is left out. References contribute nothing.
// Mismatched end tags are accepted; an end tag with no open element, a "&"
// that does not begin a reference and text that is not UTF-8 are errors.
// Output over 4 MiB fails with "格式无效或超出提取上限".
Extracted<std::string> markup(std::string_view bytes);

// For `ext` "zip" the entry names of the archive, each followed by a line
// feed; for "docx", "xlsx" and "pptx" the `markup` text of their text parts,
// each followed by a line feed, reading at most 4 MiB of parts in all. `ext`
// is lower case. More than 8192 entries, parts that declare or inflate to
// more than the remaining budget, or output over 4 MiB fail with
// "格式无效或超出提取上限". Entry names are UTF-8 when they are valid UTF-8,
// else GB18030 when they decode as such, else CP437.
Extracted<std::string> archive(std::string_view ext, std::string_view bytes);

// The preview lines of a document: for "docx" and "pptx" one line of the
// first 420 characters of its trimmed text; for "zip" without `entry` one
// line per entry name, with `entry` one line of the first 16 KiB of that
// member's text; for "xlsx" the sheet names of its workbook. `ext` is
// compared exactly. Input over 16 MiB, an unhandled extension and every
// limit fail with "格式无效或超出提取上限".
Extracted<std::vector<std::string>> document_preview(std::string_view ext, std::string_view bytes,
                                                     std::optional<uint32_t> entry);

}  // namespace pw::core::extract
