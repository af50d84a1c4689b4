/*
 * Runs one external program on a byte buffer and returns what it wrote to standard output. Input
 * and output pass through two unnamed temporary files instead of pipes, so neither process blocks
 * waiting for the other. convert prepares files, path, arguments and environment before fork,
 * because the child may only make async-signal-safe calls until execve. The parent then polls
 * through a pidfd, and once it has that, every return first kills the process group and reaps the
 * child.
 */
#include "extract/convert.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/os_error.h"
#include "extract/fd.h"

#ifndef P_PIDFD
// The kernel's number for a wait by pidfd, for headers without the name. It must stay below the
// includes, or it would replace the name inside a header that declares it as an enum constant.
#define P_PIDFD 3
#endif

namespace pw::core::extract {

namespace {

constexpr std::chrono::milliseconds kPoll{25};
constexpr rlim_t kAddressSpace = rlim_t(2) << 30;
constexpr rlim_t kCpuSeconds = 25;

// Called through syscall: the C library's header declares them without C
// linkage.
int pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfd_kill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

ExtractError os_failure(int err) {
  ErrorKind kind = ErrorKind::Other;
  if (err == EACCES || err == EPERM) kind = ErrorKind::PermissionDenied;
  if (err == ENOENT) kind = ErrorKind::NotFound;
  return {kind, os_error_text(err)};
}

// A 0600 file with no name in the temporary folder: only the handle refers
// to it.
Extracted<Fd> anonymous_file() {
  const char* folder = std::getenv("TMPDIR");
  if (!folder || !*folder) folder = "/tmp";
  int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A file system without O_TMPFILE answers EOPNOTSUPP, a kernel without it EISDIR or ENOENT. A
  // missing folder also gives ENOENT; mkostemp then fails too and its error is reported.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT)) {
    std::string name = std::string(folder) + "/parrowind-convert-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return std::unexpected(os_failure(errno));
  return Fd(fd);
}

std::expected<void, ExtractError> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(os_failure(errno));
    done += size_t(wrote);
  }
  // The child's standard input shares this file offset, so without the rewind it would start at
  // the end and read nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_failure(errno));
  return {};
}

// The program file: the first folder's regular file of that name that
// belongs to the owner and that neither group nor others may write.
std::optional<std::string> find_program(const ConverterSetup& setup, std::string_view tool) {
  if (tool.empty() || tool.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::string& folder : setup.folders) {
    std::string path = folder + "/" + std::string(tool);
    struct stat st;
    // stat follows symbolic links, so the tests apply to the file behind the link. A rejected file
    // does not end the search: with mode 0775 in the first folder and 0755 in the second, the
    // second is taken.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != setup.owner || (st.st_mode & (S_IWGRP | S_IWOTH))) continue;
    return path;
  }
  return std::nullopt;
}

Extracted<uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(errno));
  return uint64_t(st.st_size);
}

Extracted<std::string> read_whole(int fd, uint64_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    // pread takes its own offset, since the child's writes left the shared one at the end of the
    // output.
    const ssize_t got = ::pread(fd, out.data() + done, size - done, off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_failure(errno));
    if (got == 0) break;
    done += size_t(got);
  }
  out.resize(done);
  return out;
}

// In the child, between fork and execve: only async-signal-safe calls.
[[noreturn]] void become_program(const char* path, char* const* argv, char* const* envp, int in,
                                 int out, int null, rlim_t file_limit) {
  ::setpgid(0, 0);
  // The signal mask and ignored signals survive execve, so both are reset. SIGXFSZ and SIGXCPU
  // need their default action for the limits below to end the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGXFSZ, SIGXCPU, SIGINT, SIGTERM}) sigaction(sig, &fallback, nullptr);
  const struct {
    int resource;
    rlim_t value;
  } limits[] = {{RLIMIT_AS, kAddressSpace},
                {RLIMIT_CPU, kCpuSeconds},
                {RLIMIT_FSIZE, file_limit},
                {RLIMIT_CORE, 0}};
  // Soft and hard limits are equal, so an unprivileged program cannot raise them again. A failed
  // step exits with 127, which convert reports as the limit error like any other non-zero exit.
  for (const auto& l : limits) {
    const struct rlimit value { l.value, l.value };
    if (::setrlimit(l.resource, &value) != 0) ::_exit(127);
  }
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);
  ::execve(path, argv, envp);
  ::_exit(127);
}

// The environment a program gets.
std::vector<std::string> program_environment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OMP_THREAD_LIMIT=1"};
  if (const char* data = std::getenv("TESSDATA_PREFIX"))
    env.push_back(std::string("TESSDATA_PREFIX=") + data);
  return env;
}

// Builds the null-terminated array execve expects. Its pointers lead into texts, which must
// outlive it and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

const ConverterSetup& system_converters() {
  static const ConverterSetup setup;
  return setup;
}

Extracted<std::string> convert(const ConverterSetup& setup, std::string_view tool,
                               std::span<const std::string> args, std::string_view input,
                               uint64_t limit, const std::atomic<bool>& cancel) {
  const auto cancelled = [&cancel] { return cancel.load(std::memory_order_relaxed); };
  if (cancelled()) return std::unexpected(ExtractError::cancelled());
  auto in = anonymous_file();
  if (!in) return std::unexpected(in.error());
  if (auto wrote = write_all(in->get(), input); !wrote) return std::unexpected(wrote.error());
  auto out = anonymous_file();
  if (!out) return std::unexpected(out.error());
  const auto path = find_program(setup, tool);
  if (!path) return std::unexpected(ExtractError{ErrorKind::NotFound, std::string(tool)});
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return std::unexpected(os_failure(errno));

  std::vector<std::string> argv_texts = {*path};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = program_environment();
  const std::vector<char*> argv = pointers(argv_texts);
  const std::vector<char*> envp = pointers(env_texts);
  // One byte of excess is let through so that it shows: with limit 100 the file may reach 101
  // bytes, and the size checks below accept 100 but refuse 101. At the top of the range the
  // addition could wrap to 0, so no file limit is set there.
  const rlim_t file_limit = limit >= RLIM_INFINITY - 1 ? RLIM_INFINITY : rlim_t(limit + 1);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_failure(errno));
  if (pid == 0)
    become_program(path->c_str(), argv.data(), envp.data(), in->get(), out->get(), null.get(),
                   file_limit);
  // Also here, so that the group exists before any kill below.
  ::setpgid(pid, pid);
  const Fd process(pidfd_open(pid));
  if (process.get() < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_failure(err));
  }
  // Kills the group while the child, ended or not, still holds its id, then
  // reaps it: the one wait that removes it.
  const auto kill_and_reap = [&]() -> std::expected<siginfo_t, ExtractError> {
    ::kill(-pid, SIGKILL);
    // Reaches the child even if it has no group of its own, as the results of both setpgid calls
    // are ignored.
    pidfd_kill(process.get());
    siginfo_t info{};
    while (::waitid(idtype_t(P_PIDFD), id_t(process.get()), &info, WEXITED) != 0) {
      if (errno != EINTR) return std::unexpected(os_failure(errno));
    }
    return info;
  };

  const auto start = std::chrono::steady_clock::now();
  while (true) {
    siginfo_t info{};
    // WNOWAIT only looks: an ended child stays a zombie, so its id cannot pass to another process
    // before the group kill. While the child still runs, the call succeeds and si_pid stays 0.
    if (::waitid(idtype_t(P_PIDFD), id_t(process.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      kill_and_reap();
      return std::unexpected(os_failure(err));
    }
    if (info.si_pid != 0) {
      // Ended: whatever it left behind in its group goes with it.
      auto reaped = kill_and_reap();
      if (!reaped) return std::unexpected(reaped.error());
      // The late SIGKILL does not alter the status of a child that had already ended. Death by a
      // signal such as SIGXCPU also fails here.
      if (reaped->si_code != CLD_EXITED || reaped->si_status != 0)
        return std::unexpected(ExtractError::limit());
      auto size = file_size(out->get());
      if (!size) return std::unexpected(size.error());
      if (*size > limit) return std::unexpected(ExtractError::limit());
      return read_whole(out->get(), *size);
    }
    bool stop = cancelled() || std::chrono::steady_clock::now() - start > setup.time_limit;
    if (!stop) {
      auto size = file_size(out->get());
      if (!size) {
        kill_and_reap();
        return std::unexpected(size.error());
      }
      stop = *size > limit;
    }
    if (stop) {
      auto reaped = kill_and_reap();
      if (!reaped) return std::unexpected(reaped.error());
      // Asked again after the kill, so a cancellation that coincides with a time-out or oversized
      // output is reported as a cancellation.
      if (cancelled()) return std::unexpected(ExtractError::cancelled());
      return std::unexpected(ExtractError::limit());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace pw::core::extract
