// A copy for the staging tests, in a process of its own so that a test can
// kill it: copies SOURCE into the folder INTO through the application's own
// copy edit, with the data folder DATA, and halts for good in the middle of
// the data (after its first chunk), having printed "copying". Exits 0 after a
// copy that ran to its end, 1 after one that failed, 2 on wrong arguments.
//
//   pw_staged_copy_helper SOURCE INTO DATA
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "fileops/file_edit.h"
#include "platform/fileops/system_calls.h"

int main(int argc, char** argv) {
  using namespace pw;
  if (argc != 4) return 2;
  const std::string source = argv[1], into = argv[2];
  platform::FaultySystemCalls sys;
  // Data goes through copy_file_range here, never in one clone.
  sys.fail(platform::SysOp::Clone, EOPNOTSUPP, 0, -1);
  std::atomic<int> chunks{0};
  sys.before(platform::SysOp::CopyRange, [&] {
    if (++chunks != 2) return;
    std::fputs("copying\n", stdout);
    std::fflush(stdout);
    for (;;) ::pause();
  });

  fileops::EditEnvironment env;
  env.dataFolder = argv[3];
  env.sys = &sys;
  env.mounts = [] { return platform::MountPoints::current().value_or(platform::MountPoints()); };
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return 1;
  fileops::TransferControl control({}, sys);
  fileops::FileEdit copy(fileops::FileEdit::Copy{
      fileops::FileItem(fileops::fileUrl(source), st.st_ino), fileops::fileUrl(into)});
  auto done = copy.perform(control, false, env);
  std::puts(done ? "done" : done.error().description.c_str());
  return done ? 0 : 1;
}
