// Short previews of documents for the inspector and the archive sheet.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/utf8.h"
#include "core/extract/extract.h"
#include "extract/xml_reader.h"
#include "extract/zip_reader.h"

namespace pw::core::extract {

namespace {

// `text` (UTF-8) without leading and trailing Unicode white space, cut to at
// most `chars` characters.
std::string trimmed_prefix(std::string_view text, size_t chars) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  int32_t begin = 0;
  while (begin < length) {
    // next runs ahead over one character and begin follows only if that was white space, so begin
    // ends on the first character to keep. An ill-formed sequence gives a negative c and counts as
    // text.
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  // U8_FWD_1 steps over whole characters, so none is split. For "  hé!  " with chars 2, begin is 2
  // and cut moves to 3, then to 5, past the two bytes of é.
  int32_t cut = begin;
  for (size_t taken = 0; taken < chars && cut < end; ++taken) U8_FWD_1(s, cut, end);
  return std::string(text.substr(size_t(begin), size_t(cut - begin)));
}

Extracted<std::vector<std::string>> member_text(const ZipArchive& zip, uint32_t entry) {
  if (entry >= zip.size())
    return std::unexpected(ExtractError::other("ZIP 读取失败：没有这个成员"));
  auto name = zip.name(entry);
  if (!name) return std::unexpected(name.error());
  auto declared = zip.declared_size(entry);
  if (!declared) return std::unexpected(declared.error());
  // Refuses folders, members without a declared size and those declaring more than kLimit before
  // their data is read, although the preview takes only a window of it.
  if (name->ends_with('/') || !*declared || **declared > kLimit)
    return std::unexpected(ExtractError::limit());
  auto bytes = zip.read(entry, kMemberPreviewBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // A zero byte is valid UTF-8, so the check below would let binary data with such bytes through.
  if (bytes->find('\0') != std::string::npos) return std::unexpected(ExtractError::limit());
  if (auto bad = validate_utf8(*bytes)) {
    // Only a character cut by the window's end is forgiven.
    if (bad->error_len) return std::unexpected(ExtractError::limit());
    bytes->resize(bad->valid_up_to);
  }
  return std::vector<std::string>{std::move(*bytes)};
}

Extracted<std::vector<std::string>> member_names(const ZipArchive& zip) {
  std::vector<std::string> lines;
  lines.reserve(zip.size());
  uint64_t total = 0;
  for (uint64_t i = 0; i < zip.size(); ++i) {
    auto name = zip.name(i);
    if (!name) return std::unexpected(name.error());
    total += name->size();
    // Tested before the name is stored, so the names kept never exceed kLimit bytes together.
    if (total > kLimit) return std::unexpected(ExtractError::limit());
    lines.push_back(std::move(*name));
  }
  return lines;
}

Extracted<std::vector<std::string>> sheet_names(const ZipArchive& zip) {
  const auto index = zip.locate("xl/workbook.xml");
  if (!index) return std::unexpected(ExtractError::other("ZIP 读取失败：缺少 xl/workbook.xml"));
  // The extra byte tells a part of exactly kLimit bytes, which passes, from a longer one, which
  // the size check refuses.
  auto part = zip.read(*index, kLimit + 1);
  if (!part) return std::unexpected(part.error());
  if (part->size() > kLimit) return std::unexpected(ExtractError::limit());
  XmlReader reader(*part, XmlReaderOptions{.check_end_names = true});
  std::vector<std::string> sheets;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (event->kind == XmlEventKind::Eof) return sheets;
    // A sheet element may be self-closing or have a separate end tag; end events are skipped, so
    // each element counts once.
    if (event->kind != XmlEventKind::Start && event->kind != XmlEventKind::Empty) continue;
    if (local_name(event->text) != "sheet") continue;
    auto name = attribute(event->attributes, "name");
    if (!name) return std::unexpected(name.error());
    // An element without a name attribute is left out, while an error from reading the attributes
    // ends the whole preview.
    if (*name) sheets.push_back(std::move(**name));
  }
}

}  // namespace

Extracted<std::vector<std::string>> document_preview(std::string_view ext, std::string_view bytes,
                                                     std::optional<uint32_t> entry) {
  if (bytes.size() > kMaxPreviewInput) return std::unexpected(ExtractError::limit());
  if (ext == "docx" || ext == "pptx") {
    // archive goes through all the text parts before the cut, so an error in a late part fails the
    // preview even when the first part would have filled it.
    auto text = archive(ext, bytes);
    if (!text) return std::unexpected(text.error());
    return std::vector<std::string>{trimmed_prefix(*text, kPreviewLineChars)};
  }
  // An extension the preview does not handle fails alike whatever the
  // bytes are: no archive is opened for it.
  if (ext != "zip" && ext != "xlsx") return std::unexpected(ExtractError::limit());
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  // entry matters only for a ZIP file; with the other extensions it is ignored.
  if (ext == "zip") return entry ? member_text(*zip, *entry) : member_names(*zip);
  return sheet_names(*zip);
}

}  // namespace pw::core::extract
