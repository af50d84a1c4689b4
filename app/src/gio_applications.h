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
  bool registered;   // registered for the file's type; else it only opens files
};

// The content type of the file at `path`: read from the file system, else
// guessed from its name; empty when neither tells.
std::string contentTypeOf(const std::string& path);
// The applications for the content type of the file at `path`, in GIO's
// order, then every other installed application shown in menus that opens
// files, by name.
std::vector<ApplicationChoice> applicationsFor(const std::string& path);
// Launches the application `id` on `path`; the launch's error text, or
// nothing after a success.
std::optional<std::string> launchApplication(const std::string& id, const std::string& path);
// Runs the program at `program` with `path` as its argument; the error
// text, or nothing after a success.
std::optional<std::string> launchProgram(const std::string& program, const std::string& path);

// Opening a file in the default application of its type.
enum class DefaultLaunch {
  launched,
  noApplication,  // none is registered, or none that starts here (an application
                  // that runs in a terminal where no terminal is installed)
  failed,         // the application would not start
};
// Launches the default application for `path`'s type; when it needs a
// terminal and cannot start, the first other application of the type that
// starts on its own.
DefaultLaunch launchDefault(const std::string& path);

}  // namespace pw::app
