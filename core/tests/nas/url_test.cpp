// Endpoint URLs: every failure the parser can report for an absolute URL,
// normalised forms worked out by hand from the URL Standard's rules, and the
// NAS client sending its requests to the normalised URL.
#include "core/nas/url.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <set>

#include "core/nas/remote.h"
#include "nas/nas_test_server.h"

namespace pw::core::nas {
namespace {

// One row per message: what the parser says for each way an absolute URL
// can fail.
TEST(Url, EveryFailureHasItsMessage) {
  struct Case {
    std::string input;
    UrlError error;
    std::string_view text;
  };
  const Case cases[] = {
      {"https://", UrlError::EmptyHost, "empty host"},
      {"https://user@/nas", UrlError::EmptyHost, "empty host"},
      {"https://:443/", UrlError::EmptyHost, "empty host"},
      {"https://xn--a.example/", UrlError::IdnaError, "invalid international domain name"},
      {"https://ex\xE2\x80\x8D"
       "ample.com/",
       UrlError::IdnaError,  // a joiner out of context
       "invalid international domain name"},
      {"https://%C2%AD/", UrlError::IdnaError,
       "invalid international domain name"},  // maps to nothing
      {"https://nas.example:65536/", UrlError::InvalidPort, "invalid port number"},
      {"https://nas.example:84a3/", UrlError::InvalidPort, "invalid port number"},
      {"https://nas.example:99999999999999999999/", UrlError::InvalidPort, "invalid port number"},
      {"https://256.1.1.1/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"https://1.2.3.4.5.6/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"https://0x100000000/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"https://1.2.3.08/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"https://nas.09/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"https://[::1/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"https://[1::2::3]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"https://[::1.2.3.256]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"https://na s.example/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"https://nas%2Fexample/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"https://nas<example/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"foo://a b/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"nas.example/path", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"//nas.example/", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"1https://nas.example/", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
  };
  std::set<UrlError> seen;
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->serialize();
    EXPECT_EQ(url.error(), c.error) << c.input;
    EXPECT_EQ(url_error_text(url.error()), c.text) << c.input;
    seen.insert(c.error);
  }
  EXPECT_EQ(seen.size(), 7u);  // with the length check below, every message
}

// An input of more than 4 GiB - 1 bytes is refused before a byte of it is
// read: the test hands over address space that cannot be read at all.
TEST(Url, InputsOverFourGigabytesAreRefusedUnread) {
  const size_t size = size_t{1} << 32;  // one byte more than 32 bits count
  void* region =
      ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto url = parse_url(std::string_view(static_cast<const char*>(region), size));
  ::munmap(region, size);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), UrlError::Overflow);
  EXPECT_EQ(url_error_text(url.error()), "URLs more than 4 GB are not supported");
}

// Normalised forms, worked out by hand from the standard's rules.
TEST(Url, NormalisesAsTheStandardSays) {
  struct Case {
    std::string input;
    std::string serialized;
  };
  const Case cases[] = {
      {"HTTPS://NAS.Example:443/nas/", "https://nas.example/nas/"},  // default port dropped
      {"https://nas.example:8443", "https://nas.example:8443/"},
      {"  https://nas.example/a b\t\n  ", "https://nas.example/a%20b"},  // trimmed, tab gone
      {"https://nas.example/x/../y/./z/%2e%2E/w", "https://nas.example/y/w"},
      {"https:\\\\nas.example\\a\\b", "https://nas.example/a/b"},
      {"https:nas.example/p", "https://nas.example/p"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://0177.0.0.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://1.2.3.4./", "https://1.2.3.4/"},
      {"https://[0:0::1]:81/", "https://[::1]:81/"},
      {"https://[1:0:0:2::3:0]/", "https://[1::2:0:0:3:0]/"},  // the first of two longest runs
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://\xE4\xBE\x8B\xE3\x81\x88.jp/", "https://xn--r8jz45g.jp/"},  // 例え.jp
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},                 // nontransitional ß
      {"https://NAS%2Eexample/", "https://nas.example/"},
      {"https://u:p w@nas.example/", "https://u:p%20w@nas.example/"},
      {"https://nas.example/?q=\"'#f g", "https://nas.example/?q=%22%27#f%20g"},
      {"https://nas.example/{a}`", "https://nas.example/%7Ba%7D%60"},
      {"https://nas.example/\xFF", "https://nas.example/%EF%BF%BD"},  // no UTF-8: U+FFFD
      {"mailto:Someone@Example", "mailto:Someone@Example"},
      {"foo://Host:21/p?q'", "foo://Host:21/p?q'"},
      {"non-spec:/.//p", "non-spec:/.//p"},
      {"file:///c:/x/../..", "file:///c:/"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url_error_text(url.error());
    EXPECT_EQ(url->serialize(), c.serialized) << c.input;
  }
  auto parts = parse_url("https://u:p@[::1]:81/a/b/?q#f");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->username, "u");
  EXPECT_EQ(parts->password, "p");
  EXPECT_EQ(parts->host, "[::1]");
  EXPECT_EQ(parts->port, 81);
  EXPECT_EQ(parts->path, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(parts->query, "q");
  EXPECT_EQ(parts->fragment, "f");
}

// The client refuses what the parser refuses, with its message, and sends
// its requests to the URL in its normalised form.
TEST(Url, TheNasClientUsesTheNormalisedUrl) {
  struct Case {
    std::string endpoint;
    std::string url_or_error;
  };
  const Case cases[] = {
      {"https://256.1.1.1/", "invalid IPv4 address"},
      {"https://1.2.3.4.5.6/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://xn--a.example/", "invalid international domain name"},
      {"HTTPS://NAS.Example:443/Index Files/", "https://nas.example/Index%20Files/v1/search"},
      {"https://\xE4\xBE\x8B\xE3\x81\x88.jp/nas", "https://xn--r8jz45g.jp/nas/v1/search"},
      {"http://0x7f.0.0.1:81/", "http://127.0.0.1:81/v1/search"},  // loopback once parsed
      {"http://[0:0::1]:81", "http://[::1]:81/v1/search"},
      {"http://[::2]:81", std::string(kMsgBadAccount)},
      {"https://nas.example/?", std::string(kMsgBadAccount)},  // an empty query is a query
  };
  for (const Case& c : cases) {
    auto remote = Remote::make(c.endpoint, "docs", "t", std::nullopt);
    EXPECT_EQ(remote ? remote->url() : remote.error().message, c.url_or_error) << c.endpoint;
  }

  testing::TrustTestServer trust;
  testing::NasServer server;
  // The certificate names 127.0.0.1: the request reaches the server only
  // under the normalised host.
  auto remote = Remote::make("HTTPS://0x7F.1:" + std::to_string(server.port()) + "/old/../nas//",
                             "docs", "t", std::nullopt);
  ASSERT_TRUE(remote.has_value()) << remote.error().message;
  server.script(testing::Reply{200, R"({"hits":[],"offline":true,"revision":[1],"total":0})"});
  std::atomic<bool> never{false};
  auto page = remote->page(Search{}, never);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/nas/v1/search");
}

}  // namespace
}  // namespace pw::core::nas
