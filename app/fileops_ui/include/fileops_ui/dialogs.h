// The folder chooser the file-operation sheets open. The application's shows
// QFileDialog; tests script the answers.
#pragma once

#include <deque>
#include <optional>

#include <QString>
#include <QUrl>
#include <QWidget>

namespace pw::fileops::ui {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Lets the user pick one folder; `confirm` names the accepting button.
  // Nothing when the user cancels.
  virtual std::optional<QUrl> chooseFolder(QWidget* parent, const QString& confirm) = 0;
};

class SystemDialogs final : public Dialogs {
 public:
  std::optional<QUrl> chooseFolder(QWidget* parent, const QString& confirm) override;
};

// Answers with the queued answers, oldest first; cancels when none is left.
class ScriptedDialogs final : public Dialogs {
 public:
  std::deque<std::optional<QUrl>> answers;
  int asked = 0;
  std::optional<QUrl> chooseFolder(QWidget*, const QString&) override {
    ++asked;
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace pw::fileops::ui
