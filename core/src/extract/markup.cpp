// The text of HTML and XML documents.
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/extract/extract.h"
#include "extract/xml_reader.h"

namespace pw::core::extract {

Extracted<std::string> markup(std::string_view bytes) {
  // Lenient about end tags: HTML closes elements loosely.
  XmlReader reader(bytes, XmlReaderOptions{.check_end_names = false});
  std::string out;
  // A flag, not a depth: the next end tag of either name clears it. A self-closed script element
  // arrives as Empty and never sets it.
  bool skip = false;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    switch (event->kind) {
      case XmlEventKind::Start:
        if (event->text == "style" || event->text == "script") skip = true;
        break;
      case XmlEventKind::End:
        if (event->text == "style" || event->text == "script") skip = false;
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        // Runs before `skip` is consulted, so bytes inside a skipped element must be UTF-8 as
        // well.
        if (auto bad = validate_utf8(event->text))
          return std::unexpected(ExtractError::other(bad->to_string()));
        if (!skip) {
          out += event->text;
          // The space keeps the words of neighbouring elements apart: "a&amp;b" gives "a b ",
          // while CDATA runs straight into what follows.
          if (event->kind == XmlEventKind::Text) out += ' ';
        }
        break;
      case XmlEventKind::Eof:
        return out;
      default:  // empty tags, comments, declarations, references: nothing
        break;
    }
    // Tested after the append, so `out` passes the limit by at most one event before the call
    // fails.
    if (out.size() > kLimit) return std::unexpected(ExtractError::limit());
  }
}

}  // namespace pw::core::extract
