// The text of a file, chosen by its extension; PDF files and images through
// the external converters.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/utf8.h"
#include "core/extract/extract.h"
#include "extract/convert.h"

namespace pw::core::extract {

namespace {

// At most this many pages of a PDF without a text layer are rendered for
// OCR, and a rendered page may take this many bytes of PNG.
constexpr int kMaxOcrPages = 8;
constexpr uint64_t kPageImageLimit = 67'108'864;
// What the OCR engine may say about its languages, and the page counter
// about a PDF.
constexpr uint64_t kReportLimit = 65'536;

// Everything after the last ".", ASCII letters folded to lower case; ""
// when there is no ".".
std::string extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// The extensions read by OCR.
bool is_picture(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff";
}

Extracted<std::string> utf8_text(Extracted<std::string> output) {
  if (!output) return output;
  if (auto bad = validate_utf8(*output))
    return std::unexpected(ExtractError::other(bad->to_string()));
  return output;
}

// Whether valid UTF-8 `text` holds only Unicode white space.
bool blank(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The page count from the "Pages:" line of the page counter's report.
Extracted<uint64_t> page_count(const ConverterSetup& setup, std::string_view bytes,
                               const std::atomic<bool>& cancel) {
  const std::vector<std::string> args = {"-"};
  auto report = convert(setup, "pdfinfo", args, bytes, kReportLimit, cancel);
  if (!report) return std::unexpected(report.error());
  std::string_view rest = *report;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("Pages:")) continue;
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t pages = 0;
    size_t digits = 0;
    for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 10;
         ++digits)
      pages = pages * 10 + uint64_t(line[digits] - '0');
    if (digits == 0) break;
    return pages;
  }
  return std::unexpected(ExtractError::other("PDF 页数未知"));
}

// Whether the OCR engine has both languages it is asked for; never quietly
// English only.
std::expected<void, ExtractError> ocr_languages(const ConverterSetup& setup,
                                                const std::atomic<bool>& cancel) {
  const std::vector<std::string> args = {"--list-langs"};
  auto report = convert(setup, "tesseract", args, "", kReportLimit, cancel);
  if (!report) return std::unexpected(report.error());
  bool chinese = false;
  bool english = false;
  std::string_view rest = *report;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    chinese |= line == "chi_sim";
    english |= line == "eng";
  }
  if (!chinese || !english) return std::unexpected(ExtractError{ErrorKind::NotFound, "tesseract"});
  return {};
}

// The OCR engine's reading of an image, its languages already checked.
Extracted<std::string> read_picture(const ConverterSetup& setup, std::string_view image,
                                    const std::atomic<bool>& cancel) {
  const std::vector<std::string> args = {"stdin", "stdout", "-l", "chi_sim+eng"};
  return utf8_text(convert(setup, "tesseract", args, image, kLimit, cancel));
}

Extracted<std::string> pdf(const ConverterSetup& setup, std::string_view bytes,
                           const std::atomic<bool>& cancel) {
  const std::vector<std::string> text_args = {"-enc", "UTF-8", "-", "-"};
  auto text = utf8_text(convert(setup, "pdftotext", text_args, bytes, kLimit, cancel));
  if (!text || !blank(*text)) return text;
  // No text layer: render the first pages and read them.
  auto pages = page_count(setup, bytes, cancel);
  if (!pages) return std::unexpected(pages.error());
  std::string out;
  if (*pages > 0) {
    if (auto languages = ocr_languages(setup, cancel); !languages)
      return std::unexpected(languages.error());
  }
  for (uint64_t page = 1; page <= std::min<uint64_t>(*pages, kMaxOcrPages); ++page) {
    const std::string number = std::to_string(page);
    const std::vector<std::string> render_args = {"-singlefile", "-scale-to", "1800", "-png", "-f",
                                                  number,        "-l",        number, "-"};
    auto image = convert(setup, "pdftoppm", render_args, bytes, kPageImageLimit, cancel);
    if (!image) return std::unexpected(image.error());
    if (image->empty()) break;
    auto read = read_picture(setup, *image, cancel);
    if (!read) return std::unexpected(read.error());
    out += *read;
    if (out.size() > kLimit) return std::unexpected(ExtractError::limit());
  }
  return out;
}

}  // namespace

Extracted<std::string> ocr(const ConverterSetup& setup, std::string_view image,
                           const std::atomic<bool>& cancel) {
  if (auto languages = ocr_languages(setup, cancel); !languages)
    return std::unexpected(languages.error());
  return read_picture(setup, image, cancel);
}

Extracted<std::string> decode(const ConverterSetup& setup, std::string_view name,
                              std::string_view bytes, const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(ExtractError::cancelled());
  const std::string ext = extension(name);
  if (ext == "html" || ext == "htm" || ext == "xml") return markup(bytes);
  if (ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "zip") return archive(ext, bytes);
  if (is_picture(ext)) return ocr(setup, bytes, cancel);
  if (ext == "pdf") return pdf(setup, bytes, cancel);
  if (bytes.size() > kLimit) return std::unexpected(ExtractError::limit());
  if (auto bad = validate_utf8(bytes))
    return std::unexpected(ExtractError::other(bad->to_string()));
  return std::string(bytes);
}

DecodeCost decode_cost(std::string_view name) {
  const std::string ext = extension(name);
  if (is_picture(ext)) return DecodeCost::picture;
  if (ext == "pdf") return DecodeCost::pdf;
  return DecodeCost::text;
}

Extracted<std::string> decode(std::string_view name, std::string_view bytes,
                              const std::atomic<bool>& cancel) {
  return decode(system_converters(), name, bytes, cancel);
}

Extracted<std::string> ocr(std::string_view image, const std::atomic<bool>& cancel) {
  return ocr(system_converters(), image, cancel);
}

}  // namespace pw::core::extract
