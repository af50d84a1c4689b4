// The pull reader: the events of a document in order, end-tag checks, and
// attribute values with only predefined and numeric references resolved.
#include "extract/xml_reader.h"

#include <gtest/gtest.h>

namespace pw::core::extract {
namespace {

// Checks the event stream of XmlReader and the helpers attribute and local_name on short literals.
// events pulls until Eof or the first error and keeps each kind with its own copy of the text, so
// one comparison covers kinds, texts and order. An error is reported as a failed expectation,
// which does not stop the function, so the result is tested again before its kind is read. The
// end-name tests call next step by step instead, because there a failing step is the expected
// outcome.
std::vector<std::pair<XmlEventKind, std::string>> events(std::string_view input,
                                                         XmlReaderOptions options) {
  XmlReader reader(input, options);
  std::vector<std::pair<XmlEventKind, std::string>> out;
  while (true) {
    auto event = reader.next();
    EXPECT_TRUE(event) << input << ": " << event.error().message;
    if (!event || event->kind == XmlEventKind::Eof) return out;
    out.emplace_back(event->kind, std::string(event->text));
  }
}

TEST(XmlReader, EventsInOrder) {
  using K = XmlEventKind;
  // Texts come without their delimiters, and tags without their attributes: the x:e element keeps
  // its prefix but not k='v'. References stay unresolved, as amp and #x41. The quoted > inside the
  // entity does not end the document type.
  const std::vector<std::pair<XmlEventKind, std::string>> expected = {
      {K::Declaration, "xml version=\"1.0\""},
      {K::DocType, " r [<!ENTITY e \">\">]"},
      {K::Start, "r"},
      {K::Text, "a"},
      {K::Reference, "amp"},
      {K::Text, "b"},
      {K::Empty, "x:e"},
      {K::Comment, " c "},
      {K::CData, "<d>"},
      {K::Instruction, "pi x"},
      {K::Reference, "#x41"},
      {K::End, "r"},
  };
  EXPECT_EQ(events("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \">\">]><r>a&amp;b<x:e "
                   "k='v'/><!-- c --><![CDATA[<d>]]><?pi x?>&#x41;</r>",
                   {}),
            expected);
}

TEST(XmlReader, EndNamesCheckedOnlyWhenAsked) {
  // The start tag is read normally; the error comes only at the end tag, where b does not match a.
  XmlReader strict("<a></b>", XmlReaderOptions{.check_end_names = true});
  ASSERT_TRUE(strict.next());
  EXPECT_FALSE(strict.next());
  XmlReader lenient("<a></b>", XmlReaderOptions{.check_end_names = false});
  ASSERT_TRUE(lenient.next());
  auto end = lenient.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, XmlEventKind::End);
  EXPECT_EQ(end->text, "b");
  // Closing pops the element whatever its name: nothing is open any more.
  XmlReader again("<a></b></c>", XmlReaderOptions{.check_end_names = false});
  // These two calls consume the start of a and the end tag b; the third meets an end tag with
  // nothing open, which fails even without name checks.
  ASSERT_TRUE(again.next());
  ASSERT_TRUE(again.next());
  EXPECT_FALSE(again.next());
}

// The result has two layers: malformed input is an error, while an absent attribute is a success
// holding nullopt.
TEST(XmlReader, Attributes) {
  struct Case {
    std::string_view attributes;
    std::string_view name;
    std::optional<std::string> value;
  };
  // A prefixed name is a different name, so x:name is passed over for name, and spaces around the
  // equals sign are accepted. Decimal 20013 and hexadecimal 6587 give the two Chinese characters.
  const Case cases[] = {
      {" name=\"Q1\"", "name", "Q1"},
      {" sheetId='1' name='R&amp;D'", "name", "R&D"},
      {" name=\"&lt;&gt;&quot;&apos;&#20013;&#x6587;\"", "name", "<>\"'中文"},
      {" x:name=\"no\" name = \"yes\"", "name", "yes"},
      {" id=\"1\"", "name", std::nullopt},
      {"", "name", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = attribute(c.attributes, c.name);
    ASSERT_TRUE(value) << c.attributes << ": " << value.error().message;
    EXPECT_EQ(*value, c.value) << c.attributes;
  }
  // Hexadecimal 110000 is one past the last Unicode code point, and a lone E9 byte is not UTF-8.
  const std::string_view bad[] = {
      " name=\"&e;\"",       // an entity that is not predefined is never expanded
      " name=\"&#0;\"",      // not a character XML allows
      " name=\"&#xD800;\"",  // a surrogate
      " name=\"&#x110000;\"", " name=\"a&b\"", " name", " name=Q1", " name=\"Q1", " name=\"\xE9\"",
  };
  for (std::string_view attributes : bad) {
    auto value = attribute(attributes, "name");
    EXPECT_FALSE(value) << attributes;
  }
}

TEST(XmlReader, LocalName) {
  // The prefix goes together with its colon; a name without one comes back unchanged.
  EXPECT_EQ(local_name("x:sheet"), "sheet");
  EXPECT_EQ(local_name("sheet"), "sheet");
}

}  // namespace
}  // namespace pw::core::extract
