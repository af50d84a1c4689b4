/*
 * Resolves paths and works out the home, data and configuration directories. Environment variables
 * come first, but count only when absolute; otherwise the password database or a default below the
 * home directory is used. The functions return names and create nothing on disk.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace pw::platform {

namespace {

// The value of `name` when it is set to an absolute path.
std::optional<std::string> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::string underApp(std::string base) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The root keeps its slash and gets no second one; /data// is first cut to /data and then joined
  // with a single slash.
  if (base != "/") base += '/';
  base += kAppId;
  return base;
}

}  // namespace

std::optional<std::string> canonicalPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string homeDirectory() {
  if (auto home = absoluteVariable("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found still null, so both are checked. pw_dir points into
  // buffer and is copied on return.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::string dataDirectory() {
  if (auto base = absoluteVariable("XDG_DATA_HOME")) return underApp(*base);
  return underApp(homeDirectory() + "/.local/share");
}

std::string configDirectory() {
  if (auto base = absoluteVariable("XDG_CONFIG_HOME")) return underApp(*base);
  return underApp(homeDirectory() + "/.config");
}

}  // namespace pw::platform
