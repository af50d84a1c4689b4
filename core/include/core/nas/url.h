// Absolute URLs as browsers read them: the URL Standard's basic parser
// without a base URL, with its host rules (IDNA through ICU's UTS #46,
// IPv4 numbers in decimal, octal or hexadecimal, IPv6 with compression and
// embedded IPv4), percent-encoding and path normalisation, and its
// serialisation. The NAS client checks its endpoint with it and hands the
// serialised form on to libcurl, so that what is checked is what is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::core::nas {

// Why a text is no absolute URL; each has its fixed text (url_error_text).
enum class UrlError : uint8_t {
  EmptyHost,               // "empty host"
  IdnaError,               // "invalid international domain name"
  InvalidPort,             // "invalid port number"
  InvalidIpv4Address,      // "invalid IPv4 address"
  InvalidIpv6Address,      // "invalid IPv6 address"
  InvalidDomainCharacter,  // "invalid domain character"
  RelativeUrlWithoutBase,  // "relative URL without a base"
  Overflow,                // "URLs more than 4 GB are not supported"
};

std::string_view url_error_text(UrlError error);

// A parsed URL; every part is already in its serialised form
// (percent-encoded, the host in ASCII, IPv6 hosts in brackets).
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // absent for URLs like "mailto:x"; may be empty
  std::optional<uint16_t> port;     // absent when it is the scheme's default
  // A URL like "mailto:x" has one opaque path; the others a list of
  // segments, each shown after a "/".
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // One of ftp, file, http, https, ws, wss.
  bool special() const;
  // "/a/b", or the opaque path.
  std::string path_text() const;
  // The whole URL as text.
  std::string serialize() const;
};

// Parses `input` as an absolute URL. Inputs longer than 4 GiB - 1 bytes are
// refused before anything is read or allocated; so is a result that would
// be longer. Bytes that are no UTF-8 read as U+FFFD.
std::expected<Url, UrlError> parse_url(std::string_view input);

}  // namespace pw::core::nas
