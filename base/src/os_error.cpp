#include "base/os_error.h"

#include <string.h>

#include <fmt/format.h>

namespace pw {
namespace {

// strerror_r comes in two flavours; overloads pick the right one.
[[maybe_unused]] const char* pick(int status, const char* buf) {
  return status == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* pick(const char* message, const char*) { return message; }

}  // namespace

std::string os_error_text(int err) {
  char buf[256] = {};
  const char* message = pick(strerror_r(err, buf, sizeof buf), buf);
  if (message == nullptr || *message == '\0')
    return fmt::format("Unknown error {} (os error {})", err, err);
  return fmt::format("{} (os error {})", message, err);
}

}  // namespace pw
