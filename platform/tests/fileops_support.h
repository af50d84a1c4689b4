// Helpers of the file-operation tests: small files, and a private mount
// namespace in which a test may mount tmpfs and bind mounts.
#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace pw::platform::testing {

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Runs `body` on a thread of its own inside a private mount namespace, where
// mounts made by the body are seen by nobody else and vanish with the thread.
// Returns false (the body not run) when this process may not do so.
inline bool inPrivateMounts(const std::function<void()>& body) {
  bool ran = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    ran = true;
    body();
  });
  t.join();
  return ran;
}

// Mounts a small tmpfs on the existing folder `at`; false on failure.
inline bool mountTmpfs(const std::string& at) {
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256m") == 0;
}

inline bool bindMount(const std::string& from, const std::string& at) {
  return ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Runs a shell command line; its standard output, and the exit status in `status`.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace pw::platform::testing
