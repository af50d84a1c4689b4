// The 「搜索与索引」 popover of the sidebar, 398 wide: pause and resume, the
// folder actions, the list of unreadable candidates, one section per search
// location (state, cache size, counters, the text issue list, commands),
// the excluded folders with "恢复", and the note on content indexes. The
// folder chooser it opens is a free-standing QFileDialog.
#pragma once

#include <QFrame>
#include <QPointer>
#include <map>

#include "window/frame_actions.h"
#include "window/text_issue_list.h"

class QFileDialog;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace pw::frame_ui {

// "查看未收录原因（最多 100 项）": a disclosure over a TextIssueList.
class TextIssueView : public QWidget {
  Q_OBJECT

 public:
  TextIssueView(window::TextIssueList& list, QWidget* parent);
  QToolButton* toggle() const { return toggle_; }
  QStringList lines() const;

 private:
  void render();
  window::TextIssueList& list_;
  QToolButton* toggle_;
  QWidget* body_;
  QVBoxLayout* lines_;
};

class IndexPopover : public QFrame {
  Q_OBJECT

 public:
  IndexPopover(window::FrameActions& actions, QWidget* parent);
  ~IndexPopover() override;
  void render();
  // The shown button titled `text` (the n-th of that title); null if none.
  QPushButton* button(const QString& text, int nth = 0) const;
  // Every shown text line, top to bottom (tests).
  QStringList texts() const;
  TextIssueView* issues(const QUuid& location) const;

 signals:
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild(const window::IndexPane& pane);
  QWidget* section(const window::LocationSection& section, QWidget* parent);
  window::FrameActions& actions_;
  QVBoxLayout* frame_;
  QWidget* body_ = nullptr;
  QVBoxLayout* content_ = nullptr;
  std::optional<window::IndexPane> shown_;
  std::map<QUuid, std::unique_ptr<window::TextIssueList>> issueLists_;
  std::map<QUuid, QPointer<TextIssueView>> issueViews_;
};

// Opens the chooser for `actions.folderChoice()`: prompt "排除" or "允许搜索",
// its message, and when adding the text-index checkbox. Answered through
// folderChosen(); the dialog deletes itself.
QFileDialog* openFolderChooser(window::FrameActions& actions, QWidget* parent);

}  // namespace pw::frame_ui
