// libcurl as the NAS client loads it, at first use: the whole table resolved
// from the real library; a library that is missing or is not libcurl gives
// the loader's words, and a Remote made without it fails with them instead of
// bringing the process down.
#include "nas/curl_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/nas/remote.h"
#include "nas/nas_test_server.h"

namespace pw::core::nas {
namespace {

// Set in the child that NasCurlMissing starts, whose library path puts a
// library that is not libcurl under libcurl's name.
constexpr const char* kChildVariable = "PW_NAS_TEST_CURL_MISSING";

// The file the zlib this test links was loaded from.
std::string zlib_file() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&zlibVersion), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

TEST(NasCurlApi, LoadsEveryFunctionOfTheRealLibrary) {
  auto api = load_curl(kCurlLibrary);
  ASSERT_TRUE(api.has_value()) << api.error();
  const std::vector<void*> slots = {reinterpret_cast<void*>(api->global_init),
                                    reinterpret_cast<void*>(api->easy_init),
                                    reinterpret_cast<void*>(api->easy_cleanup),
                                    reinterpret_cast<void*>(api->easy_setopt),
                                    reinterpret_cast<void*>(api->easy_getinfo),
                                    reinterpret_cast<void*>(api->easy_strerror),
                                    reinterpret_cast<void*>(api->multi_init),
                                    reinterpret_cast<void*>(api->multi_cleanup),
                                    reinterpret_cast<void*>(api->multi_add_handle),
                                    reinterpret_cast<void*>(api->multi_remove_handle),
                                    reinterpret_cast<void*>(api->multi_perform),
                                    reinterpret_cast<void*>(api->multi_poll),
                                    reinterpret_cast<void*>(api->multi_info_read),
                                    reinterpret_cast<void*>(api->slist_append),
                                    reinterpret_cast<void*>(api->slist_free_all)};
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_NE(slots[i], nullptr) << "function " << i;
  // The table calls into the library itself.
  EXPECT_STREQ(api->easy_strerror(CURLE_OK), "No error");
  curl_slist* list = api->slist_append(nullptr, "a: b");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "a: b");
  api->slist_free_all(list);
  // The process's own, initialised once, is the same library.
  auto shared = curl_api();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  EXPECT_EQ((*shared)->easy_strerror, api->easy_strerror);
}

TEST(NasCurlApi, ALibraryMissingOrNotLibcurlIsAnError) {
  const std::string zlib = zlib_file();
  ASSERT_FALSE(zlib.empty());
  struct Case {
    std::string library;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"libparrowind-no-such-library.so.0", "libparrowind-no-such-library.so.0"},
      {zlib, "has no curl_global_init"},
  };
  for (const Case& c : cases) {
    auto api = load_curl(c.library.c_str());
    ASSERT_FALSE(api.has_value()) << c.library;
    EXPECT_NE(api.error().find("libcurl could not be loaded"), std::string::npos) << api.error();
    EXPECT_NE(api.error().find(c.words), std::string::npos) << api.error();
  }
}

// In a child whose library path finds zlib under libcurl's name, a Remote
// cannot be made and says why; the parent reads the child's verdict.
TEST(NasCurlMissing, RemoteFailsWithTheLoadersWords) {
  if (std::getenv(kChildVariable) != nullptr) {
    auto remote = Remote::make("https://127.0.0.1:1/", "docs", "t", std::nullopt);
    ASSERT_FALSE(remote.has_value());
    EXPECT_NE(remote.error().message.find("libcurl could not be loaded"), std::string::npos)
        << remote.error().message;
    EXPECT_NE(remote.error().message.find("has no curl_global_init"), std::string::npos)
        << remote.error().message;
    // A second try gives the same answer.
    auto again = Remote::make("https://127.0.0.1:1/", "docs", "t", std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, remote.error().message);
    return;
  }
  const std::string zlib = zlib_file();
  ASSERT_FALSE(zlib.empty());
  testing::ScratchDir dir;
  std::filesystem::create_symlink(zlib, dir.file(kCurlLibrary));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
    ::setenv(kChildVariable, "1", 1);
    const std::string filter = "--gtest_filter=NasCurlMissing.RemoteFailsWithTheLoadersWords";
    ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed";
}

}  // namespace
}  // namespace pw::core::nas
