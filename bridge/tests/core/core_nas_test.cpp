// The core interface's NAS calls over the core's NAS client, against the
// loopback HTTPS test server: the account check asks on line only, the
// synchronising check writes the offline file, thumbnails come back as sent.
#include <gtest/gtest.h>

#include "core_side/search_session.h"
#include "nas/nas_test_server.h"
#include "services/core_nas.h"

namespace pw::bridge {
namespace {

namespace nas_testing = core::nas::testing;

class CoreNasCalls : public ::testing::Test {
 protected:
  NasAccount account(std::string endpoint, std::optional<std::string> cache = std::nullopt) {
    return NasAccount{"acc", std::move(endpoint), "docs", "t", std::move(cache), false};
  }
  nas_testing::TrustTestServer trust_;
  nas_testing::NasServer server_;
  nas_testing::ScratchDir dir_;
  services::CoreNas nas_;
  std::atomic<bool> never_{false};
};

TEST_F(CoreNasCalls, CheckAsksOnlineOnly) {
  server_.put_share("docs", nas_testing::make_index({{"a.txt", 1, 0, 0}, {"b", ~0ull, 0, 0}}));
  auto total = check_nas(nas_, account(server_.base() + "/nas/"), false, never_);
  ASSERT_TRUE(total.has_value()) << total.error().message;
  EXPECT_EQ(*total, 2u);
  auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/nas/v1/search");
  EXPECT_EQ(log[0].authorization, "Bearer t");
  EXPECT_EQ(
      log[0].body,
      R"({"browse":null,"descending":false,"kind":null,"offset":0,"query":"","revision":null,"share":"docs","since":null,"sort":"modified"})");

  // Unreachable with an offline file: the check still fails, it does not
  // answer from the file.
  const std::string cache = dir_.file("docs.cache");
  ASSERT_EQ(check_nas(nas_, account(server_.base(), cache), true, never_).value(), 2u);
  auto offline = check_nas(
      nas_, account("https://127.0.0.1:" + std::to_string(nas_testing::closed_port()), cache),
      false, never_);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().message, "not connected");

  auto bad = check_nas(nas_, account("http://localhost:1"), false, never_);
  EXPECT_EQ(bad.error().message, "请使用 HTTPS 或本机回环地址，并填写共享标识和访问令牌");
}

TEST_F(CoreNasCalls, ThumbnailBytesComeBackUnchanged) {
  server_.put_share("docs", nas_testing::make_index({}));
  auto bytes = nas_thumbnail(nas_, account(server_.base()), "a/b.jpg");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "image:a/b.jpg");
  EXPECT_EQ(nas_thumbnail(nas_, account(server_.base()), "../b.jpg").error().message, "路径无效");
}

}  // namespace
}  // namespace pw::bridge
