// A pull reader of XML events over bytes held in memory, for documents that
// come from outside: it never reads a document type definition (the DOCTYPE
// is skipped whole) and never expands an entity. Text is handed out raw and
// split at references, which come as events of their own with their name;
// attribute values resolve only the five predefined references and valid
// numeric ones. The reader keeps views into the input, which must outlive
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/extract.h"

namespace pw::core::extract {

enum class XmlEventKind : uint8_t {
  Start,        // <name attributes>
  End,          // </name>
  Empty,        // <name attributes/>
  Text,         // character data between markup, never empty, references cut out
  CData,        // <![CDATA[text]]>
  Comment,      // <!--text-->
  Declaration,  // <?xml ...?>
  Instruction,  // <?target ...?>
  DocType,      // <!DOCTYPE ...>, skipped whole
  Reference,    // &name; or &#digits; in text: `text` is what stands between & and ;
  Eof,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  // The name of a tag, the content of text, CDATA, comments, declarations,
  // instructions and document types, or the name of a reference.
  std::string_view text;
  // Start and Empty: what follows the name inside the tag (the attributes).
  std::string_view attributes;
};

struct XmlReaderOptions {
  // An end tag must name the element it closes.
  bool check_end_names = true;
};

class XmlReader {
 public:
  XmlReader(std::string_view input, XmlReaderOptions options);

  // The next event; Eof from the end of the input on. An end tag with no
  // open element, a mismatched end tag (when checked), a "&" that does not
  // begin a reference and unterminated markup are errors of kind other.
  Extracted<XmlEvent> next();

 private:
  Extracted<XmlEvent> markup_event();
  Extracted<XmlEvent> reference_event();
  Extracted<XmlEvent> fail(std::string_view reason) const;

  std::string_view input_;
  size_t at_ = 0;
  XmlReaderOptions options_;
  // The open elements: their names when end names are checked, else only
  // how many there are.
  std::vector<std::string_view> open_;
  size_t depth_ = 0;
};

// The name without its namespace prefix ("x:sheet" gives "sheet").
std::string_view local_name(std::string_view name);

// The value of the attribute named exactly `name` in the attributes of a
// start or empty tag, with its references resolved; nothing when there is
// none. Malformed attributes, unknown or invalid references and values that
// are not UTF-8 are errors of kind other.
Extracted<std::optional<std::string>> attribute(std::string_view attributes, std::string_view name);

}  // namespace pw::core::extract
