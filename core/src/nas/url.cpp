// The basic URL parser of the URL Standard for an input without a base URL,
// as a state machine over the input's bytes. Every character that decides a
// state is ASCII, and percent-encoding works on the UTF-8 bytes of what it
// encodes, so bytes serve as well as code points once the input is valid
// UTF-8. Hosts of special schemes go through UTS #46 (ICU) and the IPv4
// rules; other schemes keep opaque hosts.
#include "core/nas/url.h"

#include <unicode/uidna.h>

#include <array>
#include <limits>

#include "base/internal_fault.h"
#include "base/utf8.h"

namespace pw::core::nas {
namespace {

// Marks the end of the input. Bytes are read as 0 to 255, so none of them, a zero byte included,
// can be taken for it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a hex digit. c | 0x20 folds "A" to "a", so both give 10.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside 0x20 to 0x7e are encoded in every set, which covers the non-ASCII bytes of UTF-8.
// "%" is in none of the sets, so an escape already in the input, such as "%20", passes unchanged
// and is not encoded twice.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  pw::internal_fault("unknown percent-encode set {}", static_cast<int>(set));
}

void percent_encode(std::string& out, unsigned char b, EncodeSet set) {
  if (!in_set(b, set)) {
    out.push_back(char(b));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) percent_encode(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so decoding cannot fail: "%41%4"
    // gives "A%4".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Code points no host may hold, and those no domain may hold besides.
bool forbidden_host(unsigned char b) {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// The host has been percent-decoded when this is asked, so a "%" still present is a plain
// character and not an escape.
bool forbidden_domain(unsigned char b) {
  return forbidden_host(b) || b < 0x20 || b == '%' || b == 0x7f;
}

// One IPv4 part: decimal, octal after "0", hexadecimal after "0x"; values
// past 2^32 saturate (they fail the range checks all the same).
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // "0x7f" gives 127, "010" gives 8 and "08" fails. A bare "0x" counts as 0, because no digits are
  // left to read.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // A value up to 2^40 grows by at most about 16 times and then stops, so 64 bits are enough.
    // Later characters are still checked as digits.
    value = value > (uint64_t{1} << 40) ? value : value * radix + digit;
  }
  return value;
}

// Returns at least one part, so the callers may use back(): "a." gives "a" and "", and an empty
// text gives one empty part. The views point into text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (true) {
    const size_t dot = text.find('.', at);
    parts.push_back(text.substr(at, dot == std::string_view::npos ? text.npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// Whether the last label of a domain is a number, so that the whole domain
// must be an IPv4 address.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is allowed, so "1.2.3.4." still ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits &= is_digit(c);
  // "09" is no valid octal number, yet it counts here, so the host goes to parse_ipv4 and is
  // refused there instead of passing as a name.
  return digits || ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  const uint64_t last = numbers.back();
  // The bound is 2^32 for a single part and 2^8 for the last of four. Values that ipv4_number
  // stopped growing lie above 2^40 and fail here.
  if (last >= (uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected(UrlError::InvalidIpv4Address);
  uint64_t address = last;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Turns the text between the brackets into eight 16-bit pieces and writes them back in one
// canonical form with brackets, so different spellings of an address compare equal.
std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  const auto fail = std::unexpected(UrlError::InvalidIpv6Address);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // compress is the index where the pieces after "::" begin. They are stored there for now and
    // moved to the end once their number is known. A second "::" fails, since the gap could not be
    // divided.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex were the first decimal part, so they are read again. An IPv4
      // tail fills two pieces, hence at most six may stand before it.
      p -= length;
      if (piece > 6) return fail;
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return fail;
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          // A part that begins with 0 may have no further digit, so "01" fails instead of being
          // read as octal or decimal.
          const unsigned digit = unsigned(at(p) - '0');
          if (!part)
            part = digit;
          else if (*part == 0)
            return fail;
          else
            part = *part * 10 + digit;
          if (*part > 255) return fail;
          ++p;
        }
        // Two decimal parts make one piece: 1 and then 2 give 0x0102. piece moves on after the
        // second part and after the fourth.
        address[piece] = uint16_t(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      // Something must follow a single ":", so "1:2:" fails.
      ++p;
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece++] = uint16_t(value);
  }
  if (compress) {
    // For "::1", compress is 1, the value sits at index 1 and piece is 2. One swap brings it to
    // index 7 and leaves zeros in front.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  // The longest run of two or more zero pieces (the first of equal ones)
  // becomes "::".
  size_t best = 8, best_len = 1;
  // best 8 stands for no run, as no index reaches it. best_len starts at 1, so a lone zero piece
  // does not win and is written as "0".
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the first piece, the piece before the run has already written its ":", so one more
      // completes the pair.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (v >> shift) & 15;
      // Leading zeros are dropped but the last digit is kept: 0x0102 is written "102" and 0 is
      // written "0".
      if (digit || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out + "]";
}

// UTS #46 ToASCII as the URL Standard asks for it: nontransitional, with
// the bidi and joiner checks, without the STD3 rules, the hyphen checks or
// the DNS length checks.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain &= static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    // ASCII labels none of which begins with "xn--" only need lower case.
    bool punycode = false;
    for (std::string_view label : split_dots(domain))
      punycode |= label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
                  label[2] == '-' && label[3] == '-';
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = lower(c);
      return out;
    }
  }
  // Opened on first use and kept for the life of the process. The language makes this
  // initialisation run once even if several threads arrive together.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status))
      pw::internal_fault("ICU could not open UTS #46: {}", u_errorName(status));
    return made;
  }();
  // ICU reports these findings on its own, and masking them out is what turns the length, hyphen
  // and empty-label checks off. The error bits left over refuse the host.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU measures in int32_t.
  if (domain.size() > size_t(std::numeric_limits<int32_t>::max() / 2))
    return std::unexpected(UrlError::IdnaError);
  // If the 64 spare bytes are too few, ICU returns the length it needs and the second attempt uses
  // exactly that. A result without room for a terminator is only a warning in ICU, so it passes
  // U_FAILURE.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()),
                                             out.data(), int32_t(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(size_t(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
      return std::unexpected(UrlError::IdnaError);
    out.resize(size_t(n));
    if (out.empty()) return std::unexpected(UrlError::IdnaError);
    return out;
  }
  return std::unexpected(UrlError::IdnaError);
}

// Brackets mean IPv6, an opaque host is merely encoded, and the rest is a domain or an IPv4
// address. The result is canonical, which Remote::make relies on when it compares the host with
// the loopback addresses.
std::expected<std::string, UrlError> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(UrlError::InvalidIpv6Address);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    for (char c : in)
      if (forbidden_host(static_cast<unsigned char>(c)))
        return std::unexpected(UrlError::InvalidDomainCharacter);
    std::string out;
    percent_encode(out, in, EncodeSet::C0Control);
    return out;
  }
  // Decoding comes before the checks, so an escape cannot hide a character from them: "a%2Fb"
  // becomes "a/b" and is refused.
  const std::string domain = pw::utf8_lossy(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c)))
      return std::unexpected(UrlError::InvalidDomainCharacter);
  // Asked after the mapping to ASCII, so digits written as escapes or in full-width form are seen
  // as numbers too.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// normalized accepts "C:" only. Otherwise "C|" counts as well, which the path state rewrites to
// "C:".
bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots must count, or "%2e%2E" would pass as an ordinary segment. The lengths 2, 4 and 6
// stand for none, one or both dots escaped.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto dot = [](std::string_view t) { return t == "." || t == "%2e" || t == "%2E"; };
  if (s.size() == 4)
    return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

// The states of parse_url's loop. The standard's relative states are absent, because without a
// base URL NoScheme ends in an error.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// An upper bound and not the exact length: with a host it counts both credential separators and
// six bytes for ":65535", present or not. The sum is 64-bit, so it does not wrap before parse_url
// compares it.
uint64_t serialized_size(const Url& url) {
  uint64_t n = url.scheme.size() + 1;
  if (url.host) n += 2 + url.username.size() + 1 + url.password.size() + 1 + url.host->size() + 6;
  n += 2;  // "/." before a path that begins with an empty segment
  if (url.opaque_path) n += url.opaque_path->size();
  for (const std::string& segment : url.path) n += 1 + segment.size();
  if (url.query) n += 1 + url.query->size();
  if (url.fragment) n += 1 + url.fragment->size();
  return n;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  pw::internal_fault("unknown URL error {}", static_cast<int>(error));
}

bool Url::special() const { return special_scheme(scheme); }

// One empty segment gives "/" and no segments give "", so the two stay distinct.
std::string Url::path_text() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

// Writes the parts as stored. parse_url has encoded them already, so nothing is escaped here, and
// code that changes a part must put in encoded text.
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  if (raw.size() > std::numeric_limits<uint32_t>::max()) return std::unexpected(UrlError::Overflow);
  // Leading and trailing C0 controls and spaces go, tabs and newlines
  // anywhere; then bytes that are no UTF-8 become U+FFFD.
  size_t first = 0, end = raw.size();
  while (first < end && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (end > first && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string in;
  in.reserve(end - first);
  for (size_t i = first; i < end; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in.push_back(raw[i]);
  // From here on the input is valid UTF-8, which lets the states work on single bytes.
  if (!pw::is_utf8(in)) in = pw::utf8_lossy(in);

  Url url;
  State state = State::SchemeStart;
  // Shared by the states. SchemeStart hands its letter on to Scheme and FileHost may hand a drive
  // letter to Path; at the other changes of state it is empty, and a new state must keep to that.
  std::string buffer;
  // inside_brackets keeps the colons of an IPv6 address from being taken for the one before the
  // port. password_token_seen lets only the first ":" divide user name and password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Signed, so that "go back one" before the first byte works as in the
  // standard's pointer.
  int64_t p = 0;
  const int64_t size = int64_t(in.size());
  auto at = [&](int64_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(in[size_t(i)]) : kEof;
  };
  int c = kEof;
  // The same byte again, read in `next`.
  auto reread = [&](State next) {
    // The loop's ++p undoes the step back, so the next state sees the same c.
    state = next;
    --p;
  };
  // Whether the byte ends the authority, the host or the port.
  auto ends_host = [&] {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
  };
  // Parses the buffer as the URL's host and empties it.
  auto take_host = [&](bool opaque) -> std::optional<UrlError> {
    auto host = parse_host(buffer, opaque);
    if (!host) return host.error();
    url.host = std::move(*host);
    buffer.clear();
    return std::nullopt;
  };
  // "?" begins the query, "#" the fragment; false for any other byte.
  auto begin_query_or_fragment = [&] {
    if (c == '?') {
      url.query.emplace();
      state = State::Query;
    } else if (c == '#') {
      url.fragment.emplace();
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };
  // After a slash (either kind) the next state, else the path from here.
  auto slash_or_path = [&](State next) {
    if (c == '/' || c == '\\')
      state = next;
    else
      reread(State::Path);
  };
  for (;; ++p) {
    c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(char(c)));
          state = State::Scheme;
        } else {
          reread(State::NoScheme);
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(char(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path.emplace();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;
      case State::NoScheme:
        // Without a base URL nothing relative can be resolved.
        return std::unexpected(UrlError::RelativeUrlWithoutBase);
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') reread(State::Authority);
        break;
      case State::PathOrAuthority:
        if (c == '/')
          state = State::Authority;
        else
          reread(State::Path);
        break;
      case State::Authority:
        if (c == '@') {
          // The last "@" divides the credentials from the host. For "u:p@q@nas" the first "@"
          // stores user u and password p; the second shows that the first belonged to the password
          // and adds "%40q", which gives "p%40q".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_host()) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          // buffer holds what followed the last "@", or the whole authority if there was none: the
          // host and port. p goes back to just before them, so that Host reads them again.
          p -= int64_t(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(char(c));
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          if (auto failed = take_host(!url.special())) return std::unexpected(*failed);
          state = State::Port;
        } else if (ends_host()) {
          --p;
          if (url.special() && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          if (auto failed = take_host(!url.special())) return std::unexpected(*failed);
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(char(c));
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(char(c));
        } else if (ends_host()) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + uint32_t(d - '0');
              // Tested after each digit, so a long run of digits cannot overflow: port is at most
              // 65535 before the next one is added.
              if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = uint16_t(port);
            buffer.clear();
          }
          reread(State::PathStart);
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;
      case State::File:
        // A file URL gets a host even if it is empty, so serialize writes the "//".
        url.host.emplace();
        slash_or_path(State::FileSlash);
        break;
      case State::FileSlash:
        slash_or_path(State::FileHost);
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            // "file://c:/x": the drive letter begins the path; the buffer
            // is kept for the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            if (auto failed = take_host(false)) return std::unexpected(*failed);
            if (url.host == "localhost") url.host = "";
            state = State::PathStart;
          }
        } else {
          buffer.push_back(char(c));
        }
        break;
      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment() && c != kEof) {
          if (c == '/')
            state = State::Path;
          else
            reread(State::Path);
        }
        break;
      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/". If a
            // slash follows, the next segment takes this place instead.
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          begin_query_or_fragment();
        } else {
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      }
      case State::OpaquePath:
        if (!begin_query_or_fragment() && c != kEof) {
          percent_encode(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is collected first and encoded in one go when it ends. Special schemes also
          // encode the apostrophe.
          percent_encode(*url.query, buffer,
                         url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(char(c));
        }
        break;
      case State::Fragment:
        if (c != kEof)
          percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that steps back at the end leaves p below size, so the loop goes on and the next
    // state sees the end as well. The loop stops once a state has taken kEof without stepping
    // back.
    if (c == kEof && p >= size) break;
  }
  // Encoding can make a byte three characters long, so the limit tested on the raw input is tested
  // again on the result.
  if (serialized_size(url) > std::numeric_limits<uint32_t>::max())
    return std::unexpected(UrlError::Overflow);
  return url;
}

}  // namespace pw::core::nas
