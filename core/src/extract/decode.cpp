// The text of a file, chosen by its extension.
#include "base/utf8.h"
#include "core/extract.h"

namespace pw::core::extract {

namespace {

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

// Until the converter layer exists, the types that need an external program
// fail as if the program were missing, naming it.
ExtractError converter_missing(std::string_view tool) {
  return {ErrorKind::NotFound, std::string(tool)};
}

}  // namespace

Extracted<std::string> decode(std::string_view name, std::string_view bytes,
                              const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(ExtractError::cancelled());
  const std::string ext = extension(name);
  if (ext == "html" || ext == "htm" || ext == "xml") return markup(bytes);
  if (ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "zip") return archive(ext, bytes);
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff")
    return std::unexpected(converter_missing("tesseract"));
  if (ext == "pdf") return std::unexpected(converter_missing("pdftotext"));
  if (bytes.size() > kLimit) return std::unexpected(ExtractError::limit());
  if (auto bad = validate_utf8(bytes))
    return std::unexpected(ExtractError::other(bad->to_string()));
  return std::string(bytes);
}

}  // namespace pw::core::extract
