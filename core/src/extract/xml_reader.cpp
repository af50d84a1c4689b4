/*
 * Cuts an XML buffer into events, one per call to next(), which looks at the byte under the cursor
 * and either takes a run of text or hands over to the markup or reference scanner. The cursor
 * `at_` moves only when an event succeeds, so calling again after a failure repeats the same
 * error. Event texts are slices of the input, not copies. What follows a tag's name goes out
 * unparsed; attribute() parses it on demand and builds a new string for the one value asked for.
 */
#include "extract/xml_reader.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace pw::core::extract {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters of a reference name: what may stand between "&" and ";".
bool is_reference_char(char c) {
  // Bytes from 0x80 up are accepted undecoded, which lets non-ASCII names through; the cast
  // matters where char is signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
         c == '_' || c == ':' || c == '.' || c == '-' || uint8_t(c) >= 0x80;
}

// Only `text` is folded, so `prefix` must be given in upper case: "doctype" matches "DOCTYPE", but
// nothing matches a lower-case prefix.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

ExtractError attribute_error(std::string_view reason) {
  return ExtractError::other(fmt::format("XML 属性无效：{}", reason));
}

// `c` must be a valid code point, which numeric_reference ensures. Each branch puts the length
// marker and top bits in the first byte and six bits in each following one: 0x20AC becomes E2 82
// AC.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The character a numeric reference ("#65", "#x41") stands for, when it is a
// character XML allows.
std::optional<uint32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight digits keep `value` within 32 bits: at most 99,999,999 in decimal and 0xFFFFFFFF in hex.
  // Leading zeros count towards the eight.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = uint32_t(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = uint32_t(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = uint32_t(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + digit;
  }
  // Leaves out NUL and the other control characters below 0x20, the surrogates, 0xFFFE and 0xFFFF,
  // and all beyond Unicode's last code point.
  const bool allowed = value == 0x9 || value == 0xA || value == 0xD ||
                       (value >= 0x20 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) ||
                       (value >= 0x10000 && value <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  return value;
}

// An attribute value with its references resolved.
Extracted<std::string> unescape(std::string_view raw) {
  if (!is_utf8(raw)) return std::unexpected(attribute_error("不是 UTF-8"));
  std::string out;
  // Enough for the whole result, since a reference is longer than the UTF-8 bytes it turns into.
  out.reserve(raw.size());
  size_t at = 0;
  while (at < raw.size()) {
    const size_t amp = raw.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(at));
      break;
    }
    out.append(raw.substr(at, amp - at));
    const size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::unexpected(attribute_error("未结束的引用"));
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (auto c = numeric_reference(name)) {
      append_utf8(out, *c);
    } else {
      return std::unexpected(attribute_error("未知的引用"));
    }
    // Continues behind the semicolon and never rescans what was written, so "&amp;lt;" yields the
    // text "&lt;" and not "<".
    at = semi + 1;
  }
  return out;
}

}  // namespace

XmlReader::XmlReader(std::string_view input, XmlReaderOptions options)
    : input_(input), options_(options) {}

Extracted<XmlEvent> XmlReader::fail(std::string_view reason) const {
  // The position reported is the zero-based offset at which the failing construct starts, not the
  // byte where scanning gave up.
  return std::unexpected(
      ExtractError::other(fmt::format("XML 格式错误（第 {} 字节）：{}", at_, reason)));
}

Extracted<XmlEvent> XmlReader::next() {
  if (at_ >= input_.size()) return XmlEvent{};
  if (input_[at_] == '<') return markup_event();
  if (input_[at_] == '&') return reference_event();
  // Without a further "<" or "&" the search gives npos, which min turns into the end of the input.
  // The run holds at least one byte, because the current one is neither of the two.
  const size_t end = std::min(input_.find_first_of("<&", at_), input_.size());
  XmlEvent event{XmlEventKind::Text, input_.substr(at_, end - at_), {}};
  at_ = end;
  return event;
}

Extracted<XmlEvent> XmlReader::reference_event() {
  size_t end = at_ + 1;
  while (end < input_.size() && is_reference_char(input_[end])) ++end;
  // Refuses a bare "&", an empty "&;" and a name cut off by another character or the end of the
  // input. The name itself is not looked up here, so an unknown one still becomes an event.
  if (end == at_ + 1 || end >= input_.size() || input_[end] != ';')
    return fail("“&”不是引用的开头");
  XmlEvent event{XmlEventKind::Reference, input_.substr(at_ + 1, end - at_ - 1), {}};
  at_ = end + 1;
  return event;
}

Extracted<XmlEvent> XmlReader::markup_event() {
  const std::string_view rest = input_.substr(at_);
  // Constructs with a fixed terminator.
  struct Delimited {
    std::string_view open;
    std::string_view close;
    XmlEventKind kind;
    std::string_view unterminated;
  };
  static constexpr Delimited kDelimited[] = {
      {"<!--", "-->", XmlEventKind::Comment, "未结束的注释"},
      {"<![CDATA[", "]]>", XmlEventKind::CData, "未结束的 CDATA 段"},
      {"<?", "?>", XmlEventKind::Instruction, "未结束的处理指令"},
  };
  // Tried before the "<!" test below, since comments and CDATA sections begin with those two
  // characters as well.
  for (const Delimited& d : kDelimited) {
    if (!rest.starts_with(d.open)) continue;
    // Starting behind the opener keeps its own characters from counting as the terminator: "<!-->"
    // is still an open comment.
    const size_t close = rest.find(d.close, d.open.size());
    if (close == std::string_view::npos) return fail(d.unterminated);
    XmlEvent event{d.kind, rest.substr(d.open.size(), close - d.open.size()), {}};
    // The target must be exactly "xml": in "<?xml-stylesheet ...?>" the fourth character is "-",
    // so the event stays an Instruction.
    if (d.kind == XmlEventKind::Instruction && event.text.starts_with("xml") &&
        (event.text.size() == 3 || is_space(event.text[3])))
      event.kind = XmlEventKind::Declaration;
    // `close` counts from the start of `rest`: for "<!--a-->" it is 5, and with the terminator's 3
    // the cursor moves 8 bytes.
    at_ += close + d.close.size();
    return event;
  }
  if (rest.starts_with("<!")) {
    if (!starts_with_folded(rest.substr(2), "DOCTYPE")) return fail("未知的标记");
    // Skipped whole, internal subset included; nothing of it is read.
    int depth = 0;
    char quote = 0;
    // Nine is the length of "<!DOCTYPE". A ">" ends the declaration only outside quotes and
    // brackets, so in `<!DOCTYPE a [<!ENTITY b "]>">]>` the first two are passed over and the last
    // one ends it.
    for (size_t i = 9; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        XmlEvent event{XmlEventKind::DocType, rest.substr(9, i - 9), {}};
        at_ += i + 1;
        return event;
      }
    }
    return fail("未结束的文档类型声明");
  }
  if (rest.starts_with("</")) {
    const size_t close = rest.find('>', 2);
    if (close == std::string_view::npos) return fail("未结束的结束标签");
    // Space may follow the name but not precede it: "</p >" gives "p".
    const std::string_view name = trim_end(rest.substr(2, close - 2));
    // Must come before the name check: `open_` holds `depth_` names when names are checked, and
    // back() on an empty vector is undefined.
    if (depth_ == 0) return fail("结束标签没有对应的开始标签");
    if (options_.check_end_names) {
      if (open_.back() != name) return fail("结束标签与开始标签不符");
      open_.pop_back();
    }
    --depth_;
    at_ += close + 1;
    return XmlEvent{XmlEventKind::End, name, {}};
  }
  // A start or empty-element tag; a ">" inside a quoted value is part of it.
  char quote = 0;
  size_t close = std::string_view::npos;
  for (size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return fail("未结束的标签");
  std::string_view inside = rest.substr(1, close - 1);
  // The slash counts only directly before the closing ">". It is cut off so that it does not end
  // up in the attributes.
  const bool empty = inside.ends_with('/');
  if (empty) inside.remove_suffix(1);
  size_t name_end = 0;
  while (name_end < inside.size() && !is_space(inside[name_end]) && inside[name_end] != '/')
    ++name_end;
  // Catches "<>" as well as a "<" followed by space or a slash.
  if (name_end == 0) return fail("标签没有名称");
  XmlEvent event{empty ? XmlEventKind::Empty : XmlEventKind::Start, inside.substr(0, name_end),
                 inside.substr(name_end)};
  // Empty elements have no end tag, so they must not raise the depth. `depth_` and `open_` move
  // together here and at the end tag.
  if (!empty) {
    ++depth_;
    if (options_.check_end_names) open_.push_back(event.text);
  }
  at_ += close + 1;
  return event;
}

std::string_view local_name(std::string_view name) {
  // Splits at the first colon only; a name without one comes back whole.
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Extracted<std::optional<std::string>> attribute(std::string_view attributes,
                                                std::string_view name) {
  // Walks the attributes from the left and stops at the first match, so the first of two equal
  // names wins. For "t" in ` r="A1" t='s'`, the first round steps over r and its value, and the
  // second returns "s".
  size_t at = 0;
  const auto skip_space = [&] {
    while (at < attributes.size() && is_space(attributes[at])) ++at;
  };
  while (true) {
    skip_space();
    if (at >= attributes.size()) return std::nullopt;
    const size_t name_start = at;
    while (at < attributes.size() && !is_space(attributes[at]) && attributes[at] != '=') ++at;
    const std::string_view key = attributes.substr(name_start, at - name_start);
    skip_space();
    if (at >= attributes.size() || attributes[at] != '=')
      return std::unexpected(attribute_error("缺少“=”"));
    ++at;
    skip_space();
    if (at >= attributes.size() || (attributes[at] != '"' && attributes[at] != '\''))
      return std::unexpected(attribute_error("缺少引号"));
    const char quote = attributes[at++];
    // Only the quote that opened the value closes it, so the other kind may stand inside.
    const size_t end = attributes.find(quote, at);
    if (end == std::string_view::npos) return std::unexpected(attribute_error("未结束的值"));
    const std::string_view raw = attributes.substr(at, end - at);
    at = end + 1;
    // References are resolved for the wanted attribute alone; a bad reference in a value passed
    // over on the way causes no error.
    if (key == name) {
      auto value = unescape(raw);
      if (!value) return std::unexpected(value.error());
      return std::optional<std::string>(std::move(*value));
    }
  }
}

}  // namespace pw::core::extract
