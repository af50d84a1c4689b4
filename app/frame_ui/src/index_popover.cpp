/*
 * Builds the popover for search and indexing settings, and the folder chooser dialog beside it.
 * IndexPopover takes a pane of plain values from FrameActions, compares it with the one it shows
 * and, on a difference, updates its widgets in place: rows are reused by key, the scroll position
 * is held on one row, and the popup is sized and placed again. Clicks go the other way, as calls
 * on FrameActions. A LocationSectionView stands for one location and works directly on the
 * popover's maps of issue lists and issue views.
 */
#include "frame_ui/index_popover.h"

#include <QCheckBox>
#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "frame_ui/frame_icons.h"
#include "preview/palette.h"

namespace pw::frame_ui {

namespace {

const QColor kOrange{0xff, 0x95, 0x00};

QString q(const std::string& text) { return QString::fromStdString(text); }

// A wrapping label; without a colour it keeps the palette's own. Wrapping makes the height depend
// on the width, which is why keep() and fit() ask the layouts for a height at a given width.
QLabel* line(const QString& text, QWidget* parent, const QColor* colour = nullptr,
             int pixels = 13) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPixelSize(pixels);
  label->setFont(f);
  if (colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, *colour);
    label->setPalette(p);
  }
  return label;
}

// A line with the "lock" symbol in front, in orange.
QWidget* warning(const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);
  auto* icon = new QLabel(row);
  icon->setProperty("symbol", "lock");
  icon->setPixmap(frameIcon("lock", kOrange).pixmap(13, 13));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* label = line(text, row, &kOrange);
  // LocationSectionView finds the label again by this name when it changes the text.
  label->setObjectName("text");
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

// --- text issues ---------------------------------------------------------------

TextIssueView::TextIssueView(window::TextIssueList& list, QWidget* parent)
    : QWidget(parent), list_(list) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  toggle_ = new QToolButton(this);
  toggle_->setText(window::TextIssueList::kTitle);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setAutoRaise(true);
  toggle_->setCheckable(true);
  // The click goes to the list alone; the arrow and the body follow in render(), from the list's
  // own state.
  connect(toggle_, &QToolButton::toggled, this, [this](bool open) { list_.setExpanded(open); });
  column->addWidget(toggle_);
  body_ = new QWidget(this);
  lines_ = new QVBoxLayout(body_);
  lines_->setContentsMargins(16, 0, 0, 0);
  lines_->setSpacing(4);
  column->addWidget(body_);
  connect(&list_, &window::TextIssueList::changed, this, &TextIssueView::render);
  render();
}

// Draws the whole view again from the list. setChecked() with the state the button already has
// emits no toggled(), so a redraw that follows a click does not call setExpanded() a second time.
void TextIssueView::render() {
  toggle_->setChecked(list_.expanded());
  toggle_->setArrowType(list_.expanded() ? Qt::DownArrow : Qt::RightArrow);
  body_->setVisible(list_.expanded());
  while (QLayoutItem* item = lines_->takeAt(0)) {
    // takeAt() gives up the item but leaves its widget a child of body_, so both are deleted;
    // deleting the item alone would leave the old label on show.
    delete item->widget();
    delete item;
  }
  for (const auto& message : list_.messages()) {
    auto* label = line(q(message), body_, nullptr, 11);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines_->addWidget(label);
  }
}

// Reads the texts back from the labels in layout order, also while the body is collapsed.
QStringList TextIssueView::lines() const {
  QStringList out;
  for (int i = 0; i < lines_->count(); ++i) {
    if (auto* label = qobject_cast<QLabel*>(lines_->itemAt(i)->widget())) out << label->text();
  }
  return out;
}

// --- one location -----------------------------------------------------------

// A location's lines, kept while the location is listed; showSection() shows new
// values in the same widgets.
class LocationSectionView : public QWidget {
 public:
  // Builds every widget once and leaves the varying texts empty. showSection() must follow before
  // the view means anything, since folder_ and the visibility of the parts come from there;
  // updateList() calls it right after construction.
  LocationSectionView(IndexPopover& popover, QWidget* parent) : QWidget(parent), popover_(popover) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    const QColor muted = preview::muted(palette());

    auto* title = new QWidget(this);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(5);
    icon_ = new QLabel(title);
    titleRow->addWidget(icon_, 0, Qt::AlignTop);
    path_ = line({}, title);
    QFont medium = path_->font();
    medium.setWeight(QFont::Medium);
    path_->setFont(medium);
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titleRow->addWidget(path_, 1);
    column->addWidget(title);

    catalogue_ = new QWidget(this);
    block_ = new QVBoxLayout(catalogue_);
    block_->setContentsMargins(0, 0, 0, 0);
    block_->setSpacing(7);
    auto* status = new QWidget(catalogue_);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    status_ = line({}, status);
    statusRow->addWidget(status_);
    statusRow->addStretch(1);
    cache_ = line({}, status, &muted, 12);
    statusRow->addWidget(cache_);
    block_->addWidget(status);
    unreadable_ = warning({}, catalogue_);
    block_->addWidget(unreadable_);
    counters_ = line({}, catalogue_);
    block_->addWidget(counters_);
    oldLayout_ =
        line("仅限原有 TXT 和 Markdown。关闭后重新开启可授权更多格式。", catalogue_, &muted, 12);
    block_->addWidget(oldLayout_);
    // Four widgets are in the block here (status, unreadable, counters, old layout), so this is 4:
    // the issue list goes in at index 4, above the note added next. Adding a widget earlier in the
    // block moves it along by itself.
    issuesAt_ = block_->count();
    noTextNote_ = line(
        "开启后在本机保存未加密的词项和摘要。支持文本、代码、Office 和 ZIP "
        "目录。PDF 和图片识别依赖 Poppler 和 Tesseract。",
        catalogue_, &muted, 11);
    block_->addWidget(noTextNote_);
    textSwitch_ = new QPushButton(catalogue_);
    // folder_ is read at the click, not when connecting, so the button acts on the folder last
    // given to showSection().
    connect(textSwitch_, &QPushButton::clicked, this,
            [this] { popover_.actions_.switchText(folder_); });
    block_->addWidget(textSwitch_, 0, Qt::AlignLeft);
    column->addWidget(catalogue_);

    error_ = line({}, this, &kOrange);
    column->addWidget(error_);

    auto* commands = new QWidget(this);
    auto* commandRow = new QHBoxLayout(commands);
    commandRow->setContentsMargins(0, 0, 0, 0);
    commandRow->setSpacing(6);
    // Appends one command button. The view is the context of the connection, so the connection
    // ends with the view.
    auto add = [&](const QString& text, auto action) {
      auto* button = new QPushButton(text, commands);
      connect(button, &QPushButton::clicked, this, action);
      commandRow->addWidget(button);
      return button;
    };
    // A reference captured by reference refers to the object behind it, here the popover's
    // actions, so the lambdas below may outlive this local name.
    auto& actions = popover_.actions_;
    cancel_ = add("取消更新", [this, &actions] { actions.cancelUpdate(folder_); });
    recheck_ = add("重新核对", [this, &actions] { actions.recheck(folder_); });
    rebuild_ = add("重建", [this, &actions] { actions.rebuild(folder_); });
    rebuild_->setToolTip("重新读取所有可访问项目并重建此位置的搜索缓存，保留收藏和正文设置。");
    remove_ = add({}, [this, &actions] { actions.removeLocation(folder_); });
    commandRow->addStretch(1);
    column->addWidget(commands);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setForegroundRole(QPalette::Mid);
    column->addWidget(divider);
  }

  // Brings every widget in line with `s`. Parts without a value are hidden and keep their old
  // text, so each part needs its visibility set on each call, not just when it has something to
  // show.
  void showSection(const window::LocationSection& s) {
    folder_ = s.folder;
    // The pixmap is made again just when the symbol changes; symbol_ starts empty, so the first
    // symbol that is not empty draws it.
    if (symbol_ != s.symbol) {
      symbol_ = s.symbol;
      icon_->setProperty("symbol", q(s.symbol));
      icon_->setPixmap(frameIcon(q(s.symbol), preview::ink(palette())).pixmap(14, 14));
    }
    setText(path_, q(s.title));
    path_->setToolTip(q(s.title));
    catalogue_->setVisible(s.catalogue);
    setText(status_, q(s.status));
    showText(cache_, s.cache);
    unreadable_->setVisible(s.unreadable.has_value());
    // unreadable_ is the row with the lock icon; the text sits in the label named by warning().
    if (s.unreadable) setText(unreadable_->findChild<QLabel*>("text"), q(*s.unreadable));
    showText(counters_, s.counters);
    oldLayout_->setVisible(s.oldLayout);
    noTextNote_->setVisible(s.noTextNote);
    issues(s);
    textSwitch_->setVisible(s.textSwitch.has_value());
    if (s.textSwitch) textSwitch_->setText(q(*s.textSwitch));
    textSwitch_->setEnabled(s.textSwitchEnabled);
    showText(error_, s.error);
    cancel_->setVisible(s.running);
    // While an update runs, cancelling is the one command offered; otherwise the other three are.
    for (QPushButton* b : {recheck_, rebuild_, remove_}) b->setVisible(!s.running);
    recheck_->setEnabled(s.recheckEnabled);
    rebuild_->setEnabled(s.rebuildEnabled);
    remove_->setText(q(s.removeTitle));
  }

 private:
  // Leaves a label alone when its text is the same, so a refresh does not disturb a selection made
  // with the mouse.
  static void setText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
  }
  static void showText(QLabel* label, const std::optional<std::string>& text) {
    label->setVisible(text.has_value());
    if (text) setText(label, q(*text));
  }
  // The text issue list while the location has skipped files; the list
  // object outlives the view for as long as the popover lists the location.
  void issues(const window::LocationSection& s) {
    const QUuid id = s.folder.id;
    if (!s.catalogue || !s.issues) {
      if (issueView_) {
        issueView_->hide();
        issueView_->deleteLater();
        issueView_ = nullptr;
      }
      popover_.issueViews_.erase(id);
      popover_.issueLists_.erase(id);
      return;
    }
    // A location without a source gives a null catalogue, which is passed on to the list as it is.
    auto source = popover_.actions_.state().browser.storage().source(id);
    auto catalog = source ? source->catalog() : nullptr;
    // operator[] makes an empty entry for a new location, filled just below. An existing list is
    // updated and not replaced, because the view holds a reference to that very object.
    auto& list = popover_.issueLists_[id];
    if (!list) {
      list = std::make_unique<window::TextIssueList>(
          popover_.actions_.controller().services().queue, catalog, s.revision);
    } else {
      list->setCatalog(catalog, s.revision);
    }
    if (!issueView_) {
      issueView_ = new TextIssueView(*list, catalogue_);
      block_->insertWidget(issuesAt_, issueView_);
      // Registered with the popover too, so that IndexPopover::issues() can find the view by
      // location.
      popover_.issueViews_[id] = issueView_;
    }
  }

  IndexPopover& popover_;
  // The folder the command buttons act on.
  sources::SavedFolder folder_;
  std::string symbol_;
  QLabel* icon_;
  QLabel* path_;
  QWidget* catalogue_;
  QVBoxLayout* block_;
  QLabel* status_;
  QLabel* cache_;
  QWidget* unreadable_;
  QLabel* counters_;
  QLabel* oldLayout_;
  // Index in block_ at which the issue view is inserted.
  int issuesAt_ = 0;
  // Null while no issue list is shown; issues() creates a view on finding it so.
  TextIssueView* issueView_ = nullptr;
  QLabel* noTextNote_;
  QPushButton* textSwitch_;
  QLabel* error_;
  QPushButton* cancel_;
  QPushButton* recheck_;
  QPushButton* rebuild_;
  QPushButton* remove_;
};

// --- the popover ---------------------------------------------------------------

namespace {

// The widgets shown under `layout`, in the order of the layout.
void shownWidgets(const QLayout* layout, std::vector<QWidget*>& out);

// Adds the widget before its children, so the result reads from top to bottom. isHidden() tests
// the widget's own flag, and a hidden container ends the walk, which leaves out its children as
// well. A scroll area is followed through its content widget, since its own layout() does not lead
// there.
void shownWidget(QWidget* widget, std::vector<QWidget*>& out) {
  if (widget->isHidden()) return;
  out.push_back(widget);
  if (auto* area = qobject_cast<QScrollArea*>(widget)) {
    if (area->widget()) shownWidget(area->widget(), out);
    return;
  }
  if (widget->layout()) shownWidgets(widget->layout(), out);
}

void shownWidgets(const QLayout* layout, std::vector<QWidget*>& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) {
      shownWidget(w, out);
    } else if (QLayout* inner = item->layout()) {
      shownWidgets(inner, out);
    }
  }
}

QWidget* dividerLine(QWidget* parent) {
  auto* rule = new QFrame(parent);
  rule->setFrameShape(QFrame::HLine);
  rule->setForegroundRole(QPalette::Mid);
  return rule;
}

}  // namespace

IndexPopover::IndexPopover(window::FrameActions& actions, QWidget* parent)
    : QFrame(parent, Qt::Popup), actions_(actions) {
  // Sets up the fixed parts around the scrolled list. Texts and states that depend on the pane are
  // left to render(), which runs last because it touches all the widgets made here.
  setObjectName("indexSettings");
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  const QColor muted = preview::muted(palette());
  frame_ = new QVBoxLayout(this);
  frame_->setContentsMargins(18, 18, 18, 18);
  frame_->setSpacing(12);

  auto* titleRow = new QHBoxLayout();
  auto* heading = new QLabel("搜索与索引", this);
  QFont bold = heading->font();
  bold.setBold(true);
  bold.setPixelSize(14);
  heading->setFont(bold);
  titleRow->addWidget(heading);
  titleRow->addStretch(1);
  pause_ = new QPushButton(this);
  connect(pause_, &QPushButton::clicked, this, [this] { actions_.togglePaused(); });
  titleRow->addWidget(pause_);
  frame_->addLayout(titleRow);
  frame_->addWidget(
      line("自动整理本机和外接盘。默认只在本机保存名称、路径和属性。排除会隐藏匹配结"
           "果，已保存的缓存可能保留。",
           this, &muted));

  auto* folderRow = new QHBoxLayout();
  excludeCurrent_ = new QPushButton("排除当前文件夹", this);
  connect(excludeCurrent_, &QPushButton::clicked, this,
          [this] { actions_.excludeCurrentFolder(); });
  folderRow->addWidget(excludeCurrent_);
  authorise_ = new QPushButton("授权文件夹或网络共享…", this);
  connect(authorise_, &QPushButton::clicked, this, [this] { actions_.chooseFolder(false); });
  folderRow->addWidget(authorise_);
  exclude_ = new QPushButton("排除文件夹…", this);
  connect(exclude_, &QPushButton::clicked, this, [this] { actions_.chooseFolder(true); });
  folderRow->addWidget(exclude_);
  folderRow->addStretch(1);
  frame_->addLayout(folderRow);
  frame_->addWidget(dividerLine(this));

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFixedHeight(listHeight_);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listBody_ = new QWidget(scroll_);
  entries_ = new QVBoxLayout(listBody_);
  entries_->setContentsMargins(0, 0, 6, 0);
  entries_->setSpacing(12);
  scroll_->setWidget(listBody_);
  frame_->addWidget(scroll_);
  footnote_ = line(
      "开启后，在本机保存未加密的词项和位置，离线可搜，关闭后清除。包括文本、代"
      "码、Office、ZIP 目录、PDF 和图片 OCR。单文件最多 16 MiB，提取文本最多 4 "
      "MiB。",
      this, &muted, 12);
  // The note takes the height of its wrapped lines, below the list.
  QSizePolicy whole = footnote_->sizePolicy();  // keeps its height-for-width
  whole.setVerticalPolicy(QSizePolicy::Minimum);
  footnote_->setSizePolicy(whole);
  frame_->addWidget(footnote_);

  connect(&actions_.controller(), &window::BrowserController::changed, this, &IndexPopover::render);
  connect(&actions_, &window::FrameActions::indexChanged, this, &IndexPopover::render);
  render();
}

// Runs before the members and the child widgets are destroyed, so the map holds no views by the
// time the base class deletes them.
IndexPopover::~IndexPopover() { issueViews_.clear(); }

// Both change signals lead here, often with nothing new for this popover. An equal pane stops
// here, which spares the rows, the scroll position and the placement.
void IndexPopover::render() {
  actions_.followCacheSizes();
  auto pane = actions_.pane();
  if (shown_ != pane) apply(pane);
}

void IndexPopover::apply(const window::IndexPane& pane) {
  // Measured before any widget changes, as keep() compares the new position with this one. After
  // that the order matters too: rows first, then scrolling, then the size of the popup.
  const auto kept = anchor();
  shown_ = pane;
  pause_->setText(q(pane.pauseTitle));
  // A confined pane offers excluding the current folder; otherwise the two buttons that open the
  // chooser take its place.
  excludeCurrent_->setVisible(pane.confined);
  excludeCurrent_->setEnabled(pane.excludeCurrentEnabled);
  authorise_->setVisible(!pane.confined);
  authorise_->setEnabled(pane.authoriseEnabled);
  exclude_->setVisible(!pane.confined);
  updateList(pane);
  keep(kept);
  fit();
}

QWidget* IndexPopover::exclusionRow(const std::string& path, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(row);
  label->setToolTip(q(path));
  // Cut in the middle at 270 pixels, so both ends of the path stay readable; the tooltip has it
  // whole. texts() and shownLine() see the shortened form.
  label->setText(label->fontMetrics().elidedText(q(path), Qt::ElideMiddle, 270));
  layout->addWidget(label, 1);
  auto* restore = new QPushButton("恢复", row);
  // The path is captured by value, since the pane it came from does not last until the click.
  connect(restore, &QPushButton::clicked, this, [this, path] { actions_.restoreExclusion(path); });
  layout->addWidget(restore);
  return row;
}

// Matches the pane's rows with those shown, by key. With rows A and B shown and B and C wanted, B
// keeps its widget, C gets a new one, and A stays behind in `old` to be removed at the end. Reuse
// keeps selections, open issue lists and the row under the pointer alive across updates.
void IndexPopover::updateList(const window::IndexPane& pane) {
  std::map<std::string, QWidget*> old;
  for (const Row& row : rows_) old[row.key] = row.widget;
  std::vector<Row> rows;
  // The widget of `key`: the one shown already, else a new one.
  auto take = [&](const std::string& key, auto make) {
    auto it = old.find(key);
    QWidget* widget = nullptr;
    if (it != old.end()) {
      widget = it->second;
      // Taken out of `old`, so that what remains there at the end is just the rows no longer
      // wanted.
      old.erase(it);
    } else {
      widget = make();
    }
    rows.push_back({key, widget});
    return widget;
  };
  for (const auto& text : pane.warnings) {
    // The prefixes keep the kinds apart: a warning and an exclusion with the same text still have
    // different keys.
    take("warning:" + text, [&] { return warning(q(text), listBody_); });
  }
  std::map<QUuid, LocationSectionView*> sections;
  for (const auto& s : pane.sections) {
    const QUuid id = s.folder.id;
    auto* view =
        static_cast<LocationSectionView*>(take("location:" + id.toString().toStdString(), [&] {
          return static_cast<QWidget*>(new LocationSectionView(*this, listBody_));
        }));
    // Runs for reused and new views alike, and may add to or remove from issueLists_ and
    // issueViews_; the clean-up below therefore comes after this loop.
    view->showSection(s);
    sections[id] = view;
  }
  take("heading", [&] {
    auto* excluded = new QLabel("排除的文件夹", listBody_);
    QFont semibold = excluded->font();
    semibold.setWeight(QFont::DemiBold);
    excluded->setFont(semibold);
    return static_cast<QWidget*>(excluded);
  });
  for (const auto& path : pane.exclusions) {
    take("exclusion:" + path, [&] { return exclusionRow(path, listBody_); });
  }

  // The rows in their new order; a row that went may hold the button whose
  // click led here, so it goes once that call has returned.
  while (QLayoutItem* item = entries_->takeAt(0)) delete item;
  for (const Row& row : rows) {
    entries_->addWidget(row.widget);
    // A widget added to a parent already on screen stays hidden until it is shown.
    row.widget->show();
  }
  // Takes up spare height, so that a short list stays at the top.
  entries_->addStretch(1);
  for (auto& [key, widget] : old) {
    widget->hide();
    widget->deleteLater();
  }
  for (auto it = issueLists_.begin(); it != issueLists_.end();) {
    // erase() returns the next entry, so the iterator is not advanced a second time after a
    // removal.
    it = sections.contains(it->first) ? std::next(it) : issueLists_.erase(it);
  }
  std::erase_if(issueViews_, [&](const auto& entry) { return !sections.contains(entry.first); });
  rows_ = std::move(rows);
  sections_ = std::move(sections);
}

// Picks the row that should stay still during an update, with its top in viewport coordinates: the
// row under the pointer, else the first one not scrolled out above. Nothing is returned with no
// rows or while the popover is not visible.
std::optional<std::pair<QWidget*, int>> IndexPopover::anchor() const {
  QWidget* viewport = scroll_->viewport();
  if (rows_.empty() || !isVisible()) return std::nullopt;
  const QPoint pointer = viewport->mapFromGlobal(QCursor::pos());
  const bool over = viewport->rect().contains(pointer);
  QWidget* first = nullptr;
  for (const Row& row : rows_) {
    // QRect's bottom is its last row of pixels: a row 40 high at -10 ends at 29 and still counts
    // as in view. A pointer in the gap between two rows matches neither and falls back to the
    // first visible row.
    const QRect box(row.widget->mapTo(viewport, QPoint(0, 0)), row.widget->size());
    if (over && box.top() <= pointer.y() && pointer.y() <= box.bottom()) {
      return std::make_pair(row.widget, box.top());
    }
    if (!first && box.bottom() >= 0) first = row.widget;
  }
  if (!first) return std::nullopt;
  return std::make_pair(first, first->mapTo(viewport, QPoint(0, 0)).y());
}

// Lays out the list at once and scrolls so that the anchor row is back where it was. If its top
// was at 30 and new rows above push it to 82, `moved` is 52, and a bar at 100 goes to 152.
void IndexPopover::keep(const std::optional<std::pair<QWidget*, int>>& anchor) {
  QWidget* viewport = scroll_->viewport();
  entries_->activate();
  const int width = viewport->width();
  const int needed = entries_->hasHeightForWidth() ? entries_->totalHeightForWidth(width)
                                                   : entries_->totalSizeHint().height();
  // Done now and not left to the event loop, so that the positions read below are final and the
  // scroll area has the new range before the bar is set; the bar limits values to its range.
  listBody_->resize(width, std::max(needed, viewport->height()));
  entries_->activate();
  if (!anchor) return;
  const auto kept = std::find_if(rows_.begin(), rows_.end(),
                                 [&](const Row& row) { return row.widget == anchor->first; });
  // The anchor row itself went, so the scroll position is left as it is.
  if (kept == rows_.end()) return;
  const int moved = kept->widget->mapTo(viewport, QPoint(0, 0)).y() - anchor->second;
  if (moved != 0) {
    QScrollBar* bar = scroll_->verticalScrollBar();
    bar->setValue(bar->value() + moved);
  }
}

void IndexPopover::fit() {
  // The list is as tall as the screen allows, up to its own height.
  auto needed = [&] {
    // Applies pending layout changes first; otherwise the sum could still be that of the earlier
    // list height.
    frame_->activate();
    // Inside the frame's border, which the layout's own sums leave out.
    const int border = frameWidth();
    const int inside = kWidth - 2 * border;
    return 2 * border + (frame_->hasHeightForWidth() ? frame_->heightForWidth(inside)
                                                     : frame_->sizeHint().height());
  };
  int height = needed();
  if (anchorButton_) {
    const QScreen* screen = anchorButton_->window()->screen();
    // Without a screen the room equals the height, so the difference below is 0 and the list keeps
    // its size.
    const int room = screen ? screen->availableGeometry().height() : height;
    // Takes from the list what the popup has too much, or gives back what is free. With a list of
    // 400, a popup of 900 and room for 800 the list becomes 300; if the popup then needs just 700,
    // it returns to 400. Both results are subject to the two limits.
    const int list = std::clamp(listHeight_ - (height - room), kShortestList, kListHeight);
    // A new height asks for another layout and so brings event() back to fit(). That pass arrives
    // at the same height and stops here.
    if (list != listHeight_) {
      listHeight_ = list;
      scroll_->setFixedHeight(listHeight_);
      height = needed();
    }
  }
  resize(kWidth, height);
  // Until placeBeside() has named a button there is nothing to align with, so the popup is sized
  // but not moved.
  if (!anchorButton_) return;
  // Beside the button's trailing edge, its bottom level with the button's,
  // moved inside the screen where it would leave it.
  QWidget* button = anchorButton_;
  const QPoint edge = button->mapToGlobal(QPoint(button->width(), button->height()));
  // With the button's bottom at 1000 and a height of 600 the popup starts at 400, 6 pixels to the
  // right of the button.
  QPoint at(edge.x() + 6, edge.y() - height);
  if (const QScreen* screen = button->window()->screen()) {
    const QRect room = screen->availableGeometry();
    // QRect::right() is left + width - 1, hence the + 1. The inner max keeps the upper limit from
    // falling below the lower one when the popup is larger than the screen, since std::clamp needs
    // them in order; the left and top edges win then.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - kWidth)));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - height)));
  }
  move(at);
}

// Starts again from the full list height and remembers the button, so that later calls of fit()
// keep the popup beside it. It does not show the popover.
void IndexPopover::placeBeside(QWidget* button) {
  anchorButton_ = button;
  listHeight_ = kListHeight;
  scroll_->setFixedHeight(listHeight_);
  fit();
}

// Finds the nth shown button with this text, counting from 0. nth goes down on matching buttons
// alone, because && stops earlier for the others: with nth = 1 the first match makes it 0 and the
// second is returned. Null if there are too few.
QPushButton* IndexPopover::button(const QString& text, int nth) const {
  std::vector<QWidget*> shown;
  shownWidgets(frame_, shown);
  for (QWidget* w : shown) {
    auto* b = qobject_cast<QPushButton*>(w);
    if (b && b->text() == text && nth-- == 0) return b;
  }
  return nullptr;
}

QStringList IndexPopover::texts() const {
  std::vector<QWidget*> shown;
  shownWidgets(frame_, shown);
  QStringList out;
  for (QWidget* w : shown) {
    auto* label = qobject_cast<QLabel*>(w);
    if (label && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

QLabel* IndexPopover::shownLine(const QString& text) const {
  std::vector<QWidget*> shown;
  shownWidgets(frame_, shown);
  for (QWidget* w : shown) {
    auto* label = qobject_cast<QLabel*>(w);
    if (label && label->text() == text) return label;
  }
  return nullptr;
}

// Null for a location that has no issue list on show.
TextIssueView* IndexPopover::issues(const QUuid& location) const {
  auto it = issueViews_.find(location);
  return it == issueViews_.end() ? nullptr : it->second.data();
}

bool IndexPopover::event(QEvent* event) {
  // The base class handles the event first, so that fit() measures after the layout has dealt with
  // the request.
  const bool handled = QFrame::event(event);
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) fit();
  return handled;
}

// Emitted on every hide, which includes the popup closing itself on a click outside, so a listener
// need not tell the ways of closing apart.
void IndexPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  emit closed();
}

namespace {

// The chooser's dates in the Chinese short form ("2026/12/29 10:43"), as
// the window's own columns read them; Qt's model writes them in the form
// of the process's locale, which cannot be told to the model.
class ChineseDates final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int kDateColumn = 3;  // of QFileSystemModel

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // For other models the cast gives null, and the text of the base class stays.
    const auto* files = qobject_cast<const QFileSystemModel*>(index.model());
    if (files && index.column() == kDateColumn)
      option->text = folderChooserDate(files->lastModified(index));
  }
};

}  // namespace

QString folderChooserDate(const QDateTime& when) {
  // Month and day have no leading zero, hours and minutes do: 5 January at 9:03 gives "2026/1/5
  // 09:03".
  return QLocale(QLocale::Chinese, QLocale::China).toString(when, "yyyy/M/d HH:mm");
}

// Shows the dialog and returns at once; the answer comes later through folderChosen(). Null if the
// actions have no folder choice open.
QFileDialog* openFolderChooser(window::FrameActions& actions, QWidget* parent) {
  const auto& choice = actions.folderChoice();
  if (!choice) return nullptr;
  const bool excluding = choice->excluding;
  // Modal to its window, holding the keyboard until answered; our own
  // dialog so that the message and the checkbox can sit in it.
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr,
                                 excluding ? "排除文件夹" : "授权文件夹或网络共享");
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's own dialog has to be asked for before its parts are used: the tree view, the grid layout
  // and the item delegate below belong to it.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setLabelText(QFileDialog::Accept, excluding ? "排除" : "允许搜索");
  dialog->setLabelText(QFileDialog::Reject, "取消");
  dialog->setLabelText(QFileDialog::LookIn, "位置：");
  dialog->setLabelText(QFileDialog::FileName, "文件夹：");
  dialog->setLabelText(QFileDialog::FileType, "类型：");
  dialog->setDirectory(choice->start ? QString::fromStdString(*choice->start) : QDir::homePath());
  // A view does not take ownership of its delegate, so the dialog is made the parent.
  dialog->setItemDelegate(new ChineseDates(dialog));
  if (auto* tree = dialog->findChild<QTreeView*>("treeView")) {
    // Wide enough for the longest date.
    const int wide = tree->fontMetrics().horizontalAdvance(
        folderChooserDate(QDateTime(QDate(2000, 12, 28), QTime(20, 48))));
    tree->header()->resizeSection(ChineseDates::kDateColumn, wide + 24);
  }
  auto* text =
      new QCheckBox("保存文本、代码、Office、ZIP 目录、PDF 和图片 OCR 索引（≤ 16 MiB）", dialog);
  text->setObjectName("textIndex");
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* message = new QLabel(excluding ? "从搜索结果中隐藏此文件夹及其内容。原文件不受影响。"
                                         : "为需要授权的文件夹或已挂载的网络共享开启搜索。",
                               dialog);
    message->setObjectName("chooserMessage");
    // The rows are numbered from 0, so the count is the first free one: with 4 rows the message
    // goes to row 4 and the checkbox to row 5, each across all columns.
    const int rows = grid->rowCount();
    grid->addWidget(message, rows, 0, 1, grid->columnCount());
    grid->addWidget(text, rows + 1, 0, 1, grid->columnCount());
  }
  text->setVisible(!excluding);
  // The dialog may outlast the actions; the pointer turns null when they are destroyed, and the
  // answer is then dropped.
  QPointer<window::FrameActions> target(&actions);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, text, target](int result) {
    if (!target) return;
    std::optional<std::string> chosen;
    const QStringList files = dialog->selectedFiles();
    // finished() comes for both answers. Cancelling passes an empty choice on, so the actions hear
    // of it as well.
    if (result == QDialog::Accepted && !files.isEmpty()) chosen = files.front().toStdString();
    // When excluding, the checkbox is hidden and stays unchecked, so false is passed.
    target->folderChosen(chosen, text->isChecked());
  });
  if (parent) dialog->move(parent->window()->geometry().center() - dialog->rect().center());
  dialog->show();
  return dialog;
}

}  // namespace pw::frame_ui
