/*
 * Turns typed folder text into an absolute path, and the shown directory into a row of
 * breadcrumbs. resolveFolderInput expands a leading tilde, joins what is still relative to the
 * base and then standardizes the result. Standardizing works on the text alone: it follows no
 * symbolic links and does not check that the folder exists.
 */
#include "window/folder_path.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/paths.h"

namespace pw::window {

// An unknown user, a failed lookup or an empty home returns the text unchanged.
std::string expandTilde(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  size_t slash = text.find('/');
  // For "~user/a" the slash is at 5, so the user is "user" and the rest "/a"; "~/a" leaves the
  // user empty.
  std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : text.substr(slash);
  std::string home;
  if (user.empty()) {
    home = platform::homeDirectory();
  } else {
    // The reentrant lookup: the buffer size the system suggests, grown on
    // ERANGE.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    // A user who does not exist gives rc 0 with found null, so both are checked. The directory
    // points into the buffer and is copied below.
    if (rc != 0 || !found || !found->pw_dir) return text;
    home = found->pw_dir;
  }
  if (home.empty()) return text;
  if (rest.empty()) return home;
  // The rest starts with a slash, so one at the end of the home is dropped: "/home/u/" and "/a"
  // give "/home/u/a".
  return (home.size() > 1 && home.back() == '/' ? home.substr(0, home.size() - 1) : home) + rest;
}

// The result starts with a slash and has none at its end, except for "/" itself. A ".." above the
// root is ignored: "/a/../../b" gives "/b".
std::string standardizePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out;
}

std::string resolveFolderInput(const std::string& text, const std::string& base) {
  std::string expanded = expandTilde(text);
  if (!expanded.empty() && expanded[0] == '/') return standardizePath(expanded);
  // Empty text resolves to the base itself, and a tilde that could not be expanded is taken as a
  // folder name beneath it.
  return standardizePath(base + "/" + expanded);
}

std::vector<Crumb> breadcrumbs(const browser::Browser& browser,
                               const std::vector<sources::Device>& volumes) {
  std::vector<Crumb> row;
  auto shown = browser.directory();
  if (!shown) return row;
  const auto& roots = browser.navigationRoots;
  for (const std::string& path : browser.ancestors()) {
    Crumb crumb;
    crumb.path = path;
    crumb.current = path == *shown;
    crumb.chevron = path != "/" && std::find(roots.begin(), roots.end(), path) == roots.end();
    if (path == "/") {
      // The root has no last component to show, so it takes the name of the volume mounted there,
      // or "/" if there is none.
      auto volume = std::find_if(volumes.begin(), volumes.end(),
                                 [](const sources::Device& d) { return d.root == "/"; });
      crumb.label = volume == volumes.end() ? "/" : volume->rawValue;
      crumb.symbol = "internaldrive";
    } else {
      crumb.label = path.substr(path.rfind('/') + 1);
    }
    row.push_back(std::move(crumb));
  }
  return row;
}

}  // namespace pw::window
