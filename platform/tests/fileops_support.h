// Helpers of the file-operation tests: small files, a private mount
// namespace in which a test may mount tmpfs and bind mounts, and a child
// process that runs as an ordinary user.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

// The user a test becomes when it must run as an ordinary user and the suite
// runs as root: nobody.
inline constexpr uid_t kOrdinaryUser = 65534;

// True when this process runs as root, so that faults only an ordinary user
// meets need asOrdinaryUser() to be seen.
inline bool runningAsRoot() { return ::geteuid() == 0; }

// Hands `path` (and, for a folder, everything in it) to the ordinary user, and
// makes the folders above it, up to `top`, passable for that user. Nothing to
// do when the suite runs as an ordinary user already.
inline void giveToOrdinaryUser(const std::string& path, const std::string& top) {
  if (!runningAsRoot()) return;
  ::lchown(path.c_str(), kOrdinaryUser, kOrdinaryUser);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec))
    ::lchown(it->path().c_str(), kOrdinaryUser, kOrdinaryUser);
  if (std::string(path).starts_with(top))
    for (std::string up = path; up.size() > top.size();) {
      up = up.substr(0, up.rfind('/'));
      struct stat st;
      if (::stat(up.c_str(), &st) == 0) ::chmod(up.c_str(), (st.st_mode & 07777) | 0711);
    }
}

// Runs `body` in a forked child of this process as an ordinary user: as
// kOrdinaryUser when the suite runs as root, as itself otherwise. `body`
// returns what went wrong, empty when all was well; that text comes back, or
// one that says why the child did not report. Call it from the thread whose
// mounts the body is to see.
inline std::string asOrdinaryUser(const std::function<std::string()>& body) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe to the child";
  pid_t child = ::fork();
  if (child < 0) return "no child: " + std::string(::strerror(errno));
  if (child == 0) {
    ::close(pipe[0]);
    std::string said;
    if (runningAsRoot() && (::setgroups(0, nullptr) != 0 ||
                            ::setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0 ||
                            ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0))
      said = "could not become user " + std::to_string(kOrdinaryUser);
    else
      said = body();
    for (size_t done = 0; done < said.size();) {
      ssize_t n = ::write(pipe[1], said.data() + done, said.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);  // no exit handlers, no leak check of the parent's memory
  }
  ::close(pipe[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    said += "the child ended abnormally (status " + std::to_string(status) + ")";
  return said;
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
