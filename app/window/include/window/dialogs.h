// The panels a window asks the user through: the application shows
// QFileDialog, tests script the answers. Main thread.
#pragma once

#include <QObject>
#include <deque>
#include <optional>
#include <string>

namespace pw::window {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A save panel over `window` (may be null) suggesting the file name
  // `suggested`: the chosen path, none when the user cancels.
  virtual std::optional<std::string> saveFile(QObject* window, const std::string& suggested) = 0;
};

// Answers with the queued answers, oldest first; cancels when none is left.
class ScriptedDialogs final : public Dialogs {
 public:
  std::optional<std::string> saveFile(QObject*, const std::string& suggested) override {
    suggestions.push_back(suggested);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<std::optional<std::string>> answers;
  std::deque<std::string> suggestions;  // what each panel suggested
};

}  // namespace pw::window
