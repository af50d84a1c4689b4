// The message layered over the result area while it has no rows: the
// browsed folder's placeholder (reading, failed, filtered away, empty), the
// search's "正在搜索…" and "正在整理文件…", the unavailable scope and the
// empty result, each with the buttons that lead out of it.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

class QLabel;

#include "window/result_views.h"

namespace pw::window {
class BrowserController;
}

namespace pw::results_ui {

class EmptyState : public QWidget {
  Q_OBJECT
 public:
  explicit EmptyState(window::BrowserController& controller, QWidget* parent = nullptr);
  // Shows the message for the window now; hidden when there is none.
  void render();
  window::EmptyMessage message() const { return message_; }
  // The texts shown now, top to bottom, and the button titles.
  QStringList texts() const;
  QStringList buttons() const;
  // Presses the button titled `title`; false when there is none.
  bool press(const QString& title);
  // The shown line of text `text`; null when there is none.
  QLabel* line(const QString& text) const;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  // Builds the message again in a new palette: its symbols are tinted.
  void changeEvent(QEvent* event) override;

 private:
  // The facts beyond the window state: a searched catalogue being opened,
  // text still being indexed, an excluded within-folder, an unreadable
  // location.
  window::EmptyFacts facts() const;
  bool unreadable() const;
  // `results`: the texts of empty results, when those are the message.
  void build(const std::string& signature, const std::optional<window::EmptyResultsText>& results);

  window::BrowserController& controller_;
  window::EmptyMessage message_ = window::EmptyMessage::none;
  std::string signature_;
  QWidget* page_ = nullptr;
};

}  // namespace pw::results_ui
