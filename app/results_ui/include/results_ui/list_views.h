// The list display, the list title's tools and the list-options popover.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <memory>
#include <optional>
#include <string>

#include "results_ui/list_warm_up.h"
#include "table/column_layouts.h"
#include "table/file_table_view.h"

namespace pw::window {
class BrowserController;
}

namespace pw::results_ui {

// The list mode: the file table configured from the window, built anew
// whenever its layout key changes, and the pinch that sets the row height
// (touch-pad zoom and touch pinch alike). The table of search results is
// kept, hidden, while a folder shows, and made at idle once the warm-up
// has run, so that a search after a folder finds its table made.
class ResultList : public QWidget {
  Q_OBJECT
 public:
  ResultList(window::BrowserController& controller, table::ColumnLayouts& layouts,
             QWidget* parent = nullptr);
  void render();
  table::FileTableView& table() { return *table_; }
  // The key the table's column layout is kept under; none for search
  // results and while layouts are not remembered.
  const std::optional<std::string>& layoutKey() const { return key_; }
  // Tables put in place, made or kept.
  int tablesBuilt() const { return built_; }
  // The search results' table kept while a folder shows, if any.
  const table::FileTableView* keptSearchTable() const { return kept_; }
  // What a first page would load, warmed at idle once the list was shown.
  ListWarmUp& warmUp() { return warmUp_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Puts a table for the layout key in place; the search results' table
  // shown until now is kept when `keepOld`.
  void build(bool keepOld);
  // A new table for the layout key `key`, taking `first` as its first value.
  table::FileTableView* makeTable(const std::optional<std::string>& key,
                                  table::FileTableValue first);
  // Takes the kept search table as the table, if it would show what a new
  // table shows; else drops it.
  bool takeKept();
  // Makes the search table to keep, while a folder shows.
  void prepareSearchTable();
  // One step of a pinch at total magnification `m`.
  void pinchTo(double m);
  void pinchDone();

  window::BrowserController& controller_;
  table::ColumnLayouts& layouts_;
  table::FileTableView* table_ = nullptr;
  table::FileTableView* kept_ = nullptr;  // hidden; none while a search shows
  // The search layout saved when kept_ was kept or made: the one it shows.
  std::optional<QByteArray> keptLayout_;
  std::optional<std::string> key_;
  bool keyed_ = false;
  int built_ = 0;
  double nativeScale_ = 1;      // the touch-pad zoom so far
  std::optional<double> sent_;  // the last magnification passed on
  ListWarmUp warmUp_;
};

// The list title's controls: the file-operation menu, the hidden-items
// toggle and the folder refresh (folders), the list options, the running
// updates and "刷新" (search results).
class ListTitleTools : public QWidget {
  Q_OBJECT
 public:
  explicit ListTitleTools(window::BrowserController& controller, QWidget* parent = nullptr);
  void render();
  QToolButton& fileMenu() { return *menu_; }
  QToolButton& hiddenToggle() { return *hidden_; }
  QToolButton& folderRefresh() { return *reread_; }
  QToolButton& listOptions() { return *options_; }
  QPushButton& running() { return *running_; }
  QPushButton& refreshAll() { return *refresh_; }
  // The number of refreshes running, for "更新中 N"; hidden at 0.
  void setRunning(int64_t count);

 private:
  window::BrowserController& controller_;
  QToolButton* menu_;
  QToolButton* hidden_;
  QToolButton* reread_;
  QToolButton* options_;
  QPushButton* running_;
  QPushButton* refresh_;
};

// The list options: row height, grouping (folders), the shown columns and
// their reset. Shown while the window's flag is set; closing clears it.
class ColumnOptions : public QFrame {
  Q_OBJECT
 public:
  explicit ColumnOptions(window::BrowserController& controller, QWidget* parent = nullptr);
  void render();
  QLabel& heightText() { return *height_; }
  QPushButton& minus() { return *minus_; }
  QPushButton& plus() { return *plus_; }
  QPushButton& restoreHeight() { return *restore_; }
  QSlider& slider() { return *slider_; }
  QComboBox& grouping() { return *grouping_; }
  QLabel& groupingLabel() { return *groupingLabel_; }
  // The column toggles, 名称 first.
  std::vector<QCheckBox*> toggles() const;
  QPushButton& resetColumns() { return *reset_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuildToggles(bool folderShown);

  window::BrowserController& controller_;
  QLabel* height_;
  QPushButton* restore_;
  QPushButton* minus_;
  QSlider* slider_;
  QPushButton* plus_;
  QLabel* groupingLabel_;
  QComboBox* grouping_;
  QCheckBox* name_;
  QWidget* toggleBox_;
  std::vector<std::pair<browser::FileColumn, QCheckBox*>> toggles_;
  std::optional<bool> folderShown_;
  QPushButton* reset_;
};

}  // namespace pw::results_ui
