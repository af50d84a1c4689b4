/*
 * Parses a pattern into an Hir tree by recursive descent, and cuts scalar ranges into UTF-8 byte
 * ranges. In Parser, alternation() calls concat(), which calls atom(), which comes back to
 * alternation() through group(). They share pos_, the next byte to read, and flags_, the inline
 * flags in force there, so an atom is built under the flags it is read with. Classes are gathered
 * as ICU sets, which finish_class() turns into ranges. The first error ends the parse and travels
 * up through std::expected. utf8_sequences() stands apart and works on plain numbers.
 */
#include "fst/regex_syntax.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessivo::fst::regex_syntax {
namespace {

constexpr uint32_t kMaxScalar = 0x10FFFF;

// Takes values up to kMaxScalar; the range is not checked here. For 0xE9, 0xE9 >> 6 is 3, giving
// the byte 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
std::string encode_utf8(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
  return out;
}

// group() copies the whole struct on entry and puts it back after the ')', so a flag added here is
// scoped without further work.
struct Flags {
  bool case_insensitive = false;
  bool dot_matches_new_line = false;
  bool unicode = true;
  bool ignore_whitespace = false;
};

Hir make(Hir::Kind kind) {
  Hir h;
  h.kind = kind;
  return h;
}

// Scalar values only: surrogates never take part in a class.
Hir class_from_set(icu::UnicodeSet set) {
  // Case closure can add multi-character strings, such as "ss" for U+00DF, which a range of scalar
  // values cannot hold.
  set.removeAllStrings();
  set.remove(0xD800, 0xDFFF);
  Hir h = make(Hir::Kind::Class);
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    h.ranges.emplace_back(uint32_t(set.getRangeStart(i)), uint32_t(set.getRangeEnd(i)));
  }
  return h;
}

// Reads the pattern once: pos_ never moves backwards, so code that may decline a piece of text has
// to look ahead before it moves pos_. The pattern is held as a view and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  std::expected<Hir, ParseError> run() {
    // Must come first, because peek_char() relies on the lead byte and reads the continuation
    // bytes without a bounds check.
    if (auto bad = pw::validate_utf8(p_)) return fail("pattern is not valid UTF-8");
    auto h = alternation();
    if (!h) return h;
    // concat() stops at a ')' and leaves it to group(), so text left over at this level starts
    // with a ')' that nothing opened, as in `a)b`.
    if (!at_end()) return fail("unopened group");
    return h;
  }

 private:
  using Result = std::expected<Hir, ParseError>;

  std::unexpected<ParseError> fail(std::string message) const {
    return std::unexpected(ParseError{std::move(message), pos_});
  }
  std::unexpected<ParseError> fail_at(size_t at, std::string message) const {
    return std::unexpected(ParseError{std::move(message), at});
  }

  // More than a test: in x mode it first moves pos_ past whitespace and comments. The loops in
  // alternation() and concat() call it before they read p_[pos_], which bounds the read and lets
  // `a +` mean `a+` in that mode.
  bool at_end() {
    skip_ignored();
    return pos_ >= p_.size();
  }

  // bracket_class() does not call this, so a space inside brackets stays a member of the class
  // even in x mode.
  void skip_ignored() {
    if (!flags_.ignore_whitespace) return;
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < p_.size() && p_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Decodes the scalar value at pos_ (the pattern is valid UTF-8).
  uint32_t peek_char(size_t* width = nullptr) const {
    const auto b = uint8_t(p_[pos_]);
    uint32_t c;
    size_t n;
    // The lead byte alone gives the length. For the bytes C3 A9, n is 2 and c starts as 0xC3 &
    // 0x1F, which is 3; the loop then makes (3 << 6) | 0x29, which is 0xE9.
    if (b < 0x80) {
      c = b, n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (uint8_t(p_[pos_ + i]) & 0x3F);
    if (width) *width = n;
    return c;
  }
  uint32_t next_char() {
    size_t n;
    const uint32_t c = peek_char(&n);
    pos_ += n;
    return c;
  }
  bool eat(char c) {
    if (pos_ < p_.size() && p_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Reads branches up to the end or a ')', which it leaves for the caller. A branch may be empty,
  // so `a|` has an Empty second child. A single branch is returned without a wrapper.
  Result alternation() {
    std::vector<Hir> branches;
    auto first = concat();
    if (!first) return first;
    branches.push_back(std::move(*first));
    while (!at_end() && p_[pos_] == '|') {
      ++pos_;
      auto next = concat();
      if (!next) return next;
      branches.push_back(std::move(*next));
    }
    if (branches.size() == 1) return std::move(branches[0]);
    Hir h = make(Hir::Kind::Alternation);
    h.children = std::move(branches);
    return h;
  }

  Result concat() {
    std::vector<Hir> items;
    while (!at_end() && p_[pos_] != '|' && p_[pos_] != ')') {
      const char c = p_[pos_];
      // An operator binds to the last item only: `ab*` wraps b and leaves a alone. The result
      // takes that item's place, so `a**` nests two repetitions. With no item yet, as in `*a` or
      // `a|*`, it is an error.
      if (c == '*' || c == '+' || c == '?' || (c == '{' && looks_like_counted())) {
        if (items.empty()) return fail("repetition operator missing expression");
        auto rep = repetition(std::move(items.back()));
        if (!rep) return rep;
        items.back() = std::move(*rep);
        continue;
      }
      std::optional<Hir> atom_or_nothing;
      auto a = atom(atom_or_nothing);
      if (!a) return std::unexpected(a.error());
      if (atom_or_nothing) items.push_back(std::move(*atom_or_nothing));
    }
    if (items.empty()) return make(Hir::Kind::Empty);
    if (items.size() == 1) return std::move(items[0]);
    Hir h = make(Hir::Kind::Concat);
    h.children = std::move(items);
    return h;
  }

  // Tells a count from a plain brace: `a{2}` has a digit after the '{', while in `a{b}` and
  // `a{,5}` the brace goes to atom() as a literal.
  bool looks_like_counted() const {
    size_t i = pos_ + 1;
    while (i < p_.size() && p_[i] == ' ') ++i;
    return i < p_.size() && p_[i] >= '0' && p_[i] <= '9';
  }

  std::optional<uint32_t> number() {
    const size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < p_.size() && p_[pos_] >= '0' && p_[pos_] <= '9') {
      v = v * 10 + uint64_t(p_[pos_] - '0');
      // Tested after each digit, so v cannot overflow however long the run of digits is. 100000
      // itself is accepted.
      if (v > 100'000) return std::nullopt;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return uint32_t(v);
  }

  // Expects pos_ on the operator. An empty max means no upper bound: `*`, `+` and `{3,}` set min
  // to 0, 1 and 3 and leave max empty, while `{3}` sets both to 3.
  Result repetition(Hir sub) {
    const size_t start = pos_;
    Hir h = make(Hir::Kind::Repetition);
    const char c = p_[pos_++];
    if (c == '*') {
      h.min = 0;
    } else if (c == '+') {
      h.min = 1;
    } else if (c == '?') {
      h.min = 0;
      h.max = 1;
    } else {
      auto lo = number();
      if (!lo) return fail_at(start, "invalid repetition count");
      h.min = *lo;
      if (eat(',')) {
        if (pos_ < p_.size() && p_[pos_] != '}') {
          auto hi = number();
          if (!hi) return fail_at(start, "invalid repetition count");
          h.max = *hi;
        }
      } else {
        h.max = *lo;
      }
      if (!eat('}')) return fail_at(start, "unclosed counted repetition");
      if (h.max && *h.max < h.min) return fail_at(start, "invalid repetition count range");
    }
    // The lazy mark has to be taken here; left in place, concat() would read it as another
    // repetition around this one.
    if (eat('?')) h.greedy = false;
    h.children.push_back(std::move(sub));
    return h;
  }

  // Parses one atom into out; flag-only groups leave out empty.
  std::expected<void, ParseError> atom(std::optional<Hir>& out) {
    const char c = p_[pos_];
    switch (c) {
      case '(': {
        auto g = group();
        if (!g) return std::unexpected(g.error());
        out = std::move(*g);
        return {};
      }
      case '[': {
        ++pos_;
        auto set = bracket_class();
        if (!set) return std::unexpected(set.error());
        out = finish_class(std::move(*set));
        return {};
      }
      case '.': {
        ++pos_;
        icu::UnicodeSet set(0, kMaxScalar);
        if (!flags_.dot_matches_new_line) set.remove('\n');
        if (!flags_.unicode) set = icu::UnicodeSet(0, 0xFF);
        out = finish_class(std::move(set), /*fold=*/false);
        return {};
      }
      case '^':
      case '$':
        ++pos_;
        out = make(Hir::Kind::Look);
        return {};
      case '\\':
        return escape(out);
      default:
        out = literal(next_char());
        return {};
    }
  }

  // Case folding can turn one character into a class: under i, k becomes the set of k, K and
  // U+212A, while 1 has no other case and stays a Literal.
  Hir literal(uint32_t c) {
    if (flags_.case_insensitive) {
      icu::UnicodeSet set;
      set.add(UChar32(c));
      set.closeOver(USET_CASE_INSENSITIVE);
      // size() counts strings too, so they have to go before the test below, or a character whose
      // only other fold is a string would become a class.
      set.removeAllStrings();
      if (set.size() > 1) return finish_class(std::move(set), false);
    }
    if (!flags_.unicode && c > 0x7F) {
      Hir h = make(Hir::Kind::ByteClass);
      h.ranges.emplace_back(c, c);
      return h;
    }
    Hir h = make(Hir::Kind::Literal);
    h.bytes = encode_utf8(c);
    return h;
  }

  // The Unicode flag picks Class or ByteClass. The flags are read now, so this must run while the
  // atom's group is still open. literal() passes fold=false because its set is already closed over
  // case.
  Hir finish_class(icu::UnicodeSet set, bool fold = true) {
    if (fold && flags_.case_insensitive) set.closeOver(USET_CASE_INSENSITIVE);
    if (!flags_.unicode) {
      Hir h = class_from_set(std::move(set));
      h.kind = Hir::Kind::ByteClass;
      return h;
    }
    return class_from_set(std::move(set));
  }

  Result group() {
    const size_t open = pos_++;
    const Flags saved = flags_;
    bool capture = true;
    if (eat('?')) {
      capture = false;
      // Both `(?P<name>` and `(?<name>` capture. The name must not be empty, but it is stepped
      // over and the Group node does not carry it.
      if (eat('P') || (pos_ < p_.size() && p_[pos_] == '<')) {
        if (!eat('<')) return fail("invalid capture group name");
        const size_t name_start = pos_;
        while (pos_ < p_.size() && p_[pos_] != '>') ++pos_;
        if (pos_ >= p_.size() || pos_ == name_start) return fail("invalid capture group name");
        ++pos_;
        capture = true;
      } else {
        // Flags: (?flags) for the rest of the group, (?flags:...) for a group.
        bool negate = false;
        for (;;) {
          if (pos_ >= p_.size()) return fail_at(open, "unclosed group");
          const char f = p_[pos_++];
          // Returning here bypasses the restore at the end of group(), which is how the flags
          // outlive their own parentheses. At the top level they last to the end of the pattern,
          // across branches too: in `a(?i)b|c` both b and c ignore case.
          if (f == ')') {
            // The flags stay in force until the enclosing group ends.
            return make(Hir::Kind::Empty);
          }
          if (f == ':') break;
          if (f == '-') {
            if (negate) return fail("repeated negation in flags");
            negate = true;
            continue;
          }
          bool* flag = nullptr;
          switch (f) {
            case 'i':
              flag = &flags_.case_insensitive;
              break;
            case 's':
              flag = &flags_.dot_matches_new_line;
              break;
            case 'u':
              flag = &flags_.unicode;
              break;
            case 'x':
              flag = &flags_.ignore_whitespace;
              break;
            case 'm':
            case 'U':
            case 'R':
              break;
            default:
              return fail("unrecognized flag");
          }
          if (flag) *flag = !negate;
        }
      }
    }
    auto inner = alternation();
    if (!inner) return inner;
    if (!eat(')')) return fail_at(open, "unclosed group");
    // Ends the reach of the flags changed since the '(', including those set by a flag-only group
    // directly inside. A non-capturing group then returns its content bare, since the tree already
    // holds the grouping.
    flags_ = saved;
    if (!capture) return inner;
    Hir h = make(Hir::Kind::Group);
    h.children.push_back(std::move(*inner));
    return h;
  }

  // Stops after max digits or at the first other character. Callers pass at most 8, which just
  // fits 32 bits. Setting bit 0x20 lower-cases a letter: 'F' becomes 'f', and 'f' - 'a' + 10 is
  // 15.
  std::optional<uint32_t> hex_digits(size_t min, size_t max) {
    uint32_t v = 0;
    size_t n = 0;
    while (n < max && pos_ < p_.size() && std::isxdigit(uint8_t(p_[pos_]))) {
      const char d = p_[pos_++];
      v = v * 16 + uint32_t(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
      ++n;
    }
    if (n < min) return std::nullopt;
    return v;
  }

  // \x7F, \x{10FFFF}, \u0041, \U0001F600.
  std::expected<uint32_t, ParseError> hex_escape(char kind) {
    std::optional<uint32_t> v;
    if (eat('{')) {
      v = hex_digits(1, 8);
      if (!v || !eat('}')) return fail("invalid hexadecimal escape");
    } else {
      const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
      v = hex_digits(digits, digits);
      if (!v) return fail("invalid hexadecimal escape");
    }
    if (*v > kMaxScalar || (*v >= 0xD800 && *v <= 0xDFFF)) {
      return fail("hexadecimal escape is not a Unicode scalar value");
    }
    return *v;
  }

  std::expected<icu::UnicodeSet, ParseError> property(bool negated) {
    std::string name;
    if (eat('{')) {
      const size_t start = pos_;
      while (pos_ < p_.size() && p_[pos_] != '}') ++pos_;
      if (pos_ >= p_.size()) return fail("unclosed Unicode class");
      name.assign(p_.substr(start, pos_ - start));
      ++pos_;
    } else {
      if (pos_ >= p_.size()) return fail("missing Unicode class name");
      name.push_back(p_[pos_++]);
    }
    // ICU puts '=' between a property and its value, so `\p{Script:Greek}` is looked up as
    // Script=Greek.
    for (char& ch : name) {
      if (ch == ':') ch = '=';
    }
    if (name == "Any") name = "any";
    UErrorCode status = U_ZERO_ERROR;
    const std::string pattern = fmt::format("[\\p{{{}}}]", name);
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
    if (U_FAILURE(status)) return fail(fmt::format("unknown Unicode class {}", name));
    if (negated) set.complement();
    return set;
  }

  // \d \s \w and their negations, Unicode-aware unless Unicode mode is off.
  icu::UnicodeSet perl_class(char c) {
    const char lower = char(c | 0x20);
    icu::UnicodeSet set;
    UErrorCode status = U_ZERO_ERROR;
    if (!flags_.unicode) {
      if (lower == 'd') set.add('0', '9');
      if (lower == 's') set.add('\t', '\r').add(' ');
      if (lower == 'w') set.add('0', '9').add('A', 'Z').add('a', 'z').add('_');
      // Flips within 0..0xFF only, so \D stays a set of single bytes: 0x00..0x2F and 0x3A..0xFF.
      if (c != lower) set.complement(0, 0xFF);
      return set;
    }
    const char* pattern = lower == 'd'   ? "[\\p{Nd}]"
                          : lower == 's' ? "[\\p{White_Space}]"
                                         : "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
    set.applyPattern(icu::UnicodeString(pattern, -1, US_INV), status);
    if (c != lower) set.complement();
    return set;
  }

  // One escape outside a class.
  std::expected<void, ParseError> escape(std::optional<Hir>& out) {
    ++pos_;
    if (pos_ >= p_.size()) return fail("incomplete escape sequence");
    const char c = p_[pos_];
    switch (c) {
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        ++pos_;
        out = make(Hir::Kind::Look);
        return {};
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        ++pos_;
        out = finish_class(perl_class(c), false);
        return {};
      case 'p':
      case 'P': {
        ++pos_;
        auto set = property(c == 'P');
        if (!set) return std::unexpected(set.error());
        out = finish_class(std::move(*set));
        return {};
      }
      default:
        break;
    }
    auto ch = escaped_char();
    if (!ch) return std::unexpected(ch.error());
    out = literal(*ch);
    return {};
  }

  // A single-character escape (shared by classes): \n \t \x.. and escaped
  // punctuation.
  std::expected<uint32_t, ParseError> escaped_char() {
    const char c = p_[pos_++];
    switch (c) {
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'r':
        return '\r';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      case 'a':
        return '\a';
      case '0':
        return 0;
      case 'x':
      case 'u':
      case 'U':
        return hex_escape(c);
      default:
        break;
    }
    // Escaped punctuation stands for itself. A letter or digit without a meaning above is an
    // error, and so is `\b` inside brackets, because class_char() comes straight here.
    if (uint8_t(c) < 0x80 && !std::isalnum(uint8_t(c))) return uint32_t(uint8_t(c));
    return fail_at(pos_ - 1, "unrecognized escape sequence");
  }

  // After '[': a bracket class up to and including its ']'.
  std::expected<icu::UnicodeSet, ParseError> bracket_class() {
    const size_t open = pos_ - 1;
    bool negated = eat('^');
    icu::UnicodeSet set;
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) return fail_at(open, "unclosed character class");
      const char c = p_[pos_];
      // A ']' in first place is a member: `[]a]` holds ']' and 'a', and `[^]a]` negates those two.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[') {
        // posix_class() moves pos_ only when it knows the name; otherwise the '[' is still unread
        // and opens a nested class.
        if (p_.substr(pos_).starts_with("[:")) {
          auto posix = posix_class();
          if (!posix) return std::unexpected(posix.error());
          if (*posix) {
            set.addAll(**posix);
            continue;
          }
        }
        ++pos_;
        auto nested = bracket_class();
        if (!nested) return nested;
        set.addAll(*nested);
        continue;
      }
      if (c == '\\' && pos_ + 1 < p_.size()) {
        const char e = p_[pos_ + 1];
        // These add whole sets and cannot start a range, so in `[\d-z]` the '-' is read next as a
        // plain member, and then the z.
        if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W') {
          pos_ += 2;
          set.addAll(perl_class(e));
          continue;
        }
        if (e == 'p' || e == 'P') {
          pos_ += 2;
          auto prop = property(e == 'P');
          if (!prop) return prop;
          set.addAll(*prop);
          continue;
        }
      }
      auto lo = class_char();
      if (!lo) return std::unexpected(lo.error());
      uint32_t hi = *lo;
      // A '-' right before the ']' is a member, as in `[a-]`. The ends of a range may be equal but
      // not reversed: `[a-a]` is one character, `[z-a]` an error.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        auto h = class_char();
        if (!h) return std::unexpected(h.error());
        hi = *h;
        if (hi < *lo) return fail("invalid character class range");
      }
      set.add(UChar32(*lo), UChar32(hi));
    }
    if (negated) {
      if (flags_.unicode) {
        set.complement();
      } else {
        set.complement(0, 0xFF);
      }
    }
    return set;
  }

  std::expected<uint32_t, ParseError> class_char() {
    if (p_[pos_] == '\\') {
      ++pos_;
      if (pos_ >= p_.size()) return fail("incomplete escape sequence");
      return escaped_char();
    }
    return next_char();
  }

  // [:alpha:] and friends (ASCII); nothing when the text is no POSIX class.
  std::expected<std::optional<icu::UnicodeSet>, ParseError> posix_class() {
    // For `[:^digit:]` at offset 0, end is 8 and the name is the 6 bytes from offset 2, `^digit`.
    const size_t end = p_.find(":]", pos_ + 2);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
    bool negated = false;
    if (name.starts_with('^')) {
      negated = true;
      name.remove_prefix(1);
    }
    icu::UnicodeSet set;
    if (name == "alnum")
      set.add('0', '9').add('A', 'Z').add('a', 'z');
    else if (name == "alpha")
      set.add('A', 'Z').add('a', 'z');
    else if (name == "ascii")
      set.add(0, 0x7F);
    else if (name == "blank")
      set.add('\t').add(' ');
    else if (name == "cntrl")
      set.add(0, 0x1F).add(0x7F);
    else if (name == "digit")
      set.add('0', '9');
    else if (name == "graph")
      set.add('!', '~');
    else if (name == "lower")
      set.add('a', 'z');
    else if (name == "print")
      set.add(' ', '~');
    else if (name == "punct")
      set.add('!', '/').add(':', '@').add('[', '`').add('{', '~');
    else if (name == "space")
      set.add('\t', '\r').add(' ');
    else if (name == "upper")
      set.add('A', 'Z');
    else if (name == "word")
      set.add('0', '9').add('A', 'Z').add('a', 'z').add('_');
    else if (name == "xdigit")
      set.add('0', '9').add('A', 'F').add('a', 'f');
    else
      return std::nullopt;
    if (negated) set.complement(0, flags_.unicode ? kMaxScalar : 0xFF);
    pos_ = end + 2;
    return set;
  }

  std::string_view p_;
  size_t pos_ = 0;
  Flags flags_;
};

}  // namespace

std::string ParseError::to_string() const {
  return fmt::format("regex parse error at offset {}: {}", offset, message);
}

std::expected<Hir, ParseError> parse(std::string_view pattern) { return Parser(pattern).run(); }

// Keeps the parts still to do on a stack. Each split pushes the upper part and goes on with the
// lower one, which keeps the output ascending. An empty range, or one of surrogates alone, gives
// no sequence.
std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi) {
  std::vector<Utf8Sequence> out;
  std::vector<std::pair<uint32_t, uint32_t>> stack = {{lo, hi}};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    for (;;) {
      if (s < 0xE000 && e > 0xD7FF) {  // skip the surrogates
        stack.emplace_back(0xE000, e);
        e = 0xD7FF;
      }
      if (s > e) break;
      bool split = false;
      // The last values of the 1, 2 and 3 byte forms. After these cuts both ends encode to the
      // same length, which the pairing by index below needs.
      for (uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (s <= max && max < e) {
          stack.emplace_back(max + 1, e);
          e = max;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (e <= 0x7F) {
        out.push_back({{uint8_t(s), uint8_t(e)}});
        break;
      }
      // m covers the low i continuation bytes. Where the ends differ above m, those bytes must run
      // over their full span, or the byte ranges would not be independent of each other. For
      // 0x90..0x7FF and m = 0x3F, s & m is 0x10, so 0xC0..0x7FF is pushed and 0x90..0xBF is kept.
      for (uint32_t i = 1; i < 4 && !split; ++i) {
        const uint32_t m = (1u << (6 * i)) - 1;
        if ((s & ~m) != (e & ~m)) {
          if ((s & m) != 0) {
            stack.emplace_back((s | m) + 1, e);
            e = s | m;
            split = true;
          } else if ((e & m) != m) {
            // The same cut at the upper end: 0xC0..0x110 pushes 0x100..0x110 and keeps 0xC0..0xFF.
            stack.emplace_back(e & ~m, e);
            e = (e & ~m) - 1;
            split = true;
          }
        }
      }
      if (split) continue;
      const std::string a = encode_utf8(s);
      const std::string b = encode_utf8(e);
      Utf8Sequence seq;
      // Any mix of bytes from these ranges now lies within s..e, so the ends can be paired:
      // 0x80..0x7FF encodes to C2 80 and DF BF, giving [C2-DF][80-BF].
      for (size_t i = 0; i < a.size(); ++i) seq.emplace_back(uint8_t(a[i]), uint8_t(b[i]));
      out.push_back(std::move(seq));
      break;
    }
  }
  return out;
}

}  // namespace tessivo::fst::regex_syntax
