/*
 * Reports internal faults: internal_fault throws InternalFault with the message, but when
 * panicking() is true it goes to abort_with_fault, which writes the message to standard error and
 * aborts.
 */
#include "base/internal_fault.h"

#include <unistd.h>

#include <cstdlib>

namespace pw {

void abort_with_fault(std::string_view message) noexcept {
  // write(2) rather than stdio: it needs no allocation and no lock.
  static constexpr std::string_view prefix = "internal fault: ";
  auto put = [](std::string_view text) {
    while (!text.empty()) {
      // A write may take only part of the text, so the loop drops what went out and goes on. An
      // error ends it, so that the abort still follows.
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  put(prefix);
  put(message);
  put("\n");
  std::abort();
}

void internal_fault(std::string message) {
  if (panicking()) abort_with_fault(message);
  throw InternalFault(std::move(message));
}

std::string describe_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

}  // namespace pw
