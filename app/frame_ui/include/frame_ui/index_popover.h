// The 「搜索与索引」 popover of the sidebar, 398 wide: pause and resume, the
// folder actions, the list of unreadable candidates, one section per search
// location (state, cache size, counters, the text issue list, commands),
// the excluded folders with "恢复", and below the list the note on content
// indexes. The folder chooser it opens is a free-standing QFileDialog.
//
// Its widgets stay while the registry's values change: every live counter
// only changes texts in place, and a new or departed location, warning or
// exclusion adds or removes its own row. The list keeps its scroll position,
// and the row under the pointer stays where it is when rows above it grow or
// shrink, so that a click aimed at a button lands on it.
#pragma once

#include <QFrame>
#include <QPointer>
#include <map>

#include "window/frame_actions.h"
#include "window/text_issue_list.h"

class QFileDialog;
class QLabel;
class QPushButton;
class QScrollArea;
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

class LocationSectionView;

class IndexPopover : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kWidth = 398;
  static constexpr int kListHeight = 338;
  // The list is never made shorter than this to fit a small screen.
  static constexpr int kShortestList = 120;

  IndexPopover(window::FrameActions& actions, QWidget* parent);
  ~IndexPopover() override;
  // Shows the registry's values now.
  void render();
  // Places the popover beside `button`'s trailing edge, inside the available
  // area of the screen that holds `button`'s window, and keeps it there as
  // its height changes; the list gets shorter when the screen is too low.
  void placeBeside(QWidget* button);
  // The shown button titled `text` (the n-th of that title); null if none.
  QPushButton* button(const QString& text, int nth = 0) const;
  // Every shown text line, top to bottom (tests).
  QStringList texts() const;
  // The shown line of text `text`; null when there is none.
  QLabel* shownLine(const QString& text) const;
  TextIssueView* issues(const QUuid& location) const;
  QScrollArea* list() const { return scroll_; }
  QLabel* footnote() const { return footnote_; }

 signals:
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;
  // A new layout (the style's fonts once shown, a row that wraps anew)
  // fits the popover again: its wrapped lines get their height.
  bool event(QEvent* event) override;

 private:
  // One row of the list: a warning, a location's section with the divider
  // under it, the exclusions' heading or an exclusion.
  struct Row {
    std::string key;
    QWidget* widget = nullptr;
  };
  void apply(const window::IndexPane& pane);
  void updateList(const window::IndexPane& pane);
  QWidget* exclusionRow(const std::string& path, QWidget* parent);
  TextIssueView* issueView(const window::LocationSection& section, QWidget* parent);
  // The row under the pointer, else the first one in view, and its top in
  // the list's viewport.
  std::optional<std::pair<QWidget*, int>> anchor() const;
  // Lays the list out now and scrolls it so that `anchor` keeps its top.
  void keep(const std::optional<std::pair<QWidget*, int>>& anchor);
  // The height the contents need at the popover's width; resized to it and
  // placed again.
  void fit();

  window::FrameActions& actions_;
  QVBoxLayout* frame_;
  QPushButton* pause_;
  QPushButton* excludeCurrent_;
  QPushButton* authorise_;
  QPushButton* exclude_;
  QScrollArea* scroll_;
  QWidget* listBody_;
  QVBoxLayout* entries_;
  QLabel* footnote_;
  std::vector<Row> rows_;
  std::map<QUuid, LocationSectionView*> sections_;
  std::optional<window::IndexPane> shown_;
  std::map<QUuid, std::unique_ptr<window::TextIssueList>> issueLists_;
  std::map<QUuid, QPointer<TextIssueView>> issueViews_;
  QPointer<QWidget> anchorButton_;
  int listHeight_ = kListHeight;

  friend class LocationSectionView;
};

// Opens the chooser for `actions.folderChoice()` at its start folder, else
// at the home folder: prompt "排除" or "允许搜索", its message, and when
// adding the text-index checkbox; dates in folderChooserDate()'s form.
// Answered through folderChosen(); the dialog deletes itself.
QFileDialog* openFolderChooser(window::FrameActions& actions, QWidget* parent);
// A date as the folder chooser shows it: "2026/12/29 10:43".
QString folderChooserDate(const QDateTime& when);

}  // namespace pw::frame_ui
