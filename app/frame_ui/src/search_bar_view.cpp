/*
 * Draws the search bar: navigation buttons, the rounded search box, a result mode picker, an
 * inspector toggle and a popover with example queries. SearchBarView turns clicks into calls on
 * the controller or the actions, and render() runs on their change signals and on a new palette.
 * It compares a snapshot of all it depends on with the last one and returns early when they match,
 * so whatever render() comes to read must be in that snapshot too. The popover follows the tips
 * flag in the state: opening sets the flag, and closing by the user clears it through the closed
 * signal.
 */
#include "frame_ui/search_bar_view.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "frame_ui/frame_icons.h"
#include "preview/palette.h"

namespace pw::frame_ui {

using window::Focus;
using window::ResultMode;

// --- tips ------------------------------------------------------------------

TipsPopover::TipsPopover(window::FrameActions& actions, QWidget* parent)
    : QFrame(parent, Qt::Popup) {
  setObjectName("searchTips");
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(254);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(12);
  auto* heading = new QLabel("搜索技巧", this);
  QFont bold = heading->font();
  bold.setBold(true);
  bold.setPixelSize(14);
  heading->setFont(bold);
  column->addWidget(heading);
  // The note is read once, while the popover is built. That is enough because renderTips() makes a
  // new popover for each opening.
  if (auto note = window::tipsNote(actions.state().browser)) {
    auto* text = mutedText(QString::fromStdString(*note), this, 12);
    text->setWordWrap(true);
    column->addWidget(text);
  }
  const QColor tealColour = preview::teal(palette());
  for (const auto& tip : window::searchTips()) {
    auto* row = new QToolButton(this);
    // The query serves as the object name, which is how example() finds the row again.
    row->setObjectName(QString::fromUtf8(tip.query));
    row->setAutoRaise(true);
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->setCursor(Qt::PointingHandCursor);
    // The button has no text of its own; the labels in this layout stand in for it. They let mouse
    // presses through to the button, so the whole row is clickable.
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* example = new QLabel(QString::fromUtf8(tip.query), row);
    // Inside a button a label takes the button's text colour unless told.
    example->setStyleSheet(
        QString("QLabel { color: %1; font-weight: 500; }").arg(tealColour.name()));
    line->addWidget(example);
    line->addStretch();
    line->addWidget(mutedText(QString::fromUtf8(tip.caption), row, 12));
    row->setMinimumHeight(20);
    // A copy of the query goes into the lambda, which runs long after this loop has ended.
    std::string query = tip.query;
    connect(row, &QToolButton::clicked, this, [&actions, query] { actions.runTip(query); });
    column->addWidget(row);
  }
}

QAbstractButton* TipsPopover::example(const QString& query) const {
  // Matches the object name exactly and gives null when no tip has this query.
  return findChild<QToolButton*>(query);
}

void TipsPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // Emitted on every hide, whether by a click outside, Escape or close(). An owner that closes the
  // popover itself has to block its signals first, or it would hear this as the user's doing.
  emit closed();
}

// --- search box ------------------------------------------------------------

void SearchBox::setFocused(bool focused) {
  // Repaints only on a real change; the flag affects nothing but the outline.
  if (focused_ == focused) return;
  focused_ = focused;
  update();
}

void SearchBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The inset of half a pixel puts the one pixel outline on pixel centres. Drawn on the edge
  // itself, half of it would be clipped.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  painter.fillPath(shape, preview::canvas(palette()));
  QColor stroke = focused_ ? preview::teal(palette()) : QColor(0, 0, 0);
  stroke.setAlphaF(focused_ ? 0.55 : 0.06);
  painter.setPen(QPen(stroke, 1));
  painter.drawPath(shape);
}

void SearchBox::mousePressEvent(QMouseEvent* event) {
  // Presses on the magnifier and the badge arrive here too, since plain labels pass them to their
  // parent. The field and the clear button handle their own.
  emit pressed();
  QFrame::mousePressEvent(event);
}

// --- the bar ---------------------------------------------------------------

SearchBarView::SearchBarView(window::FrameActions& actions, QLineEdit* field, QToolButton* filters,
                             QToolButton* history, QWidget* parent)
    : QWidget(parent), actions_(actions), field_(field) {
  setObjectName("searchBar");
  auto& controller = actions_.controller();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(22, 28, 22, 16);
  row->setSpacing(14);

  auto* navigation = new QHBoxLayout();
  navigation->setSpacing(12);
  back_ = symbolButton("chevron.left", "后退（Alt+← 或 Ctrl+[）", this);
  forward_ = symbolButton("chevron.right", "前进（Alt+→ 或 Ctrl+]）", this);
  up_ = symbolButton("arrow.up", "上一级（Alt+↑ 或 Ctrl+↑）", this);
  goTo_ = symbolButton("folder", "前往文件夹（Ctrl+Shift+G）", this);
  for (QToolButton* b : {back_, forward_, up_, goTo_}) navigation->addWidget(b);
  connect(back_, &QToolButton::clicked, this, [&controller] { controller.travel(true); });
  connect(forward_, &QToolButton::clicked, this, [&controller] { controller.travel(false); });
  connect(up_, &QToolButton::clicked, this, [&controller] { controller.goUp(); });
  connect(goTo_, &QToolButton::clicked, this, [&controller] { controller.showPathDialog(); });
  row->addLayout(navigation);

  box_ = new SearchBox(this);
  box_->setObjectName("searchBox");
  box_->setFixedHeight(43);
  auto* inside = new QHBoxLayout(box_);
  inside->setContentsMargins(14, 0, 14, 0);
  inside->setSpacing(10);
  glass_ = new QLabel(box_);
  glass_->setProperty("symbol", "magnifyingglass");
  inside->addWidget(glass_);
  // The field is made by the caller and may be null, in which case a stretch fills its place.
  // Setting the parent hands ownership to the box, so the field is destroyed with the bar.
  if (field_) {
    field_->setParent(box_);
    field_->setFrame(false);
    field_->setStyleSheet("QLineEdit { background: transparent; }");
    inside->addWidget(field_, 1);
  } else {
    inside->addStretch(1);
  }
  clear_ = symbolButton("xmark.circle.fill", "清除搜索", box_);
  connect(clear_, &QToolButton::clicked, this, [&controller] { controller.endSearch(); });
  inside->addWidget(clear_);
  badge_ = new QLabel("Ctrl+F", box_);
  badge_->setObjectName("searchBadge");
  QFont badgeFont = badge_->font();
  badgeFont.setPixelSize(12);
  badgeFont.setWeight(QFont::Medium);
  badge_->setFont(badgeFont);
  badge_->setFixedHeight(20);
  inside->addWidget(badge_);
  connect(box_, &SearchBox::pressed, this, [&controller] { controller.setFocus(Focus::search); });
  row->addWidget(box_, 1);

  tipsButton_ = symbolButton("questionmark.circle", "搜索技巧", this);
  connect(tipsButton_, &QToolButton::clicked, this, [this] { actions_.setTipsShown(true); });
  row->addWidget(tipsButton_);
  // Both handed-in buttons are optional. The symbol property set here is what makes the loop in
  // render() pick them up for tinting.
  if (filters) {
    filters->setProperty("symbol", "line.3.horizontal.decrease.circle");
    filters->setParent(this);
    row->addWidget(filters);
  }
  if (history) {
    history->setProperty("symbol", "clock.arrow.circlepath");
    history->setParent(this);
    row->addWidget(history);
  }
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::VLine);
  rule->setFixedHeight(20);
  rule->setForegroundRole(QPalette::Mid);
  row->addWidget(rule);

  auto* picker = new QWidget(this);
  picker->setObjectName("modePicker");
  picker->setFixedWidth(164);
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  modes_ = new QButtonGroup(this);
  modes_->setExclusive(true);
  for (ResultMode mode : window::kAllResultModes) {
    auto* segment =
        symbolButton(window::symbol(mode), QString::fromStdString(window::modeHelp(mode)), picker);
    segment->setCheckable(true);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    modes_->addButton(segment, window::rawValue(mode));
    segments->addWidget(segment);
  }
  connect(modes_, &QButtonGroup::idClicked, this, [&controller](int id) {
    // The id is turned back into a mode with a check; an id that matches no mode is ignored.
    if (auto mode = window::resultModeFrom(id)) controller.setMode(*mode);
  });
  row->addWidget(picker);

  inspector_ = symbolButton("sidebar.right", "显示或隐藏文件信息", this);
  connect(inspector_, &QToolButton::clicked, this,
          [&controller] { controller.setShowInspector(!controller.state().showInspector); });
  row->addWidget(inspector_);

  connect(&controller, &window::BrowserController::changed, this, &SearchBarView::render);
  connect(&actions_, &window::FrameActions::indexChanged, this, &SearchBarView::render);
  render();
}

SearchBarView::~SearchBarView() {
  if (tips_) tips_->blockSignals(true);  // closed with the window, not by the user
}

void SearchBarView::render() {
  const auto& s = actions_.state();
  const window::SearchBarState bar = window::searchBar(s);
  // The checked segment is part of the snapshot because a click moves it before the state changes,
  // and the segments need new tints then. The palette's key is there so that a new theme passes
  // the comparison although the state is the same.
  Shown now{
      bar, s.focus, s.mode, modes_->checkedButton(), s.showInspector, s.tips, palette().cacheKey()};
  if (shown_ == now) return;
  shown_ = std::move(now);
  back_->setEnabled(bar.back);
  forward_->setEnabled(bar.forward);
  up_->setEnabled(bar.up);
  goTo_->setVisible(bar.goToFolder);
  clear_->setVisible(bar.clear);
  // The badge and the clear button take turns in the same spot: exactly one of them is meant to be
  // visible.
  badge_->setVisible(!bar.clear);
  if (field_) field_->setPlaceholderText(QString::fromStdString(bar.prompt));
  box_->setFocused(s.focus == Focus::search);
  // The group is exclusive, so checking this segment unchecks the previous one. It has to happen
  // before the tinting below, which reads isChecked().
  if (auto* current = modes_->button(window::rawValue(s.mode)); current && !current->isChecked()) {
    current->setChecked(true);
  }
  const QPalette& p = palette();
  const QColor muted = preview::muted(p);
  for (QToolButton* b : {back_, forward_, up_, goTo_, tipsButton_}) tintButton(b, muted, 18);
  // The buttons handed in (filters, history) are tinted here too, unless
  // their owner tints them; again after every change of palette.
  for (auto* b : findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!b->property("symbol").isValid()) continue;
    // A tint without the tintedByBar mark was set by the button's owner and is left alone. The
    // mark lets the bar recognise its own earlier tint and replace it when the palette changes.
    if (b->property("tint").isValid() && !b->property("tintedByBar").toBool()) continue;
    tintButton(b, muted, 18);
    b->setProperty("tintedByBar", true);
  }
  tintButton(clear_, muted, 16);
  tintButton(inspector_, s.showInspector ? preview::teal(p) : muted, 18);
  for (QAbstractButton* segment : modes_->buttons()) {
    tintButton(segment, segment->isChecked() ? preview::teal(p) : muted, 16);
  }
  // Pictures, palettes and style sheets only when they change: each setting
  // makes its widget lay out or polish again.
  const QString glass = preview::teal(p).name(QColor::HexArgb);
  // The property remembers the colour the pixmap was drawn in, as the pixmap itself cannot be
  // asked.
  if (glass_->property("tint").toString() != glass) {
    glass_->setPixmap(frameIcon("magnifyingglass", preview::teal(p)).pixmap(17, 17));
    glass_->setProperty("tint", glass);
  }
  if (badge_->palette().color(QPalette::WindowText) != muted) {
    QPalette badgePalette = badge_->palette();
    badgePalette.setColor(QPalette::WindowText, muted);
    badge_->setPalette(badgePalette);
  }
  const QString badgeStyle = QString(
                                 "QLabel#searchBadge { background: %1; border-radius: 5px; "
                                 "padding: 3px 6px; }")
                                 .arg(preview::surface(p).name());
  if (badge_->styleSheet() != badgeStyle) badge_->setStyleSheet(badgeStyle);
  renderTips();
}

void SearchBarView::renderTips() {
  const bool wanted = actions_.state().tips;
  // The flag and the pointer are compared, so repeated renders neither open a second popover nor
  // close one twice.
  if (wanted && !tips_) {
    tips_ = new TipsPopover(actions_, this);
    tips_->setAttribute(Qt::WA_DeleteOnClose);
    connect(tips_, &TipsPopover::closed, this, [this] { actions_.setTipsShown(false); });
    tips_->adjustSize();
    // Centres the popover below the button with a gap of 4. With a button 30 wide at global x 500,
    // the middle is 515, and a popover 254 wide starts at 388. adjustSize() comes first because
    // the width is needed here.
    QPoint at = tipsButton_->mapToGlobal(QPoint(tipsButton_->width() / 2, tipsButton_->height()));
    tips_->move(at.x() - tips_->width() / 2, at.y() + 4);
    tips_->show();
  } else if (!wanted && tips_) {
    TipsPopover* open = tips_;
    // The pointer is cleared before close(), so a nested render would find no popover to close.
    // Blocking the signals keeps closed from reporting a dismissal the state already knows about.
    tips_ = nullptr;
    open->blockSignals(true);
    open->close();
  }
}

void SearchBarView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) render();
  QWidget::changeEvent(event);
}

}  // namespace pw::frame_ui
