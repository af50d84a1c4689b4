// Runs a peer program for the benchmarks that time other tools side by side.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pw::bench {

struct Silence {
  bool out = true;   // send standard output to /dev/null
  bool err = false;  // send standard error to /dev/null
};

// Runs `args` (looked up on PATH) and waits for it: its exit status, or -1
// when it could not be started or did not exit normally. With `usage`, the
// child's resource use (its peak resident size in ru_maxrss, KiB) lands
// there.
inline int run_command(const std::vector<std::string>& args, Silence silence = {},
                       struct rusage* usage = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (silence.out) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (silence.err) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ignored {};
  wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pw::bench
