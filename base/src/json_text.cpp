/*
 * Reads JSON text into a tree of Values that remember their place in the text, and words the
 * errors found while parsing or while taking typed data out of the tree. parse runs nlohmann's
 * event parser over CountingIterators; they keep a byte counter in parse up to date, and
 * TreeBuilder reads that counter on its events to give values and keys a line and column.
 * read_record and the other read functions then work on the finished tree and fail with an Error
 * placed at the value or key concerned. debug_quote and float_display give the text of found
 * values in such messages, while write_string produces JSON strings for output.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace pw::json {
namespace {

// Maps byte offsets to 1-based lines and columns. Offsets must be asked in
// increasing order, which the parser's callbacks guarantee.
class LineTracker {
 public:
  explicit LineTracker(std::string_view text) : text_(text) {}

  // Line and column of the last of the first `consumed` bytes.
  std::pair<size_t, size_t> at(size_t consumed) {
    if (consumed > text_.size()) consumed = text_.size();
    // A newline that is the last consumed byte belongs to the line it ends.
    size_t upto = consumed == 0 ? 0 : consumed - 1;
    if (upto < scanned_) {
      // Positions never go back, except by the one byte of number lookahead.
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < upto; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return {line_, consumed - line_start_};
  }

 private:
  std::string_view text_;
  size_t scanned_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

// An input iterator over the text that records how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // Copies share the pointer to the counter, so it follows whichever copy the parser advances.
    // The end iterator carries a null pointer and counts nothing.
    if (consumed_) *consumed_ = static_cast<size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the position is compared, so that an iterator with a counter can equal the end iterator,
  // which has none.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  size_t* consumed_ = nullptr;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Builds the value tree from the parser's events.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, size_t max_depth, const size_t* consumed)
      : text_(text), lines_(text), max_depth_(max_depth), consumed_(consumed) {}

  // The events return true to let the parser go on; false stops it, and parse then reports error_
  // if one was set.
  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(int64_t i) {
    Value v;
    v.kind = Value::Kind::Int;
    v.int_value = i;
    return number(std::move(v));
  }
  bool number_unsigned(uint64_t u) {
    Value v;
    v.kind = Value::Kind::UInt;
    v.uint_value = u;
    return number(std::move(v));
  }
  bool number_float(double d, const std::string&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = d;
    return number(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    // The parser hands over its own token buffer by non-const reference, so the text can be moved
    // out instead of copied.
    v.string = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Value::Kind::Object); }
  bool start_array(size_t) { return open(Value::Kind::Array); }
  bool key(std::string& k) {
    // The member goes in with a blank value, which slot() hands to the next value event. Repeated
    // keys are all kept here; read_record is what rejects them.
    Member m;
    m.key = std::move(k);
    // The key has been read through its closing quote by now, so that quote is its position: in
    // {"a":1} the counter is 4 and the key is at column 4.
    std::tie(m.key_line, m.key_column) = lines_.at(*consumed_);
    stack_.back()->members.push_back(std::move(m));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (error_) return false;
    std::string_view what = ex.what();
    size_t consumed = std::min(position, text_.size());
    Error e;
    // The parser counts the end of input as one more byte read, so a position beyond the text size
    // means that the text ran out.
    bool at_end = position > text_.size() || what.find("end of input;") != std::string_view::npos;
    // This is tested before at_end because an unclosed string also runs into the end of the text
    // and would otherwise get the message for its container.
    if (what.find("missing closing quote") != std::string_view::npos) {
      e.category = Category::Eof;
      e.message = "EOF while parsing a string";
      consumed = text_.size();
    } else if (at_end) {
      e.category = Category::Eof;
      e.message = eof_message();
      consumed = text_.size();
    } else {
      e.category = Category::Syntax;
      e.message = root_done_ ? std::string("trailing characters") : syntax_message(what);
      if (root_done_) {
        // Point at the first byte after the value that is not white space.
        consumed = root_end_;
        while (consumed < text_.size() && is_space(text_[consumed])) ++consumed;
        // For "1 x" root_end_ is 1; skipping the space gives offset 2, and adding one makes it a
        // count that includes the x, so the error is at column 3.
        consumed = std::min(consumed + 1, text_.size());
      } else if (!last_token.empty() && consumed >= last_token.size() &&
                 text_.substr(consumed - last_token.size(), last_token.size()) == last_token)
        // Point at the first byte of the offending token, not past it.
        consumed = consumed - last_token.size() + 1;
    }
    // In {"a" "b"} the parser stops at position 8, after the 3-byte token "b", so consumed becomes
    // 8 - 3 + 1 = 6, the column of its opening quote. When last_token does not match the text byte
    // for byte, consumed stays at the parser's position.
    std::tie(e.line, e.column) = lines_.at(consumed);
    error_ = std::move(e);
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }
  Value take_root() { return std::move(root_); }

 private:
  // What the text was in the middle of when it ended.
  std::string eof_message() const {
    // White space at the end is skipped, since the last meaningful byte decides. "[1," still needs
    // a value, "[1" is an unfinished list, {"a": needs a value and {"a":1 is an unfinished object.
    // Empty text has no open container and so lacks a value.
    size_t i = text_.size();
    while (i > 0 && is_space(text_[i - 1])) --i;
    char last = i > 0 ? text_[i - 1] : '\0';
    const Value* top = stack_.empty() ? nullptr : stack_.back();
    if (top == nullptr || last == ':') return "EOF while parsing a value";
    if (top->kind == Value::Kind::Array)
      return last == ',' ? "EOF while parsing a value" : "EOF while parsing a list";
    return "EOF while parsing an object";
  }

  static std::string syntax_message(std::string_view what) {
    struct Rule {
      std::string_view needle;
      std::string_view message;
    };
    // The first needle found in nlohmann's message wins, so the order matters: "parsing object"
    // also occurs in messages about object keys and separators, which therefore come before it.
    // The "; " in front of "expected string literal" keeps that rule from matching "unexpected
    // string literal". A change in the library's wording would silently change which rule applies.
    static constexpr Rule rules[] = {
        {"control character", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"after backslash", "invalid escape"},
        {"must be followed by 4 hex digits", "invalid escape"},
        {"surrogate", "lone leading surrogate in hex escape"},
        {"ill-formed UTF-8", "invalid unicode code point"},
        {"invalid number", "invalid number"},
        {"invalid literal", "expected ident"},
        {"expected end of input", "trailing characters"},
        {"; expected string literal", "key must be a string"},
        {"object separator", "expected `:`"},
        {"parsing object", "expected `,` or `}`"},
        {"parsing array", "expected `,` or `]`"},
    };
    for (const Rule& r : rules)
      if (what.find(r.needle) != std::string_view::npos) return std::string(r.message);
    return "expected value";
  }

  // Call this once for each value: inside an array every call appends a new element. Inside an
  // object it returns the value of the member that key() added last.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) return &top->items.emplace_back();
    return &top->members.back().value;
  }

  bool place(Value v, size_t end) {
    std::tie(v.line, v.column) = lines_.at(end);
    // An empty stack means that v is the top-level value itself. root_end_ is kept so that
    // parse_error can find where trailing text begins.
    if (stack_.empty()) {
      root_done_ = true;
      root_end_ = end;
    }
    *slot() = std::move(v);
    return true;
  }
  bool scalar(Value v) { return place(std::move(v), *consumed_); }
  // The lexer reads one byte past a number unless the text ends there.
  bool number(Value v) {
    // In "[12]" the parser has read the bracket when it reports 12, so the counter is 4 and the
    // end is moved back to 3. In the bare text "12" there is no byte to look ahead to: the counter
    // is 2, its last byte is a digit and it stays.
    size_t end = *consumed_;
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    return place(std::move(v), end);
  }
  bool open(Value::Kind kind) {
    // The stack holds the containers already open, so exactly max_depth_ levels are accepted: with
    // a limit of 2, "[[" passes and a third bracket fails. A limit of 0 still lets a scalar
    // through.
    if (stack_.size() >= max_depth_) {
      Error e{Category::Syntax, "recursion limit exceeded", 0, 0};
      std::tie(e.line, e.column) = lines_.at(*consumed_);
      error_ = std::move(e);
      return false;
    }
    // The container is built in place inside its parent, so its children need no later move. Its
    // line and column are filled in by close().
    Value* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    Value* v = stack_.back();
    // A container is placed at its closing bracket, so an error about a whole record, such as a
    // missing field, points there.
    std::tie(v->line, v->column) = lines_.at(*consumed_);
    stack_.pop_back();
    if (stack_.empty()) {
      root_done_ = true;
      root_end_ = *consumed_;
    }
    return true;
  }

  std::string_view text_;
  LineTracker lines_;
  size_t max_depth_;
  // Points at the counter local to parse, which must outlive the builder.
  const size_t* consumed_;
  Value root_;
  // Open containers, innermost last. Pointers stay valid: a container's
  // element vector only grows at its end while it is the innermost one.
  std::vector<Value*> stack_;
  std::optional<Error> error_;
  bool root_done_ = false;  // the top-level value is complete
  size_t root_end_ = 0;     // bytes up to the end of the top-level value
};

std::string quote_names(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Scalars carry the position of their last byte and containers that of their closing bracket, and
// the error takes it over.
Error at_value(std::string message, const Value& v) {
  return Error{Category::Data, std::move(message), v.line, v.column};
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Each round handles one stretch of valid UTF-8 and then at most one bad sequence. valid_up_to
    // counts from the start of the subspan, so i is added to get an offset into the whole text.
    auto bad = validate_utf8(bytes.subspan(i));
    size_t good_end = bad ? i + bad->valid_up_to : bytes.size();
    for (; i < good_end; ++i) {
      uint8_t c = bytes[i];
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else if (c == 0xC2 && i + 1 < good_end && bytes[i + 1] >= 0x80 && bytes[i + 1] < 0xA0) {
            out += fmt::format("\\u{{{:x}}}", bytes[i + 1]);  // C1 control character
            ++i;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    if (bad) {
      // Without error_len the text breaks off inside a sequence, so all remaining bytes belong to
      // it. Each bad byte is written on its own, as in \xFF.
      size_t n = bad->error_len ? *bad->error_len : bytes.size() - i;
      for (size_t k = 0; k < n; ++k) out += fmt::format("\\x{:02X}", bytes[i + k]);
      i += n;
    }
  }
  out += '"';
  return out;
}

std::string float_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // rest of the function only moves the decimal point, so the result has no exponent and no
  // rounding of its own.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci is [-]D[.DDD]e(+|-)XX
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over together with the e.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Value = 0.digits * 10^(exp + 1)
  int point = exp + 1;
  // 0.00015 is 1.5e-04: digits "15" and point -3, so three zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // A whole number gets zeros up to the point and no fraction: 1e+21 has one digit and point 22,
    // so 21 zeros follow. In the last branch 1234.5 has digits "12345" and point 4, which splits
    // them after the fourth.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::debug_string() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

std::expected<Value, Error> parse(std::string_view text, size_t max_depth) {
  size_t consumed = 0;
  TreeBuilder builder(text, max_depth, &consumed);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), nullptr);
  // With strict set, anything but white space after the top-level value is an error, which reaches
  // parse_error with root_done_ set.
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  // The builder's error comes first: it has the position and wording, while ok only says that the
  // parse stopped. The tree is taken only when neither reports a failure.
  if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
  if (!ok) return std::unexpected(Error{Category::Syntax, "expected value", 1, 0});
  return builder.take_root();
}

std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int:
      return fmt::format("integer `{}`", v.int_value);
    case Value::Kind::UInt:
      return fmt::format("integer `{}`", v.uint_value);
    case Value::Kind::Float: {
      std::string f = float_display(v.float_value);
      // float_display writes whole numbers without a fraction, so ".0" is added to tell the float
      // 1000.0 from the integer 1000. Infinities and NaN stay as they are.
      if (std::isfinite(v.float_value) && f.find('.') == std::string::npos) f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case Value::Kind::String:
      return "string " + debug_quote(v.string);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "null";
}

Error invalid_type(const Value& found, std::string_view expectation) {
  return at_value(fmt::format("invalid type: {}, expected {}", unexpected(found), expectation),
                  found);
}

Error invalid_value(const Value& found, std::string_view expectation) {
  return at_value(fmt::format("invalid value: {}, expected {}", unexpected(found), expectation),
                  found);
}

Error missing_field(std::string_view key, const Value& record) {
  return at_value(fmt::format("missing field `{}`", key), record);
}

Error duplicate_field(const Member& repeated) {
  // The position is that of the repeated key, not of its first occurrence or its value.
  return Error{Category::Data, fmt::format("duplicate field `{}`", repeated.key), repeated.key_line,
               repeated.key_column};
}

Error unknown_variant(const Value& name, std::span<const std::string_view> accepted) {
  // An empty list gets its own wording, since quote_names would return nothing to follow "expected
  // one of".
  std::string expected = accepted.empty() ? std::string("there are no variants")
                                          : "expected one of " + quote_names(accepted);
  return at_value(fmt::format("unknown variant `{}`, {}", name.string, expected), name);
}

Error unknown_field(const Member& member, std::span<const std::string_view> accepted) {
  std::string expected = accepted.empty() ? std::string("there are no fields")
                                          : "expected one of " + quote_names(accepted);
  return Error{Category::Data, fmt::format("unknown field `{}`, {}", member.key, expected),
               member.key_line, member.key_column};
}

Error invalid_length(size_t n, std::string_view expectation, const Value& at) {
  return at_value(fmt::format("invalid length {}, expected {}", n, expectation), at);
}

Error too_many_elements(size_t n, size_t k, const Value& at) {
  return at_value(
      fmt::format("invalid length {}, expected {} element{} in sequence", n, k, k == 1 ? "" : "s"),
      at);
}

std::expected<std::vector<const Value*>, Error> read_record(const Value& value,
                                                            std::string_view expectation,
                                                            std::span<const FieldSpec> fields,
                                                            std::string_view array_expectation,
                                                            bool deny_unknown) {
  // out runs parallel to fields: out[f] points at the value for fields[f], or is null when an
  // optional field is absent. A field written as null still gets a pointer, to a Null value. The
  // pointers lead into value, which must outlive them and stay unchanged.
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.kind == Value::Kind::Object) {
    for (const Member& m : value.members) {
      size_t f = 0;
      while (f < fields.size() && fields[f].name != m.key) ++f;
      if (f == fields.size()) {
        if (deny_unknown) {
          std::vector<std::string_view> names;
          for (const FieldSpec& spec : fields) names.push_back(spec.name);
          return std::unexpected(unknown_field(m, names));
        }
        // An unknown member is skipped without being recorded, so repeats of it go unnoticed too.
        continue;
      }
      if (out[f] != nullptr) return std::unexpected(duplicate_field(m));
      out[f] = &m.value;
    }
    // This runs after all members were seen, so an unknown or repeated key is reported before a
    // missing field. Of several missing fields, the first in the order of fields is named.
    for (size_t f = 0; f < fields.size(); ++f)
      if (out[f] == nullptr && fields[f].required)
        return std::unexpected(missing_field(fields[f].name, value));
    return out;
  }
  if (value.kind == Value::Kind::Array && !array_expectation.empty()) {
    // In the array form the elements match fields by position, so the order of fields is part of
    // the format. An array may be shorter only if the fields it leaves out are optional: with two
    // required fields and an optional third, two elements are enough.
    if (value.items.size() > fields.size())
      return std::unexpected(too_many_elements(value.items.size(), fields.size(), value));
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f < value.items.size()) {
        out[f] = &value.items[f];
      } else if (fields[f].required) {
        return std::unexpected(invalid_length(f, array_expectation, value));
      }
    }
    return out;
  }
  return std::unexpected(invalid_type(value, expectation));
}

std::expected<uint64_t, Error> read_u64(const Value& value, std::string_view expectation) {
  // Floats are refused even when whole, such as 1.0. An integer too large for 64 bits is also
  // refused as a float, because nlohmann falls back to a double for it.
  if (value.kind == Value::Kind::UInt) return value.uint_value;
  // nlohmann reports integers without a minus sign as unsigned, so a parsed Int was written with
  // one. It has the right type but is out of range, hence an invalid value rather than an invalid
  // type.
  if (value.kind == Value::Kind::Int) return std::unexpected(invalid_value(value, expectation));
  return std::unexpected(invalid_type(value, expectation));
}

std::expected<uint32_t, Error> read_u32(const Value& value, std::string_view expectation) {
  auto v = read_u64(value, expectation);
  if (!v) return std::unexpected(std::move(v.error()));
  // 4294967295 passes and 4294967296 is an invalid value; without this check the cast below would
  // turn it into 0.
  if (*v > std::numeric_limits<uint32_t>::max())
    return std::unexpected(invalid_value(value, expectation));
  return static_cast<uint32_t>(*v);
}

std::expected<bool, Error> read_bool(const Value& value, std::string_view expectation) {
  if (value.kind == Value::Kind::Bool) return value.boolean;
  return std::unexpected(invalid_type(value, expectation));
}

std::expected<std::string, Error> read_string(const Value& value, std::string_view expectation) {
  if (value.kind == Value::Kind::String) return value.string;
  return std::unexpected(invalid_type(value, expectation));
}

void write_string(std::string& out, std::string_view s) {
  // The string is appended to out, whose earlier content stays, so callers can build a document
  // piece by piece.
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test. As
    // unsigned they reach the last branch, which copies UTF-8 sequences through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace pw::json
