// Watches the system calls of one save of "meta.json" with strace: the folder
// is synced, the meta file renamed into place, then the folder synced again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "directory/test_support.h"
#include "tessivo/index/index.h"

namespace tessivo {
namespace {

constexpr const char* kFolderVariable = "TESSIVO_TRACE_FOLDER";

Schema one_field() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("excerpt", STORED_FLAG);
  return b.build();
}

// Runs only when the test below starts it under strace.
TEST(SaveMetasTrace, DISABLED_SaveOnce) {
  const char* folder = std::getenv(kFolderVariable);
  ASSERT_NE(folder, nullptr);
  Index index = Index::open_in_dir(folder).value();
  IndexMeta metas = index.load_metas().value();
  metas.opstamp = 5;
  auto saved = save_metas(metas, index.directory());
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
}

TEST(SaveMetasTrace, SyncsTheFolderBeforeAndAfterTheRename) {
  ASSERT_EQ(std::system("command -v strace >/dev/null 2>&1"), 0) << "strace is not installed";
  testing_support::TempFolder folder;
  ASSERT_TRUE(Index::create_in_dir(folder.path(), one_field()).has_value());
  const std::string log = folder.file("strace.log");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string command =
      std::string(kFolderVariable) + "=" + folder.path() +
      // The leak checker cannot run under ptrace.
      " ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -e signal=none -e "
      "trace=fsync,rename,renameat2 -o " +
      log + " " + self +
      " --gtest_also_run_disabled_tests --gtest_filter=SaveMetasTrace.DISABLED_SaveOnce"
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // The calls on the folder and on meta.json, in order.
  std::vector<std::string> events;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("fsync(") != std::string::npos &&
        line.find("<" + folder.path() + ">") != std::string::npos)
      events.push_back("sync folder");
    else if (line.find("rename") != std::string::npos &&
             line.find(folder.file("meta.json")) != std::string::npos)
      events.push_back("rename meta.json");
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "sync folder");
  EXPECT_EQ(events.back(), "sync folder");
  EXPECT_EQ(std::count(events.begin(), events.end(), "rename meta.json"), 1);
  EXPECT_EQ(std::find(events.begin(), events.end(), "rename meta.json") - events.begin(), 1)
      << "the folder is synced once before the rename";
  auto reopened = Index::open_in_dir(folder.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->load_metas()->opstamp, 5u);
}

}  // namespace
}  // namespace tessivo
