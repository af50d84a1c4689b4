/*
 * Puts the views for all modes in one stack and shows the one that fits the controller's state. A
 * change of the controller or of the source registry's work calls render, which picks the mode,
 * brings that page up to date, switches to it, and then refreshes the message, the title tools and
 * the column options. Pages not chosen are not rendered, so they may hold old rows until their
 * turn comes.
 */
#include "results_ui/result_area.h"

#include <QGridLayout>

#include "results_ui/column_views.h"
#include "results_ui/empty_states.h"
#include "results_ui/list_views.h"
#include "results_ui/mode_views.h"
#include "window/browser_controller.h"

namespace pw::results_ui {

using window::ModeView;

ResultArea::ResultArea(window::BrowserController& controller, QWidget* parent,
                       preview::Thumbnails* thumbnails)
    : QWidget(parent), controller_(controller), layouts_(controller.services().settings) {
  auto* cell = new QGridLayout(this);
  cell->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  blank_ = new QWidget(stack_);
  list_ = new ResultList(controller, layouts_, stack_);
  grid_ = new IconGrid(controller, stack_, thumbnails);
  gallery_ = new Gallery(controller, stack_, thumbnails);
  columns_ = new ColumnBrowser(controller, stack_, thumbnails);
  folders_ = new FolderColumns(controller, stack_, thumbnails);
  for (QWidget* page :
       std::initializer_list<QWidget*>{blank_, list_, grid_, gallery_, columns_, folders_}) {
    stack_->addWidget(page);
  }
  empty_ = new EmptyState(controller, this);
  // One cell: the message lies over the mode view.
  cell->addWidget(stack_, 0, 0);
  cell->addWidget(empty_, 0, 0);
  tools_ = new ListTitleTools(controller, this);
  tools_->hide();  // until the window places it
  options_ = new ColumnOptions(controller, this);
  connect(&controller, &window::BrowserController::changed, this, &ResultArea::render);
  // Refreshes starting or ending change the running count and the message
  // of an empty result without any change of the window's own.
  connect(&controller.services().registry, &window::SourceRegistry::workChanged, this,
          &ResultArea::render);
  // Shows the present state at once, without waiting for a first signal. It has to come last, as
  // render uses all the widgets made above.
  render();
}

ResultArea::~ResultArea() = default;

void ResultArea::render() {
  const auto& s = controller_.state();
  const auto& rows = s.browser.results();
  auto index = s.selectedIndex();
  // Gallery and column view dereference the index below, so modeView must answer with them only
  // when a row is selected; that is why it is told whether there is one.
  view_ = window::modeView(s.mode, s.browser.directory().has_value(), index.has_value());
  QWidget* page = blank_;
  switch (view_) {
    case ModeView::list:
      list_->render();
      page = list_;
      break;
    case ModeView::icons:
      grid_->render();
      page = grid_;
      break;
    case ModeView::gallery:
      gallery_->render(rows[*index]);
      page = gallery_;
      break;
    case ModeView::columnView:
      columns_->render(rows[*index]);
      page = columns_;
      break;
    case ModeView::directoryColumns:
      folders_->render();
      page = folders_;
      break;
    case ModeView::nothing:
      break;
  }
  // Switched after the page has rendered, so it does not appear with the rows of an earlier state.
  if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
  empty_->render();
  empty_->raise();
  tools_->render();
  showOptions(s.columnSettings);
}

void ResultArea::showOptions(bool shown) {
  // Rendered before it is placed, because its width goes into the position below.
  if (shown) options_->render();
  // An open panel gets new content but keeps its place; the position is worked out only on
  // opening.
  if (shown == options_->isVisible()) return;
  if (!shown) {
    options_->hide();
    return;
  }
  // The panel hangs under the list options button with right edges aligned: a button 24 wide and a
  // panel 224 wide give x = -200 from the button. With the tools hidden, it goes to the area's top
  // right corner, 8 in from the edge.
  QWidget* anchor = tools_->isVisible() ? static_cast<QWidget*>(&tools_->listOptions()) : this;
  QPoint at =
      anchor == this
          ? mapToGlobal(QPoint(width() - options_->width() - 8, 0))
          : anchor->mapToGlobal(QPoint(anchor->width() - options_->width(), anchor->height()));
  options_->move(at);
  options_->show();
}

}  // namespace pw::results_ui
