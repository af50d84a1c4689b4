// Folder paths as the window's go-to-folder sheet and breadcrumb row handle
// them: typed text made into a folder path, and the row of components from
// the top of the browsable tree down to the shown folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "sources/device.h"

namespace pw::window {

// A leading "~" or "~/…" is the user's home folder, "~name" or "~name/…"
// that user's home folder from the password database; a user it does not
// know, and any other text, stay as they are.
std::string expandTilde(const std::string& text);

// `path` with "." and ".." components resolved by text alone (links are not
// followed), repeated and trailing slashes dropped; ".." above "/" stays at
// "/". `path` is absolute.
std::string standardizePath(const std::string& path);

// The folder the text typed into the go-to-folder sheet names: the tilde
// expanded, then an absolute path as it is and anything else below `base`,
// standardised.
std::string resolveFolderInput(const std::string& text, const std::string& base);

// One component of the breadcrumb row.
struct Crumb {
  std::string path;                   // the folder it opens
  std::string label;                  // the volume's name for "/", else the last component
  std::optional<std::string> symbol;  // "internaldrive" for "/"
  bool chevron = false;               // a separator before it: not at "/" nor at a navigation root
  bool current = false;               // the shown folder: semibold, ink
  friend bool operator==(const Crumb&, const Crumb&) = default;
};

// The components of the shown folder, top first (Browser::ancestors); "/"
// takes the name of the first volume whose root is "/", "/" without one.
// Empty while no folder is shown.
std::vector<Crumb> breadcrumbs(const browser::Browser& browser,
                               const std::vector<sources::Device>& volumes);

}  // namespace pw::window
