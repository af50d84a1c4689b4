// The desktop's handling of files for the browser windows: opening a file
// in its default application, showing it in the file manager, and "打开方式…"
// (a small dialog listing the applications GIO registers for the file's
// type and the other applications that open files, launching the chosen one
// or a program the user picks).
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "window/workspace_actions.h"

class QDialog;
class QWidget;

namespace pw::app {

class DesktopWorkspace final : public window::Workspace {
 public:
  // Through GIO's default application for the file's type.
  window::OpenOutcome open(const std::string& path) override;
  // Through org.freedesktop.FileManager1.ShowItems on the session bus; the
  // enclosing folder opened when no file manager answers.
  void reveal(const std::string& path) override;
  void openWith(const QObject* window, const std::string& path,
                std::function<void(std::optional<std::string>)> done) override;
};

// The open-with dialog over `parent` (window-modal) for `path`, listing
// `choices`: those registered for the file's type first, then the other
// applications under "其他应用程序". Choosing one and "打开" launches it
// through `launch`; "选择程序…" asks for a program file and runs it on the
// file through `launchProgram`; either's error goes to `done`. "取消" calls
// nothing.
struct ApplicationEntry {
  std::string id, name;
  bool registered = true;  // for the file's type; else it only opens files
};
QDialog* openWithDialog(
    QWidget* parent, const std::string& path, const std::vector<ApplicationEntry>& choices,
    std::function<std::optional<std::string>(const std::string& id)> launch,
    std::function<std::optional<std::string>(const std::string& program)> launchProgram,
    std::function<void(std::optional<std::string>)> done);

}  // namespace pw::app
