/*
 * Shows the window's results as a table, with a row of tool buttons and a popup for row height,
 * grouping and columns. State flows one way: each render() copies it from the controller, while
 * clicks, gestures and table signals call controller methods, whose effect comes back with a later
 * render. ResultList holds up to two tables, the one on screen and a hidden one kept for searches,
 * and swaps them when the saved-layout key changes. The first table is created by the first
 * render(), not by the constructor.
 */
#include "results_ui/list_views.h"

#include <QGestureEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPinchGesture>
#include <QVBoxLayout>
#include <cmath>
#include <utility>

#include "browser/folder_grouping.h"
#include "preview/palette.h"
#include "results_ui/tile_look.h"
#include "table/symbol_icon.h"
#include "window/browser_controller.h"
#include "window/result_views.h"

namespace pw::results_ui {

namespace {

// Magnifications closer than this to the last one passed on are dropped.
constexpr double kMinimumScaleChange = 0.01;

// The table's value of the window; without its rows when `shown` holds
// them already (the same revision): the table keeps its own.
table::FileTableValue tableValue(const window::WindowState& s,
                                 const table::FileTableView* shown = nullptr) {
  table::FileTableValue value;
  value.revision = s.browser.rowRevision();
  // Empty `files` can therefore mean unchanged rows as well as no results; the revision tells the
  // two apart. A table that is new or coming back from being kept is given no `shown` and gets its
  // rows in full.
  if (!shown || shown->fileModel().value().revision != value.revision) {
    value.files = s.browser.results();
  }
  value.selectedIndex = s.selectedIndex();
  value.selectedIDs = s.selected.ids;
  value.rowHeight = s.rowHeight;
  auto offline = s.browser.offline();
  value.offline.assign(offline.begin(), offline.end());
  value.starred = s.browser.starred();
  value.searching = !s.browser.directory();
  value.dragEnabled = !s.selectAllHits;
  value.keyword = s.browser.query;
  for (const auto& [at, title] : s.headers) value.headers.emplace(at, title);
  for (const auto& [id, depth] : s.depths) value.depths.emplace(id, depth);
  value.expanded = s.expanded;
  value.columns = s.columns;
  value.sortOrder = s.browser.sortOrder();
  value.reset = s.columnReset;
  return value;
}

QFont headline(QFont font) {
  font.setPixelSize(13);
  font.setBold(true);
  return font;
}

void quiet(QWidget* widget) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, preview::muted(p));
  widget->setPalette(p);
}

QToolButton* symbolButton(const char* symbol, const QString& tip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  // Kept beside the icon so that ListTitleTools::render() can tell which symbol is showing.
  button->setProperty("symbol", QString(symbol));
  button->setIcon(tintedSymbol(symbol, preview::muted(button->palette())));
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  return button;
}

}  // namespace

// ---------------------------------------------------------------- the list

ResultList::ResultList(window::BrowserController& controller, table::ColumnLayouts& layouts,
                       QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      layouts_(layouts),
      warmUp_(*this, controller.state().rowHeight) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // Once the warm-up is over, the search table is made ahead of time, so the first search need not
  // wait for one.
  warmUp_.whenDone([this] { prepareSearchTable(); });
}

void ResultList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once, after the window's first frames: a later showing finds it warm.
  warmUp_.schedule(ListWarmUp::kPause);
}

// Puts a table for key_ in the layout; render() has to set key_ first. `keepOld` says that the old
// table was the one without a key.
void ResultList::build(bool keepOld) {
  const auto& s = controller_.state();
  ++built_;
  // No events reach this filter from a table being torn down.
  if (auto* old = std::exchange(table_, nullptr)) {
    // At most one table is kept. With kept_ already filled, the old one is deleted even when
    // keepOld is set.
    if (keepOld && !kept_) {
      // The search results' table: kept for the next search.
      layout()->removeWidget(old);
      old->hide();
      kept_ = old;
      // The layout saved under "" at this moment; takeKept() compares it with the one saved later
      // to notice a change.
      keptLayout_ = layouts_.load("");
    } else {
      delete old;
    }
  }
  // A search after a folder takes the table kept for it.
  if (!key_ && takeKept()) return;
  table_ = makeTable(key_, tableValue(s));
  layout()->addWidget(table_);
}

bool ResultList::takeKept() {
  if (!kept_) return false;
  // kept_ is emptied before anything else, so the table has one holder on either path: it becomes
  // table_, or it is deleted and build() makes a new one.
  table::FileTableView* kept = std::exchange(kept_, nullptr);
  // It is taken only where a new table would show the same: the columns
  // saved are those it restored (another window may have saved others
  // meanwhile), and it has the window's columns, row height and reset count
  // (it would follow a change of them, and save the result over the saved
  // layout, where a new table starts from that layout).
  const table::FileTableValue& was = kept->fileModel().value();
  const auto& s = controller_.state();
  if (layouts_.load("") != keptLayout_ || was.reset != s.columnReset ||
      was.rowHeight != s.rowHeight || was.columns != s.columns) {
    delete kept;
    return false;
  }
  table_ = kept;
  layout()->addWidget(table_);
  // As a new table: at the top, its first value whole.
  table_->scrollToTop();
  table_->update(tableValue(s));
  table_->show();
  return true;
}

void ResultList::prepareSearchTable() {
  // Does nothing if a table is already kept, if none is on screen, or if the one on screen has no
  // key: that one can itself be kept when a folder's layout replaces it.
  if (kept_ || !table_ || !key_) return;
  // Starts from the full value to carry over the columns, row height and reset count, which
  // takeKept() compares. What belongs to the present rows and query is then blanked.
  table::FileTableValue empty = tableValue(controller_.state());
  empty.files.clear();
  empty.selectedIndex.reset();
  empty.selectedIDs.clear();
  empty.headers.clear();
  empty.depths.clear();
  empty.expanded.clear();
  empty.searching = true;
  empty.keyword.clear();
  empty.revision = 0;
  kept_ = makeTable(std::nullopt, std::move(empty));
  // This table is not in the layout. Without an explicit hide, Qt would show it together with its
  // parent the next time the parent is shown.
  kept_->hide();
  keptLayout_ = layouts_.load("");
}

table::FileTableView* ResultList::makeTable(const std::optional<std::string>& key,
                                            table::FileTableValue first) {
  auto* table = new table::FileTableView(this);
  table->setFrameShape(QFrame::NoFrame);
  // The saved header state is restored over the model's columns, so the
  // table takes its first value before its layout.
  table->update(std::move(first));
  table->rememberLayout(layouts_, key.value_or(""));
  auto& c = controller_;
  connect(table, &table::FileTableView::selectionChosen, this,
          [&c](std::vector<BrowserFile> files, QString focus) {
            std::optional<std::string> id;
            if (!focus.isEmpty()) id = focus.toStdString();
            c.chooseRows(files, id);
          });
  connect(table, &table::FileTableView::opened, this,
          [&c](BrowserFile file) { c.openItem(file, false); });
  connect(table, &table::FileTableView::expandRequested, this,
          [&c](BrowserFile file) { c.toggleExpansion(file); });
  connect(table, &table::FileTableView::moreRequested, this,
          [&c](BrowserFile file) { c.loadMore(file, 0, false, false); });
  connect(
      table, &table::FileTableView::sortChosen, this,
      [&c](std::vector<browser::SortDescriptor> order) { c.chooseSortOrder(std::move(order)); });
  connect(table, &table::FileTableView::columnsChosen, this,
          [&c](browser::ColumnChoices choices) { c.setColumns(std::move(choices)); });
  table->setActions([&c](const BrowserFile* row) {
    // A null row asks for the general edit actions, a row for its own; both are converted to the
    // table's action type.
    std::vector<window::FileAction> actions = row ? c.actions(*row) : c.editActions(nullptr, true);
    std::vector<table::FileAction> out;
    for (auto& action : actions) {
      out.push_back({QString::fromStdString(action.title), std::move(action.perform)});
    }
    return out;
  });
  table->viewport()->grabGesture(Qt::PinchGesture);
  // Gestures may arrive at the viewport or at the table itself, so both are watched and
  // eventFilter() checks for both.
  table->viewport()->installEventFilter(this);
  table->installEventFilter(this);
  return table;
}

void ResultList::render() {
  const auto& s = controller_.state();
  std::optional<std::string> key;
  // The key is the folder only while layouts are remembered; searches and, with the setting off,
  // folders have none. Going from /a to /b thus swaps the table with the setting on and keeps the
  // same one with it off.
  if (s.rememberLayout && s.browser.directory()) key = s.browser.directory();
  if (!table_ || !keyed_ || key != key_) {
    const bool searchShown = table_ && keyed_ && !key_;
    key_ = key;
    keyed_ = true;
    build(searchShown);
  }
  // Right after build() the table already has this revision, so this second update carries no
  // rows.
  table_->update(tableValue(s, table_));
}

bool ResultList::eventFilter(QObject* watched, QEvent* event) {
  if (table_ && (watched == table_ || watched == table_->viewport())) {
    if (event->type() == QEvent::NativeGesture) {
      auto* gesture = static_cast<QNativeGestureEvent*>(event);
      gesture->accept();  // taken here, not passed on to the parents
      switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
          nativeScale_ = 1;
          return true;
        case Qt::ZoomNativeGesture:
          // Each event brings only its own change, so the factors are multiplied up: two steps of
          // 0.1 give 1.1, then 1.21.
          nativeScale_ *= 1 + gesture->value();
          pinchTo(nativeScale_);
          return true;
        case Qt::EndNativeGesture:
          pinchDone();
          return true;
        default:
          break;
      }
    }
    if (event->type() == QEvent::Gesture) {
      auto* gestures = static_cast<QGestureEvent*>(event);
      if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
        if (pinch->state() == Qt::GestureFinished || pinch->state() == Qt::GestureCanceled) {
          pinchDone();
        } else {
          // Already the total since the gesture began, so pinchTo() gets the same kind of number
          // from both gesture sources.
          pinchTo(pinch->totalScaleFactor());
        }
        gestures->accept(pinch);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ResultList::pinchTo(double m) {
  // The comparison is with the last value sent, not the last received, so slow movement still adds
  // up: after 1.00, 1.006 is dropped and 1.012 goes through. The first value of a gesture is
  // always sent, as sent_ is empty.
  if (sent_ && std::abs(m - *sent_) < kMinimumScaleChange) return;
  sent_ = m;
  controller_.pinch(m);
}

void ResultList::pinchDone() {
  // Both are reset for the next pinch, which could otherwise start from the old total or have its
  // first value dropped. pinchEnded() is called even if no value was sent.
  nativeScale_ = 1;
  sent_.reset();
  controller_.pinchEnded();
}

// ---------------------------------------------------------------- title tools

ListTitleTools::ListTitleTools(window::BrowserController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto& c = controller_;
  menu_ = symbolButton("ellipsis.circle", "文件操作", this);
  menu_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menu_);
  // Refilled at each opening, so the entries match the state at that moment.
  connect(menu, &QMenu::aboutToShow, menu, [menu, &c] {
    menu->clear();
    for (auto& action : c.editActions(nullptr, false)) {
      QAction* item = menu->addAction(QString::fromStdString(action.title));
      // `perform` is copied because the list the loop runs over is gone by the time an entry is
      // clicked.
      QObject::connect(item, &QAction::triggered, menu, [perform = action.perform] {
        if (perform) perform();
      });
    }
  });
  menu_->setMenu(menu);
  hidden_ = symbolButton("eye.slash", "显示隐藏项目", this);
  connect(hidden_, &QToolButton::clicked, this, [&c] { c.setShowHidden(!c.state().showHidden); });
  reread_ = symbolButton("arrow.clockwise", "重新读取文件夹", this);
  connect(reread_, &QToolButton::clicked, this, [&c] { c.refreshFolder(); });
  options_ = symbolButton("slider.horizontal.3", "列表选项", this);
  connect(options_, &QToolButton::clicked, this, [&c] { c.setColumnSettings(true); });
  running_ = new QPushButton(this);
  running_->setFlat(true);
  running_->hide();
  connect(running_, &QPushButton::clicked, this, [&c] { c.openSearchSettings(); });
  refresh_ = new QPushButton("刷新", this);
  refresh_->setFlat(true);
  connect(refresh_, &QPushButton::clicked, this, [&c] { c.refreshLocations(); });
  for (QWidget* w :
       std::initializer_list<QWidget*>{running_, refresh_, hidden_, reread_, menu_, options_}) {
    row->addWidget(w);
  }
}

void ListTitleTools::render() {
  const auto& s = controller_.state();
  bool folder = s.browser.directory().has_value();
  const char* symbol = window::hiddenItemsSymbol(s.showHidden);
  QColor tone = s.showHidden ? preview::teal(palette()) : preview::muted(palette());
  // Redraws the icon only when its symbol or colour differs. On the first render no tone is stored
  // yet, so the icon is drawn then.
  if (hidden_->property("symbol").toString() != symbol ||
      hidden_->property("tone").value<QColor>() != tone) {
    hidden_->setProperty("symbol", QString(symbol));
    hidden_->setProperty("tone", tone);
    hidden_->setIcon(tintedSymbol(symbol, tone));
  }
  hidden_->setVisible(folder);
  reread_->setVisible(folder);
  refresh_->setVisible(!folder);
  setRunning(static_cast<int64_t>(controller_.services().registry.runningCount()));
}

void ListTitleTools::setRunning(int64_t count) {
  running_->setText("更新中 " + QString::number(static_cast<long long>(count)));
  // A count of 3 reads "更新中 3"; at zero the button is hidden.
  running_->setVisible(count > 0);
}

// ---------------------------------------------------------------- options

ColumnOptions::ColumnOptions(window::BrowserController& controller, QWidget* parent)
    : QFrame(parent, Qt::Popup), controller_(controller) {
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(240);
  auto& c = controller_;
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(10);
  stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel("行高", this);
  title->setFont(headline(title->font()));
  header->addWidget(title);
  height_ = new QLabel(this);
  QFont digits = height_->font();
  digits.setStyleHint(QFont::Monospace);
  height_->setFont(digits);
  quiet(height_);
  header->addWidget(height_);
  header->addStretch();
  restore_ = new QPushButton("还原", this);
  restore_->setFlat(true);
  restore_->setToolTip("还原默认行高（Ctrl+0）");
  restore_->setStyleSheet("QPushButton { color: palette(link); border: none; }");
  connect(restore_, &QPushButton::clicked, this, [&c] { c.resizeRows(20); });
  header->addWidget(restore_);
  stack->addLayout(header);

  auto* sizes = new QHBoxLayout();
  minus_ = new QPushButton(this);
  minus_->setFlat(true);
  minus_->setIcon(table::symbolIcon("minus"));
  minus_->setToolTip("缩小（Ctrl+−）");
  minus_->setAccessibleName("缩小");
  connect(minus_, &QPushButton::clicked, this, [&c] { c.stepRows(-2); });
  slider_ = new QSlider(Qt::Horizontal, this);
  // Set before valueChanged is connected: raising the minimum moves the slider from 0 to 18, which
  // would otherwise reach the controller as a resize. render() uses the same limits for the minus
  // and plus buttons.
  slider_->setRange(18, 48);
  slider_->setSingleStep(2);
  slider_->setPageStep(2);
  slider_->setAccessibleName("行高");
  connect(slider_, &QSlider::valueChanged, this, [&c](int value) { c.resizeRows(value); });
  plus_ = new QPushButton(this);
  plus_->setFlat(true);
  plus_->setIcon(table::symbolIcon("plus"));
  plus_->setToolTip("放大（Ctrl++）");
  plus_->setAccessibleName("放大");
  connect(plus_, &QPushButton::clicked, this, [&c] { c.stepRows(2); });
  sizes->addWidget(minus_);
  sizes->addWidget(slider_, 1);
  sizes->addWidget(plus_);
  stack->addLayout(sizes);

  auto line = [this] {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    return divider;
  };
  stack->addWidget(line());

  auto* group = new QHBoxLayout();
  groupingLabel_ = new QLabel("分组", this);
  grouping_ = new QComboBox(this);
  for (browser::FileGrouping g : browser::kAllGroupings) grouping_->addItem(browser::title(g));
  // activated comes only from the user's choice, not from render() setting the text. The entry's
  // text itself is passed on as the grouping, and render() finds the entry again by that text.
  connect(grouping_, &QComboBox::activated, this,
          [this, &c](int) { c.setGrouping(grouping_->currentText().toStdString()); });
  group->addWidget(groupingLabel_);
  group->addWidget(grouping_, 1);
  stack->addLayout(group);

  auto* shown = new QLabel("显示列", this);
  shown->setFont(headline(shown->font()));
  stack->addWidget(shown);
  name_ = new QCheckBox("名称", this);
  name_->setChecked(true);
  name_->setEnabled(false);
  stack->addWidget(name_);
  toggleBox_ = new QWidget(this);
  auto* toggleColumn = new QVBoxLayout(toggleBox_);
  toggleColumn->setContentsMargins(0, 0, 0, 0);
  toggleColumn->setSpacing(10);
  stack->addWidget(toggleBox_);
  stack->addWidget(line());

  auto* hint = new QLabel("拖动表头调整顺序，拖动分隔线调整列宽。横向滚动可查看更多列。", this);
  hint->setWordWrap(true);
  QFont callout = hint->font();
  callout.setPixelSize(12);
  hint->setFont(callout);
  quiet(hint);
  stack->addWidget(hint);
  reset_ = new QPushButton("还原默认列", this);
  connect(reset_, &QPushButton::clicked, this, [&c] { c.resetColumns(); });
  stack->addWidget(reset_, 0, Qt::AlignLeft);
}

// The set of boxes is made for one value of folderShown. New boxes start unchecked; render() sets
// their marks straight afterwards.
void ColumnOptions::rebuildToggles(bool folderShown) {
  for (auto& [column, box] : toggles_) {
    box->hide();
    box->deleteLater();  // a toggle may be the sender of the change that led here
  }
  toggles_.clear();
  auto& c = controller_;
  for (const auto& toggle : window::columnToggles(c.state().columns, folderShown)) {
    auto* box = new QCheckBox(QString::fromStdString(toggle.title), toggleBox_);
    browser::FileColumn column = toggle.column;
    connect(box, &QCheckBox::toggled, this, [&c, column](bool on) {
      // The columns are read when the box is toggled, not when it is made, so changes in between
      // are kept.
      c.setColumns(window::toggledColumns(c.state().columns, column, on));
    });
    toggleBox_->layout()->addWidget(box);
    toggles_.emplace_back(column, box);
  }
}

void ColumnOptions::render() {
  const auto& s = controller_.state();
  bool folder = s.browser.directory().has_value();
  if (folderShown_ != folder) {
    folderShown_ = folder;
    rebuildToggles(folder);
  }
  height_->setText(QString::fromStdString(window::rowHeightText(s.rowHeight)));
  minus_->setEnabled(s.rowHeight > 18);
  plus_->setEnabled(s.rowHeight < 48);
  {
    // Without the block, setValue() would emit valueChanged and call resizeRows() from inside a
    // render.
    QSignalBlocker block(slider_);
    slider_->setValue(static_cast<int>(s.rowHeight));
  }
  groupingLabel_->setVisible(folder);
  grouping_->setVisible(folder);
  {
    QSignalBlocker block(grouping_);
    grouping_->setCurrentText(QString::fromStdString(s.grouping));
  }
  auto wanted = window::columnToggles(s.columns, folder);
  // Boxes and wanted marks are paired by position, which relies on columnToggles() giving the same
  // order for the same folder flag, whatever columns are chosen.
  for (size_t i = 0; i < toggles_.size() && i < wanted.size(); ++i) {
    QSignalBlocker block(toggles_[i].second);
    toggles_[i].second->setChecked(wanted[i].on);
  }
  // A popup is its own window, so no parent layout refits it when the grouping row appears or
  // disappears.
  adjustSize();
}

std::vector<QCheckBox*> ColumnOptions::toggles() const {
  std::vector<QCheckBox*> out{name_};
  for (const auto& [column, box] : toggles_) out.push_back(box);
  return out;
}

void ColumnOptions::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // A popup also closes itself, for instance on a click outside it, and the state must follow. The
  // check avoids a second call when the state already says closed.
  if (controller_.state().columnSettings) controller_.setColumnSettings(false);
}

}  // namespace pw::results_ui
