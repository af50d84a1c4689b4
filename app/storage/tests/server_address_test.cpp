#include "storage/server_address.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace pw::storage {
namespace {

TEST(ServerAddressTest, AcceptedTextsGiveTheirCanonicalUrl) {
  struct Case {
    std::string typed;
    std::string key;
  };
  const Case cases[] = {
      {"  SMB://NAS.Local/Share/ ", "smb://nas.local/Share"},
      {"\n smb://nas.local/Share\r\n", "smb://nas.local/Share"},
      {"https://h/dav/", "https://h/dav/"},
      {"HTTP://Files.Example.org/a/b", "http://files.example.org/a/b"},
      {"smb://h:445/s", "smb://h:445/s"},
      {"smb://h:65535/s", "smb://h:65535/s"},
      {"smb://h:1", "smb://h:1"},
      {"smb://[::1]", "smb://[::1]"},
      {"smb://[::1]:445/x", "smb://[::1]:445/x"},
      {"smb://h/My%20Files", "smb://h/My%20Files"},
      {"smb://h/My Files", "smb://h/My%20Files"},
      {"smb://h/..hidden/x", "smb://h/..hidden/x"},
      {"smb://h/", "smb://h"},
      {"smb://h", "smb://h"},
      {"smb://h/照片", "smb://h/%E7%85%A7%E7%89%87"},
      {"https://h", "https://h"},
      {"smb://h//a//", "smb://h//a/"},
  };
  for (const auto& c : cases) {
    auto address = ServerAddress::parse(c.typed);
    ASSERT_TRUE(address.has_value()) << c.typed;
    EXPECT_EQ(address->key(), c.key) << c.typed;
  }
}

TEST(ServerAddressTest, RefusedTexts) {
  const std::string refused[] = {
      "nas.local",         // no scheme
      "nas.local/Share",   //
      "ftp://h/s",         // another scheme
      "afp://h/s",         //
      "smb://",            // no host
      "smb:///Share",      //
      "smb://h:",          // empty port
      "smb://h:0/s",       // port out of range
      "smb://h:65536/s",   //
      "smb://h:44x/s",     // not a number
      "smb://[::1]:",      //
      "smb://h/a%2Fb",     // encoded slash
      "smb://h/a%2fb",     //
      "smb://h/%2E%2E/x",  // an encoded ".."
      "smb://h/a/../b",    // a plain ".."
      "smb://h/./b",       //
      "smb://u@h/s",       // a user
      "smb://u:p@h/s",     // a user and a password
      "smb://h%41/s",      // an escape in the host
      "smb://h\\x/s",      // a backslash in the host
      "smb://h/a\\b",      // a backslash in the path
      "smb://h/a%5Cb",     // an encoded backslash
      "smb://h/s?x=1",     // a query
      "smb://h/s#top",     // a fragment
      "smb://h/a\tb",      // a tab
      "smb://h/a%09b",     // an encoded control character
      "smb://h/a\xe2\x80\x8b"
      "b",            // U+200B, a format character
      "smb://h/%zz",  // a malformed escape
      "smb://h/%4",   //
      "smb://h/%ff",  // not UTF-8
      "smb://h x/s",  // white space in the host
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(ServerAddress::parse(text).has_value()) << text;
  }
}

TEST(ServerAddressTest, DisplayDecodesEscapes) {
  struct Case {
    std::string typed;
    std::string display;
  };
  const Case cases[] = {
      {"smb://h/My%20Files", "smb://h/My Files"},
      {"smb://h/照片", "smb://h/照片"},
      {"https://h/a%25b/", "https://h/a%b/"},
  };
  for (const auto& c : cases) {
    auto address = ServerAddress::parse(c.typed);
    ASSERT_TRUE(address) << c.typed;
    EXPECT_EQ(address->display(), c.display) << c.typed;
  }
}

TEST(ServerAddressTest, SameServerWhateverTheSpelling) {
  auto a = ServerAddress::parse("SMB://Nas/Share/");
  auto b = ServerAddress::parse("smb://nas/Share");
  auto c = ServerAddress::parse("smb://nas/share");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);  // the share keeps its case
  std::unordered_set<ServerAddress> set{*a, *b, *c};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(a->hostOnly() == false);
  EXPECT_TRUE(ServerAddress::parse("smb://nas/")->hostOnly());
}

TEST(PercentDecodedTest, Cases) {
  EXPECT_EQ(percentDecoded("a%20b"), "a b");
  EXPECT_EQ(percentDecoded("%E7%85%A7"), "照");
  EXPECT_EQ(percentDecoded("plain"), "plain");
  EXPECT_FALSE(percentDecoded("%"));
  EXPECT_FALSE(percentDecoded("a%2"));
  EXPECT_FALSE(percentDecoded("%G0"));
  EXPECT_FALSE(percentDecoded("%C3"));  // a lone lead byte
}

}  // namespace
}  // namespace pw::storage
