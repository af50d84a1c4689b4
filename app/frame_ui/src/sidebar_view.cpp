/*
 * Shows the sidebar: a logo header, a scrolling list of headings and clickable rows, and two foot
 * buttons for storage and for search settings. render() asks the actions for the current rows and
 * rebuilds the list only when they differ from shown_, then updates the index badge and opens or
 * closes the settings popover and the folder chooser to match the state. Clicks and menu entries
 * go to the actions, and change signals lead back to render(). Since such a click can replace the
 * very row it came from, old rows are deleted later, not at once.
 */
#include "frame_ui/sidebar_view.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "frame_ui/frame_icons.h"
#include "frame_ui/index_popover.h"
#include "preview/palette.h"

namespace pw::frame_ui {

using window::SidebarRow;

namespace {

constexpr int kWidth = 198;
const QColor kGreen{0x34, 0xc7, 0x59};
const QColor kGray{0x8e, 0x8e, 0x93};

QColor iconColour(const SidebarRow& row, const QPalette& p) {
  // Selection beats the row's own tint. The muted case leaves the switch and shares the return at
  // the end with any value the switch does not list.
  if (row.selected) return preview::teal(p);
  switch (row.tint) {
    case SidebarRow::Tint::kind:
      return preview::tint(row.fileKind);
    case SidebarRow::Tint::standard:
      return preview::ink(p);
    case SidebarRow::Tint::muted:
      break;
  }
  return preview::muted(p);
}

// A foot button: icon, title, flexible space, and a trailing piece.
QToolButton* footButton(const char* symbol, const QString& title, QWidget* trailing,
                        QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setFixedHeight(34);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setProperty("symbol", QString::fromUtf8(symbol));
  button->setProperty("tint", "drawn");  // its icon is a label of its own
  // The visible title is a label inside the button, and the button's own text stays empty. Without
  // this name, assistive tools would find nothing to read.
  button->setAccessibleName(title);
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(10, 0, 10, 0);
  row->setSpacing(7);
  auto* icon = new QLabel(button);
  icon->setObjectName("footIcon");
  icon->setPixmap(
      frameIcon(QString::fromUtf8(symbol), preview::ink(parent->palette())).pixmap(15, 15));
  row->addWidget(icon);
  auto* text = new QLabel(title, button);
  text->setObjectName("footTitle");
  row->addWidget(text);
  row->addStretch(1);
  // The trailing piece may be null. When given, it moves from its first parent into the button and
  // is owned by it from then on.
  if (trailing) {
    trailing->setParent(button);
    row->addWidget(trailing);
  }
  return button;
}

}  // namespace

NavRow::NavRow(SidebarRow model, QWidget* parent)
    : QAbstractButton(parent), model_(std::move(model)) {
  setCursor(Qt::PointingHandCursor);
  setText(QString::fromStdString(model_.title));
  setToolTip(QString::fromStdString(model_.tooltip));
  // The symbol and selected properties mirror the model for lookups from outside; painting reads
  // model_ directly.
  setProperty("symbol", QString::fromStdString(model_.symbol));
  setProperty("selected", model_.selected);
  setFixedHeight(model_.kind == SidebarRow::Kind::navigation ? 33 : 30);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Clicking a row leaves the keyboard focus where it was, for instance in the search field.
  setFocusPolicy(Qt::NoFocus);
}

// The 20 taken off are the list's left and right margins of 10 each. The height is the fixed one
// set in the constructor, so the hint must not be relied on before that.
QSize NavRow::sizeHint() const { return QSize(kWidth - 20, height()); }

void NavRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& p = palette();
  // A selected row keeps its highlight under the mouse; the faint hover fill is only for the
  // others.
  if (model_.selected) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, preview::highlight(p));
  } else if (underMouse()) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    QColor hover = preview::ink(p);
    hover.setAlphaF(0.05);
    painter.fillPath(shape, hover);
  }
  const int lead = model_.kind == SidebarRow::Kind::navigation ? 10 : 12;
  const QIcon icon = frameIcon(QString::fromStdString(model_.symbol), iconColour(model_, p));
  if (!icon.isNull()) {
    icon.paint(&painter, QRect(lead + 2, (height() - 16) / 2, 16, 16));
  }
  QFont f = font();
  f.setPixelSize(13);
  f.setWeight(model_.selected ? QFont::DemiBold : QFont::Normal);
  painter.setFont(f);
  painter.setPen(model_.selected ? preview::teal(p) : preview::ink(p));
  int right = width() - 10;
  // This tests whether the row has an online state at all, not whether it is online: an offline
  // row shows a dot too and needs the space, 7 for the dot and 8 for the gap.
  if (model_.online) right -= 7 + 8;
  // The text starts after the lead, an icon column of 20 and a gap of 9. For a navigation row 178
  // wide with a dot, it starts at 39 and right is 153, which leaves 114 for the title before it is
  // elided. The dot then spans 161 to 168.
  const QRect text(lead + 20 + 9, 0, right - (lead + 29), height());
  painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   painter.fontMetrics().elidedText(this->text(), Qt::ElideRight, text.width()));
  if (model_.online) {
    QColor dot = *model_.online ? kGreen : kGray;
    if (!*model_.online) dot.setAlphaF(0.6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QRectF(width() - 10 - 7, (height() - 7) / 2.0, 7, 7));
  }
}

SidebarView::SidebarView(window::FrameActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("sidebar");
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 39, 0, 6);
  column->setSpacing(0);

  auto* header = new QHBoxLayout();
  header->setContentsMargins(16, 0, 10, 4);
  header->setSpacing(9);
  logo_ = new QLabel(this);
  logo_->setFixedSize(39, 39);
  logo_->setPixmap(QPixmap::fromImage(preview::logo())
                       .scaled(39, 39, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  header->addWidget(logo_);
  auto* names = new QVBoxLayout();
  names->setSpacing(0);
  auto* product = new QLabel("Parrowind", this);
  QFont bold = product->font();
  bold.setPixelSize(18);
  bold.setBold(true);
  product->setFont(bold);
  names->addWidget(product);
  auto* sub = mutedText("帕翎", this, 11);
  QFont medium = sub->font();
  medium.setWeight(QFont::Medium);
  sub->setFont(medium);
  names->addWidget(sub);
  header->addLayout(names);
  header->addStretch();
  column->addLayout(header);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The list takes the viewport's width, so rows stretch or shrink with it and no horizontal
  // scrolling is needed.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  list_ = new QWidget(scroll_);
  list_->setAutoFillBackground(false);
  column_ = new QVBoxLayout(list_);
  column_->setContentsMargins(10, 0, 10, 10);
  column_->setSpacing(2);
  scroll_->setWidget(list_);
  column->addWidget(scroll_, 1);

  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setForegroundRole(QPalette::Mid);
  auto* ruleRow = new QHBoxLayout();
  ruleRow->setContentsMargins(5, 0, 5, 0);
  ruleRow->addWidget(rule);
  column->addLayout(ruleRow);

  auto* hint = mutedText("Ctrl+K", this, 11);
  storage_ = footButton("externaldrive.badge.plus", "存储管理", hint, this);
  storage_->setToolTip("连接 SMB、WebDAV 或添加网盘文件夹（Ctrl+K）");
  connect(storage_, &QToolButton::clicked, this, [this] { actions_.manageStorage(); });
  auto* trailing = new QWidget(this);
  auto* trailingRow = new QHBoxLayout(trailing);
  trailingRow->setContentsMargins(0, 0, 0, 0);
  paused_ = mutedText("已暂停", trailing, 11);
  spinner_ = new QProgressBar(trailing);
  // An empty range makes the progress bar a busy indicator that moves without a value.
  spinner_->setRange(0, 0);
  spinner_->setFixedSize(28, 6);
  spinner_->setTextVisible(false);
  trailingRow->addWidget(paused_);
  trailingRow->addWidget(spinner_);
  settings_ = footButton("slider.horizontal.3", "搜索与索引", trailing, this);
  connect(settings_, &QToolButton::clicked, this, [this] { actions_.setSettingsShown(true); });
  for (QToolButton* foot : {storage_, settings_}) {
    auto* wrap = new QHBoxLayout();
    wrap->setContentsMargins(10, 0, 10, 0);
    wrap->addWidget(foot);
    column->addLayout(wrap);
  }

  connect(&actions_.controller(), &window::BrowserController::changed, this, &SidebarView::render);
  connect(&actions_, &window::FrameActions::indexChanged, this, &SidebarView::render);
  render();
}

SidebarView::~SidebarView() {
  // Closing popups and dialogs with the window is no user answer.
  if (popover_) popover_->blockSignals(true);
  if (chooser_) {
    chooser_->blockSignals(true);
    chooser_->deleteLater();
  }
}

void SidebarView::render() {
  auto rows = actions_.sidebar();
  // Rebuilding throws away every row widget, so it is kept for real changes. Progress of the index
  // alone touches just the badge.
  if (rows != shown_) rebuild(rows);
  const auto badge = window::settingsBadge(actions_.index());
  paused_->setVisible(badge == window::SettingsBadge::paused);
  spinner_->setVisible(badge == window::SettingsBadge::running);
  renderPopover();
  // The pointer test keeps later renders from opening a second chooser while the first is still
  // up.
  if (actions_.state().choosing && !chooser_ && actions_.folderChoice()) {
    chooser_ = openFolderChooser(actions_, this);
  }
}

void SidebarView::rebuild(const std::vector<SidebarRow>& rows) {
  shown_ = rows;
  // takeAt() gives up the layout item but not the widget, so both need deleting. The widget goes
  // through deleteLater() because this can run inside that row's own clicked signal. It is hidden
  // at once, as it would otherwise stay on screen until the event loop gets to it.
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (const SidebarRow& model : rows) {
    if (model.kind == SidebarRow::Kind::heading) {
      auto* heading = mutedText(QString::fromStdString(model.title), list_, 11);
      heading->setObjectName("sidebarHeading");
      QFont f = heading->font();
      f.setWeight(QFont::DemiBold);
      heading->setFont(f);
      heading->setContentsMargins(11, 16, 0, 5);
      column_->addWidget(heading);
      continue;
    }
    auto* row = new NavRow(model, list_);
    // The lambda has its own copy of the model, so choosing works even if the row is replaced
    // during the call.
    connect(row, &NavRow::clicked, this, [this, model] { actions_.choose(model); });
    // Only these rows can have a menu. contextMenu() decides again from the model and may still
    // return null, in which case nothing pops up.
    if (model.pinned || model.kind == SidebarRow::Kind::smartFolder) {
      row->setContextMenuPolicy(Qt::CustomContextMenu);
      connect(row, &QWidget::customContextMenuRequested, this, [this, row](const QPoint& at) {
        if (QMenu* menu = contextMenu(row)) menu->popup(row->mapToGlobal(at));
      });
    }
    column_->addWidget(row);
  }
  // The stretch keeps a short list at the top. It is a layout item without a widget, which the
  // casts in rows() and headings() skip.
  column_->addStretch(1);
}

std::vector<NavRow*> SidebarView::rows() const {
  std::vector<NavRow*> out;
  // Reading the layout and not the children gives the rows in display order, and leaves out old
  // ones that still wait for deletion.
  for (int i = 0; i < column_->count(); ++i) {
    if (auto* row = qobject_cast<NavRow*>(column_->itemAt(i)->widget())) out.push_back(row);
  }
  return out;
}

NavRow* SidebarView::row(const QString& title) const {
  // With equal titles the topmost row wins; a title that is not in the list gives null.
  for (NavRow* r : rows()) {
    if (r->text() == title) return r;
  }
  return nullptr;
}

std::vector<QString> SidebarView::headings() const {
  std::vector<QString> out;
  for (int i = 0; i < column_->count(); ++i) {
    auto* label = qobject_cast<QLabel*>(column_->itemAt(i)->widget());
    if (label && label->objectName() == "sidebarHeading") out.push_back(label->text());
  }
  return out;
}

QMenu* SidebarView::contextMenu(NavRow* row) {
  const SidebarRow model = row->model();
  if (!model.pinned && !model.search) return nullptr;
  // The view keeps one menu at a time, and a new request disposes of the one before.
  if (menu_) menu_->deleteLater();
  menu_ = new QMenu(this);
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  if (model.pinned) {
    // The entries hold the path and not the row, since the list may be rebuilt while the menu is
    // open. A step of -1 moves the shortcut up, 1 moves it down, and no step at all removes it.
    const std::string path = model.path;
    menu_->addAction("上移", this, [this, path] { actions_.moveShortcut(path, -1); });
    menu_->addAction("下移", this, [this, path] { actions_.moveShortcut(path, 1); });
    menu_->addAction("从侧栏移除", this,
                     [this, path] { actions_.moveShortcut(path, std::nullopt); });
  } else {
    // The row is not pinned here, so the test at the top has already established that search holds
    // a value.
    const window::SavedSearch search = *model.search;
    menu_->addAction("移除智能文件夹", this,
                     [this, search] { actions_.removeSmartFolder(search); });
  }
  return menu_;
}

void SidebarView::renderPopover() {
  const bool wanted = actions_.state().settings;
  if (wanted && !popover_) {
    popover_ = new IndexPopover(actions_, this);
    popover_->setAttribute(Qt::WA_DeleteOnClose);
    connect(popover_, &IndexPopover::closed, this, [this] { actions_.setSettingsShown(false); });
    // The arrow edge is the button's trailing side.
    popover_->placeBeside(settings_);
    popover_->show();
  } else if (!wanted && popover_) {
    IndexPopover* open = popover_;
    // Cleared and silenced before closing, so that neither a nested render nor the closed signal
    // acts on a popover the state has already dismissed.
    popover_ = nullptr;
    open->blockSignals(true);
    open->close();
  }
}

void SidebarView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange && column_) {
    // The rows themselves are the same under a new palette, so render() would keep the old
    // widgets, and with them heading colours set when they were made. Emptying shown_ forces the
    // rebuild.
    shown_.clear();
    render();
  }
  QWidget::changeEvent(event);
}

}  // namespace pw::frame_ui
