// The external converters: one program run as a hardened child process on a
// byte buffer. The program must be a regular file in one of the program
// folders, owned by the expected owner and writable by nobody else; it is
// started with execve on its absolute path and an argument vector (never a
// shell), an environment of only PATH, LANG=C.UTF-8, OMP_THREAD_LIMIT=1 (and
// TESSDATA_PREFIX when ours has it), standard input and output bound to
// anonymous 0600 files, standard error to /dev/null, every other descriptor
// closed, in a process group of its own and under resource limits (address
// space 2 GiB, CPU 25 s, files no larger than the output limit + 1, no core
// files). It is polled every 25 ms through a pidfd, and its group is killed
// and the child reaped once on time-out, on output over the limit and on
// cancellation. Its output is read only after it ended within the limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/extract.h"

namespace pw::core::extract {

struct ConverterSetup {
  // Searched in order; the first folder holding the program wins.
  std::vector<std::string> folders = {"/usr/bin", "/usr/local/bin"};
  // The user every program file must belong to.
  uint32_t owner = 0;
  // How long a program may run before it is killed.
  std::chrono::milliseconds time_limit{20'000};
};

// The system's programs: /usr/bin, then /usr/local/bin, owned by root.
const ConverterSetup& system_converters();

// Runs program `tool` of `setup` with `args`, feeding it `input`, and
// returns its whole standard output when it exits with code 0 having written
// at most `limit` bytes. Fails with "任务已取消" (kind interrupted) when
// `cancel` is set before or while it runs; with kind not found and the
// tool's name as message when no acceptable program file exists; with
// "格式无效或超出提取上限" when it exits otherwise, writes more than `limit`
// or outruns the time limit; and with the system's error for files and
// processes.
Extracted<std::string> convert(const ConverterSetup& setup, std::string_view tool,
                               std::span<const std::string> args, std::string_view input,
                               uint64_t limit, const std::atomic<bool>& cancel);

// `decode` and `ocr` with the programs of `setup` instead of the system's.
Extracted<std::string> decode(const ConverterSetup& setup, std::string_view name,
                              std::string_view bytes, const std::atomic<bool>& cancel);
Extracted<std::string> ocr(const ConverterSetup& setup, std::string_view image,
                           const std::atomic<bool>& cancel);

}  // namespace pw::core::extract
