// The converter layer over a folder of fake programs (shell scripts): the
// program folders in order and the files they accept, the exact argument
// vector and environment, input and output through files, the output limit,
// exit codes, time-out and cancellation with the whole process group gone.
#include "extract/convert.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace pw::core::extract {
namespace {

using core::testing::TempTree;

const std::atomic<bool> kGo{false};

class Convert : public ::testing::Test {
 protected:
  Convert() {
    tree_.mkdir("first");
    tree_.mkdir("second");
    setup_.folders = {tree_.abs("first"), tree_.abs("second")};
    setup_.owner = uint32_t(::geteuid());
  }

  // A program `name` in `folder` running `script` under /bin/sh.
  void tool(const std::string& folder, const std::string& name, const std::string& script,
            mode_t mode = 0755) {
    const std::string path = tree_.abs(folder + "/" + name);
    tree_.write(folder + "/" + name, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), mode);
  }

  Extracted<std::string> run(const std::string& name, std::vector<std::string> args = {},
                             std::string_view input = "", uint64_t limit = 1 << 20,
                             const std::atomic<bool>& cancel = kGo) {
    return convert(setup_, name, args, input, limit, cancel);
  }

  // Whether process `pid` is gone (a zombie counts as gone: it runs no more).
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }

  // Waits until the process whose id the program wrote to `file` is gone.
  bool wait_gone(const std::string& file) {
    std::string text;
    std::ifstream(tree_.abs(file)) >> text;
    if (text.empty()) return false;
    const pid_t pid = pid_t(std::stol(text));
    for (int i = 0; i < 2000 && !gone(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return gone(pid);
  }

  TempTree tree_;
  ConverterSetup setup_;
};

TEST_F(Convert, SeesExactlyItsArgumentsAndTheAllowedEnvironment) {
  tool("first", "pdftotext",
       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
       "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ | /usr/bin/sort\n"
       "/bin/cat");
  auto out = run("pdftotext", {"-enc", "UTF-8", "-", "-"}, "input bytes\n");
  ASSERT_TRUE(out) << out.error().message;
  std::string expected =
      "-enc\nUTF-8\n-\n-\nLANG=C.UTF-8\nOMP_THREAD_LIMIT=1\nPATH=/usr/bin:/bin\n";
  if (const char* data = std::getenv("TESSDATA_PREFIX"))
    expected += std::string("TESSDATA_PREFIX=") + data + "\n";
  expected += "input bytes\n";
  EXPECT_EQ(*out, expected);
}

TEST_F(Convert, DescriptorsAndGroupOfTheChild) {
  // A descriptor of ours without close-on-exec does not reach the program;
  // its stderr is /dev/null; it leads a process group of its own.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  tool("first", "probe",
       "[ -e /proc/$$/fd/" + fd +
           " ] && echo leaked || echo closed\n"
           "/usr/bin/readlink /proc/$$/fd/2\n"
           "[ \"$(/bin/ps -o pgid= -p $$ | /usr/bin/tr -d ' ')\" = \"$$\" ] && echo leader\n"
           "echo noise >&2");
  auto out = run("probe");
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "closed\n/dev/null\nleader\n");
}

TEST_F(Convert, ProgramFoldersInOrder) {
  tool("second", "only", "echo second");
  tool("first", "both", "echo first");
  tool("second", "both", "echo second");
  auto only = run("only");
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_EQ(*only, "second\n");
  auto both = run("both");
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(*both, "first\n");
}

TEST_F(Convert, RefusesMissingAndUnsafePrograms) {
  tool("first", "shared", "echo shared", 0775);  // writable by the group
  tool("first", "open", "echo open", 0757);      // writable by others
  tree_.mkdir("first/folder");
  for (std::string name : {"absent", "shared", "open", "folder", "../first/open", ""}) {
    auto out = run(name);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), (ExtractError{ErrorKind::NotFound, name})) << name;
  }
  // Another owner's program is refused too.
  tool("first", "theirs", "echo theirs");
  setup_.owner = uint32_t(::geteuid()) + 1;
  EXPECT_EQ(run("theirs").error().kind, ErrorKind::NotFound);
}

TEST_F(Convert, OutputLimit) {
  tool("first", "write", "/usr/bin/head -c \"$1\" /dev/zero");
  auto exact = run("write", {"1000"}, "", 1000);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(*exact, std::string(1000, '\0'));
  auto over = run("write", {"1001"}, "", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ExtractError::limit());
}

TEST_F(Convert, EndlessWriterLeavesAtMostLimitPlusOneByte) {
  // tee writes the same stream to a named copy under the same file-size limit.
  const std::string copy = tree_.abs("copy");
  tool("first", "flood", "/usr/bin/yes | /usr/bin/tee " + copy);
  auto out = run("flood", {}, "", 100'000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ExtractError::limit());
  EXPECT_LE(std::filesystem::file_size(copy), 100'001u);
}

TEST_F(Convert, FailingExitDiscardsOutput) {
  tool("first", "fail", "echo partial; exit 1");
  tool("first", "crash", "echo partial; kill -SEGV $$");
  for (std::string name : {"fail", "crash"}) {
    auto out = run(name);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), ExtractError::limit()) << name;
  }
}

TEST_F(Convert, TimeOutKillsTheWholeGroup) {
  setup_.time_limit = std::chrono::milliseconds(300);
  tool("first", "slow", "/bin/sleep 60 &\necho $! > " + tree_.abs("grandchild") + "\nwait");
  auto out = run("slow");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ExtractError::limit());
  EXPECT_TRUE(wait_gone("grandchild"));
}

TEST_F(Convert, CancellationKillsTheProgram) {
  const std::string started = tree_.abs("started");
  tool("first", "wait",
       "echo $$ > " + started + ".tmp; /bin/mv " + started + ".tmp " + started +
           "\nexec /bin/sleep 60");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    while (!std::filesystem::exists(started))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  auto out = run("wait", {}, "", 1 << 20, cancel);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ExtractError::cancelled());
  EXPECT_TRUE(wait_gone("started"));

  // Set before the start, nothing runs.
  std::filesystem::remove(started);
  out = run("wait", {}, "", 1 << 20, cancel);
  EXPECT_EQ(out.error(), ExtractError::cancelled());
  EXPECT_FALSE(std::filesystem::exists(started));
}

}  // namespace
}  // namespace pw::core::extract
