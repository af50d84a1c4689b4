// ZIP listings and the text parts of Word, Excel and PowerPoint files.
#include "core/extract/extract.h"
#include "extract/zip_reader.h"

namespace pw::core::extract {

namespace {

// Whether entry `name` is a part whose text an Office file of extension
// `ext` gives (exact, case-sensitive names ending in ".xml").
bool text_part(std::string_view ext, std::string_view name) {
  if (!name.ends_with(".xml")) return false;
  if (ext == "docx")
    return name == "word/document.xml" || name.starts_with("word/header") ||
           name.starts_with("word/footer");
  if (ext == "xlsx") return name == "xl/sharedStrings.xml" || name.starts_with("xl/worksheets/");
  if (ext == "pptx") return name.starts_with("ppt/slides/slide");
  return false;
}

}  // namespace

Extracted<std::string> archive(std::string_view ext, std::string_view bytes) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  const bool listing = ext == "zip";
  std::string out;
  uint64_t budget = kLimit;  // uncompressed bytes of parts still allowed
  for (uint64_t i = 0; i < zip->size(); ++i) {
    auto name = zip->name(i);
    if (!name) return std::unexpected(name.error());
    if (listing) {
      out += *name;
      out += '\n';
    } else if (text_part(ext, *name)) {
      auto declared = zip->declared_size(i);
      if (!declared) return std::unexpected(declared.error());
      if (*declared && **declared > budget) return std::unexpected(ExtractError::limit());
      auto part = zip->read(i, budget + 1);
      if (!part) return std::unexpected(part.error());
      if (part->size() > budget) return std::unexpected(ExtractError::limit());
      budget -= part->size();
      auto text = markup(*part);
      if (!text) return std::unexpected(text.error());
      out += *text;
      out += '\n';
    }
    if (out.size() > kLimit) return std::unexpected(ExtractError::limit());
  }
  return out;
}

}  // namespace pw::core::extract
