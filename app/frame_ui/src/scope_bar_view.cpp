/*
 * Lays out one row of search controls: scope buttons, a folder path, a picker for the search mode,
 * a relevance box and a button that ends the search. The constructor builds the widgets once, and
 * render() only refills them from the model that window::scopeBar() derives from the browser
 * state. User input goes out to the actions or the controller, and the controller's changed signal
 * runs render() again. shown_ keeps the last model, so a click can be matched to the scope its
 * button shows.
 */
#include "frame_ui/scope_bar_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "frame_ui/frame_icons.h"
#include "preview/palette.h"

namespace pw::frame_ui {

ScopeBarView::ScopeBarView(window::FrameActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("scopeBar");
  // The lambdas below hold this reference, so the controller has to live as long as the view.
  auto& controller = actions_.controller();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(22, 0, 22, 11);
  row->setSpacing(8);
  row->addWidget(mutedText("搜索范围", this, 13));
  for (int i = 0; i < 3; ++i) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    // The button knows only its index; the scope is looked up in shown_ at click time, so it is
    // the one last rendered. With two scopes in the model, index 2 fails the test and the click
    // does nothing.
    connect(button, &QToolButton::clicked, this, [this, i] {
      if (static_cast<size_t>(i) < shown_.buttons.size()) actions_.chooseScope(shown_.buttons[i]);
    });
    scopes_.push_back(button);
    row->addWidget(button);
  }
  path_ = mutedText("", this, 13);
  path_->setMaximumWidth(260);
  row->addWidget(path_);

  auto* picker = new QWidget(this);
  picker->setObjectName("searchModePicker");
  picker->setAccessibleName("搜索内容");
  picker->setFixedWidth(148);
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  modes_ = new QButtonGroup(this);
  for (browser::SearchMode mode : browser::kAllSearchModes) {
    auto* segment = new QToolButton(picker);
    segment->setText(QString::fromUtf8(browser::rawValue(mode)));
    segment->setCheckable(true);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The enum value doubles as the button id: idClicked casts it back to a mode, and render()
    // uses it to find the segment.
    modes_->addButton(segment, static_cast<int>(mode));
    segments->addWidget(segment);
  }
  // idClicked comes from user clicks, not from setChecked(), so render() can check a segment
  // without setting the mode again.
  connect(modes_, &QButtonGroup::idClicked, this, [&controller](int id) {
    controller.setSearchMode(static_cast<browser::SearchMode>(id));
  });
  row->addWidget(picker);
  relevance_ = new QCheckBox("相关性", this);
  connect(relevance_, &QCheckBox::toggled, this, [this](bool on) { actions_.setRelevance(on); });
  row->addWidget(relevance_);
  row->addStretch(1);
  done_ = new QToolButton(this);
  done_->setText("完成");
  done_->setAutoRaise(true);
  connect(done_, &QToolButton::clicked, this, [&controller] { controller.endSearch(); });
  row->addWidget(done_);

  connect(&controller, &window::BrowserController::changed, this, &ScopeBarView::render);
  render();
}

void ScopeBarView::render() {
  const auto& b = actions_.state().browser;
  shown_ = window::scopeBar(b);
  const QPalette& p = palette();
  for (size_t i = 0; i < scopes_.size() && i < shown_.buttons.size(); ++i) {
    const auto& model = shown_.buttons[i];
    QToolButton* button = scopes_[i];
    button->setText(QString::fromStdString(model.title));
    button->setToolTip(QString::fromStdString(model.tooltip));
    button->setChecked(model.selected);
    button->setProperty("selected", model.selected);
    const QString style =
        QString(
            "QToolButton { color: %1; background: %2; border: none; border-radius: 6px; "
            "padding: 5px 11px; font-weight: %3; }")
            .arg(
                (model.selected ? preview::teal(p) : preview::ink(p)).name(QColor::HexArgb),
                (model.selected ? preview::highlight(p) : preview::canvas(p)).name(QColor::HexArgb),
                model.selected ? "600" : "400");
    // Set again, a style sheet polishes the button again on every change.
    if (button->styleSheet() != style) button->setStyleSheet(style);
  }
  path_->setVisible(shown_.path.has_value());
  if (shown_.path) {
    const QString full = QString::fromStdString(*shown_.path);
    path_->setToolTip(full);
    // The limit of 260 pixels matches the label's maximum width. Eliding in the middle keeps both
    // ends of the path readable, and the tooltip has all of it.
    path_->setText(path_->fontMetrics().elidedText(full, Qt::ElideMiddle, 260));
  }
  if (auto* current = modes_->button(static_cast<int>(b.searchMode)); current) {
    current->setChecked(true);
  }
  relevance_->setVisible(shown_.relevance);
  {
    // Unlike a click signal, toggled also fires when code changes the box. Without the blocker,
    // showing the state would send it back through setRelevance().
    const QSignalBlocker block(relevance_);
    relevance_->setChecked(b.relevance);
  }
  QPalette donePalette = done_->palette();
  donePalette.setColor(QPalette::ButtonText, preview::teal(p));
  done_->setPalette(donePalette);
}

}  // namespace pw::frame_ui
