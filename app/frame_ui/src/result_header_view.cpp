/*
 * Builds the header row above the results and keeps it in step with the window state. The
 * constructor creates all the controls once and connects them to the controller, the actions or
 * the view's own signals; render() then decides from the ResultHeader and the state which of them
 * are visible, enabled and tinted. Clicks change the state elsewhere, and the change signals lead
 * back to render(). Tools placed in toolsRow_ by others take the place of several of the header's
 * own buttons.
 */
#include "frame_ui/result_header_view.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSlider>
#include <QToolButton>

#include "frame_ui/frame_icons.h"
#include "preview/palette.h"

namespace pw::frame_ui {

namespace {

QToolButton* textSymbolButton(const char* symbol, const QString& text, QWidget* parent) {
  auto* button = symbolButton(symbol, QString(), parent);
  button->setText(text);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  return button;
}

}  // namespace

ResultHeaderView::ResultHeaderView(window::FrameActions& actions, QWidget* crumbs, QWidget* parent)
    : QWidget(parent), actions_(actions), crumbs_(crumbs) {
  setObjectName("resultHeader");
  setFixedHeight(54);
  auto& controller = actions_.controller();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(21, 0, 21, 0);
  row->setSpacing(9);

  remoteUp_ = symbolButton("arrow.up", "上层共享目录", this);
  // The captured reference stands for the controller itself, which the actions hand out, so the
  // lambda may use it after the constructor has returned.
  connect(remoteUp_, &QToolButton::clicked, this, [&controller] { controller.goUp(); });
  row->addWidget(remoteUp_);
  // The crumbs are optional, which is why render() tests the pointer as well. They share the
  // stretch of the row with spacer_, and with crumbs present just one of the two is visible at a
  // time.
  if (crumbs_) {
    crumbs_->setParent(this);
    crumbs_->setFixedHeight(20);
    row->addWidget(crumbs_, 1);
  }
  title_ = new QLabel(this);
  title_->setObjectName("scopeTitle");
  QFont titleFont = title_->font();
  titleFont.setPixelSize(18);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setMinimumWidth(40);
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addWidget(title_);
  badge_ = new QLabel(this);
  badge_->setObjectName("countBadge");
  QFont badgeFont = badge_->font();
  badgeFont.setPixelSize(12);
  badgeFont.setWeight(QFont::Medium);
  badge_->setFont(badgeFont);
  badge_->setFixedHeight(18);
  row->addWidget(badge_);
  // In the badge's place while there is no count yet.
  counting_ = new QProgressBar(this);
  counting_->setObjectName("countingBar");
  // An empty range makes the bar a busy indicator without a value.
  counting_->setRange(0, 0);
  counting_->setFixedSize(36, 8);
  counting_->setTextVisible(false);
  counting_->hide();
  row->addWidget(counting_);
  spacer_ = new QWidget(this);
  spacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  row->addWidget(spacer_, 1);

  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setRange(16, 72);  // halves of 32 to 144: the slider moves in steps of 2
  slider_->setFixedWidth(100);
  slider_->setToolTip("图标大小");
  connect(slider_, &QSlider::valueChanged, this,
          [this](int half) { actions_.setIconSize(half * 2.0); });
  row->addWidget(slider_);

  listOptions_ = textSymbolButton("slider.horizontal.3", "列表选项", this);
  connect(listOptions_, &QToolButton::clicked, this, &ResultHeaderView::listOptionsRequested);
  row->addWidget(listOptions_);
  rule_ = new QFrame(this);
  rule_->setFrameShape(QFrame::VLine);
  rule_->setFixedHeight(15);
  rule_->setForegroundRole(QPalette::Mid);
  row->addSpacing(4);
  row->addWidget(rule_);
  row->addSpacing(4);

  fileMenu_ = symbolButton("ellipsis.circle", "文件操作", this);
  fileMenu_->setAccessibleName("文件操作");
  fileMenu_->setPopupMode(QToolButton::InstantPopup);
  menu_ = new QMenu(fileMenu_);
  fileMenu_->setMenu(menu_);
  // Filled at each opening, so the entries fit the state of that moment.
  connect(menu_, &QMenu::aboutToShow, this, &ResultHeaderView::buildMenu);
  row->addWidget(fileMenu_);
  hidden_ = symbolButton("eye.slash", "切换隐藏项目（Ctrl+Shift+.）", this);
  connect(hidden_, &QToolButton::clicked, this,
          [&controller] { controller.setShowHidden(!controller.state().showHidden); });
  row->addWidget(hidden_);
  folderRefresh_ = symbolButton("arrow.clockwise", "刷新目录（Ctrl+R）", this);
  connect(folderRefresh_, &QToolButton::clicked, this, &ResultHeaderView::folderRefreshRequested);
  row->addWidget(folderRefresh_);

  online_ = new QCheckBox("仅在线", this);
  connect(online_, &QCheckBox::toggled, this, [this](bool on) {
    // Passes on a real change alone; a box that merely catches up with the state asks for nothing.
    if (on != actions_.state().browser.onlineOnly) actions_.setOnlineOnly(on);
  });
  row->addWidget(online_);
  spinner_ = new QProgressBar(this);
  spinner_->setRange(0, 0);
  spinner_->setFixedSize(36, 8);
  spinner_->setTextVisible(false);
  row->addWidget(spinner_);
  running_ = new QToolButton(this);
  running_->setAutoRaise(true);
  connect(running_, &QToolButton::clicked, this, [this] { actions_.setSettingsShown(true); });
  row->addWidget(running_);
  refresh_ = textSymbolButton("arrow.clockwise", "刷新", this);
  connect(refresh_, &QToolButton::clicked, this, [this] { actions_.refreshSearched(); });
  row->addWidget(refresh_);
  toolsRow_ = new QHBoxLayout();
  toolsRow_->setSpacing(9);
  row->addLayout(toolsRow_);

  connect(&controller, &window::BrowserController::changed, this, &ResultHeaderView::render);
  connect(&actions_, &window::FrameActions::indexChanged, this, &ResultHeaderView::render);
  // Whether the scope's catalogues are all open decides the count.
  connect(&controller.services().registry, &window::SourceRegistry::workChanged, this,
          &ResultHeaderView::render);
  // Last, because render() touches every control created above.
  render();
}

void ResultHeaderView::buildMenu() {
  menu_->clear();
  for (auto& action : actions_.controller().editActions(nullptr, false)) {
    // Copied into the lambda, as the action in the list is gone by the time the entry is clicked.
    // An entry without a function is still listed, and its click does nothing.
    auto perform = action.perform;
    menu_->addAction(QString::fromStdString(action.title), this, [perform] {
      if (perform) perform();
    });
  }
}

// Sets every control from the current state without looking at what changed, so it may run at any
// time and from any of the signals.
void ResultHeaderView::render() {
  const auto& s = actions_.state();
  const window::ResultHeader h = actions_.header();
  const QPalette& p = palette();
  const QColor muted = preview::muted(p);
  if (crumbs_) crumbs_->setVisible(h.folder);
  remoteUp_->setVisible(h.remoteUp);
  title_->setVisible(!h.folder);
  // The whole title is kept here, since the label holds just the form shortened to 420 pixels.
  fullTitle_ = h.title;
  const QString full = QString::fromStdString(h.title);
  title_->setToolTip(full);
  title_->setText(title_->fontMetrics().elidedText(full, Qt::ElideMiddle, 420));
  badge_->setText(QString::fromStdString(h.badge));
  // Badge and busy bar share one place: exactly one of them is visible.
  badge_->setVisible(!h.counting);
  counting_->setVisible(h.counting);
  const QString badgeStyle = QString(
                                 "QLabel#countBadge { background: %1; color: %2; "
                                 "border-radius: 9px; padding: 2px 7px; }")
                                 .arg(preview::canvas(p).name(), muted.name());
  // A style sheet set again polishes the label again, on every change of
  // the window: only a new palette changes it.
  if (badge_->styleSheet() != badgeStyle) badge_->setStyleSheet(badgeStyle);
  spacer_->setVisible(!h.folder);

  // Tools of the result views in the row replace ours.
  const bool own = toolsRow_->count() == 0;
  slider_->setVisible(h.slider);
  {
    // Blocked because the slider holds whole halves: a size of 65 gives 32, and its signal would
    // write 64 back as the icon size though nobody moved the slider.
    const QSignalBlocker block(slider_);
    slider_->setValue(static_cast<int>(s.iconSize / 2));
  }
  listOptions_->setVisible(own && h.listOptions);
  rule_->setVisible(own && h.listOptions);

  fileMenu_->setVisible(own && h.folder);
  fileMenu_->setEnabled(h.fileMenuEnabled);
  hidden_->setVisible(own && h.folder);
  hidden_->setProperty("symbol", s.showHidden ? "eye" : "eye.slash");
  folderRefresh_->setVisible(own && h.folder);

  online_->setVisible(h.onlineSwitch);
  {
    // Keeps the update of the box from being taken for a click.
    const QSignalBlocker block(online_);
    online_->setChecked(s.browser.onlineOnly);
  }
  spinner_->setVisible(own && h.running.has_value());
  running_->setVisible(own && h.running.has_value());
  // Without a running task the old text stays, unseen, as the button is hidden.
  if (h.running) running_->setText(QString::fromStdString(*h.running));
  refresh_->setVisible(own && h.refresh);
  refresh_->setEnabled(h.refreshEnabled);

  for (QToolButton* b : {remoteUp_, listOptions_, fileMenu_, folderRefresh_, refresh_}) {
    tintButton(b, muted, 16);
  }
  tintButton(hidden_, s.showHidden ? preview::teal(p) : muted, 16);
}

void ResultHeaderView::changeEvent(QEvent* event) {
  // Style sheet and tints are computed from the palette in render(), so they do not follow a new
  // palette by themselves.
  if (event->type() == QEvent::PaletteChange) render();
  QWidget::changeEvent(event);
}

}  // namespace pw::frame_ui
