// The applications GIO registers for a file's content type, and launching
// one of them on the file. Kept apart from Qt: GLib's headers and Qt's
// keywords do not mix.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pw::app {

struct ApplicationChoice {
  std::string id;    // the desktop file's id ("org.gnome.TextEditor.desktop")
  std::string name;  // the name shown
};

// The applications for the content type of the file at `path` (read from the
// file system, else guessed from the name), in GIO's order.
std::vector<ApplicationChoice> applicationsFor(const std::string& path);
// Launches the application `id` on `path`; the launch's error text, or
// nothing after a success.
std::optional<std::string> launchApplication(const std::string& id, const std::string& path);

}  // namespace pw::app
